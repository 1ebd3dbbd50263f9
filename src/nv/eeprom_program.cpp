// Erasing and writing the board's ROM part. Parallel parts take the JEDEC
// protected-write prefix before every byte or 128-byte page through the PROM
// window; serial parts are driven over the bit-banged lines and read back
// through the PROM window.
#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

#include "flash/flashcmd.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/pcilib.h"
#include "platform/platform.h"

namespace tarnex {

int user_update_frequency = 0;
BYTE bSuccess = 0;
int nAttempts = 0;

namespace {

constexpr DWORD kPage = 128;
constexpr int kPollReads = 1000;
constexpr int kPageAttempts = 3;
constexpr int kPageDotEvery = 16;     // pages per progress dot
constexpr int kByteDotEvery = 2048;   // bytes per progress dot
constexpr unsigned kPageTimeoutMs = 195;
constexpr int kPageLoadClose = 27;   // about 400 us: past every part's page-load window
constexpr int kBlankWait = 66666;     // about 1 s in 15 us units
constexpr int kEraseTicks = 10;
constexpr int kEraseTickSteps = 5;
constexpr int kEraseStepWait = 13333;  // about 0.2 s
constexpr int kSst45EraseSettle = 6666;
constexpr BYTE kSst45Erase[] = {kSpiChipEraseSst, 0x00, 0x00, 0x00, 0xD0, 0x00};
constexpr BYTE kSst45ByteProgram = 0x10;

const char* const kMsgScreenBlank = "\nThe screen will go *BLANK* for several seconds during EEPROM write.\n";
const char* const kMsgOffPageBoundary = "ERROR! Call to program a buffer NOT on 128 byte boundary ... Aborting.\n";

enum class Method { None, PageWrite, ByteProgram, SstAai, Sst45, SpiPagesC7, SpiPages62 };

Method write_method(TX_EEPROM_ID id) {
  switch (id) {
    case EEPROM_ID_SST_29EE512: case EEPROM_ID_SST_29LE_VE512: case EEPROM_ID_SST_29EE010:
    case EEPROM_ID_SST_29LE_VE010: case EEPROM_ID_WINBOND_W29C011A_W29EE011: case EEPROM_ID_ATMEL_29C512:
    case EEPROM_ID_ATMEL_29LV512: case EEPROM_ID_ATMEL_29LV_BV010A:
      return Method::PageWrite;
    case EEPROM_ID_SST_39VF512: case EEPROM_ID_SST_39VF010: case EEPROM_ID_SST_39SF010:
    case EEPROM_ID_WINBOND_W39L010P: case EEPROM_ID_PMC_PM39LV010R: case EEPROM_ID_AMIC_A290011:
    case EEPROM_ID_ATMEL_49F512: case EEPROM_ID_ATMEL_49F001: case EEPROM_ID_ATMEL_49F001T:
    case EEPROM_ID_ATMEL_49F010: case EEPROM_ID_AMD_29LV010: case EEPROM_ID_AMD_29LV001T:
    case EEPROM_ID_AMD_29LV001B:
      return Method::ByteProgram;
    case EEPROM_ID_SST_25VF512: case EEPROM_ID_SST_25VF010:
      return Method::SstAai;
    case EEPROM_ID_SST_45LF010:
      return Method::Sst45;
    case EEPROM_ID_MXIC_MX25L512: case EEPROM_ID_PMC_PM25LV512: case EEPROM_ID_PMC_PM25LV010:
    case EEPROM_ID_TENX_ICE25P05: case EEPROM_ID_ST_M25P05: case EEPROM_ID_ST_M25P10:
      return Method::SpiPagesC7;
    case EEPROM_ID_ATMEL_AT25F512: case EEPROM_ID_ATMEL_AT25F1024:
      return Method::SpiPages62;
    case EEPROM_ID_unknown:
      break;
  }
  return Method::None;
}

bool serial_method(Method m) {
  return m == Method::SstAai || m == Method::Sst45 || m == Method::SpiPagesC7 || m == Method::SpiPages62;
}

// Page-write EEPROMs rewrite each page whole; the one page-write flash
// needs its chip erase like the JEDEC flashes.
bool erase_unnecessary(TX_EEPROM_ID id, Method m) {
  return m == Method::PageWrite && id != EEPROM_ID_WINBOND_W29C011A_W29EE011;
}

void progress_step() {
  QORLIN_PRINTF(".");
  std::fflush(stdout);
  user_signal(US_update);
}

// One dot per `every` units, the first after the first unit of the run.
void progress_counted(int every) {
  user_update_frequency %= every;
  if (user_update_frequency == 0) progress_step();
  ++user_update_frequency;
}

// One dot each time the count reaches a multiple of 2048.
void progress_streamed() {
  if (++user_update_frequency % kByteDotEvery == 0) progress_step();
}

// The machine is asked before each erase and before each burst of at most
// kFlashBurstMax bytes of programming, so a driver that takes the card in the
// middle of a write stops it between two bursts.
struct Bursts {
  DWORD sent = 0;
  bool begun = false;
  void before(DWORD bytes) {
    if (begun && sent + bytes <= kFlashBurstMax) {
      sent += bytes;
      return;
    }
    flash_checkpoint();
    begun = true;
    sent = bytes;
  }
};

void jedec_prefix(BYTE command) {
  prom_put(kJedecAddr1, kJedecUnlock1);
  prom_put(kJedecAddr2, kJedecUnlock2);
  prom_put(kJedecAddr1, command);
}

// Chip select around the bytes.
void send(std::initializer_list<BYTE> bytes) {
  AssertChipSelect();
  for (BYTE b : bytes) SendSerialData(b);
  DeassertChipSelect();
}

// The serial address of a ROM offset: the part sees the PROM window's address.
void send_address(DWORD rom_offset) {
  const DWORD a = kNvPromWindow + rom_offset;
  SendSerialData(static_cast<BYTE>(a >> 16));
  SendSerialData(static_cast<BYTE>(a >> 8));
  SendSerialData(static_cast<BYTE>(a));
}

TX_NVBOOL Qorlin_ProgramByte(TX_EEPROM_ID flash_type, int, DWORD adr, BYTE data_byte) {
  if (flash_type == EEPROM_ID_unknown) return NVBOOL_False;
  jedec_prefix(kJedecProgram);
  prom_put(adr, data_byte);
  wait15microsec(3);
  BYTE got = prom_byte(adr);
  for (int reads = 1; got != data_byte && reads < kPollReads; ++reads) {
    wait15microsec(1);
    got = prom_byte(adr);
  }
  if (got == data_byte) return NVBOOL_True;
  std::printf("failure at 0x%04x, expected 0x%02x, got 0x%02x\n", static_cast<unsigned>(adr),
              static_cast<unsigned>(data_byte), static_cast<unsigned>(got));
  return NVBOOL_False;
}

TX_NVBOOL Qorlin_Program128ByteSector(TX_EEPROM_ID flash_type, int, const BYTE* inbuf, DWORD adr) {
  if (flash_type == EEPROM_ID_unknown) return NVBOOL_False;
  jedec_prefix(kJedecProgram);
  for (DWORD i = 0; i < kPage; ++i) prom_put(adr + i, inbuf[i]);
  // Until the load window closes the part still shows the old page: a last
  // byte that did not change would pass the poll before the write began.
  wait15microsec(kPageLoadClose);
  const DWORD last = adr + kPage - 1;
  bool done = prom_byte(last) == inbuf[kPage - 1];
  for (int reads = 1; !done && reads < kPollReads; ++reads) {
    wait15microsec(13);
    done = prom_byte(last) == inbuf[kPage - 1];
  }
  if (!done) {
    std::printf("\nError: Exceeded Max wait time to program a single page: %u msec\n", kPageTimeoutMs);
    return NVBOOL_False;
  }
  for (DWORD i = 0; i < kPage; ++i) {
    if (prom_byte(adr + i) != inbuf[i]) {
      std::printf("\nError: Miscompare in 128 byte page-mode programming.\n");
      return NVBOOL_False;
    }
  }
  return NVBOOL_True;
}

void blank_notice() {
  QORLIN_PRINTF("%s", kMsgScreenBlank);
  beep_progress(60);
}

void wait_blank() {
  for (int i = 0; i < 3; ++i) wait15microsec(kBlankWait);
}

DWORD program_pages(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf, DWORD start_offset,
                    DWORD byte_count) {
  DWORD count = 0;
  Bursts bursts;
  for (DWORD k = 0; k < byte_count; k += kPage) {
    bursts.before(kPage);
    if (Qorlin_Program128ByteSector(flash_type, nvchip_type, inbuf + k, start_offset + k) != NVBOOL_True) {
      std::printf("ERROR! 128 byte Sector programming failed ... Aborting.\n");
      break;
    }
    count += kPage;
    progress_counted(kPageDotEvery);
  }
  return count;
}

DWORD program_bytes(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf, DWORD start_offset,
                    DWORD byte_count) {
  DWORD count = 0;
  Bursts bursts;
  for (DWORD i = 0; i < byte_count; ++i) {
    bursts.before(1);
    if (Qorlin_ProgramByte(flash_type, nvchip_type, start_offset + i, inbuf[i]) != NVBOOL_True) {
      std::printf("ERROR! Byte programming failed ... Aborting.\n");
      break;
    }
    ++count;
    progress_counted(kByteDotEvery);
  }
  return count;
}

DWORD program_sst_aai(const BYTE* inbuf, DWORD start_offset, DWORD byte_count) {
  flash_checkpoint();  // the block protection cleared
  BypassEnable();
  send({kSpiWriteEnable});
  send({kSpiEnableWriteStatus});
  send({kSpiWriteStatus, 0x00});  // block protection off
  WaitForReady(5000, 2000);
  BypassDisable();

  flash_checkpoint();
  BypassEnable();
  send({kSpiWriteEnable});
  send({kSpiChipEraseSst});
  WaitForReady(50000, 30000);
  BypassDisable();

  DWORD count = 0;
  Bursts bursts;
  BypassEnable();
  if (byte_count > 0) {
    bursts.before(1);
    send({kSpiWriteEnable});
    AssertChipSelect();
    SendSerialData(kSpiAaiProgram);
    send_address(start_offset);
    SendSerialData(inbuf[0]);
    DeassertChipSelect();
    WaitForReady(20, 2);
    ++count;
    for (DWORD i = 1; i < byte_count; ++i) {
      bursts.before(1);
      send({kSpiAaiProgram, inbuf[i]});
      WaitForReady(20, 2);
      ++count;
      progress_streamed();
    }
  }
  send({kSpiWriteDisable});
  BypassDisable();
  return count;
}

DWORD program_sst45(const BYTE* inbuf, DWORD start_offset, DWORD byte_count) {
  flash_checkpoint();
  BypassEnable();
  send({kSpiWriteEnable});
  AssertChipSelect();
  for (BYTE b : kSst45Erase) SendSerialData(b);
  DeassertChipSelect();
  WaitForReady1(50000, 30000);
  wait15microsec(kSst45EraseSettle);
  BypassDisable();

  DWORD count = 0;
  Bursts bursts;
  BypassEnable();
  for (DWORD i = 0; i < byte_count; ++i) {
    bursts.before(1);
    AssertChipSelect();
    SendSerialData(kSst45ByteProgram);
    send_address(start_offset + i);
    SendSerialData(inbuf[i]);
    SendSerialData(0x00);
    DeassertChipSelect();
    WaitForReady1(20, 2);
    ++count;
    progress_streamed();
  }
  BypassDisable();
  return count;
}

// Whole 128-byte pages, each read back and written up to three times. A last
// page that the image fills only in part is padded with FFh (what the erase
// left), and only the image's bytes are counted.
DWORD program_spi_pages(BYTE erase_command, const BYTE* inbuf, DWORD start_offset, DWORD byte_count) {
  flash_checkpoint();
  BypassEnable();
  send({kSpiWriteEnable});
  send({erase_command});
  WaitForReady(50000, 30000);
  BypassDisable();

  DWORD count = 0;
  Bursts bursts;  // retries count too
  std::array<BYTE, kPage> page;
  for (DWORD k = 0; k < byte_count; k += kPage) {
    const DWORD n = std::min(kPage, byte_count - k);
    page.fill(0xFF);
    std::copy(inbuf + k, inbuf + k + n, page.begin());
    const DWORD a = start_offset + k;
    bSuccess = 0;
    nAttempts = 0;
    while (nAttempts < kPageAttempts && bSuccess == 0) {
      bursts.before(kPage);
      BypassEnable();
      send({kSpiWriteEnable});
      AssertChipSelect();
      SendSerialData(kSpiPageProgram);
      send_address(a);
      for (BYTE b : page) SendSerialData(b);
      progress_counted(kPageDotEvery);
      DeassertChipSelect();
      WaitForReady(5000, 2000);
      BypassDisable();

      bSuccess = 1;
      for (DWORD i = 0; i < kPage; ++i) {
        if (prom_byte(a + i) != page[i]) {
          bSuccess = 0;
          if (nAttempts == kPageAttempts - 1) std::printf("Mismatch in byte page-mode programming");
        }
      }
      ++nAttempts;
    }
    count += n;
  }
  return count;
}

}  // namespace

BYTE prom_byte(DWORD offset) { return mmio_read8(nv_base_char, kNvPromWindow + offset); }
void prom_put(DWORD offset, BYTE value) { mmio_write8(nv_base_char, kNvPromWindow + offset, value); }
DWORD prom_window_reach() {
  const DWORD reach = window_reach(nv_base_char);
  return reach > kNvPromWindow ? reach - kNvPromWindow : 0;
}

DWORD QorLin_ProgramBuffer(TX_EEPROM_ID flash_type, int nvchip_type, const BYTE* inbuf, DWORD start_offset,
                           DWORD byte_count) {
  const Method method = write_method(flash_type);
  if (method == Method::None) return 1;
  if (enable_prom(nvchip_type) != NVBOOL_True) return 1;
  blank_notice();

  DWORD count = 0;
  switch (method) {
    case Method::PageWrite:
      blank_notice();
      wait_blank();
      if (enable_prom(nvchip_type) != NVBOOL_True) return 1;
      if (byte_count % kPage != 0) {
        std::printf("%s", kMsgOffPageBoundary);
        disable_prom(nvchip_type);
        return 0;
      }
      count = program_pages(flash_type, nvchip_type, inbuf, start_offset, byte_count);
      break;
    case Method::ByteProgram: count = program_bytes(flash_type, nvchip_type, inbuf, start_offset, byte_count); break;
    case Method::SstAai: count = program_sst_aai(inbuf, start_offset, byte_count); break;
    case Method::Sst45: count = program_sst45(inbuf, start_offset, byte_count); break;
    case Method::SpiPagesC7: count = program_spi_pages(kSpiBulkErase, inbuf, start_offset, byte_count); break;
    case Method::SpiPages62: count = program_spi_pages(kSpiChipEraseAtmel, inbuf, start_offset, byte_count); break;
    case Method::None: break;
  }
  disable_prom(nvchip_type);
  return count;
}

bool write_takes_image_after_erase(TX_EEPROM_ID flash_type, DWORD byte_count) {
  const Method method = write_method(flash_type);
  // on a serial board chip_erase leaves the part alone
  const bool erased = !erase_unnecessary(flash_type, method) && chip_flag != 1;
  if (method != Method::PageWrite || !erased || byte_count % kPage == 0) return true;
  std::printf("%s", kMsgOffPageBoundary);
  return false;
}

TX_NVBOOL chip_erase(TX_EEPROM_ID flash_type, int nvchip_type) {
  const Method method = write_method(flash_type);
  if (method == Method::None) return NVBOOL_False;
  if (erase_unnecessary(flash_type, method)) {
    QORLIN_PRINTF("Software EEPROM erase unnecessary.\n");
    return NVBOOL_True;
  }
  if (chip_flag == 1) return NVBOOL_True;
  // A serial part's row on a board whose ROM is parallel (the row an unknown
  // maker's part falls into): the serial write could not follow, so the part
  // is not erased either.
  if (serial_method(method)) return NVBOOL_False;

  QORLIN_PRINTF("\nThe screen will go *BLANK* for about 10 seconds during software EEPROM erase\n");
  beep_progress(60);
  wait_blank();
  if (enable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  flash_checkpoint();
  jedec_prefix(kJedecEraseSetup);
  jedec_prefix(kJedecChipErase);
  for (int tick = 0; tick < kEraseTicks; ++tick) {
    for (int s = 0; s < kEraseTickSteps; ++s) {
      user_signal(US_update);
      wait15microsec(kEraseStepWait);
    }
    QORLIN_PRINTF(".");
    std::fflush(stdout);
    beep_progress(5);
  }
  if (disable_prom(nvchip_type) != NVBOOL_True) return NVBOOL_False;
  QORLIN_PRINTF("\nSoftware EEPROM erase finished.\n");
  return NVBOOL_True;
}

}  // namespace tarnex
