#include "capture/capture_probe.h"

#include "ati/aticmd.h"
#include "ati/serial_flash_drivers.h"
#include "flash/flashcmd.h"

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

}  // namespace tarnex::capture
