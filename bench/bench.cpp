// Real CPU cost of the simulated PC's accesses: run by `make bench`, not a test.
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "flash/flashcmd.h"
#include "front/tarnex.h"
#include "nv/eeprom.h"
#include "nv/nv_pci.h"
#include "nv/qorlin.h"
#include "platform/pcilib.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "sim/machine_file.h"
#include "sim/nv_gpu.h"
#include "sim/parallel_flash.h"
#include "sim/serial_flash.h"
#include "sim/vcd_trace.h"
#include "romimage/romimage.h"

namespace {

using Clock = std::chrono::steady_clock;

// Average time of one call of f, which gets the loop index so that it can vary the address. The
// loop itself is included in the figure, and n must not be 0.
template <typename F>
double ns_per_op(long n, F&& f) {
  const auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) f(i);
  const auto t1 = Clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

// Volatile, so the compiler has to keep the stores and cannot drop the timed reads as unused.
volatile unsigned g_sink;

// An NVIDIA board's serial ROM read out through the bit-banged control
// register: the bus serial programming uses, one register access at a time.
void bench_nv_transport() {
  using namespace tarnex;
  constexpr std::uint32_t kRomSize = 128u << 10;
  constexpr std::uint32_t kBar0 = 0xE0000000u;
  sim::Machine m;
  sim::NvConfig cfg;
  cfg.strap = kNvStrapSerialRom;
  cfg.flash.serial = *sim::find_serial_part("M25P10-A");
  for (std::uint32_t i = 0; i < kRomSize; ++i) cfg.flash.image.push_back(static_cast<std::uint8_t>(i * 7 + (i >> 9)));
  const std::vector<std::uint8_t> image = cfg.flash.image;
  auto gpu = std::make_unique<sim::NvGpu>(m, 2, 0, 0, cfg);
  gpu->set_config16(0x00, 0x10DE);
  gpu->set_config16(0x02, 0x0322);
  gpu->set_config16(sim::kCfgCommand, 0x0002);
  gpu->add_bar({sim::kCfgBar0, sim::kNvBar0Size, sim::BarKind::Memory}, kBar0);
  m.add_device(std::move(gpu));
  simhost::bind(&m);
  nv_reset();
  nv_base = nv_base_char = map_physical(kBar0, kNvWindowSize);

  enable_prom(0);
  BypassEnable();
  AssertChipSelect();
  for (BYTE b : {kSpiRead, BYTE{0}, BYTE{0}, BYTE{0}}) SendSerialData(b);
  std::vector<std::uint8_t> read(kRomSize);
  const std::uint64_t accesses0 = m.counters.mmio, virtual0 = m.clock.now_ns;
  const auto t0 = Clock::now();
  for (std::uint32_t i = 0; i < kRomSize; ++i) read[i] = ReceiveSerialData();
  const double real_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t accesses = m.counters.mmio - accesses0;
  const double virtual_s = static_cast<double>(m.clock.now_ns - virtual0) / 1e9;
  DeassertChipSelect();
  BypassDisable();
  disable_prom(0);

  std::printf("NVIDIA serial ROM transport (bit by bit through register 1204h)\n");
  std::printf("  128 KB read: %.3f s of real time (target under 0.5 s)%s\n", real_s,
              read == image ? "" : "  -- CONTENTS WRONG");
  std::printf("  %llu register accesses, %.1f per byte; %.2f s of virtual time\n",
              static_cast<unsigned long long>(accesses), static_cast<double>(accesses) / kRomSize, virtual_s);
  unmap_physical(nv_base);
  nv_reset();
  simhost::bind(nullptr);
}


// Programming 64 KB through each write method (erase and write, as the
// program command runs them): the virtual time the run takes, beside the
// physical floor and the waits the method itself prescribes, and the real
// time. The floor is the part's typical erase + program + verify for 64 KB,
// plus, for serial parts, the bits a writer must put on the wire to program
// it at the least register traffic a bit-banged bit needs (two writes and a
// read) at the simulated PC's cost of a register access.
struct ProgramBench {
  const char* method;
  const char* part;
  bool serial;
  double chip_floor_s;  // typical erase + program + verify of 64 KB
  double wire_bits;     // bits on the wire to program 64 KB (serial parts)
  double waits_s;       // the method's own fixed waits and tones
};

void bench_nv_program() {
  using namespace tarnex;
  constexpr std::uint32_t kImage = 64u << 10;
  constexpr std::uint32_t kBar0 = 0xE0000000u;
  constexpr double kBytes = kImage;
  constexpr double kTick = 15e-6;  // one 15-microsecond wait
  constexpr double kPort = 1e-6;   // one bus delay: a write to port EBh
  const ProgramBench rows[] = {
      // two notices with their 60 ms tones, 3 s for the screen to go blank
      {"page write", "SST29EE010", false, 2.56, 0, 0.12 + 3 * 66666 * kTick},
      // the erase: a 60 ms tone, 3 s, ten ticks of 5 x 0.2 s with a 5 ms tone;
      // the write: a 60 ms tone and 3 waits after each byte
      {"byte program", "SST39VF010", false, 0.99, 0, 0.06 + 3 * 66666 * kTick + 10 * (5 * 13333 * kTick + 0.005) +
                                                        0.06 + kBytes * 3 * kTick},
      // AF + data + one 2-byte status read per byte; ready waits of 5 ms and
      // 50 ms, then twenty bus delays after each byte
      {"SST auto-increment", "SST25VF010", true, 0.99, 2.10e6, 0.06 + 333 * kTick + 3333 * kTick + kBytes * 20 * kPort},
      // 10h, address, data and one status read per byte; the erase's 0.1 s
      // settle, two waits per byte at the least
      {"SST 45-series", "SST45LF010", true, 0.99, kBytes * 7 * 8, 0.06 + 6666 * kTick + 2 * kTick + kBytes * 2 * kTick},
      // page program, header, write enable and one status read per page; 50 ms
      // after the erase and 5 ms after each 128-byte page
      {"SPI pages, C7h", "Pm25LV010", true, 0.55, 0.54e6, 0.06 + 3333 * kTick + 512 * 333 * kTick},
      {"SPI pages, 62h", "AT25F1024", true, 3.3, 0.54e6, 0.06 + 3333 * kTick + 512 * 333 * kTick},
  };
  std::printf("NVIDIA programming of 64 KB (erase and write; virtual time of the simulated PC)\n");
  std::printf("  %-20s %-11s %9s %9s %9s %9s %11s %9s %9s\n", "method", "part", "virtual", "floor", "(chip", "+ wire)",
              "prescribed", "accesses", "real");
  for (const ProgramBench& r : rows) {
    sim::Machine m;
    sim::NvConfig cfg;
    if (r.serial) {
      cfg.strap = kNvStrapSerialRom;
      cfg.flash.serial = *sim::find_serial_part(r.part);
      cfg.flash.data_protected = cfg.flash.serial->powers_up_protected;
    } else {
      cfg.flash.parallel = *sim::find_parallel_part(r.part);
    }
    std::vector<BYTE> image(kImage);
    for (std::uint32_t i = 0; i < kImage; ++i) image[i] = static_cast<BYTE>(i * 13 + (i >> 8));
    auto gpu = std::make_unique<sim::NvGpu>(m, 2, 0, 0, cfg);
    gpu->set_config16(0x00, 0x10DE);
    gpu->set_config16(0x02, 0x0322);
    gpu->set_config16(sim::kCfgCommand, 0x0002);
    gpu->add_bar({sim::kCfgBar0, sim::kNvBar0Size, sim::BarKind::Memory}, kBar0);
    sim::NvGpu& g = *gpu;
    m.add_device(std::move(gpu));
    simhost::bind(&m);
    qorlin_reset();
    nv_base = nv_base_char = map_physical(kBar0, kNvWindowSize);
    chip_flag = r.serial ? 1 : 0;
    // the least register traffic per bit: two writes and a read
    const double wire_s = r.wire_bits * 3 * static_cast<double>(m.timing.mmio_ns) / 1e9;

    // the program's console output is not the bench's
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    TX_EEPROM_ID type = EEPROM_ID_unknown;
    checkFOR_EEPROM(0, &type);
    const std::uint64_t v0 = m.clock.now_ns, a0 = m.counters.mmio;
    const auto t0 = Clock::now();
    const bool erased = chip_erase(type, 0) == NVBOOL_True;
    const DWORD written = QorLin_ProgramBuffer(type, 0, image.data(), 0, kImage);
    const double real_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double virtual_s = static_cast<double>(m.clock.now_ns - v0) / 1e9;
    const double accesses_m = static_cast<double>(m.counters.mmio - a0) / 1e6;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);

    const std::vector<std::uint8_t> flash = g.host_view();
    const bool ok = erased && written == kImage && flash.size() >= kImage &&
                    std::equal(image.begin(), image.end(), flash.begin());
    std::printf("  %-20s %-11s %7.2f s %7.2f s %7.2f s %7.2f s %9.2f s %7.2f M %7.3f s%s\n", r.method, r.part,
                virtual_s, r.chip_floor_s + wire_s, r.chip_floor_s, wire_s, r.waits_s, accesses_m, real_s,
                ok ? "" : "  -- CONTENTS WRONG");
    unmap_physical(nv_base);
    qorlin_reset();
    simhost::bind(nullptr);
  }
  std::printf("  (floor: typical erase + program + verify, plus for serial parts the bits to program at 3 register\n"
              "   accesses a bit; accesses: register window accesses of the run, at 0.5 us each; target: the SST\n"
              "   auto-increment program under 1 s of real time)\n");
}

}  // namespace

// tarnex --rehearse may add at most two seconds before the card is worked
// on; the copy's run is most of it (the capture reads the ROM once). Real
// time of tarnex-sim programming a new image on the example machines whose
// programming takes the most accesses: serial parts bit by bit or through the
// ATI engine, a page-write EEPROM.
void bench_rehearsal_copy() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = 0;
  const std::string dir = std::string(self).substr(0, std::string(self).rfind('/'));
  struct Run {
    const char* machine;
    std::string image;  // tarnex-mkrom's options for a new image for its card: like the card's own
  };
  const std::string like = "--like " + dir + "/examples/machines/";
  const Run runs[] = {{"rv350-serial", like + "rv350.rom"},
                      {"nv-serial", like + "g71.rom"},
                      {"nv-pagewrite", like + "nv17.rom"},
                      {"radeon-straight", like + "rv100.rom"}};
  std::printf("tarnex --rehearse: the copy's run of -p with a new image (tarnex-sim, real time; budget 2 s)\n");
  for (const Run& r : runs) {
    const std::string image = "/tmp/tarnex-bench-" + std::string(r.machine) + ".rom";
    const std::string make = dir + "/tarnex-mkrom --seed 11 " + r.image + " " + image + " >/dev/null";
    const std::string run = "cd " + dir + "/examples && " + dir + "/tarnex-sim --machine machines/" + r.machine +
                            ".json --keys y -- -p " + image + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) continue;
    const auto t0 = Clock::now();
    const int status = std::system(run.c_str());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  %-16s %5.2f s (status %d)\n", r.machine, s, WEXITSTATUS(status));
    unlink(image.c_str());
  }
}

// tarnex-sim --trace on a whole NVIDIA program of 64 KB, on the example
// board with its bit-banged Pm25LV512: the real time beside the untraced
// run's, and the size of the dump.
void bench_trace() {
  using namespace tarnex;
  char dir_template[] = "/tmp/tarnex-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return;
  const std::string base = dir;
  auto image = [&](std::uint32_t seed, const char* version, const std::string& path) {
    romimage::ImageDescription d;
    d.vendor = 0x10DE;
    d.device = 0x0291;
    d.length = 0x10000;
    d.seed = seed;
    d.texts = {{0x34, std::string(1, '\0')}, {0x56, "\x34\x12"},
               {0x1000, std::string("\xff\x7fNV\x00\x01\x00\x00\x00\x00", 10) + version}};
    const std::vector<std::uint8_t> bytes = romimage::build_image(d);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  image(1, "\x01\x02\x03\x04", base + "/old.rom");
  image(5, "\x01\x02\x03\x05", base + "/new.rom");
  const std::string machine_json =
      R"({"devices": [{"bus": 1, "device": 0, "kind": "nvidia", "vendor": "0x10de", "device_id": "0x0291",
          "nvidia": {"strap": "0x60000000", "registers": {"0xC040": "0x3F000001"},
                     "flash": {"part": "Pm25LV512", "image": "old.rom"}}}]})";
  const std::string vcd = base + "/run.vcd";
  // one program run; the best of three
  auto run = [&](bool traced, int* status) {
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
      std::string keys;
      auto m = sim::load_machine(machine_json, base, &keys);
      std::fflush(stdout);
      const int saved = dup(1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      close(null);
      const auto t0 = Clock::now();
      std::FILE* out = traced ? std::fopen(vcd.c_str(), "wb") : nullptr;
      std::unique_ptr<sim::VcdTrace> trace;
      if (out != nullptr) trace = std::make_unique<sim::VcdTrace>(out, sim::TraceWindow{}, m->clock);
      for (const auto& f : m->flashes()) f.view->watch(trace.get(), "board", false);
      *status = simhost::run_program(tarnex::main, *m, {"-p", base + "/new.rom"});
      if (trace) trace->finish(m->clock.now_ns);
      if (out != nullptr) std::fclose(out);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      std::fflush(stdout);
      dup2(saved, 1);
      close(saved);
      best = std::min(best, s);
    }
    return best;
  };
  int plain_status = -1, traced_status = -1;
  const double plain = run(false, &plain_status);
  const double traced = run(true, &traced_status);
  struct stat st = {};
  stat(vcd.c_str(), &st);
  std::printf("tarnex-sim --trace, a 64 KB NVIDIA program on a bit-banged Pm25LV512\n");
  std::printf("  untraced %.3f s, traced %.3f s of real time: %.1f times (target at most 5)%s\n", plain, traced,
              traced / plain, plain_status == 0 && traced_status == 0 ? "" : "  -- PROGRAM FAILED");
  std::printf("  the dump: %.1f MB (target under 200 MB)\n", static_cast<double>(st.st_size) / 1e6);
  unlink(vcd.c_str());
  unlink((base + "/old.rom").c_str());
  unlink((base + "/new.rom").c_str());
  rmdir(dir);
}

int main() {
  using namespace tarnex;
  std::string keys;
  auto machine = sim::default_machine(&keys);
  simhost::bind(machine.get());

  // the adapter's ROM BAR and register BAR as the built-in machine has them
  const DWORD rom_bar = 0xFE820000u, reg_bar = 0xFE800000u;
  PCI_wb(1, 0, 0x30, 0x01);  // ROM decoding on
  Window rom = map_physical(rom_bar, 0x20000);
  Window reg = map_physical(reg_bar, 0x20000);
  constexpr long kN = 20'000'000;

  const double rom_read = ns_per_op(kN, [&](long i) { g_sink = mmio_read8(rom, static_cast<DWORD>(i) & 0xFFFF); });
  const double reg_read = ns_per_op(kN, [&](long i) { g_sink = mmio_read32(reg, static_cast<DWORD>(i & 0x3FF) << 2); });
  const double reg_write = ns_per_op(kN, [&](long i) { mmio_write32(reg, 0x40, static_cast<DWORD>(i)); });
  const double port = ns_per_op(kN, [&](long) { g_sink = port_in8(0x61); });
  const double config = ns_per_op(kN / 4, [&](long i) { g_sink = PCI_rd(1, 0, static_cast<BYTE>((i & 0x3F) << 2)); });
  const double cf8 = ns_per_op(kN / 4, [&](long) {
    port_out32(0xCF8, 0x80010000u);
    g_sink = port_in32(0xCFC);
  });

  const auto t0 = Clock::now();
  const std::uint64_t v0 = machine->clock.now_ns;
  wait15microsec(66666 * 5);
  const double real_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double virtual_s = static_cast<double>(machine->clock.now_ns - v0) / 1e9;

  std::printf("simulated PC, real CPU cost per access\n");
  std::printf("  ROM window byte read (parallel flash) %6.1f ns\n", rom_read);
  std::printf("  register window dword read           %6.1f ns\n", reg_read);
  std::printf("  register window dword write          %6.1f ns\n", reg_write);
  std::printf("  port 61h read                        %6.1f ns\n", port);
  std::printf("  PCI BIOS config dword read           %6.1f ns\n", config);
  std::printf("  CF8h/CFCh config cycle (2 accesses)  %6.1f ns\n", cf8);
  std::printf("  busy-wait on port 61h: %.2f ms of real time per simulated second\n", real_ms / virtual_s);
  unmap_physical(rom);
  unmap_physical(reg);
  simhost::bind(nullptr);
  bench_nv_transport();
  bench_nv_program();
  bench_rehearsal_copy();
  bench_trace();
  return 0;
}
