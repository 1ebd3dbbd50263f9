#pragma once
// The simulated PCs of the whole-run harness: the example machines' adapters
// and the serial parts each ROM type code names (and some it does not).
#include <cstdint>

namespace tarnex::fuzz {

struct MachineRow {
  const char* device_id;
  const char* ati;         // the "ati" object without braces; the flash image is spliced in
  const char* flash;       // the "flash" object's fields without image and protection
  bool serial;
  bool hdcp;               // device 5157h or 4C57h: the top 1 KB holds HDCP data
  bool protected_default;  // what "protected" is when the input does not flip it
  std::uint32_t size;      // bytes of the part
};

inline constexpr int kMachineCount = 16;
inline constexpr MachineRow kMachines[kMachineCount] = {
    {"0x5159", "\"rom_type\": 4", "\"part\": \"SST39VF010\"", false, false, false, 0x20000},
    {"0x514C", "\"rom_type\": 4, \"private_id\": 0", "\"part\": \"SST39VF010\", \"wiring\": \"inverted\"", false,
     false, false, 0x20000},
    {"0x5960", "\"rom_type\": 8, \"registers\": {\"0x0040\": \"0x00000100\"}",
     "\"part\": \"Am29LV010B\", \"wiring\": \"remapped\"", false, false, false, 0x20000},
    {"0x5157", "\"rom_type\": 4", "\"part\": \"SST29EE010\"", false, true, false, 0x20000},
    {"0x4C57", "\"rom_type\": 14", "\"part\": \"W29EE011\"", false, true, true, 0x20000},
    {"0x5159", "\"rom_type\": 4", "\"part\": \"AT29C512\"", false, false, true, 0x10000},
    {"0x5159", "\"rom_type\": 4", "\"part\": \"SST39VF010\", \"wiring\": \"remapped\"", false, false, false, 0x20000},
    {"0x4150", "\"rom_type\": 6", "\"part\": \"M25P05-A\"", true, false, false, 0x10000},
    {"0x4150", "\"rom_type\": 12", "\"part\": \"M25P10\"", true, false, false, 0x20000},
    {"0x4150", "\"rom_type\": 12", "\"part\": \"M25P10-A\"", true, false, false, 0x20000},
    {"0x4150", "\"rom_type\": 7", "\"part\": \"Pm25LV512\", \"variant\": {\"id\": [\"0x9D\", \"0x00\"]}", true,
     false, false, 0x10000},
    {"0x4150", "\"rom_type\": 7", "\"part\": \"SST25VF512\"", true, false, false, 0x10000},
    {"0x4150", "\"rom_type\": 5", "\"part\": \"AT25F1024\"", true, false, false, 0x20000},
    {"0x5157", "\"rom_type\": 10", "\"part\": \"Pm25LV512\"", true, true, false, 0x10000},
    {"0x4C57", "\"rom_type\": 9", "\"part\": \"AT25F512\"", true, true, false, 0x10000},
    {"0x5960", "\"rom_type\": 15", "\"part\": \"Pm25LV010\"", true, false, false, 0x20000},
};

}  // namespace tarnex::fuzz
