#pragma once
// The NVIDIA ROM engine: the board's ROM part, the PROM pins around every
// access, and the serial transport that drives a serial part bit by bit
// through the GPU's serial ROM control register.
#include "nv/dspcfg.h"
#include "platform/platform.h"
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
// What a board answers to the parallel ID cycles of the program command.
enum class BoardPart {
  kParallelId,  // *id: manufacturer code in the low byte, device code in the high
  kSerial,      // its straps say the ROM is serial: nothing asked
  kNotReached,  // no supported board there, no window, or PROM pins that do not open
};
// The board at this PCI address asked for its parallel part's software ID
// as the program command asks it before it programs (these cycles change no
// byte): mapped as mapNV maps, the ROM engine on and the host clock cleared
// as the run has them, the PROM pins open for the ID cycles only. Nothing is
// printed. Registers 200h and C040h, the command register and nv_base are
// put back, the PROM pins closed again and the window unmapped.
BoardPart board_parallel_id(BYTE bus, BYTE devfn, WORD* id);
// The whole part in bytes, by its datasheet (64 KB or 128 KB); 0 for
// EEPROM_ID_unknown.
DWORD eeprom_part_size(TX_EEPROM_ID id);
// For an exit that cuts the ROM work short (a signal, a driver taking the
// card): the serial lines handed back to the GPU and the PROM pins closed.
void rom_access_restore_at_exit(Window window);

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

// ---- Programming and erase, image transfer, revision and CRC ------------------------
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tarnex {

// Progress dots of every write method; keeps counting across calls.
extern int user_update_frequency;
// The SPI page methods' retry loop.
extern BYTE bSuccess;
extern int nAttempts;

// Byte i of inbuf goes to ROM offset start_offset + i. The count of bytes
// written; 1 when the PROM pins cannot be opened.
DWORD QorLin_ProgramBuffer(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf, DWORD start_offset,
                           DWORD byte_count);
TX_NVBOOL chip_erase(TX_EEPROM_ID flash_type, int nvchip_type);
// False, with the write's own message, when the erase would clear the part
// and the write then refuse this many bytes (a page write of a count that is
// not whole pages): asked before the erase, so such a refusal touches nothing.
bool write_takes_image_after_erase(TX_EEPROM_ID flash_type, DWORD byte_count);

constexpr DWORD kFileBufferSize = 0x10000;
extern BYTE file_buffer[kFileBufferSize];
extern int bytes_read_from_file;  // 0: nothing loaded yet
// File offset where the image to program ends (the load and the compare stop
// there); kImageToFileEnd: at the end of the file.
constexpr DWORD kImageToFileEnd = 0xFFFFFFFF;
extern DWORD image_file_end;

// The image's size by its own header (length byte, and a display
// configuration block beyond it); false when the length byte is 0 or the
// header is not all there.
bool image_size_of(const BYTE* image, DWORD available, DWORD* size);

// Expects the PROM pins open.
TX_NVBOOL get_rom_size(TX_EEPROM_ID flash_type, int nvchip_type, DWORD* rom_sizep);
// byte_count, or 1 on failure.
DWORD read_rom_to_buffer(TX_EEPROM_ID flash_type, int nvchip_type, BYTE* inbuf, DWORD start_offset,
                         DWORD byte_count);
// The whole ROM into *rom, the PROM pins closed again: the save writes its
// file only once the card is put back.
TX_NVBOOL read_rom_to_memory(TX_EEPROM_ID flash_type, int nvchip_type, std::vector<BYTE>* rom);
// *miscompare_offset: -1 when the ROM equals the image in the file.
TX_NVBOOL compare_rom_to_file(TX_EEPROM_ID flash_type, int nvchip_type, std::FILE* fp,
                              std::int32_t* miscompare_offset);
TX_NVBOOL get_romfile_to_buffer(TX_EEPROM_ID flash_type, BYTE* targetbuf, std::FILE* fp);
// IDs of the PCI data structure in the first available bytes of the image;
// FFFFh for both when it is not all inside them.
void get_rom_image_PCI_devnumber(const BYTE* romimage_p, DWORD available, WORD* devidp, WORD* venidp);
TX_NVBOOL check_romfile_PCI_devnumber(TX_EEPROM_ID flash_type, std::FILE* fp, short device_index);
TX_NVBOOL WriteFileToFlash(TX_EEPROM_ID flash_type, int nvchip_type, std::FILE* fp);

TX_NVBOOL display_rom_rev_and_crc(TX_EEPROM_ID flash_type, int nvchip_type);

// The PROM window: ROM offset k is byte kNvPromWindow + k of the register window.
BYTE prom_byte(DWORD offset);
void prom_put(DWORD offset, BYTE value);
// How many ROM offsets the mapped register window reaches: a BAR0 that ends
// before the PROM window's end shows the part only in part.
DWORD prom_window_reach();

// This engine's run state (programming, image buffer) back to a fresh start.
void eeprom_engine_reset();

}  // namespace tarnex
