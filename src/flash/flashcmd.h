#pragma once
// The command vocabulary of the flash parts on video boards, as the parts'
// datasheets give it: JEDEC parallel flash and EEPROM commands, SPI serial
// flash instructions and status bits, and the identification codes the parts
// answer with. Every family's drivers speak through these names; how a family
// carries the bytes to the part (ROM window, serial engine, bit-banged lines)
// is its own business.
#include "platform/types.h"

namespace tarnex {

// ---- JEDEC parallel parts (software data protection sequence).
// Part addresses of the three-cycle command: AAh to 5555h, 55h to 2AAAh, then
// the command byte to 5555h.
constexpr WORD kJedecAddr1 = 0x5555;
constexpr WORD kJedecAddr2 = 0x2AAA;
constexpr BYTE kJedecUnlock1 = 0xAA;
constexpr BYTE kJedecUnlock2 = 0x55;
constexpr BYTE kJedecIdEntry = 0x90;     // product ID: manufacturer at 0, device at 1
constexpr BYTE kJedecIdExit = 0xF0;
// Time from the ID entry (and from the exit) until the part answers in its new
// mode: the AT29 page-write EEPROMs need about 10 ms, the others far less.
constexpr unsigned kJedecIdModeMs = 10;
constexpr BYTE kJedecProgram = 0xA0;     // byte program; page-write EEPROMs: protected write
constexpr BYTE kJedecEraseSetup = 0x80;  // then a second unlock and the erase command
constexpr BYTE kJedecChipErase = 0x10;
// Status while a write cycle runs: DQ6 toggles on every read, DQ7 reads the
// complement of the data being written.
constexpr BYTE kJedecToggleBit = 0x40;
constexpr BYTE kJedecDataPollBit = 0x80;

// ---- SPI serial flash instructions.
constexpr BYTE kSpiWriteStatus = 0x01;       // WRSR
constexpr BYTE kSpiPageProgram = 0x02;
constexpr BYTE kSpiRead = 0x03;
constexpr BYTE kSpiWriteDisable = 0x04;      // WRDI
constexpr BYTE kSpiReadStatus = 0x05;        // RDSR
constexpr BYTE kSpiWriteEnable = 0x06;       // WREN
constexpr BYTE kSpiReadIdAtmel = 0x15;       // AT25F: manufacturer then device code
constexpr BYTE kSpiEnableWriteStatus = 0x50; // EWSR (SST)
constexpr BYTE kSpiChipEraseSst = 0x60;
constexpr BYTE kSpiChipEraseAtmel = 0x62;
constexpr BYTE kSpiReadId = 0x90;            // manufacturer/device ID after a 3-byte address
constexpr BYTE kSpiJedecId = 0x9F;
constexpr BYTE kSpiReadSignature = 0xAB;     // release from power-down, electronic signature
constexpr BYTE kSpiAaiProgram = 0xAF;        // SST 25VF512/010: auto-address-increment byte program
constexpr BYTE kSpiBulkErase = 0xC7;
// SST 45-series: 9Fh streams a software status whose bit 0 reads 1 when ready.
constexpr BYTE kSpiSst45ReadStatus = 0x9F;
constexpr BYTE kSpiSst45StatusReady = 0x01;

// SPI status register.
constexpr BYTE kSpiStatusBusy = 0x01;          // WIP / RDY-not
constexpr BYTE kSpiStatusWel = 0x02;           // write enable latch
constexpr BYTE kSpiStatusBlockProtect = 0x0C;  // BP0, BP1
constexpr BYTE kSpiStatusSrwd = 0x80;          // status register write disable

// ---- Identification codes.
constexpr BYTE kMfrAmd = 0x01;
constexpr BYTE kMfrAtmel = 0x1F;
constexpr BYTE kMfrSt = 0x20;
constexpr BYTE kMfrContinuation = 0x7F;  // JEDEC bank continuation code
constexpr BYTE kMfrPmc = 0x9D;
constexpr BYTE kMfrSst = 0xBF;
constexpr BYTE kMfrMxic = 0xC2;
constexpr BYTE kMfrWinbond = 0xDA;
constexpr BYTE kMfrAmic = 0x37;
constexpr BYTE kMfrTenx = 0x5E;

// Device codes as the serial parts answer them.
constexpr BYTE kDevSst25VF512 = 0x48;
constexpr BYTE kDevSst25VF010 = 0x49;
constexpr BYTE kDevPm25LV512 = 0x7B;
constexpr BYTE kDevPm25LV010 = 0x7C;
constexpr BYTE kSigM25P05 = 0x05;  // ST electronic signature (ABh)
constexpr BYTE kSigM25P10 = 0x10;

}  // namespace tarnex
