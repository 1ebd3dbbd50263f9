#pragma once
// The NVIDIA device table, the GPU's PCI configuration access and the
// mapping of its register window.
#include <array>
#include <cstdint>

#include "nv/dspcfg.h"
#include "platform/platform.h"

namespace tarnex {

constexpr std::size_t kDeviceNameSize = 32;

struct TX_PCIDEVINFO {
  DWORD vendID;
  DWORD devID;
  std::int32_t OK;  // 1: supported (searched and listed); 0: the row is ignored
  std::array<char, kDeviceNameSize> name;  // NUL padded; not terminated when 32 long
};

constexpr int kDeviceRows = 453;
extern const TX_PCIDEVINFO device[kDeviceRows];

// Which instance of a device ID the search asks for: 0 the first, 1 the second.
extern int nIndex;
// The mapped register window (null until mapNV succeeds), for 32-bit and for
// byte access.
extern Window nv_base;
extern Window nv_base_char;

// Boards a kernel driver holds are passed over: the first (nIndex 0) or the
// next (nIndex 1) board no driver holds is mapped; when none is free, the
// first held one, whose driver then refuses the run.
TX_NVBOOL mapNV(WORD* nvchip_type, short* device_index);
// Back to a board mapNV mapped before (a dual-board program that saved both
// boards before erasing either): nIndex and nv_base are its again, its host
// clock cleared in place of the other board's, its base address shown again.
void return_to_board(Window window, int index);
// The board at this PCI address, of a supported row, mapped as mapNV maps
// the board it finds but with nothing on the console and nv_base left as it
// is: its register window, or null. The ROM engine is not switched on.
Window map_board_at(BYTE bus, BYTE devfn, WORD* nvchip_type);
// Register 200h's ROM engine bit on, as the ROM work needs it.
void rom_engine_on(Window window);
// The host clock register C040h: bits 28 and 29 cleared for the ROM work on
// a device of the host-clock list (host_clk_override_flag), through nv_base,
// its value noted for an exit that cuts the work short; put back by
// restore_host_clock (nothing when it was not cleared).
void clear_host_clock();
void restore_host_clock();
void host_clock_reset();
// A board of this row after the one mapNV found with nIndex 0 that no kernel
// driver holds: the second board of a dual-board program.
bool second_free_board(short device_index);
void display_PCI_device_info(short device_index);
// Bus/device numbers are PCI BIOS style: bus << 8 | device << 3 | function.
short get_pci_busDeviceNo(unsigned PCI_vend, unsigned PCI_dev, WORD* bus_dev, WORD* nvchip_type);
// Configuration dword reg; -1 after a message when a read fails.
int PCI_read_config_reg(short busDeviceNo, int reg);
void PCI_write_config_word(short busDeviceNo, int reg, int value);

}  // namespace tarnex
