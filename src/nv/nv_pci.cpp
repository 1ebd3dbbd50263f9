#include "nv/nv_pci.h"

#include <cinttypes>
#include <cstdio>

#include "nv/dpmi.h"
#include "nv/eeprom.h"
#include "settings/options.h"

namespace tarnex {

int nIndex = 0;
Window nv_base = nullptr;
Window nv_base_char = nullptr;

namespace {

constexpr int kConfigCommand = 1;  // dword 1: command and status
constexpr int kConfigBar0 = 4;     // dword 4: base address register 0
constexpr int kCommandMemorySpace = 0x0002;
constexpr int kConfigFailed = -1;

BYTE bus_of(short bus_dev) { return static_cast<BYTE>(static_cast<WORD>(bus_dev) >> 8); }
BYTE devfn_of(short bus_dev) { return static_cast<BYTE>(bus_dev); }

// A board found: its row, PCI BIOS address and instance among its row's IDs.
struct Board {
  int row = -1;
  WORD bus_dev = 0;
  WORD instance = 0;
};

Board g_first_board;  // what mapNV found with nIndex 0

constexpr DWORD kHostClockKeep = 0xCFFFFFFF;  // bits 28 and 29 cleared
DWORD dw_save_host_clk = 0;
bool host_clk_cleared = false;

// From instance `from` on, the first board of the row that no kernel driver
// holds; the first held one met is kept in *held.
bool find_free_board(int row, WORD from, Board* board, Board* held) {
  for (WORD i = from;; ++i) {
    BYTE bus = 0, devfn = 0;
    if (pcibios_find_device(static_cast<WORD>(device[row].devID), static_cast<WORD>(device[row].vendID), i, &bus,
                            &devfn) != kPciSuccessful)
      return false;
    const Board b{row, static_cast<WORD>(bus << 8 | devfn), i};
    if (pci_driver_holding(bus, devfn).empty()) {
      *board = b;
      return true;
    }
    if (held->row < 0) *held = b;
  }
}

WORD first_instance_wanted() {
  return nIndex == 0 ? 0 : static_cast<WORD>(g_first_board.instance + nIndex);
}

void print_cannot_map(const TX_PCIDEVINFO& row) {
  std::printf("Cannot map %.32s with PCI ID=0x%02x.\n", row.name.data(), static_cast<unsigned>(row.devID));
}

// Configuration dword reg; -1 when a read fails (said when say).
int read_config(short busDeviceNo, int reg, bool say) {
  WORD low = 0, high = 0;
  const WORD offset = static_cast<WORD>(reg * 4);
  if (pcibios_read_word(bus_of(busDeviceNo), devfn_of(busDeviceNo), offset, &low) != kPciSuccessful) {
    if (say) std::printf("Reading PCI config lsw failed\n");
    return kConfigFailed;
  }
  if (pcibios_read_word(bus_of(busDeviceNo), devfn_of(busDeviceNo), static_cast<WORD>(offset + 2), &high) !=
      kPciSuccessful) {
    if (say) std::printf("Reading PCI config msw failed\n");
    return kConfigFailed;
  }
  return static_cast<int>(static_cast<DWORD>(high) << 16 | low);
}

// Memory decoding on and the register window mapped, the ROM lines and the
// PROM pins noted for an exit that cuts the ROM work short; null when a
// configuration read fails (or reads all ones: neither a command word to
// write back nor an address to map) or the window cannot be mapped.
Window map_board(short bd, bool say) {
  const int command = read_config(bd, kConfigCommand, say);
  if (command == kConfigFailed) return nullptr;
  PCI_write_config_word(bd, kConfigCommand, command | kCommandMemorySpace);
  const int bar0 = read_config(bd, kConfigBar0, say);
  if (bar0 == kConfigFailed) return nullptr;
  Window w = mmap(static_cast<DWORD>(bar0), static_cast<int>(kNvWindowSize), 0, 0, 0, 0);
  if (w != nullptr) rom_access_restore_at_exit(w);
  return w;
}

void print_base_address() { std::printf("NV PCI base address: 0x%08" PRIxPTR ".\n", window_address(nv_base)); }

}  // namespace

short get_pci_busDeviceNo(unsigned PCI_vend, unsigned PCI_dev, WORD* bus_dev, WORD* nvchip_type) {
  BYTE bus = 0, devfn = 0;
  if (pcibios_find_device(static_cast<WORD>(PCI_dev), static_cast<WORD>(PCI_vend), static_cast<WORD>(nIndex), &bus,
                          &devfn) != kPciSuccessful)
    return 0;
  *bus_dev = static_cast<WORD>(bus << 8 | devfn);
  *nvchip_type = static_cast<WORD>(PCI_dev);
  return 1;
}

int PCI_read_config_reg(short busDeviceNo, int reg) { return read_config(busDeviceNo, reg, true); }

void PCI_write_config_word(short busDeviceNo, int reg, int value) {
  pcibios_write_word(bus_of(busDeviceNo), devfn_of(busDeviceNo), static_cast<WORD>(reg * 4),
                     static_cast<WORD>(value));
}

bool second_free_board(short device_index) {
  Board board, held;
  return find_free_board(device_index, static_cast<WORD>(g_first_board.instance + 1), &board, &held);
}

TX_NVBOOL mapNV(WORD* nvchip_type, short* device_index) {
  Board board, held;
  int row = 0;
  while (row < kDeviceRows &&
         !(device[row].OK == 1 && find_free_board(row, first_instance_wanted(), &board, &held)))
    ++row;
  if (row == kDeviceRows && held.row >= 0) {
    board = held;  // only held boards: the first access to it meets its driver
    row = held.row;
  }
  if (row == kDeviceRows) {
    std::printf("\nSupported device not found. Supported devices are:\n");
    for (const TX_PCIDEVINFO& d : device)
      if (d.OK == 1) std::printf("%15.32s (PCI ID=0x%02x)\n", d.name.data(), static_cast<unsigned>(d.devID));
    return NVBOOL_False;
  }
  *device_index = static_cast<short>(row);
  if (nIndex == 0) g_first_board = board;
  Window w = map_board(static_cast<short>(board.bus_dev), true);
  if (w == nullptr) {
    print_cannot_map(device[row]);
    return NVBOOL_False;
  }
  nv_base = w;
  nv_base_char = w;
  print_base_address();
  rom_engine_on(nv_base);
  *nvchip_type = static_cast<WORD>(device[row].devID);
  return NVBOOL_True;
}

void return_to_board(Window window, int index) {
  restore_host_clock();
  nIndex = index;
  nv_base = window;
  nv_base_char = window;
  print_base_address();
  clear_host_clock();
}

Window map_board_at(BYTE bus, BYTE devfn, WORD* nvchip_type) {
  WORD vendor = 0, dev = 0;
  if (pcibios_read_word(bus, devfn, 0x00, &vendor) != kPciSuccessful ||
      pcibios_read_word(bus, devfn, 0x02, &dev) != kPciSuccessful)
    return nullptr;
  for (const TX_PCIDEVINFO& d : device) {
    if (d.OK != 1 || d.vendID != vendor || d.devID != dev) continue;
    Window w = map_board(static_cast<short>(bus << 8 | devfn), false);
    if (w != nullptr) *nvchip_type = dev;
    return w;
  }
  return nullptr;
}

void rom_engine_on(Window window) {
  const DWORD pmc = mmio_read32(window, kNvRegPmcEnable);
  if ((pmc & kNvPmcEnableRom) == 0) mmio_write32(window, kNvRegPmcEnable, pmc | kNvPmcEnableRom);
}

void clear_host_clock() {
  if (host_clk_override_flag != 1) return;
  dw_save_host_clk = mmio_read32(nv_base, kNvRegHostClock);
  mmio_write32(nv_base, kNvRegHostClock, dw_save_host_clk & kHostClockKeep);
  mmio_restore_at_exit(nv_base, kNvRegHostClock, 0, dw_save_host_clk);  // a signal, a driver taking the card
  host_clk_cleared = true;
}

void restore_host_clock() {
  if (!host_clk_cleared) return;
  mmio_write32(nv_base, kNvRegHostClock, dw_save_host_clk);
  host_clk_cleared = false;
}

void host_clock_reset() {
  dw_save_host_clk = 0;
  host_clk_cleared = false;
}

void display_PCI_device_info(short device_index) {
  const TX_PCIDEVINFO& d = device[device_index];
  std::printf("Chip name=%.32s, ", d.name.data());
  std::printf("VendorID=0x%04X, ", static_cast<unsigned>(d.vendID));
  std::printf("DeviceID=0x%02X\n", static_cast<unsigned>(d.devID));
}

}  // namespace tarnex
