// Serial flash programming and the serial lock check on simulated adapters,
// called in-process with the definitions loaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ati/aticmd.h"
#include "harness.h"
#include "platform/sim/sim_platform.h"
#include "romimage/romimage.h"
#include "sim/ati_adapter.h"

namespace tarnex::test {
namespace {

// The shipped definitions and serial records for the two HDCP chips.
std::string cfg_with_hdcp_sf() {
  // Both records give a full FFFF mask, so each matches one exact device ID. They are appended
  // after the shipped text, so the shipped records keep their indexes.
  return example_cfg() + "asic_sf  5157 FFFF RV200-SF     FFFF 0 0\nasic_sf  4C57 FFFF M7-SF        FFFF 0 0\n";
}

// Machines built from device objects, definitions loaded, adapters found.
class FlowBench {
 public:
  // The order matters: the machine has to be bound with its definitions before FindAdapter can
  // look for cards, and check_lock() and the tests index bus[], dev[] and asictype[] afterwards.
  // Tests write old.rom before they construct the bench, because the machine description refers to
  // it by name.
  explicit FlowBench(const std::vector<std::string>& devices, const std::string& cfg = cfg_with_hdcp_sf()) {
    machine = machine_from_json(machine_json(devices));
    bind_with_definitions(*machine, cfg);
    FindAdapter();
  }
  // The body runs before the members are destroyed, so the globals are unbound while the machine
  // still exists.
  ~FlowBench() {
    unbind_machine();
  }
  // Takes a PCI bus number, not the adapter number that program() and check_lock() take: the card
  // on bus 1 is adapter 0. The cast is unchecked, so the bus must hold an ATI adapter at slot 0.
  sim::AtiAdapter* adapter(int bus_number) {
    return static_cast<sim::AtiAdapter*>(machine->function_at(static_cast<std::uint8_t>(bus_number), 0));
  }
  // Comparing contents alone would miss an erase followed by writing the same bytes back, so the
  // flash log must also show no erase and no program operation.
  bool untouched(int bus_number) {
    sim::AtiAdapter* a = adapter(bus_number);
    return a->host_view() == a->initial_host_view && a->flash_log().erases == 0 &&
           a->flash_log().program_operations == 0;
  }
  bool rom_writes_on(int bus_number) { return (adapter(bus_number)->reg(kRegRomCntl) & kRomWriteEnableBit) != 0; }
  // Simulated time in seconds, so a timeout test measures what the code waited on the machine's
  // clock and not how long the host took.
  double seconds() const { return static_cast<double>(machine->clock.now_ns) / 1e9; }

  int program(int anum, const char* file, std::string* out) {
    // ComSFProgram takes a pointer to non-const characters, so it gets a writable copy of the name
    // instead of the caller's literal.
    std::string fn = file;
    testing::internal::CaptureStdout();
    const int status = ComSFProgram(anum, fn.data(), 0);
    *out = testing::internal::GetCapturedStdout();
    return status;
  }
  // Runs the check with the bus, device and record index that detection stored for this adapter. A
  // test that needs a different record has to call SFRomCheckLock itself.
  int check_lock(int adapter_number, std::string* out) {
    testing::internal::CaptureStdout();
    const int locked = SFRomCheckLock(bus[adapter_number], dev[adapter_number], asictype[adapter_number], nullptr);
    *out = testing::internal::GetCapturedStdout();
    return locked;
  }

  std::unique_ptr<sim::Machine> machine;
};

// Both extras are pasted into JSON text. "more" lands directly behind the rom_type number, so it
// must be empty or start with a comma, as in ", \"rom_type_secondary\": 12". "device_extra" is
// handed on to ati_device.
std::string serial_card(int bus_number, const std::string& device_id, unsigned rom_type, const std::string& flash,
                        const std::string& more = "", const std::string& device_extra = "") {
  return ati_device(bus_number, 0, device_id,
                    "\"rom_type\": " + std::to_string(rom_type) + more + ", \"flash\": {" + flash + "}",
                    device_extra);
}

// A null image leaves the key out altogether, so the part gets no file to start from. "more"
// follows the last value directly and therefore needs its own leading comma.
std::string part(const char* name, const char* image = "old.rom", const std::string& more = "") {
  std::string s = std::string("\"part\": \"") + name + "\"";
  if (image) s += std::string(", \"image\": \"") + image + "\"";
  return s + more;
}

// The tests give the installed image and the new file different seeds, such as 7 and 9, so that
// the two differ although device and length agree.
std::vector<std::uint8_t> image_of(std::uint16_t device, std::uint32_t length, std::uint32_t seed) {
  romimage::ImageDescription s;
  s.device = device;
  s.length = length;
  s.seed = seed;
  return romimage::build_image(s);
}

// The blank before the first newline is part of the expected text; the second line has none.
// Removing it would break every comparison built on this helper.
std::string device_lines(unsigned bios, unsigned asic) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "BIOS DeviceID = 0x%04X \nASIC DeviceID = 0x%04X\n", bios, asic);
  return buf;
}

// Status 0 means programmed, 1 refused and 3 no serial part detected; status 2, for a ROM that
// already matches, has its own test below. device_id is hex without a prefix, because the test
// both parses it and puts "0x" in front for the JSON.
struct ProgramCase {
  const char* name;
  const char* device_id;
  const char* part;
  unsigned rom_type;
  unsigned secondary;
  std::uint32_t file_length;
  const char* out;  // after the device ID lines
  int status;
  std::uint32_t size;  // flash size
};

class SerialFlowProgram : public ::testing::TestWithParam<ProgramCase> {};

// Success: the part holds the file padded with FFh, and an HDCP chip's top
// 1 KB holds what it held. Otherwise the part was not touched, and after a
// refusal ROM writes are off again.
TEST_P(SerialFlowProgram, ProgramsTheIdentifiedPart) {
  ScratchDir dir;
  const ProgramCase& c = GetParam();
  const auto device = static_cast<std::uint16_t>(std::stoul(c.device_id, nullptr, 16));
  auto installed = padded(image_of(device, 0x8000, 7), c.size);
  // Gives the top 1 KB a recognisable pattern, so that erasing or overwriting it shows up. For a
  // 64 KB part the loop starts at 0xFC00, where the bytes run 00h, 03h, 06h and so on.
  for (std::uint32_t i = c.size - 0x400; i < c.size; ++i) installed[i] = static_cast<std::uint8_t>(i * 3);
  write_file("old.rom", installed);
  const auto file = image_of(device, c.file_length, 9);
  write_file("new.rom", file);
  FlowBench b({serial_card(1, std::string("0x") + c.device_id, c.rom_type, part(c.part),
                           ", \"rom_type_secondary\": " + std::to_string(c.secondary))});

  std::string out;
  EXPECT_EQ(b.program(0, "new.rom", &out), c.status);
  EXPECT_EQ(out, device_lines(device, device) + c.out);
  if (c.status == 0) {
    auto want = padded(file, c.size);
    // Padding alone would expect FFh in the top 1 KB. For the two HDCP devices the installed
    // pattern replaces it: with a file of 0xFC00 bytes, offsets 0xFC00 to 0xFFFF must still hold
    // what was there before.
    if (device == 0x5157 || device == 0x4C57) std::copy(installed.end() - 0x400, installed.end(), want.end() - 0x400);
    EXPECT_EQ(flash_diff(b.adapter(1)->host_view(), want), "");
  } else {
    EXPECT_TRUE(b.untouched(1));
    // Status 3 also requires an untouched part, but the state of the write enable bit is checked
    // for status 1 only.
    if (c.status == 1) {
      EXPECT_FALSE(b.rom_writes_on(1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SerialFlow, SerialFlowProgram,
    ::testing::Values(
        ProgramCase{"st_pads_a_short_image", "5960", "M25P05-A", 6, 0, 0x8000,
                    "Flash type = ST M25P05\n65536 of 65536 bytes verified.\n", 0, 0x10000},
        // the part's own answers decide over the register's code
        ProgramCase{"at25f_answers_1f", "5960", "AT25F512", 6, 0, 0x8000,
                    "Flash type = AT25F512\n65536 of 65536 bytes verified.\n", 0, 0x10000},
        ProgramCase{"sst_signature_bf48", "5960", "SST25VF512", 12, 0, 0xC000,
                    "Flash type = SST 25VF512\n65536 of 65536 bytes verified.\n", 0, 0x10000},
        ProgramCase{"pmc_128k", "4150", "Pm25LV010", 6, 0, 0x1FE00,
                    "Flash type = Pm25LV010\n131072 of 131072 bytes verified.\n", 0, 0x20000},
        ProgramCase{"hdcp_64k_within_limit", "5157", "M25P05-A", 6, 0, 0xFC00,
                    "Flash type = ST M25P05\n64512 of 64512 bytes verified (top 1k HDCP ROM area skipped)\n", 0,
                    0x10000},
        ProgramCase{"hdcp_full_image_refused", "4C57", "M25P05-A", 6, 0, 0x10000,
                    "File too large, can't write to HDCP area!\n", 1, 0x10000},
        ProgramCase{"hdcp_128k_refused", "5157", "Pm25LV010", 15, 0, 0x1FE00,
                    "File too large, can't write to HDCP area!\n", 1, 0x20000},
        // an image longer than the part the code names is refused, not cut short
        ProgramCase{"image_longer_than_the_part", "5960", "M25P05-A", 6, 0, 0x1FE00, "File too large.\n", 1,
                    0x10000},
        ProgramCase{"m25p10_taken_for_64k", "5960", "M25P10", 12, 0, 0x1FE00, "File too large.\n", 1, 0x20000},
        // a serial kind in the second type field, a part that answers nothing known
        ProgramCase{"no_serial_code", "5960", "SST25VF010", 0, 12, 0x8000, "Serial flash not detected\n", 3,
                    0x20000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialFlowEnding, RomAlreadyHoldingTheImageIsNotWritten) {
  ScratchDir dir;
  const auto file = image_of(0x5960, 0x8000, 9);
  write_file("old.rom", file);
  write_file("new.rom", file);
  FlowBench b({serial_card(1, "0x5960", 6, part("M25P05-A"))});
  std::string out;
  // The flash type line precedes the message, so the part was identified before the contents were
  // found equal. Status 2 sets this apart from both success and failure.
  EXPECT_EQ(b.program(0, "new.rom", &out), 2);
  EXPECT_EQ(out, device_lines(0x5960, 0x5960) + "Flash type = ST M25P05\nRom already programmed.\n");
  EXPECT_TRUE(b.untouched(1));
  EXPECT_FALSE(b.rom_writes_on(1));
}

TEST(SerialFlowEnding, DriverFailureIsReportedAfterTheWriteIsSwitchedOff) {
  ScratchDir dir;
  auto file = image_of(0x5960, 0x8000, 9);
  // Programming flash can only turn ones into zeros. Bit 0 at this offset is stuck at 1, so the
  // 00h asked for here can't be reached, and the driver reports the offset in decimal: 0x321 is
  // 801.
  file[0x321] = 0x00;  // a bit that never clears there
  write_file("new.rom", file);
  FlowBench b({serial_card(
      1, "0x5960", 6,
      part("M25P05-A", nullptr,
           ", \"faults\": {\"stuck_bits\": [{\"offset\": \"0x321\", \"mask\": \"0x01\", \"value\": \"0x01\"}]}"))});
  std::string out;
  EXPECT_EQ(b.program(0, "new.rom", &out), 1);
  EXPECT_EQ(out, device_lines(0x5960, 0x5960) + "Flash type = ST M25P05\nError: write error at 801\n");
  EXPECT_FALSE(b.rom_writes_on(1));
}

TEST(SerialFlowEnding, PartBusyDuringIdentificationEndsSilentlyAfterFiveSeconds) {
  ScratchDir dir;
  write_file("new.rom", image_of(0x5960, 0x8000, 9));
  FlowBench b({serial_card(1, "0x5960", 6, part("none", nullptr))});  // nothing drives SO: status reads FFh
  const double t0 = b.seconds();
  std::string out;
  EXPECT_EQ(b.program(0, "new.rom", &out), 1);
  EXPECT_EQ(out, device_lines(0x5960, 0x5960));
  // The window allows for a wait of five seconds plus the rest of the command, and fails if the
  // wait were run a second time.
  EXPECT_GT(b.seconds() - t0, 5.0);
  EXPECT_LT(b.seconds() - t0, 6.0);
  EXPECT_FALSE(b.rom_writes_on(1));
}

struct RefusalCase {
  const char* name;
  int adapter;
  const char* file;      // written from the image below unless it is "missing.rom"
  std::uint16_t device;  // of the file image
  std::uint16_t pcir;    // 0: the image has no PCI data structure
  bool zero_length;      // header byte 2 says 0 blocks
  bool second_card;      // a second serial adapter, both of them boot-capable VGA
  const char* out;
};

class SerialFlowRefuse : public ::testing::TestWithParam<RefusalCase> {};

// Refusals before the session opens: status 1, their text, the part untouched.
TEST_P(SerialFlowRefuse, RefusesWithoutTouchingThePart) {
  ScratchDir dir;
  const RefusalCase& c = GetParam();
  romimage::ImageDescription layout;
  layout.device = c.device;
  layout.pcir_offset = c.pcir;
  auto file = romimage::build_image(layout);
  // Byte 2 of an option ROM header counts 512-byte blocks. It is cleared after the image is built,
  // so the signature and the PCI data structure stay in place and only the length is wrong.
  if (c.zero_length) file[2] = 0;
  write_file("old.rom", image_of(0x5960, 0x8000, 7));
  if (std::strcmp(c.file, "missing.rom") != 0) write_file(c.file, file);
  std::vector<std::string> cards = {serial_card(1, "0x5960", 6, part("M25P05-A"))};
  // The boot card refusal needs this second card: a lone adapter 0 of the same kind is programmed
  // normally in the tests above.
  if (c.second_card) cards.push_back(serial_card(2, "0x5960", 6, part("M25P05-A")));
  FlowBench b(cards);
  std::string out;
  EXPECT_EQ(b.program(c.adapter, c.file, &out), 1);
  EXPECT_EQ(out, c.out);
  EXPECT_TRUE(b.untouched(1));
}

// With a single card only adapter 0 exists, so both 1 and -1 are out of range. Only the
// other_device case prints the ID lines, since there both IDs were read and compared; the
// remaining refusals print their own text alone.
INSTANTIATE_TEST_SUITE_P(
    SerialFlow, SerialFlowRefuse,
    ::testing::Values(
        RefusalCase{"no_such_adapter", 1, "new.rom", 0x5960, 0x240, false, false, "Adapter 1 not found.\n"},
        RefusalCase{"negative_adapter", -1, "new.rom", 0x5960, 0x240, false, false, "Adapter -1 not found.\n"},
        RefusalCase{"boot_card_among_two", 0, "new.rom", 0x5960, 0x240, false, true,
                    "Boot card! Cannot be flashed.\nUse '-f' to force flashing.\n"},
        RefusalCase{"file_missing", 0, "missing.rom", 0x5960, 0x240, false, false,
                    "\"missing.rom\" File open error.\n"},
        RefusalCase{"zero_length_image", 0, "new.rom", 0x5960, 0x240, true, false, "Zero byte read\n"},
        RefusalCase{"no_pci_structure", 0, "new.rom", 0x5960, 0, false, false, "File read error.\n"},
        RefusalCase{"other_device", 0, "new.rom", 0x5159, 0x240, false, false,
                    "BIOS DeviceID = 0x5159 \nASIC DeviceID = 0x5960\n"
                    "\nASIC DeviceID does not match with BIOS file \"new.rom\" DeviceID!\n"
                    "Use '-f' to force flashing.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialFlowRefuse, FileForAnotherCardIsRefused) {
  ScratchDir dir;
  // Both files share device and subsystem ID and differ in the card number of the maker record and
  // in the seed. A device ID comparison would let the new file pass, so the refusal has to come
  // from matching the card. The expected text has no ID lines, so it comes before they are
  // printed.
  romimage::ImageDescription layout;
  layout.device = 0x5960;
  layout.subsystem_id = 0x4003;
  layout.maker = romimage::MakerRecord{};
  layout.maker->card_number = 1;
  write_file("old.rom", romimage::build_image(layout));
  layout.maker->card_number = 2;
  layout.seed = 5;
  write_file("new.rom", romimage::build_image(layout));
  FlowBench b({serial_card(1, "0x5960", 6, part("M25P05-A"))});
  std::string out;
  EXPECT_EQ(b.program(0, "new.rom", &out), 1);
  EXPECT_EQ(out, "\nThe VGA BIOS file does not match with VGA card!\n");
  EXPECT_TRUE(b.untouched(1));
}

// Card matching leaves a session open on adapter 0 when its ROM is parallel;
// the serial adapter behind it is still programmed.
TEST(SerialFlowProgram, SecondAdapterBehindAParallelFirstOne) {
  ScratchDir dir;
  write_file("old.rom", image_of(0x5960, 0x8000, 7));
  const auto file = image_of(0x5960, 0x8000, 9);
  write_file("new.rom", file);
  // The command value 0x0006 turns on memory space and bus mastering and leaves I/O space off for
  // the second card.
  FlowBench b({ati_device(1, 0, "0x5159", "\"flash\": {\"part\": \"SST39VF010\", \"image\": \"old.rom\"}"),
               serial_card(2, "0x5960", 6, part("M25P05-A"), "", "\"command\": \"0x0006\"")});
  std::string out;
  // Adapter 1 is the card on bus 2. The bus 1 card checked at the end is the parallel one, which
  // must come through unchanged.
  EXPECT_EQ(b.program(1, "new.rom", &out), 0);
  EXPECT_EQ(out, device_lines(0x5960, 0x5960) + "Flash type = ST M25P05\n65536 of 65536 bytes verified.\n");
  EXPECT_EQ(flash_diff(b.adapter(2)->host_view(), padded(file, 0x10000)), "");
  EXPECT_TRUE(b.untouched(1));
}

struct LockFlowCase {
  const char* name;
  const char* device_id;
  const char* part;
  unsigned rom_type;
  unsigned secondary;
  const char* protect;  // "" for the part's power-up state
  int locked;
  bool probed;  // the check wrote to the part (and had to put it back)
};

class SerialFlowLock : public ::testing::TestWithParam<LockFlowCase> {};

// Whatever the verdict, the part holds afterwards exactly what it held.
TEST_P(SerialFlowLock, ReportsTheLockAndLeavesTheRomAsItWas) {
  ScratchDir dir;
  const LockFlowCase& c = GetParam();
  // The upper bytes get a pattern so that a sector erased by the probe and not put back would
  // show. The buffer is built at 128 KB and then cut to the part's size, which is 128 KB only if
  // the part name contains "010".
  auto rom = padded(image_of(0x5960, 0x8000, 7), 0x20000);
  for (std::size_t i = 0x8000; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i * 5 + 1);
  rom.resize(std::string(c.part).find("010") != std::string::npos ? 0x20000 : 0x10000);
  write_file("old.rom", rom);
  FlowBench b({serial_card(1, std::string("0x") + c.device_id, c.rom_type, part(c.part, "old.rom", c.protect),
                           ", \"rom_type_secondary\": " + std::to_string(c.secondary))});
  std::string out;
  EXPECT_EQ(b.check_lock(0, &out), c.locked);
  // An ordinary verdict, locked or not, prints nothing.
  EXPECT_EQ(out, "");
  EXPECT_EQ(flash_diff(b.adapter(1)->host_view(), rom), "");
  EXPECT_EQ(b.adapter(1)->flash_log().program_operations > 0, c.probed);
}

INSTANTIATE_TEST_SUITE_P(
    SerialFlow, SerialFlowLock,
    ::testing::Values(
        LockFlowCase{"st_protected", "5960", "M25P05-A", 12, 0, ", \"protected\": true", 1, false},
        LockFlowCase{"st_writable", "5960", "M25P05-A", 12, 0, "", 0, true},
        LockFlowCase{"atmel_writable", "5960", "AT25F512", 9, 0, "", 0, true},
        LockFlowCase{"sst_as_it_powers_up", "5960", "SST25VF512", 7, 0, "", 1, false},
        LockFlowCase{"sst_writable", "5960", "SST25VF512", 7, 0, ", \"protected\": false", 0, true},
        LockFlowCase{"pmc_128k_writable", "5960", "Pm25LV010", 15, 0, "", 0, true},
        // the top 1 KB of an HDCP chip is not probed, but the restore's erase must keep it
        LockFlowCase{"hdcp_writable", "5157", "M25P05-A", 12, 0, "", 0, true},
        // answers that name no part: no test, the lock state unknown
        LockFlowCase{"part_nothing_names", "5960", "Pm25LV512", 7, 0,
                     ", \"protected\": false, \"variant\": {\"id\": [\"0x9D\", \"0x00\"]}", kLockUnknown, false},
        // a serial kind only in the second field: no pair runs, not locked
        LockFlowCase{"second_field_only", "5960", "M25P05-A", 0, 12, "", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialFlowLock, RestoreThatFailsIsSaidOnce) {
  ScratchDir dir;
  write_file("old.rom", padded(image_of(0x5960, 0x8000, 7), 0x10000));
  FlowBench b({serial_card(1, "0x5960", 10, part("Pm25LV512", "old.rom", ", \"faults\": {\"busy_forever\": true}"))});
  std::string out;
  // The part never becomes ready, so the restore times out. The verdict is still 0, and the
  // warning is the only sign that the contents may have changed.
  EXPECT_EQ(b.check_lock(0, &out), 0);
  EXPECT_EQ(out,
            "Warning: the lock test changed the ROM and it could not be put back "
            "(timeout 1: poll rom idle after write enable).\n");
}

TEST(SerialFlowLock, SessionThatDoesNotOpenIsNoLock) {
  ScratchDir dir;
  FlowBench b({serial_card(1, "0x5960", 12, part("M25P05-A", nullptr))},
              cfg_with_hdcp_sf() + "asic_sf  5960 FFFF RV280-SFT    0040 00000100 00000100\n");
  // the record with the presence test comes after the shipped one: use it directly
  ASSERT_EQ(std::string(asicinfo[nasic - 1].desc), "RV280-SFT");
  // check_lock() would use asictype[0], the record found by detection. The last record is passed
  // by index instead, which is why its description is asserted first. A session that fails to open
  // returns 0, the same value as an unlocked part, and only the message tells them apart.
  testing::internal::CaptureStdout();
  const int locked = SFRomCheckLock(bus[0], dev[0], static_cast<WORD>(nasic - 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Flash not detected.\n");
  EXPECT_EQ(locked, 0);
  EXPECT_TRUE(b.untouched(1));
}

}  // namespace
}  // namespace tarnex::test
