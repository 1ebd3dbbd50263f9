/*
 * Collects a serial part's raw answers to the identification instructions by two routes that share
 * one instruction list. The ATI route leaves the clocking to the ASIC and fetches the answer bytes
 * as reads of the ROM window. The NVIDIA route clocks each bit through line drivers that work on
 * the global nv_base. Both save the registers they change and write them back at the end, and
 * neither interprets the bytes.
 */
#include "capture/capture_probe.h"

#include "ati/aticmd.h"
#include "ati/serial_flash_drivers.h"
#include "flash/flashcmd.h"
#include "nv/dspcfg.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"

namespace tarnex::capture {

const std::array<BYTE, 4> kSerialIdInstructions = {kSpiJedecId, kSpiReadSignature, kSpiReadIdAtmel, kSpiReadId};

std::vector<SerialAnswer> ask_ati_serial_part(Window reg32, Window rom) {
  const DWORD saved1 = reg_read(reg32, kRegSepromCntl1);
  const DWORD saved2 = reg_read(reg32, kRegSepromCntl2);
  std::vector<SerialAnswer> answers;
  for (BYTE instruction : kSerialIdInstructions) {
    // the read command with an instruction override: byte 0 starts the
    // instruction, byte k is the k-th byte the part clocks out after it
    reg_write(reg32, kRegSepromCntl1, kSepromReadStatus);
    // Derived from the saved value in each round, so one instruction leaves nothing behind in the
    // next.
    reg_write(reg32, kRegSepromCntl2, sf_instruction(saved2, instruction));
    SerialAnswer a;
    a.instruction = instruction;
    for (DWORD k = 0; k < a.bytes.size(); ++k) a.bytes[k] = mmio_read8(rom, k);
    answers.push_back(a);
  }
  reg_write(reg32, kRegSepromCntl2, saved2);
  reg_write(reg32, kRegSepromCntl1, saved1);
  return answers;
}

std::vector<SerialAnswer> ask_nv_serial_part(Window bar0) {
  const DWORD saved_pmc = mmio_read32(bar0, kNvRegPmcEnable);
  const DWORD saved_control = mmio_read32(bar0, kNvRegRomControl);
  const DWORD saved_pins = mmio_read32(bar0, kNvRegPromPins);
  // the NVIDIA side's own line drivers, on this window for the while
  const Window saved_base = nv_base;
  // The line drivers take no window argument, so nv_base must point here before enable_prom runs.
  nv_base = bar0;
  std::vector<SerialAnswer> answers;
  mmio_write32(bar0, kNvRegPmcEnable, saved_pmc | kNvPmcEnableRom);
  if (enable_prom(0) == NVBOOL_True) {
    BypassEnable();
    for (BYTE instruction : kSerialIdInstructions) {
      SerialAnswer a;
      a.instruction = instruction;
      AssertChipSelect();
      SendSerialData(instruction);
      for (std::uint8_t& b : a.bytes) b = ReceiveSerialData();
      DeassertChipSelect();
      answers.push_back(a);
    }
    BypassDisable();
  }
  // Also reached when the pins did not open; the ROM enable bit goes back last, after the two ROM
  // registers.
  mmio_write32(bar0, kNvRegRomControl, saved_control);
  mmio_write32(bar0, kNvRegPromPins, saved_pins);
  mmio_write32(bar0, kNvRegPmcEnable, saved_pmc);
  nv_base = saved_base;
  return answers;
}

}  // namespace tarnex::capture
