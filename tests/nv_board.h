#pragma once
// NVIDIA boards on a simulated PC, for tests that call the NVIDIA side's
// functions directly.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/nv_gpu.h"

namespace tarnex::test {

struct NvBoard {
  std::uint16_t device_id = 0x0322;
  std::uint8_t bus = 1;
  sim::NvConfig config = {};
  std::uint8_t device = 0;
};

// A board's configuration with a catalogue part (serial parts set the strap).
sim::NvConfig nv_parallel(const std::string& part, std::vector<std::uint8_t> image = {});
sim::NvConfig nv_serial(const std::string& part, std::vector<std::uint8_t> image = {});

// The PC with these boards, bound to the platform with fresh NVIDIA state for
// the object's life. BAR0 of board i is at kNvBoardBar0 + i * 32 MB.
constexpr std::uint32_t kNvBoardBar0 = 0xE0000000;
struct NvBench {
  NvBench(std::initializer_list<NvBoard> boards);
  ~NvBench();
  NvBench(const NvBench&) = delete;
  NvBench& operator=(const NvBench&) = delete;

  sim::NvGpu& gpu(std::size_t i = 0) { return *gpus[i]; }
  // mapNV with its console output; fails the test unless it maps.
  void map();

  std::unique_ptr<sim::Machine> machine;
  std::vector<sim::NvGpu*> gpus;
  std::uint16_t chip = 0;
  short index = -1;
};

}  // namespace tarnex::test
