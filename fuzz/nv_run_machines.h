#pragma once
// The simulated PCs of the NVIDIA whole-run harness: the boards of the
// NVIDIA example machines, each with the catalogue parts that can sit on its
// ROM bus (and one the ROM engine does not know, for the refusal).
#include <cstddef>
#include <cstdint>

namespace tarnex::fuzz {

struct NvPart {
  const char* name;
  std::uint32_t size;  // bytes
};

struct NvBoardRow {
  const char* what;
  const char* device_id;
  const char* strap;
  bool host_clock_register;  // the board has the host clock register set (C040h)
  bool dual;                 // two boards of this ID: the program command names both
  const NvPart* parts;
  std::size_t part_count;
};

inline constexpr NvPart kPageWriteParts[] = {
    {"SST29EE010", 0x20000}, {"SST29EE512", 0x10000}, {"SST29LE010", 0x20000}, {"SST29VE512", 0x10000},
    {"W29EE011", 0x20000},   {"W29C011A", 0x20000},   {"AT29C512", 0x10000},   {"AT29LV512", 0x10000},
    {"AT29LV010A", 0x20000},
};
inline constexpr NvPart kJedecParts[] = {
    {"SST39VF512", 0x10000}, {"SST39VF010", 0x20000}, {"SST39SF010", 0x20000},  {"W39L010", 0x20000},
    {"Pm39LV010", 0x20000},  {"A290011", 0x20000},    {"AT49F512", 0x10000},    {"AT49F010", 0x20000},
    {"AT49F001", 0x20000},   {"AT49F001T", 0x20000},  {"Am29LV010B", 0x20000},  {"Am29LV001BT", 0x20000},
    {"Am29LV001BB", 0x20000},
};
inline constexpr NvPart kSerialParts[] = {
    {"Pm25LV512", 0x10000}, {"Pm25LV010", 0x20000}, {"M25P05-A", 0x10000},  {"M25P05", 0x10000},
    {"M25P10", 0x20000},    {"M25P10-A", 0x20000},  {"SST25VF512", 0x10000}, {"SST25VF010", 0x20000},
    {"SST45LF010", 0x20000}, {"MX25L512", 0x10000}, {"ICE25P05", 0x10000},  {"AT25F512", 0x10000},
    {"AT25F1024", 0x20000}, {"25LC1024", 0x20000},
};

inline constexpr int kNvBoardCount = 4;
inline constexpr NvBoardRow kNvBoards[kNvBoardCount] = {
    {"page-write EEPROM on the PROM bus", "0x0171", "0x00000000", false, false, kPageWriteParts,
     sizeof kPageWriteParts / sizeof kPageWriteParts[0]},
    {"JEDEC flash on the PROM bus", "0x0322", "0x00000000", true, false, kJedecParts,
     sizeof kJedecParts / sizeof kJedecParts[0]},
    {"serial flash on the serial ROM lines", "0x0291", "0x60000000", true, false, kSerialParts,
     sizeof kSerialParts / sizeof kSerialParts[0]},
    {"two boards of one ID, serial flash", "0x0141", "0x20000000", false, true, kSerialParts,
     sizeof kSerialParts / sizeof kSerialParts[0]},
};

// The machine byte: bits 0-1 the board row, bits 2-7 the part (modulo the
// row's list).
inline const NvBoardRow& nv_board_of(std::uint8_t machine) { return kNvBoards[machine & 3]; }
inline const NvPart& nv_part_of(std::uint8_t machine) {
  const NvBoardRow& row = nv_board_of(machine);
  return row.parts[(machine >> 2) % row.part_count];
}

// The flags byte.
inline constexpr std::uint8_t kNvFlagProtected = 0x01;     // "protected": true on the board(s) named
inline constexpr std::uint8_t kNvFlagAtiBeside = 0x02;     // an ATI card on bus 0, not named
inline constexpr std::uint8_t kNvFlagNvBeside = 0x04;      // a G71 (029Fh) on bus 3, not named
inline constexpr std::uint8_t kNvFlagSecondBlank = 0x08;   // dual: the second board's part erased
inline constexpr std::uint8_t kNvFlagSaveExists = 0x10;    // a file of the save name exists already
inline constexpr std::uint8_t kNvFlagPinsStuck = 0x20;     // the first board's PROM pins do not open

// Command numbers of the harness's table (for the seeds).
enum NvCommand : std::uint8_t {
  kNvProgram = 0,
  kNvProgramYes = 1,
  kNvForce = 2,
  kNvForceDeclined = 3,
  kNvSave = 4,
  kNvVersion = 5,
  kNvChecksum = 6,
  kNvCommandCount = 20,
};

}  // namespace tarnex::fuzz
