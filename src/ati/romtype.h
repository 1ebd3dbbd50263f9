#pragma once
// The ROM type codes an ATI ASIC reports (0-15): one row per code with its
// name, the size of its serial part, its kind and the serial driver family
// it selects.
#include <array>

#include "platform/types.h"

namespace tarnex {

// "No ROM" and "Parallel" codes are both served as a parallel ROM.
enum class RomKind { kNone, kParallel, kSerial };
// Write and write-disable drivers; the lock-check pair follows from them.
enum class SerialDriver { kNone, kIssi, kSst, kAtmel, kSt, kPmc };

constexpr DWORD kPart64 = 0x10000;
constexpr DWORD kPart128 = 0x20000;

struct RomTypeRow {
  const char* name;
  DWORD size;  // of the serial part, 0 for the others
  RomKind kind;
  SerialDriver driver;  // kNone: the serial flows find no serial part behind the code
};

constexpr unsigned kRomTypeCodes = 16;
inline constexpr RomTypeRow kRomTypes[kRomTypeCodes] = {
    {"No ROM", 0, RomKind::kNone, SerialDriver::kNone},
    {"No ROM", 0, RomKind::kNone, SerialDriver::kNone},
    {"No ROM", 0, RomKind::kNone, SerialDriver::kNone},
    {"No ROM", 0, RomKind::kNone, SerialDriver::kNone},
    {"Parallel", 0, RomKind::kParallel, SerialDriver::kNone},
    {"ATMEL", kPart128, RomKind::kSerial, SerialDriver::kAtmel},
    {"ST M25P05", kPart64, RomKind::kSerial, SerialDriver::kSt},
    {"SST 25VF512", kPart64, RomKind::kSerial, SerialDriver::kSst},
    {"Parallel", 0, RomKind::kParallel, SerialDriver::kIssi},
    {"AT25F512", kPart64, RomKind::kSerial, SerialDriver::kAtmel},
    {"Pm25LV512", kPart64, RomKind::kSerial, SerialDriver::kPmc},
    {"ST M25P05", kPart64, RomKind::kSerial, SerialDriver::kSt},  // programmed as 12
    {"ST M25P05", kPart64, RomKind::kSerial, SerialDriver::kSt},
    {"No ROM", 0, RomKind::kNone, SerialDriver::kIssi},
    {"Parallel", 0, RomKind::kParallel, SerialDriver::kIssi},
    {"Pm25LV010", kPart128, RomKind::kSerial, SerialDriver::kPmc},
};

inline const RomTypeRow& rom_type_row(unsigned romid) { return kRomTypes[romid % kRomTypeCodes]; }

// The names alone, as the listing and the messages show them.
inline constexpr std::array<const char*, kRomTypeCodes> SRomType = [] {
  std::array<const char*, kRomTypeCodes> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kRomTypes[i].name;
  return names;
}();

// Codes the serial identification gives from the part's answers.
constexpr unsigned kRomSst25VF512 = 7;
constexpr unsigned kRomAt25F512 = 9;
constexpr unsigned kRomPm25LV512 = 10;
constexpr unsigned kRomStOld = 11;  // the serial flows take it as kRomSt
constexpr unsigned kRomSt = 12;
constexpr unsigned kRomNoRom = 13;
constexpr unsigned kRomPm25LV010 = 15;

}  // namespace tarnex
