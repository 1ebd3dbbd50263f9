#pragma once
// A PCI function: its 256-byte configuration space with writable bits and
// size-masked BARs, and the address ranges it decodes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_view.h"

namespace tarnex::sim {

class RegisterFile;

constexpr std::uint8_t kCfgVendor = 0x00;
constexpr std::uint8_t kCfgCommand = 0x04;
constexpr std::uint8_t kCfgRevision = 0x08;
constexpr std::uint8_t kCfgClass = 0x09;
constexpr std::uint8_t kCfgHeaderType = 0x0E;
constexpr std::uint8_t kCfgBar0 = 0x10;
constexpr std::uint8_t kCfgSubsystemVendor = 0x2C;
constexpr std::uint8_t kCfgRomBar = 0x30;
constexpr std::uint8_t kCfgCapPointer = 0x34;
constexpr std::uint8_t kCfgInterruptLine = 0x3C;
constexpr std::uint16_t kCommandIo = 0x0001;
constexpr std::uint16_t kCommandMemory = 0x0002;
constexpr std::uint32_t kRomBarEnable = 0x00000001;

enum class BarKind { Memory, Io, Rom };

struct BarLayout {
  std::uint8_t offset;  // 10h..24h, or 30h for the expansion ROM
  std::uint32_t size;   // power of two
  BarKind kind;
  bool prefetchable = false;
};

class PciDevice {
 public:
  PciDevice(std::uint8_t bus, std::uint8_t device, std::uint8_t function);
  virtual ~PciDevice() = default;

  std::uint8_t bus() const { return bus_; }
  std::uint8_t device() const { return device_; }
  std::uint8_t function() const { return function_; }
  std::uint8_t devfn() const { return static_cast<std::uint8_t>(device_ << 3 | function_); }
  const std::string& kind_name() const { return kind_; }

  // Configuration cycles: width 1, 2 or 4 at a naturally aligned offset.
  std::uint32_t config_read(std::uint8_t offset, int width) const;
  void config_write(std::uint8_t offset, int width, std::uint32_t value);

  // Set-up from the machine file (not bus cycles): raw bytes and BAR layout.
  void set_config8(std::uint8_t offset, std::uint8_t value) {
    config_[offset] = value;
    refresh_decode();
  }
  void set_config16(std::uint8_t offset, std::uint16_t value);
  void set_config32(std::uint8_t offset, std::uint32_t value);
  void add_bar(const BarLayout& bar, std::uint32_t initial);
  // Capabilities stand 10h apart from 40h up, so the list holds at most 12.
  static constexpr std::size_t kMaxCapabilities = 12;
  void set_capabilities(const std::vector<std::uint8_t>& ids);
  std::uint32_t config32(std::uint8_t offset) const;
  std::uint16_t command() const { return static_cast<std::uint16_t>(config_[4] | config_[5] << 8); }

  // Address decoding: the BAR index (into bars()) that claims the address, or -1.
  int decode_memory(std::uint32_t address, std::uint32_t* offset) const;
  int decode_io(std::uint16_t port, std::uint32_t* offset) const;
  const std::vector<BarLayout>& bars() const { return bars_; }

  // Cycles that reached one of the BARs. Width 1, 2 or 4.
  virtual std::uint32_t bar_read(int bar, std::uint32_t offset, int width);
  virtual void bar_write(int bar, std::uint32_t offset, int width, std::uint32_t value);

  // The flash parts the device holds, for the report, the dumps and tests.
  virtual std::vector<FlashView*> flash_parts() { return {}; }
  // The register window whose accesses the report lists (none: null).
  virtual const RegisterFile* register_file() const { return nullptr; }

 protected:
  std::string kind_ = "other";

 private:
  // The ranges the device claims now, kept in step with every configuration
  // change so that an access does not re-read the BARs.
  void refresh_decode();
  struct Claim {
    std::uint32_t base;
    std::uint32_t size;
    int bar;  // index into bars_
  };

  std::uint8_t bus_, device_, function_;
  std::array<std::uint8_t, 256> config_{};
  std::array<std::uint8_t, 256> writable_{};  // bits software may change
  std::vector<BarLayout> bars_;
  std::vector<Claim> memory_claims_;
  std::vector<Claim> io_claims_;
};

}  // namespace tarnex::sim
