/*
 * Runs a save command against a one-card machine described in JSON and checks the exit status and
 * exact output.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace tarnex::test {
namespace {

// The size argument 4 counts kilobytes: 4 * 1024 gives the 4096 bytes reported.
TEST(Smoke, DefaultCardSaves) {
  ScratchDir dir;
  write_file("tarnex.cfg", example_cfg());
  std::string keys;
  auto m = machine_from_json(machine_json({ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\"}")}));
  RunResult r = run(*m, {"-s", "x.rom", "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner() + "File 'x.rom':\n     Size = 4096 Bytes      Checksum = 0x0000\n");
}

}  // namespace
}  // namespace tarnex::test
