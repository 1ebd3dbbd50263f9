// The board's ROM part: the PROM pins and identification. A parallel part
// answers the JEDEC software ID through the PROM window; a serial part is
// asked over the serial transport, first in Atmel's way (15h), then by its
// signature (ABh) and the manufacturer/device query (90h).
#include "nv/eeprom.h"

#include <cstdio>

#include "flash/flashcmd.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/pcilib.h"
#include "platform/platform.h"

namespace tarnex {

BYTE chip_flag = 0;

namespace {

constexpr DWORD kPromPinsOpen = 0;
constexpr DWORD kPromPinsClosed = 1;
constexpr BYTE kSerialRom = 1;  // chip_flag
constexpr WORD kConfigCommandWord = 0x04;
constexpr BYTE kNoAnswerHigh = 0xFF;
constexpr BYTE kNoAnswerLow = 0x00;
constexpr BYTE kMfrDefault = kMfrSt;  // where signature-only serial parts are filed

// Manufacturer codes that share one table of devices.
enum Group { kGroupAtmel, kGroupAmd, kGroupSst, kGroupPmc, kGroupOther };

struct GroupCode {
  BYTE manufacturer;
  Group group;
};

constexpr GroupCode kGroups[] = {
    {kMfrAtmel, kGroupAtmel}, {kMfrAmd, kGroupAmd}, {kMfrSst, kGroupSst}, {kMfrWinbond, kGroupSst},
    {kMfrAmic, kGroupSst},    {kMfrPmc, kGroupPmc}, {kMfrSt, kGroupPmc}, {kMfrTenx, kGroupPmc},
};

struct PartRow {
  Group group;
  BYTE device;
  const char* text;
  TX_EEPROM_ID id;
};

constexpr PartRow kParts[] = {
    {kGroupAtmel, 0x5D, "Atmel 5.0,3.0,2.7V 29C512 Flash ROM\n", EEPROM_ID_ATMEL_29C512},
    {kGroupAtmel, 0x3D, "Atmel 3.0V 29LV512 Flash ROM\n", EEPROM_ID_ATMEL_29LV512},
    {kGroupAtmel, 0x35, "Atmel 3.0V 29LV/BV010A Flash ROM\n", EEPROM_ID_ATMEL_29LV_BV010A},
    {kGroupAtmel, 0x03, "Atmel 5.0,3.0,2.7V 49F/BV512 Flash ROM\n", EEPROM_ID_ATMEL_49F512},
    {kGroupAtmel, 0x05, "Atmel 5.0V-only 49F001 Flash ROM\n", EEPROM_ID_ATMEL_49F001},
    {kGroupAtmel, 0x04, "Atmel 5.0V-only 49F001T Flash ROM\n", EEPROM_ID_ATMEL_49F001T},
    {kGroupAtmel, 0x17, "Atmel 5.0/3.0/2.7V 49F/LV/BV010 Flash ROM\n", EEPROM_ID_ATMEL_49F010},
    {kGroupAtmel, 0x40, "Atmel S2.7-3.6V AT25F512 Flash EEPROM\n", EEPROM_ID_ATMEL_AT25F512},
    {kGroupAtmel, 0x60, "Atmel S2.7-3.6V AT25F1024 Flash EEPROM\n", EEPROM_ID_ATMEL_AT25F1024},
    {kGroupAmd, 0x6E, "AMD 2.7V-only 29LV010 Page Mode EEPROM\n", EEPROM_ID_AMD_29LV010},
    // the two AMD codes give each other's results, as the table always had them
    {kGroupAmd, 0x6D, "AMD 2.7V-only 29LV001BT Page Mode EEPROM\n", EEPROM_ID_AMD_29LV001B},
    {kGroupAmd, 0xED, "AMD 2.7V-only 29LV001BB Page Mode EEPROM\n", EEPROM_ID_AMD_29LV001T},
    {kGroupSst, 0x5D, "SST 5.0V-only 29EE512 Page Mode EEPROM\n", EEPROM_ID_SST_29EE512},
    {kGroupSst, 0x3D, "SST 2.9/2.7V 29LE/VE512 Page Mode EEPROM\n", EEPROM_ID_SST_29LE_VE512},
    {kGroupSst, 0x07, "SST 5.0V-only 29EE010 Page Mode EEPROM\n", EEPROM_ID_SST_29EE010},
    {kGroupSst, 0x08, "SST 2.9/2.7V 29LE/VE010 Page Mode EEPROM\n", EEPROM_ID_SST_29LE_VE010},
    {kGroupSst, 0xD4, "SST 2.7-3.6V 39VF512 Flash EEPROM\n", EEPROM_ID_SST_39VF512},
    {kGroupSst, 0xD5, "SST 2.7-3.6V 39VF010 Flash EEPROM\n", EEPROM_ID_SST_39VF010},
    {kGroupSst, 0x48, "SST 2.7-3.6V 25VF512 Flash EEPROM\n", EEPROM_ID_SST_25VF512},
    {kGroupSst, 0x49, "SST 2.7-3.6V 25VF010 Flash EEPROM\n", EEPROM_ID_SST_25VF010},
    {kGroupSst, 0x42, "SST 2.7-3.6V 45LF010 Flash EEPROM\n", EEPROM_ID_SST_45LF010},
    {kGroupSst, 0xB5, "SST 2.7-3.6V 39SF010 Flash EEPROM\n", EEPROM_ID_SST_39SF010},
    {kGroupSst, 0xC1, "WINBOND 5V W29C011A/W29EE011 Flash EEPROM\n", EEPROM_ID_WINBOND_W29C011A_W29EE011},
    {kGroupSst, 0x31, "WINBOND 3.3V W39L010P Flash EEPROM\n", EEPROM_ID_WINBOND_W39L010P},
    {kGroupSst, 0x1C, "PMC 3.3V Pm39LV010R Flash EEPROM\n", EEPROM_ID_PMC_PM39LV010R},
    {kGroupSst, 0x01, "TENX 3.3V ICE25P05 Flash EEPROM\n", EEPROM_ID_TENX_ICE25P05},
    {kGroupSst, 0xA1, "AMIC 5V A290011 Flash EEPROM\n", EEPROM_ID_AMIC_A290011},
    {kGroupPmc, 0x1C, "PMC 3.3V Pm39LV010R EEPROM\n", EEPROM_ID_PMC_PM39LV010R},
    {kGroupPmc, 0x7B, "PMC 3.3V Pm25LV512 Flash EEPROM\n", EEPROM_ID_PMC_PM25LV512},
    {kGroupPmc, 0x7C, "PMC 3.3V Pm25LV010 Flash EEPROM\n", EEPROM_ID_PMC_PM25LV010},
    {kGroupPmc, 0x01, "TENX 3.3V ICE25P05 EEPROM\n", EEPROM_ID_TENX_ICE25P05},
    {kGroupPmc, 0x05, "ST M25P05 Flash EEPROM\n", EEPROM_ID_ST_M25P05},
    {kGroupPmc, 0x10, "ST M25P10 Flash EEPROM\n", EEPROM_ID_ST_M25P10},
};

// Every other manufacturer, whatever the device code.
constexpr PartRow kOtherPart = {kGroupOther, 0, "MXIC 3.3V MX25L512 Flash EEPROM\n", EEPROM_ID_MXIC_MX25L512};

// The part's text and result; null when the group does not know the device.
const PartRow* find_part(BYTE manufacturer, BYTE dev) {
  Group group = kGroupOther;
  for (const GroupCode& g : kGroups)
    if (g.manufacturer == manufacturer) group = g.group;
  if (group == kGroupOther) return &kOtherPart;
  for (const PartRow& p : kParts)
    if (p.group == group && p.device == dev) return &p;
  return nullptr;
}

BYTE prom_read(DWORD offset) { return mmio_read8(nv_base_char, kNvPromWindow + offset); }
void prom_write(DWORD offset, BYTE value) { mmio_write8(nv_base_char, kNvPromWindow + offset, value); }

void jedec_command(BYTE command) {
  prom_write(kJedecAddr1, kJedecUnlock1);
  prom_write(kJedecAddr2, kJedecUnlock2);
  prom_write(kJedecAddr1, command);
}

void read_parallel_id(BYTE* manufacturer, BYTE* dev) {
  jedec_command(kJedecIdEntry);
  delay_ms(kJedecIdModeMs);
  *manufacturer = prom_read(0);
  *dev = prom_read(1);
  jedec_command(kJedecIdExit);
  delay_ms(kJedecIdModeMs);
}

// One command with a three-byte address, then two bytes of its answer.
void serial_query(BYTE instruction, BYTE low_address, BYTE* first, BYTE* second) {
  AssertChipSelect();
  SendSerialData(instruction);
  SendSerialData(0x00);
  SendSerialData(0x00);
  SendSerialData(low_address);
  *first = ReceiveSerialData();
  *second = ReceiveSerialData();
}

bool no_answer(BYTE code) { return code == kNoAnswerHigh || code == kNoAnswerLow; }

// A byte read one bit late: its own low seven bits and the next byte's top bit.
BYTE one_bit_late(BYTE byte, BYTE next) { return static_cast<BYTE>(byte << 1 | next >> 7); }

void read_serial_id(BYTE* manufacturer, BYTE* dev) {
  BypassEnable();
  AssertChipSelect();
  SendSerialData(kSpiReadIdAtmel);
  *manufacturer = ReceiveSerialData();
  *dev = ReceiveSerialData();
  if (*manufacturer == kMfrContinuation) {
    // the maker's code and the device follow the continuation code
    *manufacturer = *dev;
    *dev = ReceiveSerialData();
    DeassertChipSelect();
    BypassDisable();
    return;
  }
  DeassertChipSelect();
  if (*manufacturer == kMfrAtmel) {
    BypassDisable();
    return;
  }

  serial_query(kSpiReadSignature, 0x00, manufacturer, dev);
  const BYTE signature_mfr = *manufacturer, signature_dev = *dev;
  if (*manufacturer == kSigM25P05 && *dev == kSigM25P05) {
    DeassertChipSelect();
    serial_query(kSpiReadId, 0x00, manufacturer, dev);
    if (no_answer(*manufacturer)) {
      *manufacturer = signature_mfr;
      *dev = signature_dev;
    }
  }
  if (no_answer(*manufacturer)) {
    BYTE m, m2, d, d2;
    DeassertChipSelect();
    serial_query(kSpiReadId, 0x00, &m, &m2);
    DeassertChipSelect();
    serial_query(kSpiReadId, 0x01, &d, &d2);
    *manufacturer = one_bit_late(m, m2);
    *dev = one_bit_late(d, d2);
  }
  if (*manufacturer != kMfrSst && *manufacturer != kMfrMxic && *manufacturer != kMfrPmc)
    *manufacturer = kMfrDefault;
  DeassertChipSelect();
  BypassDisable();
}

}  // namespace

DWORD eeprom_part_size(TX_EEPROM_ID id) {
  constexpr DWORD k64K = 0x10000;
  constexpr DWORD k128K = 0x20000;
  switch (id) {
    case EEPROM_ID_SST_29EE512: case EEPROM_ID_SST_29LE_VE512: case EEPROM_ID_SST_39VF512:
    case EEPROM_ID_SST_25VF512: case EEPROM_ID_MXIC_MX25L512: case EEPROM_ID_PMC_PM25LV512:
    case EEPROM_ID_TENX_ICE25P05: case EEPROM_ID_ST_M25P05: case EEPROM_ID_ATMEL_29C512:
    case EEPROM_ID_ATMEL_29LV512: case EEPROM_ID_ATMEL_49F512: case EEPROM_ID_ATMEL_AT25F512:
      return k64K;
    case EEPROM_ID_SST_29EE010: case EEPROM_ID_SST_29LE_VE010: case EEPROM_ID_SST_39VF010:
    case EEPROM_ID_SST_25VF010: case EEPROM_ID_SST_45LF010: case EEPROM_ID_SST_39SF010:
    case EEPROM_ID_WINBOND_W29C011A_W29EE011: case EEPROM_ID_WINBOND_W39L010P: case EEPROM_ID_PMC_PM39LV010R:
    case EEPROM_ID_PMC_PM25LV010: case EEPROM_ID_ST_M25P10: case EEPROM_ID_AMIC_A290011:
    case EEPROM_ID_ATMEL_29LV_BV010A: case EEPROM_ID_ATMEL_49F001: case EEPROM_ID_ATMEL_49F001T:
    case EEPROM_ID_ATMEL_49F010: case EEPROM_ID_ATMEL_AT25F1024: case EEPROM_ID_AMD_29LV010:
    case EEPROM_ID_AMD_29LV001T: case EEPROM_ID_AMD_29LV001B:
      return k128K;
    case EEPROM_ID_unknown:
      break;
  }
  return 0;
}

namespace {
bool open_prom_pins() {
  mmio_write32(nv_base, kNvRegPromPins, kPromPinsOpen);
  return mmio_read32(nv_base, kNvRegPromPins) == kPromPinsOpen;
}
}  // namespace

TX_NVBOOL enable_prom(int) {
  if (!open_prom_pins()) {
    QORLIN_PRINTF("Error: Could not enable the PROM pins!\n");
    return NVBOOL_False;
  }
  return NVBOOL_True;
}

void rom_access_restore_at_exit(Window window) {
  mmio_restore_at_exit(window, kNvRegRomControl, ~kNvRomControlBypass, 0);
  mmio_restore_at_exit(window, kNvRegPromPins, 0, kPromPinsClosed);
}

TX_NVBOOL disable_prom(int) {
  mmio_write32(nv_base, kNvRegPromPins, kPromPinsClosed);
  mmio_read32(nv_base, kNvRegPromPins);
  return NVBOOL_True;
}

TX_NVBOOL checkFOR_EEPROM(int nvchip_type, TX_EEPROM_ID* id_p) {
  *id_p = EEPROM_ID_unknown;
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  BYTE manufacturer = 0, dev = 0;
  if (chip_flag == kSerialRom) read_serial_id(&manufacturer, &dev);
  else read_parallel_id(&manufacturer, &dev);
  disable_prom(nvchip_type);

  QORLIN_PRINTF("EEPROM man.ID,devcode ");
  QORLIN_PRINTF("(%02X,", manufacturer);
  QORLIN_PRINTF("%02X) : ", dev);
  if (const PartRow* p = find_part(manufacturer, dev)) {
    QORLIN_PRINTF("%s", p->text);
    *id_p = p->id;
  }
  if (*id_p == EEPROM_ID_unknown) std::printf("Supported EEPROM not found.\n");
  return NVBOOL_True;
}

BoardPart board_parallel_id(BYTE bus, BYTE devfn, WORD* id) {
  WORD command = 0;
  if (pcibios_read_word(bus, devfn, kConfigCommandWord, &command) != kPciSuccessful) return BoardPart::kNotReached;
  WORD chip = 0;
  const Window w = map_board_at(bus, devfn, &chip);
  if (w == nullptr) {
    pcibios_write_word(bus, devfn, kConfigCommandWord, command);
    return BoardPart::kNotReached;
  }
  const Window saved_base = nv_base, saved_char = nv_base_char;
  nv_base = w;
  nv_base_char = w;
  const DWORD pmc = mmio_read32(w, kNvRegPmcEnable);
  rom_engine_on(w);
  BoardPart part = BoardPart::kSerial;
  if ((mmio_read32(w, kNvRegStrap) & kNvStrapSerialRom) == 0) {
    clear_host_clock();
    part = BoardPart::kNotReached;
    if (open_prom_pins()) {
      BYTE manufacturer = 0, dev = 0;
      read_parallel_id(&manufacturer, &dev);
      *id = static_cast<WORD>(dev << 8 | manufacturer);
      part = BoardPart::kParallelId;
    }
    disable_prom(chip);
    restore_host_clock();
  }
  if ((pmc & kNvPmcEnableRom) == 0) mmio_write32(w, kNvRegPmcEnable, pmc);
  nv_base = saved_base;
  nv_base_char = saved_char;
  unmap_physical(w);
  pcibios_write_word(bus, devfn, kConfigCommandWord, command);
  return part;
}

void eeprom_reset() {
  chip_flag = 0;
  m_dwControl = 0;
  dwValue = 0;
  nBit = 0;
  dwSerialData = 0;
  byStatusRegister = 0;
}

}  // namespace tarnex
