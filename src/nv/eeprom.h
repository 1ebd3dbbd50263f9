#pragma once
// The NVIDIA ROM engine: the board's ROM part, the PROM pins around every
// access, and the serial transport that drives a serial part bit by bit
// through the GPU's serial ROM control register.
#include "nv/dspcfg.h"
#include "platform/types.h"

namespace tarnex {

enum TX_EEPROM_ID {
  EEPROM_ID_unknown = 0,
  EEPROM_ID_SST_29EE512 = 1,
  EEPROM_ID_SST_29LE_VE512 = 2,
  EEPROM_ID_SST_29EE010 = 3,
  EEPROM_ID_SST_29LE_VE010 = 4,
  EEPROM_ID_SST_39VF512 = 5,
  EEPROM_ID_SST_39VF010 = 6,
  EEPROM_ID_SST_25VF512 = 7,
  EEPROM_ID_SST_25VF010 = 8,
  EEPROM_ID_MXIC_MX25L512 = 9,
  EEPROM_ID_SST_45LF010 = 10,
  EEPROM_ID_SST_39SF010 = 11,
  EEPROM_ID_WINBOND_W29C011A_W29EE011 = 12,
  EEPROM_ID_WINBOND_W39L010P = 13,
  EEPROM_ID_PMC_PM39LV010R = 14,
  EEPROM_ID_PMC_PM25LV512 = 15,
  EEPROM_ID_PMC_PM25LV010 = 16,
  EEPROM_ID_TENX_ICE25P05 = 17,
  EEPROM_ID_ST_M25P05 = 18,
  EEPROM_ID_ST_M25P10 = 19,
  EEPROM_ID_AMIC_A290011 = 20,
  EEPROM_ID_ATMEL_29C512 = 21,
  EEPROM_ID_ATMEL_29LV512 = 22,
  EEPROM_ID_ATMEL_29LV_BV010A = 23,
  EEPROM_ID_ATMEL_49F512 = 24,
  EEPROM_ID_ATMEL_49F001 = 25,
  EEPROM_ID_ATMEL_49F001T = 26,
  EEPROM_ID_ATMEL_49F010 = 27,
  EEPROM_ID_ATMEL_AT25F512 = 28,
  EEPROM_ID_ATMEL_AT25F1024 = 29,
  EEPROM_ID_AMD_29LV010 = 30,
  EEPROM_ID_AMD_29LV001T = 31,
  EEPROM_ID_AMD_29LV001B = 32,
};

// 1: the board's ROM is serial (set from the strap register before ROM work).
extern BYTE chip_flag;

// ---- PROM pins and identification ---------------------------------------------
TX_NVBOOL enable_prom(int nvchip_type);
TX_NVBOOL disable_prom(int nvchip_type);
// NVBOOL_False only when the PROM pins cannot be opened; a part nobody knows
// leaves *id_p at EEPROM_ID_unknown.
TX_NVBOOL checkFOR_EEPROM(int nvchip_type, TX_EEPROM_ID* id_p);

// ---- Serial transport ------------------------------------------------------------
// State of the transfer in progress (one thread, one transfer at a time).
extern DWORD m_dwControl;      // the last value read from the control register
extern DWORD dwValue;          // the working copy being changed
extern int nBit;               // bit of the byte in transfer, 0-7
extern DWORD dwSerialData;     // the bit being sent or received
extern BYTE byStatusRegister;  // the last status byte the ready waits read

DWORD ReadControl();
void WriteControl(DWORD m_dwControl);
void AssertChipSelect();
void DeassertChipSelect();
void ClockBit();
void SendSerialData(BYTE byData);
BYTE ReceiveSerialData();
void BypassEnable();
void BypassDisable();
// Poll the status register until the part is ready; delays in microseconds.
void WaitForReady(int nInitialDelay, int nPollDelay);
// The streaming wait of the SST 45-series; both arguments are ignored.
void WaitForReady1(int nInitialDelay, int nPollDelay);

// Puts the engine's run state back to a fresh start.
void eeprom_reset();

}  // namespace tarnex
