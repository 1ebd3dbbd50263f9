// Serial flash drivers on the ASIC's serial-EEPROM engine, one small family
// per flash vendor. The engine talks SPI to the part; the host steers it
// through seprom_cntl1/2 and moves data and status through the ROM window.
#include <cstdio>

#include "ati/aticmd.h"
#include "ati/serial_flash_drivers.h"
#include "platform/pcilib.h"

namespace tarnex {

namespace {

// Limits in 1/91-s clock units.
constexpr DWORD kLimit1s = 91;
constexpr DWORD kLimit2s = 182;
constexpr DWORD kLimit10s = 910;
constexpr DWORD kLimit600s = 54600;

constexpr DWORD kPageISSI = 256;
constexpr DWORD kPageATMEL = 128;
constexpr int kMaxVerifyFailures = 10;  // the eleventh failed compare ends the write
constexpr unsigned kSettleMs = 10;
constexpr unsigned kEnableSettleMs = 1;
constexpr int kPmcEraseSettle = 6667;   // 15-us periods, about 100 ms
constexpr DWORD kByte0 = 0;
constexpr BYTE kErased = 0xFF;
constexpr std::size_t kErrorTextSize = 80;

// "write error at %d", one buffer per driver: valid until that driver runs again.
char issi_error[kErrorTextSize];
char sst_error[kErrorTextSize];
char atmel_error[kErrorTextSize];
char st_error[kErrorTextSize];
char pmc_error[kErrorTextSize];

const char* write_error(char* buffer, DWORD offset) {
  std::snprintf(buffer, kErrorTextSize, "write error at %d", static_cast<int>(offset));
  return buffer;
}

void cntl1(Window reg32, DWORD value) { reg_write(reg32, kRegSepromCntl1, value); }
void cntl2(Window reg32, DWORD value) { reg_write(reg32, kRegSepromCntl2, value); }
// A write-type command starts with a store to byte 0 (the status value for WRSR).
void trigger(Window rom, BYTE value = 0) { mmio_write8(rom, kByte0, value); }

bool engine_idle_within(Window reg32, DWORD limit) {
  const DWORD start = clock91();
  while (reg_read(reg32, kRegSepromCntl1) & kSepromBusy)
    if (clock91() - start > limit) return false;
  return true;
}

// The engine's own status byte (ISSI type, no instruction override).
BYTE engine_status(Window reg32, Window rom) {
  cntl1(reg32, kSepromReadStatus);
  return mmio_read8(rom, kByte0);
}

// The part's status register through the 05h override.
BYTE part_status(Window reg32, Window rom, DWORD saved) {
  cntl1(reg32, kSepromReadStatus);
  cntl2(reg32, sf_instruction(saved, kSpiReadStatus));
  return mmio_read8(rom, kByte0);
}

// Polls a status byte (first one already read) until the busy bit clears.
bool status_clears_within(Window reg32, Window rom, BYTE status, BYTE busy, DWORD start, DWORD limit) {
  while (status & busy) {
    if (clock91() - start > limit) return false;
    cntl1(reg32, kSepromReadStatus);
    status = mmio_read8(rom, kByte0);
  }
  return true;
}

bool engine_chip_idle_within(Window reg32, Window rom, DWORD limit) {
  const DWORD start = clock91();
  return status_clears_within(reg32, rom, engine_status(reg32, rom), kSfEngineBusy, start, limit);
}

bool part_idle_within(Window reg32, Window rom, DWORD saved, DWORD limit) {
  const DWORD start = clock91();
  return status_clears_within(reg32, rom, part_status(reg32, rom, saved), kSpiStatusBusy, start, limit);
}

// First offset in [from, from + n) where the window differs from data, or from + n.
DWORD first_difference(Window rom, const BYTE* data, DWORD from, DWORD n) {
  DWORD k = from;
  while (k < from + n && mmio_read8(rom, k) == data[k]) ++k;
  return k;
}

bool blank_below(Window rom, DWORD len) {
  for (DWORD i = 0; i < len; ++i)
    if (mmio_read8(rom, i) != kErased) return false;
  return true;
}

// Every return of a driver that saved seprom_cntl2 leaves the saved value in it.
const char* restored(Window reg32, DWORD saved, const char* result) {
  cntl2(reg32, saved);
  return result;
}

// Write disable, status-bit-4 type: the whole command is retried for up to
// 1 s while the engine still reports write enable.
const char* write_disable_engine_status(Window reg32, Window rom) {
  const DWORD start = clock91();
  for (;;) {
    cntl1(reg32, kSepromWriteDisable);
    trigger(rom);
    if (!engine_idle_within(reg32, kLimit1s)) return "timeout : not idle after write disable";
    if ((engine_status(reg32, rom) & kSfEngineWel) == 0) break;
    if (clock91() - start > kLimit1s) return "READ_STATUS 2 not responding";
  }
  cntl1(reg32, kSepromIdle);
  return nullptr;
}

// Write disable, override type: instruction 04h, the latch read through 05h.
const char* write_disable_override(Window reg32, Window rom) {
  const DWORD saved = reg_read(reg32, kRegSepromCntl2);
  const DWORD start = clock91();
  for (;;) {
    cntl1(reg32, kSepromWriteDisable);
    cntl2(reg32, sf_instruction(saved, kSpiWriteDisable));
    trigger(rom);
    const bool idle = engine_idle_within(reg32, kLimit1s);
    cntl2(reg32, saved);
    if (!idle) return "timeout : not idle after write disable";
    const BYTE status = part_status(reg32, rom, saved);
    cntl2(reg32, saved);
    if ((status & kSpiStatusWel) == 0) break;
    if (clock91() - start > kLimit1s) return "READ_STATUS 2 not responding";
  }
  cntl2(reg32, saved);
  cntl1(reg32, kSepromIdle);
  return nullptr;
}

// ---- SST: every command value is followed by a read-back, and each write
// enable, EWSR and erase is preceded by a store to byte 0 made under the
// command the engine still holds. Under the idle command that store would be
// programmed into byte 0 of the part, so it is left out there.
struct SstEngine {
  Window reg32;
  Window rom;
  DWORD saved;
  DWORD command;  // what seprom_cntl1 holds now
};

void sst_cntl1(SstEngine& e, DWORD value) {
  cntl1(e.reg32, value);
  e.command = value;
  if (value == kSepromIdle) (void)reg_read(e.reg32, kRegSepromCntl1);
}

void sst_instruction(SstEngine& e, BYTE instruction) {
  cntl2(e.reg32, sf_instruction(e.saved, instruction));
  (void)reg_read(e.reg32, kRegSepromCntl2);
}

BYTE sst_status(SstEngine& e) {
  sst_cntl1(e, kSepromReadStatus);
  sst_instruction(e, kSpiReadStatus);
  return mmio_read8(e.rom, kByte0);
}

bool sst_part_idle_within(SstEngine& e, DWORD limit) {
  const DWORD start = clock91();
  BYTE status = sst_status(e);
  while (status & kSpiStatusBusy) {
    if (clock91() - start > limit) return false;
    sst_cntl1(e, kSepromReadStatus);
    status = mmio_read8(e.rom, kByte0);
  }
  return true;
}

// Write enable, EWSR or erase: the preceding store, the command, the trigger.
void sst_command(SstEngine& e, BYTE instruction) {
  if (e.command != kSepromIdle) trigger(e.rom);
  sst_cntl1(e, kSepromWriteEnable);
  sst_instruction(e, instruction);
  trigger(e.rom);
}

// ATMEL, ST and PMC: chip erase, then 128-byte pages.
struct AtmelFamily {
  BYTE erase;
  const char* erase_timeout;
  bool settle_after_erase;  // PMC: about 100 ms before the array reads erased
  char* error_text;
};

const char* write_atmel_family(const AtmelFamily& f, Window reg32, Window rom, const BYTE* data, DWORD len) {
  const DWORD saved = reg_read(reg32, kRegSepromCntl2);
  int failures = 0;

  cntl1(reg32, kSepromWriteEnable);
  cntl2(reg32, sf_instruction(saved, kSpiWriteEnable));
  trigger(rom);
  if (!engine_idle_within(reg32, kLimit2s)) return restored(reg32, saved, "timeout 1: poll idle after write enable");
  if (!part_idle_within(reg32, rom, saved, kLimit2s))
    return restored(reg32, saved, "timeout 1: poll rom idle after write enable");

  flash_checkpoint();
  cntl1(reg32, kSepromWriteEnable);
  cntl2(reg32, sf_instruction(saved, f.erase));
  delay_ms(kSettleMs);
  trigger(rom);
  if (!engine_idle_within(reg32, kLimit2s)) return restored(reg32, saved, "timeout: poll idle after bulk erase");
  if (!part_idle_within(reg32, rom, saved, kLimit600s)) return restored(reg32, saved, f.erase_timeout);
  cntl2(reg32, saved);
  cntl1(reg32, kSepromIdle);
  if (f.settle_after_erase) wait15microsec(kPmcEraseSettle);

  if (!blank_below(rom, len)) return restored(reg32, saved, "data not erased");

  DWORD i = 0;
  while (i < len) {
    BYTE status = part_status(reg32, rom, saved);
    cntl2(reg32, saved);
    if ((status & kSpiStatusWel) == 0) {
      cntl1(reg32, kSepromWriteEnable);
      cntl2(reg32, sf_instruction(saved, kSpiWriteEnable));
      delay_ms(kEnableSettleMs);
      trigger(rom);
      if (!engine_idle_within(reg32, kLimit2s))
        return restored(reg32, saved, "timeout 2: poll idle after write enable");
      status = part_status(reg32, rom, saved);
      cntl2(reg32, saved);
      if ((status & kSpiStatusWel) == 0) return restored(reg32, saved, "cannot set write enable");
    }
    flash_checkpoint();
    cntl1(reg32, kSepromPage128);
    for (DWORD k = i; k < i + kPageATMEL; ++k) mmio_write8(rom, k, data[k]);
    if (!engine_idle_within(reg32, kLimit600s))
      return restored(reg32, saved, "timeout : poll asic idle after rom write");
    if (!part_idle_within(reg32, rom, saved, kLimit600s))
      return restored(reg32, saved, "timeout : poll rom idle after rom write");
    cntl2(reg32, saved);
    cntl1(reg32, kSepromIdle);

    const DWORD k = first_difference(rom, data, i, kPageATMEL);
    if (k < i + kPageATMEL) {
      if (++failures > kMaxVerifyFailures) return write_error(f.error_text, k);
    } else {
      i += kPageATMEL;
    }
  }
  delay_ms(kSettleMs);
  return nullptr;
}

}  // namespace

void SFReadEnable(Window reg32) { cntl1(reg32, kSepromIdle); }

const char* SFWriteDisableISSI(Window reg32, Window rom) { return write_disable_engine_status(reg32, rom); }
const char* SFWriteDisableSST(Window reg32, Window rom) { return write_disable_engine_status(reg32, rom); }
const char* SFWriteDisableATMEL(Window reg32, Window rom) { return write_disable_override(reg32, rom); }
const char* SFWriteDisableST(Window reg32, Window rom) { return write_disable_override(reg32, rom); }

// EEPROM-like part: 256-byte pages over the old contents, no erase.
const char* SFWriteISSI(Window reg32, Window rom, const BYTE* data, DWORD len) {
  if ((engine_status(reg32, rom) & kSfEngineWel) == 0) {
    cntl1(reg32, kSepromWriteEnable);
    trigger(rom);
    if (!engine_idle_within(reg32, kLimit2s)) return "timeout : not idle after write enable";
    if ((engine_status(reg32, rom) & kSfEngineWel) == 0) return "cannot set write enable";
  }
  int failures = 0;
  DWORD i = 0;
  while (i < len) {
    flash_checkpoint();
    cntl1(reg32, kSepromPage256);
    for (DWORD k = i; k < i + kPageISSI; ++k) mmio_write8(rom, k, data[k]);
    if (!engine_idle_within(reg32, kLimit2s)) return "timeout : asic not idle after rom write";
    if (!engine_chip_idle_within(reg32, rom, kLimit2s)) return "timeout : rom not idle after rom write";
    cntl1(reg32, kSepromIdle);
    const DWORD k = first_difference(rom, data, i, kPageISSI);
    if (k < i + kPageISSI) {
      if (++failures > kMaxVerifyFailures) return write_error(issi_error, k);
    } else {
      i += kPageISSI;
    }
  }
  delay_ms(kSettleMs);
  return nullptr;
}

// SST25VF: block protection released, chip erase, then one byte per program.
const char* SFWriteSST(Window reg32, Window rom, const BYTE* data, DWORD len) {
  SstEngine e{reg32, rom, reg_read(reg32, kRegSepromCntl2), kSepromIdle};
  int failures = 0;

  if (sst_status(e) & kSpiStatusBlockProtect) {
    sst_command(e, kSpiEnableWriteStatus);
    if (!engine_idle_within(reg32, kLimit2s)) return restored(reg32, e.saved, "timeout: poll idle after EWSR");
    sst_cntl1(e, kSepromWriteStatus);
    sst_instruction(e, kSpiWriteStatus);
    trigger(rom, 0x00);  // the new status: every block unprotected
    if (!engine_idle_within(reg32, kLimit2s)) return restored(reg32, e.saved, "timeout: poll idle after WRSR");
    if (sst_status(e) & kSpiStatusBlockProtect)
      return restored(reg32, e.saved, "error: cannot disable block protection");
  }

  sst_command(e, kSpiWriteEnable);
  if (!engine_idle_within(reg32, kLimit2s))
    return restored(reg32, e.saved, "timeout 1: poll idle after write enable");
  if (!sst_part_idle_within(e, kLimit2s))
    return restored(reg32, e.saved, "timeout 1: poll rom idle after write enable");

  flash_checkpoint();
  sst_command(e, kSpiChipEraseSst);
  if (!engine_idle_within(reg32, kLimit2s)) return restored(reg32, e.saved, "timeout: poll idle after bulk erase");
  if (!sst_part_idle_within(e, kLimit10s))
    return restored(reg32, e.saved, "timeout: poll rom idle after bulk erase");
  cntl2(reg32, e.saved);
  sst_cntl1(e, kSepromIdle);

  if (!blank_below(rom, len)) return restored(reg32, e.saved, "data not erased");

  DWORD j = 0;
  while (j < len) {
    if (j % kFlashBurstMax == 0) flash_checkpoint();
    sst_command(e, kSpiWriteEnable);
    if (!engine_idle_within(reg32, kLimit600s))
      return restored(reg32, e.saved, "timeout 2: poll idle after write enable");
    if ((sst_status(e) & kSpiStatusWel) == 0) return restored(reg32, e.saved, "cannot set write enable");
    sst_cntl1(e, kSepromIdle);  // the 05h override stays in seprom_cntl2
    mmio_write8(rom, j, data[j]);
    if (!engine_idle_within(reg32, kLimit600s))
      return restored(reg32, e.saved, "timeout : poll asic idle after rom write");
    if (!sst_part_idle_within(e, kLimit600s))
      return restored(reg32, e.saved, "timeout : poll rom idle after rom write");
    cntl2(reg32, e.saved);
    sst_cntl1(e, kSepromIdle);
    (void)mmio_read8(rom, j);  // read twice: the second read is the one compared
    if (mmio_read8(rom, j) == data[j]) {
      ++j;
    } else if (++failures > kMaxVerifyFailures) {
      return write_error(sst_error, j);
    }
  }
  delay_ms(kSettleMs);
  return nullptr;
}

const char* SFWriteATMEL(Window reg32, Window rom, const BYTE* data, DWORD len) {
  static const AtmelFamily f{kSpiChipEraseAtmel, "timeout: poll rom idle after bulk erase", false, atmel_error};
  return write_atmel_family(f, reg32, rom, data, len);
}

const char* SFWriteST(Window reg32, Window rom, const BYTE* data, DWORD len) {
  static const AtmelFamily f{kSpiBulkErase, "timeout : poll rom idle after bulk erase", false, st_error};
  return write_atmel_family(f, reg32, rom, data, len);
}

const char* SFWritePMC(Window reg32, Window rom, const BYTE* data, DWORD len) {
  static const AtmelFamily f{kSpiBulkErase, "timeout : poll rom idle after bulk erase", true, pmc_error};
  return write_atmel_family(f, reg32, rom, data, len);
}

// Lock checks: store the complement of what the part holds; a locked part keeps it.
const char* SFCheckLockISSI(Window reg32, Window rom, const BYTE* data, DWORD len) {
  if (engine_status(reg32, rom) & kSfEngineWel) return "write is not disabled.";
  for (DWORD i = 0; i < len; i += kPageISSI) {
    flash_checkpoint();
    cntl1(reg32, kSepromPage256);
    for (DWORD k = i; k < i + kPageISSI; ++k) mmio_write8(rom, k, static_cast<BYTE>(~data[k]));
    if (!engine_idle_within(reg32, kLimit2s)) return "timeout : asic not idle after rom write";
    if (!engine_chip_idle_within(reg32, rom, kLimit2s)) return "timeout : rom not idle after rom write";
    cntl1(reg32, kSepromIdle);
  }
  delay_ms(kSettleMs);
  if (first_difference(rom, data, 0, len) < len) return "Serial Flash ROM is not locked.";
  return nullptr;
}

const char* SFCheckLockATMEL(Window reg32, Window rom, const BYTE* data, DWORD len) {
  const DWORD saved = reg_read(reg32, kRegSepromCntl2);
  const BYTE status = part_status(reg32, rom, saved);
  cntl2(reg32, saved);
  if (status & kSpiStatusWel) return "write is not disabled.";
  for (DWORD i = 0; i < len; i += kPageATMEL) {
    flash_checkpoint();
    cntl1(reg32, kSepromPage128);
    for (DWORD k = i; k < i + kPageATMEL; ++k) mmio_write8(rom, k, static_cast<BYTE>(~data[k]));
    if (!engine_idle_within(reg32, kLimit2s)) return restored(reg32, saved, "timeout : poll asic idle after rom write");
    if (!part_idle_within(reg32, rom, saved, kLimit600s))
      return restored(reg32, saved, "timeout : poll rom idle after rom write");
    cntl2(reg32, saved);
    cntl1(reg32, kSepromIdle);
  }
  delay_ms(kSettleMs);
  if (first_difference(rom, data, 0, len) < len) return "Serial Flash ROM is not locked.";
  return nullptr;
}

}  // namespace tarnex
