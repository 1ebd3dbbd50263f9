#include "nv_board.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "image/image.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/sim/sim_platform.h"
#include "sim/parallel_flash.h"
#include "sim/serial_flash.h"

namespace tarnex::test {

sim::NvConfig nv_parallel(const std::string& part, std::vector<std::uint8_t> image) {
  const sim::ParallelPartRow* row = sim::find_parallel_part(part);
  if (row == nullptr) throw std::runtime_error("no parallel part " + part);
  sim::NvConfig c;
  c.flash.parallel = *row;
  c.flash.image = std::move(image);
  return c;
}

sim::NvConfig nv_serial(const std::string& part, std::vector<std::uint8_t> image) {
  const sim::SerialPartRow* row = sim::find_serial_part(part);
  if (row == nullptr) throw std::runtime_error("no serial part " + part);
  sim::NvConfig c;
  c.flash.serial = *row;
  c.flash.image = std::move(image);
  c.flash.data_protected = row->powers_up_protected;
  c.strap = 0x60000000;
  return c;
}

NvBench::NvBench(std::initializer_list<NvBoard> boards) : machine(std::make_unique<sim::Machine>()) {
  std::uint32_t bar0 = kNvBoardBar0;
  for (const NvBoard& b : boards) {
    auto g = std::make_unique<sim::NvGpu>(*machine, b.bus, b.device, 0, b.config);
    g->set_config16(0x00, 0x10DE);
    g->set_config16(0x02, b.device_id);
    g->set_config8(0x0B, 0x03);  // display controller
    g->set_config16(sim::kCfgCommand, 0x0000);  // memory decoding is the program's to switch on
    g->add_bar({sim::kCfgBar0, sim::kNvBar0Size, sim::BarKind::Memory}, bar0);
    bar0 += 0x2000000;
    gpus.push_back(g.get());
    machine->add_device(std::move(g));
  }
  simhost::bind(machine.get());
  // nothing of an earlier run in this process (an image offset, a card check)
  image_reset();
  qorlin_reset();
}

NvBench::~NvBench() {
  nv_reset();
  simhost::bind(nullptr);
}

void NvBench::map() {
  testing::internal::CaptureStdout();
  const TX_NVBOOL r = mapNV(&chip, &index);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, NVBOOL_True) << out;
}

}  // namespace tarnex::test
