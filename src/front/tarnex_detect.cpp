// Display-adapter family detection: a scan of configuration space through
// mechanism #1 for display controllers on an AGP or PCI Express link.
#include "front/tarnex.h"
#include "platform/platform.h"

namespace tarnex {

namespace {

constexpr WORD kConfigAddressPort = 0xCF8;
constexpr WORD kConfigDataPort = 0xCFC;
constexpr DWORD kScanFirst = 0x80000000u;
constexpr DWORD kScanLast = 0x801EF800u;  // bus 30, device 31, function 0
constexpr DWORD kScanStep = 0x800u;       // next device, function 0
constexpr BYTE kOffsetBaseClass = 0x0B;
constexpr BYTE kOffsetCapPointer = 0x34;
constexpr BYTE kClassDisplay = 0x03;
constexpr BYTE kCapAgp = 0x02;
constexpr BYTE kCapPciExpress = 0x10;
// A capability list has at most 48 entries in 192 bytes; a longer walk is a loop.
constexpr int kMaxCapabilities = 48;

constexpr WORD kVendorATI = 0x1002;
constexpr WORD kVendorNVIDIA = 0x10DE;
constexpr WORD kVendorST = 0x104A;
constexpr WORD kVendorSiS = 0x1039;

BYTE config_byte(DWORD device_address, BYTE offset) {
  port_out32(kConfigAddressPort, device_address | offset);
  return port_in8(static_cast<WORD>(kConfigDataPort + (offset & 3)));
}

// Walks the capability list for an AGP or PCI Express entry.
bool on_agp_or_pcie(DWORD device_address) {
  BYTE pointer = config_byte(device_address, kOffsetCapPointer);
  if (pointer == 0) return false;
  BYTE cap = config_byte(device_address, pointer);
  for (int entries = 1; cap != kCapAgp && cap != kCapPciExpress; ++entries) {
    if (entries >= kMaxCapabilities) return false;
    pointer = config_byte(device_address, static_cast<BYTE>(pointer + 1));
    if (pointer == 0) return false;
    cap = config_byte(device_address, pointer);
  }
  return true;
}

}  // namespace

#define NV(dev) static_cast<std::int32_t>((DWORD{dev} << 16) | 0x10DEu)
#define NV8(base)                                                                         \
  NV(base + 0), NV(base + 1), NV(base + 2), NV(base + 3), NV(base + 4), NV(base + 5), \
      NV(base + 6), NV(base + 7)
#define NV16(base) NV8(base), NV8(base + 8)

const std::int32_t host_clk_override[kHostClkEntries] = {
    NV8(0x00F0), NV8(0x02E0), NV16(0x00C0), NV16(0x0120), NV16(0x0140), NV16(0x0160),
    NV16(0x01D0),
    // 0090h..009Eh: fifteen entries, 009Fh is not on the list
    NV8(0x0090), NV(0x0098), NV(0x0099), NV(0x009A), NV(0x009B), NV(0x009C), NV(0x009D),
    NV(0x009E),
    NV(0x0109), NV16(0x0130), NV16(0x0240), NV16(0x0190),
    -1};

#undef NV16
#undef NV8
#undef NV

int CheckVGABIOS() {
  int count = 0;
  DWORD remembered = 0;
  bool found = false;
  for (DWORD address = kScanFirst; address <= kScanLast; address += kScanStep) {
    if (config_byte(address, kOffsetBaseClass) != kClassDisplay) continue;
    if (!on_agp_or_pcie(address)) continue;
    ++count;
    if (count == 2) DualVGA = 1;
    remembered = address;
    found = true;
  }
  if (!found) return kFamilyUnknown;

  port_out32(kConfigAddressPort, remembered);
  const WORD vendor = port_in16(kConfigDataPort);
  switch (vendor) {
    case kVendorATI: return kFamilyATI;
    case kVendorST: return kFamilyST;
    case kVendorSiS: return kFamilySiS;
    case kVendorNVIDIA: break;
    default: return kFamilyUnknown;
  }
  port_out32(kConfigAddressPort, remembered);
  ID = static_cast<std::int32_t>(port_in32(kConfigDataPort));
  host_clk_override_flag = 0;
  for (int i = 0; host_clk_override[i] != -1; ++i) {
    if (host_clk_override[i] == ID) {
      host_clk_override_flag = 1;
      break;
    }
  }
  return kFamilyNVIDIA;
}

}  // namespace tarnex
