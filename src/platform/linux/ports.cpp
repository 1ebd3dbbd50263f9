// I/O ports. Nothing here executes IN or OUT: the configuration ports are
// served from sysfs config space, the refresh toggle and the bus-delay port
// from the monotonic clock, and a display adapter's I/O BAR through its
// resource file. No other device's ports are reached.
#include <cstdio>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace tarnex {
namespace linuxhost {

namespace {

constexpr WORD kConfigAddress = 0xCF8;
constexpr WORD kConfigData = 0xCFC;
constexpr WORD kConfigDataEnd = 0xCFF;
constexpr WORD kRefreshPort = 0x61;
constexpr WORD kDelayPort = 0xEB;
constexpr DWORD kConfigEnable = 0x80000000u;
constexpr std::uint64_t kBusDelayNs = 1000;  // one ISA bus cycle and then some

DWORD g_config_address = 0;

bool is_config_address(WORD port) { return port >= kConfigAddress && port < kConfigData; }
bool is_config_data(WORD port) { return port >= kConfigData && port <= kConfigDataEnd; }

DWORD all_ones(unsigned width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

DWORD config_data_in(WORD port, unsigned width) {
  const ConfigCycle c = decode_config_cycle(g_config_address, port);
  if (!c.enabled) return all_ones(width);
  if (c.offset % width == 0) {
    DWORD value = 0;
    if (!config_read(c.bus, c.devfn, c.offset, &value, width)) return all_ones(width);
    return value;
  }
  // A misaligned access spanning lanes: one byte cycle per lane.
  DWORD value = 0;
  for (unsigned i = 0; i < width; ++i) {
    BYTE b = 0xFF;
    if (!config_read(c.bus, c.devfn, (c.offset + i) & 0xFF, &b, 1)) b = 0xFF;
    value |= DWORD{b} << (8 * i);
  }
  return value;
}

void config_data_out(WORD port, DWORD value, unsigned width) {
  const ConfigCycle c = decode_config_cycle(g_config_address, port);
  if (!c.enabled) return;
  if (c.offset % width == 0) {
    config_write(c.bus, c.devfn, c.offset, &value, width);
    return;
  }
  for (unsigned i = 0; i < width; ++i) {
    const BYTE b = static_cast<BYTE>(value >> (8 * i));
    config_write(c.bus, c.devfn, (c.offset + i) & 0xFF, &b, 1);
  }
}

// A single legacy port byte.
BYTE legacy_in8(WORD port) {
  if (port == kRefreshPort) return refresh_bit(monotonic_ns());
  return 0xFF;
}

DWORD port_in(WORD port, unsigned width) {
  if (port == kRefreshPort && width == 1) return refresh_bit(monotonic_ns());  // the hot poll
  if (is_config_data(port)) return config_data_in(port, width);
  if (is_config_address(port)) {
    // Only a dword access at CF8h reaches the address latch.
    return port == kConfigAddress && width == 4 ? g_config_address : all_ones(width);
  }
  DWORD value = 0;
  if (io_bar_read(port, &value, width)) return value;
  for (unsigned i = 0; i < width; ++i)
    value |= DWORD{legacy_in8(static_cast<WORD>(port + i))} << (8 * i);
  return value;
}

void port_out(WORD port, DWORD value, unsigned width) {
  if (is_config_data(port)) {
    config_data_out(port, value, width);
    return;
  }
  if (is_config_address(port)) {
    // Byte writes here would reach the reset control register at CF9h on a
    // real chipset; they are dropped.
    if (port == kConfigAddress && width == 4) g_config_address = value;
    return;
  }
  if (port == kDelayPort) {
    const std::uint64_t until = monotonic_ns() + kBusDelayNs;
    while (monotonic_ns() < until) {
    }
    return;
  }
  if (io_bar_write(port, &value, width)) return;
  // Another device's port, or nobody's: dropped.
  char text[96];
  std::snprintf(text, sizeof text, "dropped a write to I/O port %04Xh: no I/O BAR of a display adapter decodes it",
                static_cast<unsigned>(port));
  note_once(text);
}

}  // namespace

ConfigCycle decode_config_cycle(DWORD address_latch, WORD data_port) {
  ConfigCycle c;
  c.enabled = (address_latch & kConfigEnable) != 0;
  c.bus = static_cast<BYTE>(address_latch >> 16);
  c.devfn = static_cast<BYTE>(address_latch >> 8);
  c.offset = static_cast<BYTE>((address_latch & 0xFC) + (data_port & 3));
  return c;
}

}  // namespace linuxhost

using linuxhost::port_in;
using linuxhost::port_out;

BYTE port_in8(WORD port) { return static_cast<BYTE>(port_in(port, 1)); }
WORD port_in16(WORD port) { return static_cast<WORD>(port_in(port, 2)); }
DWORD port_in32(WORD port) { return port_in(port, 4); }
void port_out8(WORD port, BYTE value) { port_out(port, value, 1); }
void port_out16(WORD port, WORD value) { port_out(port, value, 2); }
void port_out32(WORD port, DWORD value) { port_out(port, value, 4); }

}  // namespace tarnex
