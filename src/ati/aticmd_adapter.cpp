// ATI adapter discovery, ROM kind, boot-display test and chip identity.
#include <strings.h>

#include "ati/aticmd.h"
#include "image/image.h"
#include "platform/pcilib.h"

namespace tarnex {

WORD na = 0;
std::vector<HeldAdapter> held_adapters;
BYTE bus[kMaxAdapters];
BYTE dev[kMaxAdapters];
// Index into asicinfo, or nasic when no record fits both the chip and its ROM kind. Go through
// adapter_record before using it as an index.
WORD asictype[kMaxAdapters];
int rtype = 1;
BYTE rx13or16 = 0;
WORD device_id = 0;
WORD chip_type = 0;
WORD chip_version = 0;
WORD chip_minor = 0;
WORD chip_privateid = 0;
WORD chip_foundary = 0;

namespace {

constexpr WORD kVendorATI = 0x1002;
constexpr WORD kIoConfigRegister = 0xE0;
constexpr BYTE kRomTypeByte = 0xE6;       // bits 20-23 of E4h sit in bits 4-7 of this byte
constexpr BYTE kRomTypeSecondary = 0xE4;  // bits 4-7
constexpr unsigned kSecondaryRx = 0x0C;
constexpr int kRomTypeShift = 20;
constexpr DWORD kRomTypeMask = 0xF;
constexpr int kScanBuses = 8;
constexpr int kScanDevices = 32;

// Only the bits set in idmask count: a mask of FFF0h with id 5150h accepts devices 5150h to 515Fh.
bool matches(const ASICINFO& a, WORD device) { return (device & a.idmask) == a.id; }

}  // namespace

bool romid_is_parallel(unsigned romid) { return rom_type_row(romid).kind != RomKind::kSerial; }

namespace {

void scan_adapters(bool pass_over_held) {
  na = 0;
  int probes = 0;
  for (int b = 0; b < kScanBuses && na < kMaxAdapters; ++b) {
    for (int d = 0; d < kScanDevices; ++d) {
      const BYTE bn = static_cast<BYTE>(b);
      const BYTE dn = static_cast<BYTE>(d << 3);
      ++probes;
      dprintf("%d bus:0x%X dev:0x%X \n", probes, bn, dn);
      if (PCI_rw(bn, dn, kCfgVendor) != kVendorATI) continue;
      const WORD device = PCI_rw(bn, dn, kCfgDevice);
      bool known = false;
      for (int i = 0; i < nasic && !known; ++i) known = matches(asicinfo[i], device);
      if (!known) continue;
      if (pass_over_held) {
        std::string driver = pci_driver_holding(bn, dn);
        if (!driver.empty()) {
          held_adapters.push_back(HeldAdapter{bn, dn, std::move(driver)});
          continue;
        }
      }
      dprintf("[Init] bus:0x%X dev:0x%X nasic:%d\n", bn, dn, nasic);
      rtype = CheckParSer(bn, dn);
      const char* keyword = (rtype == 1 || (rx13or16 == 1 && rFlag == 1)) ? "asic" : "asic_sf";
      int index = 0;
      for (; index < nasic; ++index) {
        const ASICINFO& a = asicinfo[index];
        dprintf("%X %X %X %s\n", device, a.idmask, a.id, a.ref);
        if (matches(a, device) && strcasecmp(a.ref, keyword) == 0) break;
      }
      bus[na] = bn;
      dev[na] = dn;
      asictype[na] = static_cast<WORD>(index);
      dprintf(rtype == 1 ? "[Parallel] bus:0x%X dev:0x%X asictype:0x%X na:%d nasic:%d match#:%d\n"
                         : "[Serial] bus:0x%X dev:0x%X asictype:0x%X na:%d nasic:%d match#:%d\n",
              bn, dn, index, na, nasic, index);
      ++na;
      if (na >= kMaxAdapters) break;
    }
  }
}

}  // namespace

void FindAdapter() {
  held_adapters.clear();
  scan_adapters(true);
  if (na == 0 && !held_adapters.empty()) {
    // Every adapter is held: listed after all, so the access says whose it is.
    held_adapters.clear();
    scan_adapters(false);
  }
  for (int i = 0; i < na; ++i)
    dprintf("bus:0x%X dev:0x%X asictype:0x%X na:%d nasic:%d match#:%d\n", bus[i], dev[i], asictype[i], na, nasic,
            i);
}

unsigned rom_type_code(BYTE bn, BYTE dn, bool* secondary) {
  const WORD command = PCI_rw(bn, dn, kCfgCommand);
  const bool was_off = (command & kCommandMemory) == 0;
  // The register window answers only while memory decoding is on, so it is switched on for the
  // look and the old command word is put back at the end.
  if (was_off) PCI_ww(bn, dn, kCfgCommand, command | kCommandMemory);
  unsigned code = 0;
  if (secondary) *secondary = false;
  // a window that cannot be mapped shows no type: code 0, "No ROM"
  if (Window w = RomMap(PCI_rd(bn, dn, kCfgRegBase) & ~0xFu)) {
    // With 50h in byte E6h the code is 5. With 0Fh there the upper half is 0, and C0h in byte E4h
    // then gives code 12 with *secondary set.
    code = mmio_read8(w, kRomTypeByte) >> 4;
    if (code == 0) {
      code = mmio_read8(w, kRomTypeSecondary) >> 4;
      if (secondary) *secondary = true;
    }
    RomUnmap(w);
  }
  if (was_off) PCI_ww(bn, dn, kCfgCommand, command);
  return code;
}

unsigned rom_type_register(Window reg) { return (reg_read(reg, kRegRomType) >> kRomTypeShift) & kRomTypeMask; }

bool hdcp_device(WORD device) { return device == kChipHdcpA || device == kChipHdcpB; }

bool hdcp_chip() { return hdcp_device(chip_type); }

int CheckParSer(BYTE bn, BYTE dn) {
  bool secondary = false;
  const unsigned code = rom_type_code(bn, dn, &secondary);
  // Code 12 counts here only when it came from the secondary bits. The flag is set but not cleared
  // here; aticmd_reset clears it.
  if (secondary && code == kSecondaryRx) rx13or16 = 1;
  rtype = romid_is_parallel(code) ? 1 : 0;
  dprintf("RomType: %s par/ser:%d\n", SRomType[code], rtype);
  return rtype;
}

// Returns 1 for an ATI VGA-class device (03h/00h) with both I/O and memory decoding on. It also
// leaves the device ID in device_id, which ComLnProgram compares with the image.
BYTE find_active_device(BYTE bn, BYTE dn) {
  const WORD vendor = PCI_rw(bn, dn, kCfgVendor);
  dprintf("VenID:0x%04X ", vendor);
  device_id = PCI_rw(bn, dn, kCfgDevice);
  dprintf("DevID:0x%04X ", device_id);
  const WORD command = PCI_rw(bn, dn, kCfgCommand);
  dprintf("Cmd:0x%04X ", command);
  const BYTE base_class = PCI_rb(bn, dn, kCfgBaseClass);
  dprintf("Class:0x%02X ", base_class);
  const BYTE sub_class = PCI_rb(bn, dn, kCfgSubClass);
  dprintf("Sub-class:0x%02X\n", sub_class);
  const WORD both = kCommandIo | kCommandMemory;
  return (vendor == kVendorATI && base_class == 0x03 && sub_class == 0x00 && (command & both) == both) ? 1 : 0;
}

void read_hwchipid(BYTE bn, BYTE dn) {
  const DWORD revision = PCI_rb(bn, dn, kCfgRevision);
  const DWORD device = PCI_rw(bn, dn, kCfgDevice);
  // Drops the low byte, which holds the I/O flag bit of the base address register.
  const WORD io_base = static_cast<WORD>(PCI_rw(bn, dn, kCfgIoBase) & 0xFF00);
  const DWORD config = port_in32(static_cast<WORD>(io_base + kIoConfigRegister));
  // Bits 16-19 of the register move to bits 24-27. Register 00050000h, revision 12h and device
  // 5157h give 05125157h: type 5157h, minor 2, version 1, private id 5.
  const DWORD chip_id = ((config & 0x000F0000u) << 8) | (revision << 16) | device;
  chip_type = static_cast<WORD>(chip_id & 0xFFFF);
  chip_minor = static_cast<WORD>((chip_id >> 16) & 0xF);
  chip_version = static_cast<WORD>((chip_id >> 20) & 0xF);
  chip_privateid = static_cast<WORD>((chip_id >> 24) & 0xF);
  chip_foundary = 0;
}

void read_chip_identity(BYTE bn, BYTE dn) {
  read_hwchipid(bn, dn);
  dprintf("%X, (major: %X, minor: %X), prvid = %02X\n", chip_type, chip_version, chip_minor, chip_privateid);
}

bool refuse_boot_card(BYTE bn, BYTE dn) {
  if (find_active_device(bn, dn) != 1 || na <= 1 || force != 0) return false;
  std::printf("Boot card! Cannot be flashed.\n");
  std::printf("%s", kMsgUseForce);
  return true;
}

bool adapter_listed(int n) {
  if (n >= 0 && n < na) return true;
  std::printf(kMsgAdapterNotFound, n);
  return false;
}

AdapterOpen open_adapter(int n, DWORD flag, Window* reg, Window* rom) {
  if (!adapter_listed(n)) return kAdapterNotListed;
  ASICINFO* info = adapter_record(n);
  if (info == nullptr) return kAdapterNoRecord;
  return open_session(bus[n], dev[n], info, flag, reg, rom) ? kAdapterOpened : kAdapterNotOpened;
}

ASICINFO* adapter_record(int adapter) {
  // An index of nasic means that FindAdapter found no record of this ROM kind.
  if (asictype[adapter] >= nasic) {
    std::printf("Adapter %d: no ASIC definition of its ROM kind in tarnex.cfg.\n", adapter);
    return nullptr;
  }
  return &asicinfo[asictype[adapter]];
}

}  // namespace tarnex
