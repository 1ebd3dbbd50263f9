// The serial ROM transport: chip select, clock and data lines are bits of
// the GPU's serial ROM control register, driven by the program itself while
// the bypass bit is set. The clock runs at the pace of the register accesses
// (each edge is a write, a read-back and a read of 200h); only the ready
// waits use the 15-microsecond timer.
#include <cstdio>

#include "flash/flashcmd.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "platform/pcilib.h"
#include "platform/platform.h"

namespace tarnex {

DWORD m_dwControl = 0;
DWORD dwValue = 0;
int nBit = 0;
DWORD dwSerialData = 0;
BYTE byStatusRegister = 0;

namespace {

// Serial ROM control register bits.
constexpr DWORD kRomBypass = kNvRomControlBypass;
constexpr DWORD kRomChipSelect = 0x02;  // active low
constexpr DWORD kRomClock = 0x04;
constexpr unsigned kRomDataOutShift = 3;
constexpr DWORD kRomDataOut = 1u << kRomDataOutShift;
constexpr unsigned kRomDataInShift = 4;

constexpr WORD kBusDelayPort = 0xEB;
constexpr int kReadyPolls = 1000;
constexpr int kBusDelayInitial = 20;  // nInitialDelay meaning twenty bus delays
constexpr int kBusDelayPoll = 2;      // nPollDelay meaning two bus delays
constexpr int kTimerPeriodUs = 15;

void bus_delay() { port_out8(kBusDelayPort, 0); }

void bus_delays(int n) {
  for (int i = 0; i < n; ++i) bus_delay();
}

void print_timeout() { std::printf("Exceeded maximum wait time to program a single page"); }

}  // namespace

DWORD ReadControl() {
  m_dwControl = mmio_read32(nv_base, kNvRegRomControl);
  return m_dwControl;
}

void WriteControl(DWORD value) { mmio_write32(nv_base, kNvRegRomControl, value); }

void AssertChipSelect() {
  dwValue = ReadControl() & ~kRomChipSelect;
  WriteControl(dwValue);
  ReadControl();
  bus_delay();
}

void DeassertChipSelect() {
  bus_delay();
  dwValue = ReadControl() | kRomChipSelect;
  WriteControl(dwValue);
  ReadControl();
  bus_delay();
}

void ClockBit() {
  dwValue = ReadControl() | kRomClock;
  WriteControl(dwValue);
  ReadControl();
  mmio_read32(nv_base, kNvRegPmcEnable);
  dwValue &= ~kRomClock;  // the falling edge reuses the rising edge's value
  WriteControl(dwValue);
  ReadControl();
  mmio_read32(nv_base, kNvRegPmcEnable);
}

void SendSerialData(BYTE byData) {
  for (nBit = 0; nBit < 8; ++nBit) {
    dwSerialData = (byData >> (7 - nBit)) & 1;
    dwValue = (ReadControl() & ~kRomDataOut) | dwSerialData << kRomDataOutShift;
    WriteControl(dwValue);
    ReadControl();
    ClockBit();
  }
}

BYTE ReceiveSerialData() {
  BYTE result = 0;
  for (nBit = 0; nBit < 8; ++nBit) {
    dwSerialData = (ReadControl() >> kRomDataInShift) & 1;
    result = static_cast<BYTE>(result | dwSerialData << (7 - nBit));
    ClockBit();
  }
  return result;
}

void BypassEnable() {
  dwValue = (ReadControl() | kRomBypass | kRomChipSelect) & ~kRomClock;
  WriteControl(dwValue);
  ReadControl();
}

void BypassDisable() {
  dwValue = ReadControl() & ~kRomBypass;
  WriteControl(dwValue);
  ReadControl();
}

void WaitForReady(int nInitialDelay, int nPollDelay) {
  if (nInitialDelay == kBusDelayInitial) bus_delays(kBusDelayInitial);
  else wait15microsec(nInitialDelay / kTimerPeriodUs);
  for (int poll = 0; poll < kReadyPolls; ++poll) {
    if (poll > 0) {
      if (nPollDelay == kBusDelayPoll) bus_delays(kBusDelayPoll);
      else wait15microsec(nPollDelay / kTimerPeriodUs);
    }
    AssertChipSelect();
    SendSerialData(kSpiReadStatus);
    byStatusRegister = ReceiveSerialData();
    DeassertChipSelect();
    if ((byStatusRegister & kSpiStatusBusy) == 0) return;
  }
  print_timeout();
}

void WaitForReady1(int, int) {
  wait15microsec(1);
  AssertChipSelect();
  SendSerialData(kSpiSst45ReadStatus);
  bool ready = false;
  for (int poll = 0; poll < kReadyPolls && !ready; ++poll) {
    wait15microsec(1);
    byStatusRegister = ReceiveSerialData();
    ready = (byStatusRegister & kSpiSst45StatusReady) != 0;
  }
  DeassertChipSelect();
  if (!ready) print_timeout();
}

}  // namespace tarnex
