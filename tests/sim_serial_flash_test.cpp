// The serial part models driven frame by frame, as a bus master would, and
// the catalogue against the facts sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/serial_flash.h"

namespace tarnex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kUs = sim::kNsPerUs;
constexpr std::uint64_t kMs = sim::kNsPerMs;
constexpr std::uint64_t kS = sim::kNsPerS;

// Throws on an unknown name instead of returning null, so a misspelt part stops the test with that
// name in the message. Bench keeps the returned reference for its whole life.
const sim::SerialPartRow& row(const std::string& name) {
  const sim::SerialPartRow* p = sim::find_serial_part(name);
  if (p == nullptr) throw std::runtime_error("no serial part " + name);
  return *p;
}

// A part on a bench: its own clock, frames sent byte by byte.
struct Bench {
  // Fills the whole array with one value: FFh stands for an erased part, while 00h or 0Fh lets a
  // test see an erase happen. With `bp` true the part starts out protected, either through its BP
  // bits or as a whole if it has none.
  explicit Bench(const std::string& name, std::uint8_t fill = 0xFF, bool bp = false, sim::FlashFaults faults = {},
                 sim::TimingClass timing = sim::TimingClass::Typical)
      : part(row(name)), flash(part, clock, Bytes(part.size, fill), bp, std::move(faults), timing) {}
  // Starts from a given image, unprotected and with the default timing class. The image is passed
  // on as it is, so the caller sizes it to the part.
  Bench(const std::string& name, const Bytes& image, sim::FlashFaults faults = {})
      : part(row(name)), flash(part, clock, image, false, std::move(faults)) {}

  // One frame: the bytes sent, then `reply` more bytes clocked with 00h on SI.
  // Returns SO for every byte of the frame.
  Bytes frame(const Bytes& out, std::size_t reply = 0) {
    Bytes in;
    // The select and release pair is what makes these bytes one instruction. The part decides on
    // writes when chip select rises, so a program or erase begins at the release() below.
    flash.select();
    for (std::uint8_t b : out) in.push_back(flash.transfer(b));
    for (std::size_t i = 0; i < reply; ++i) in.push_back(flash.transfer(0x00));
    flash.release();
    return in;
  }
  // The reply bytes only.
  Bytes ask(const Bytes& out, std::size_t reply) {
    // The reply is cut from the end of the frame, because SO is also sampled while the command
    // goes out. ask({0x9F}, 4) clocks five bytes and returns the last four.
    Bytes in = frame(out, reply);
    return Bytes(in.end() - static_cast<std::ptrdiff_t>(reply), in.end());
  }
  // This is a complete frame of its own. It answers while the part is busy, but it also counts as
  // a frame in between where two instructions have to follow each other directly.
  std::uint8_t rdsr() { return ask({0x05}, 1)[0]; }
  void wren() { frame({0x06}); }
  // The address goes out high byte first, so 0x8123 is sent as 00h 81h 23h. A busy part gives FFh
  // here, which looks the same as erased data; use flash.peek() when the part may be busy.
  Bytes read(std::uint32_t a, std::size_t n) { return ask({0x03, hi(a), mid(a), lo(a)}, n); }
  // Sends the program frame and nothing else. The caller sends wren() first where the part needs
  // it, and waits afterwards, since the data reaches the array when the busy time ends.
  void program(std::uint32_t a, const Bytes& data) {
    Bytes out = {0x02, hi(a), mid(a), lo(a)};
    out.insert(out.end(), data.begin(), data.end());
    frame(out);
  }
  // Busy times run on this virtual clock, so waiting ten seconds costs no real time.
  void wait(std::uint64_t ns) { clock.advance(ns); }
  // Searches every event logged since the Bench was built. A match may therefore come from an
  // earlier step of the same test, not just the latest frame.
  bool logged(const std::string& text) const {
    const auto& e = flash.log().events;
    return std::any_of(e.begin(), e.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // These three are static so that a test which builds its own part without a Bench can still
  // split an address. The cast drops the bits above the byte wanted.
  static std::uint8_t hi(std::uint32_t a) { return static_cast<std::uint8_t>(a >> 16); }
  static std::uint8_t mid(std::uint32_t a) { return static_cast<std::uint8_t>(a >> 8); }
  static std::uint8_t lo(std::uint32_t a) { return static_cast<std::uint8_t>(a); }

  // Members are initialised in the order declared here, and flash is built from both clock and
  // part, so it has to stay last.
  sim::VirtualClock clock;
  const sim::SerialPartRow& part;
  sim::SerialFlash flash;
};

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  // The i >> 8 term makes neighbouring pages differ: i * 7 alone repeats every 256 bytes, but with
  // it byte 0 is 00h and byte 100h is 01h for seed 0. The whole sequence repeats every 64 KiB.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

// True for a length of 0, which the erase test relies on when nothing lies before or after the
// erased range. The caller keeps first + length within the buffer, as nothing here checks it.
bool all_are(const Bytes& b, std::uint32_t first, std::uint32_t length, std::uint8_t v) {
  return std::all_of(b.begin() + first, b.begin() + first + length, [&](std::uint8_t x) { return x == v; });
}

// ---------------------------------------------------------------------------
// Catalogue, from the facts sheet: what each identification method clocks out.

struct IdFact {
  const char* name;
  std::uint32_t kib;
  std::uint32_t page;  // 0: byte program only
  Bytes atmel;         // 15h, three bytes
  Bytes res;           // ABh 00 00 00, four bytes
  Bytes rems0;         // 90h 00 00 00, two bytes
  Bytes rems1;         // 90h 00 00 01, two bytes
  Bytes jedec;         // 9Fh, four bytes
};

// SO reads FFh while the part does not drive it, so a row of FFh means that the part does not
// answer this method.
const Bytes kNo3 = {0xFF, 0xFF, 0xFF};
const Bytes kNo2 = {0xFF, 0xFF};
const Bytes kNo4 = {0xFF, 0xFF, 0xFF, 0xFF};

// Needs a row for every catalogue part, since the test below compares the two sets of names. Where
// a two-byte answer repeats, the address bit of 90h picks the byte that comes first: BFh 48h from
// address 0, 48h BFh from address 1.
const IdFact kIdFacts[] = {
    {"SST25VF512", 64, 0, kNo3, {0xBF, 0x48, 0xBF, 0x48}, {0xBF, 0x48}, {0x48, 0xBF}, kNo4},
    {"SST25VF010", 128, 0, kNo3, {0xBF, 0x49, 0xBF, 0x49}, {0xBF, 0x49}, {0x49, 0xBF}, kNo4},
    // 9Fh is this part's streaming status: ready
    {"SST45LF010", 128, 0, kNo3, {0xBF, 0x42, 0xBF, 0x42}, {0xBF, 0x42}, {0x42, 0xBF}, {0x01, 0x01, 0x01, 0x01}},
    {"MX25L512", 64, 256, kNo3, {0x05, 0x05, 0x05, 0x05}, {0xC2, 0x05}, {0x05, 0xC2}, {0xC2, 0x20, 0x10, 0xC2}},
    {"Pm25LV512", 64, 256, kNo3, {0x9D, 0x7B, 0x7F, 0x9D}, kNo2, kNo2, kNo4},
    {"Pm25LV010", 128, 256, kNo3, {0x9D, 0x7C, 0x7F, 0x9D}, kNo2, kNo2, kNo4},
    {"ICE25P05", 64, 128, kNo3, {0x01, 0x01, 0x01, 0x01}, kNo2, kNo2, {0x7F, 0x7F, 0x5E, 0x01}},
    {"M25P05", 64, 128, kNo3, {0x05, 0x05, 0x05, 0x05}, kNo2, kNo2, kNo4},
    {"M25P05-A", 64, 256, kNo3, {0x05, 0x05, 0x05, 0x05}, kNo2, kNo2, {0x20, 0x20, 0x10, 0x20}},
    {"M25P10", 128, 128, kNo3, {0x10, 0x10, 0x10, 0x10}, kNo2, kNo2, kNo4},
    {"M25P10-A", 128, 256, kNo3, {0x10, 0x10, 0x10, 0x10}, kNo2, kNo2, {0x20, 0x20, 0x11, 0x20}},
    {"AT25F512", 64, 256, {0x1F, 0x60, 0x1F}, kNo4, kNo2, kNo2, kNo4},
    {"AT25F1024", 128, 256, {0x1F, 0x60, 0x1F}, kNo4, kNo2, kNo2, kNo4},
    {"25LC1024", 128, 256, kNo3, {0x29, 0x29, 0x29, 0x29}, kNo2, kNo2, kNo4},
};

TEST(SerialCatalogue, EveryPartAnswersTheIdentificationMethodsAsItsDatasheetSays) {
  std::set<std::string> names;
  for (const sim::SerialPartRow& p : sim::serial_catalogue()) names.insert(p.name);
  std::set<std::string> expected;
  for (const IdFact& f : kIdFacts) expected.insert(f.name);
  // Comparing whole sets catches both a part added to the catalogue without facts and a fact whose
  // part is gone.
  EXPECT_EQ(names, expected);

  for (const IdFact& f : kIdFacts) {
    SCOPED_TRACE(f.name);
    Bench b(f.name, pattern(f.kib * 1024));
    EXPECT_EQ(b.part.size, f.kib * 1024);
    EXPECT_EQ(b.part.page_size, f.page);
    // All methods run one after another on the same Bench, so an identification frame that left
    // the part in some altered state would disturb the next answer.
    EXPECT_EQ(b.ask({0x15}, 3), f.atmel);
    // the three bytes after ABh are dummies: SO is not driven until the signature
    EXPECT_EQ(b.frame({0xAB, 0x00, 0x00, 0x00}, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, f.res[0], f.res[1], f.res[2], f.res[3]}));
    EXPECT_EQ(b.ask({0x90, 0x00, 0x00, 0x00}, 2), f.rems0);
    EXPECT_EQ(b.ask({0x90, 0x00, 0x00, 0x01}, 2), f.rems1);
    EXPECT_EQ(b.ask({0x9F}, 4), f.jedec);
    // identification leaves the array alone
    EXPECT_EQ(b.flash.contents(), pattern(f.kib * 1024));
  }
}

TEST(SerialCatalogue, AtmelPartsDoNotDecodeOpcodeBit3) {
  for (const char* name : {"AT25F512", "AT25F1024"}) {
    Bench b(name);
    // 1Dh is 15h with bit 3 set, and 0Dh below is 05h with bit 3 set. Both have to act as the
    // plain opcode.
    EXPECT_EQ(b.ask({0x1D}, 2), (Bytes{0x1F, 0x60})) << name;
    b.frame({0x0E});  // 06h with bit 3 set
    // The latch being set proves that 0Eh was taken as a write enable, and reading it through 0Dh
    // proves the same for the status read.
    EXPECT_EQ(b.ask({0x0D}, 1)[0], sim::kSerialStatusWel) << name;
  }
  Bench st("M25P05-A");
  // The counter-example: a part that decodes all opcode bits sees 1Dh as undefined and leaves SO
  // alone.
  EXPECT_EQ(st.ask({0x1D}, 2), kNo2);
}

TEST(SerialCatalogue, RowsAreSelfConsistent) {
  for (const sim::SerialPartRow& p : sim::serial_catalogue()) {
    SCOPED_TRACE(p.name);
    // A power of two has a single bit set, so n & (n - 1) is 0: 10000h & FFFFh = 0. The zero size
    // is ruled out separately because it would pass that test too.
    EXPECT_TRUE(p.size != 0 && (p.size & (p.size - 1)) == 0);
    if (p.page_size) {
      EXPECT_EQ(p.size % p.page_size, 0u);
    }
    EXPECT_NE(std::string(p.note), "");
    std::set<unsigned> opcodes;
    bool reads = false, status = false;
    for (const sim::SerialInstruction& i : p.instructions) {
      EXPECT_TRUE(opcodes.insert(i.opcode).second) << "opcode listed twice: " << int{i.opcode};
      // A row lists an opcode with its undecoded bits at zero. With bit 3 masked out, 52h may be
      // listed but 5Ah may not, even though the part obeys both.
      EXPECT_EQ(i.opcode & p.opcode_mask, i.opcode);
      reads |= i.op == sim::SerialOp::Read;
      status |= i.op == sim::SerialOp::ReadStatus;
      // An instruction is of use only if the row also carries the sizes, times or identification
      // bytes behind it, so each operation checks the fields it depends on.
      switch (i.op) {
        case sim::SerialOp::PageProgram:
          EXPECT_NE(p.page_size, 0u);
          // The two times are added because a part may use either one: AT25F512 has no time per
          // operation, just a time per byte.
          EXPECT_GT(p.program_ns + p.program_byte_ns, 0u);
          break;
        case sim::SerialOp::ByteProgram:
        case sim::SerialOp::AutoIncrement:
          EXPECT_GT(p.program_ns, 0u);
          break;
        case sim::SerialOp::SectorErase:
          EXPECT_TRUE(p.sector_size && p.size % p.sector_size == 0 && p.sector_erase_ns);
          break;
        case sim::SerialOp::BlockErase:
          EXPECT_TRUE(p.block_size && p.size % p.block_size == 0 && p.block_erase_ns);
          break;
        case sim::SerialOp::ChipErase:
          EXPECT_GT(p.chip_erase_ns, 0u);
          break;
        case sim::SerialOp::Signature:
          EXPECT_GT(p.signature.length, 0);
          break;
        case sim::SerialOp::AtmelId:
          EXPECT_GT(p.atmel_id.length, 0);
          break;
        case sim::SerialOp::JedecId:
          EXPECT_GT(p.jedec_id.length, 0);
          break;
        default:
          break;
      }
    }
    // Each part needs some way to read and some way to report its status, whatever the opcodes.
    // SST45LF010 reads with FFh and streams its status on 9Fh.
    EXPECT_TRUE(reads && status);
  }
}

// ---------------------------------------------------------------------------
// Erase: each part takes its own instructions and ignores the others.

struct Erased {
  std::uint8_t opcode;
  // The range that must read FFh afterwards, which is the address rounded down to the unit erased.
  // 0x8123 gives 0x8000 for 4 KiB or 32 KiB units, 0x8100 for 256 bytes and 0 for 64 KiB.
  std::uint32_t first, length;
};

struct EraseFact {
  const char* name;
  std::vector<Erased> accepted;  // with the address 0x8123 for the ones that take one
};

constexpr std::uint32_t kK = 1024;

// An opcode missing from a part's list is one that the part must ignore. The same opcode can erase
// different amounts: 52h clears 32 KiB on SST25VF512 and 64 KiB on MX25L512.
const EraseFact kEraseFacts[] = {
    {"SST25VF512", {{0x20, 0x8000, 4 * kK}, {0x52, 0x8000, 32 * kK}, {0x60, 0, 64 * kK}}},
    {"SST25VF010", {{0x20, 0x8000, 4 * kK}, {0x52, 0x8000, 32 * kK}, {0x60, 0, 128 * kK}}},
    {"SST45LF010", {}},  // every erase wants its D0h confirm
    {"MX25L512",
     {{0x20, 0x8000, 4 * kK}, {0x52, 0, 64 * kK}, {0xD8, 0, 64 * kK}, {0x60, 0, 64 * kK}, {0xC7, 0, 64 * kK}}},
    {"Pm25LV512", {{0xD7, 0x8000, 4 * kK}, {0xD8, 0x8000, 32 * kK}, {0xC7, 0, 64 * kK}}},
    {"Pm25LV010", {{0xD7, 0x8000, 4 * kK}, {0xD8, 0x8000, 32 * kK}, {0xC7, 0, 128 * kK}}},
    {"ICE25P05", {{0xD8, 0x8000, 32 * kK}, {0xC7, 0, 64 * kK}}},
    {"M25P05", {{0xD8, 0x8000, 32 * kK}, {0xC7, 0, 64 * kK}}},
    {"M25P05-A", {{0xD8, 0x8000, 32 * kK}, {0xC7, 0, 64 * kK}}},
    {"M25P10", {{0xD8, 0x8000, 32 * kK}, {0xC7, 0, 128 * kK}}},
    {"M25P10-A", {{0xD8, 0x8000, 32 * kK}, {0xC7, 0, 128 * kK}}},
    {"AT25F512", {{0x52, 0x8000, 32 * kK}, {0x5A, 0x8000, 32 * kK}, {0x62, 0, 64 * kK}, {0x6A, 0, 64 * kK}}},
    {"AT25F1024", {{0x52, 0x8000, 32 * kK}, {0x5A, 0x8000, 32 * kK}, {0x62, 0, 128 * kK}, {0x6A, 0, 128 * kK}}},
    {"25LC1024", {{0x42, 0x8100, 256}, {0xD8, 0x8000, 32 * kK}, {0xC7, 0, 128 * kK}}},
};

TEST(SpiErase, EachPartErasesWithItsOwnInstructionsAndIgnoresTheOthers) {
  // These two lists are what gets tried on each part. An opcode added to the table above must be
  // added here as well, or its row is not exercised.
  const std::uint8_t addressed[] = {0x20, 0x52, 0x5A, 0xD7, 0xD8, 0x42};
  const std::uint8_t chip[] = {0x60, 0xC7, 0x62, 0x6A};
  for (const EraseFact& f : kEraseFacts) {
    auto check = [&](std::uint8_t opcode, const Bytes& frame) {
      SCOPED_TRACE(std::string(f.name) + " opcode " + std::to_string(opcode));
      // Filled with 00h so that every erased byte shows up as FFh. WREN is sent in each case, so
      // an erase that does not run was turned down for its opcode or frame and not for a missing
      // latch.
      Bench b(f.name, 0x00);
      b.wren();
      b.frame(frame);
      // Longer than the slowest chip erase in the facts, which is 8 s even in the max class, so
      // whatever started has finished.
      b.wait(10 * kS);
      const Bytes now = b.flash.contents();
      auto it = std::find_if(f.accepted.begin(), f.accepted.end(), [&](const Erased& e) { return e.opcode == opcode; });
      if (it == f.accepted.end()) {
        EXPECT_TRUE(all_are(now, 0, b.part.size, 0x00));
        EXPECT_EQ(b.flash.log().erases, 0u);
        return;
      }
      EXPECT_EQ(b.flash.log().erases, 1u);
      // This range and the two after it cover the whole array, so an erase that reaches too far
      // fails as well as one that falls short. For a chip erase the outer two are empty.
      EXPECT_TRUE(all_are(now, it->first, it->length, 0xFF));
      EXPECT_TRUE(all_are(now, 0, it->first, 0x00));
      EXPECT_TRUE(all_are(now, it->first + it->length, b.part.size - it->first - it->length, 0x00));
      EXPECT_EQ(b.rdsr() & sim::kSerialStatusWel, 0);  // WEL covers one erase
    };
    for (std::uint8_t op : addressed) check(op, {op, 0x00, 0x81, 0x23});
    // Chip erases are sent as a bare opcode. SST45LF010 also has a 60h erase, but it takes an
    // address and a confirm byte, so this short form must do nothing there.
    for (std::uint8_t op : chip) check(op, {op});
  }
}

// ---------------------------------------------------------------------------
// Write enable latch.

struct WriteCase {
  const char* what;
  Bytes frame;
};

TEST(SpiWriteEnable, ProgramEraseAndStatusWritesNeedTheLatchAndClearIt) {
  const WriteCase cases[] = {
      {"page program", {0x02, 0x00, 0x10, 0x00, 0x00, 0x00}},
      {"sector erase", {0xD8, 0x00, 0x80, 0x00}},
      {"bulk erase", {0xC7}},
      {"write status", {0x01, 0x8C}},
  };
  // The third mode shows that 04h really takes the latch back, and not merely that a latch is
  // required.
  enum Mode { kNone, kEnabled, kEnabledThenDisabled };
  for (const WriteCase& c : cases) {
    for (Mode mode : {kNone, kEnabled, kEnabledThenDisabled}) {
      SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
      // 0Fh is neither erased nor fully programmed, so both a program of 00h and an erase to FFh
      // would change the array.
      Bench b("M25P05-A", 0x0F);
      if (mode != kNone) b.wren();
      if (mode == kEnabledThenDisabled) b.frame({0x04});
      EXPECT_EQ(b.rdsr(), mode == kEnabled ? sim::kSerialStatusWel : 0);
      b.frame(c.frame);
      const bool runs = mode == kEnabled;
      if (runs) {
        EXPECT_EQ(b.rdsr() & (sim::kSerialStatusBusy | sim::kSerialStatusWel), 0x03);  // WEL stays while busy
      }
      b.wait(5 * kS);
      // A status write leaves the array as it was, so its effect is looked for in bits 7, 3 and 2,
      // the ones 8Ch sets.
      const bool changed = b.flash.contents() != Bytes(b.part.size, 0x0F) || (b.rdsr() & 0x8C) != 0;
      EXPECT_EQ(changed, runs);
      EXPECT_EQ(b.rdsr() & sim::kSerialStatusWel, 0);
      EXPECT_EQ(b.logged("without write enable"), !runs);
    }
  }
}

// ---------------------------------------------------------------------------
// While busy only the status read answers.

TEST(SpiBusy, OnlyTheStatusReadAnswersWhileAnEraseRuns) {
  Bench b("M25P05-A", 0x00);
  b.wren();
  b.frame({0xD8, 0x00, 0x80, 0x00});  // sector 1
  // The sector erase takes 650 ms, so after 100 ms everything up to the status frame below meets a
  // busy part.
  b.wait(100 * kMs);
  EXPECT_EQ(b.read(0x0000, 2), kNo2);  // sector 0 holds 00h, but nothing is read
  EXPECT_EQ(b.ask({0xAB, 0, 0, 0}, 1), (Bytes{0xFF}));
  EXPECT_EQ(b.ask({0x9F}, 1), (Bytes{0xFF}));
  b.wren();  // ignored, so WEL is clear once the erase is done
  // If this bulk erase were queued or run, sector 0 would not still read 00h at the end and the
  // erase count would not be 1.
  b.frame({0xC7});
  EXPECT_TRUE(b.logged("ignored: part busy"));

  // a status read may run on: the busy bit drops inside the frame
  b.flash.select();
  b.flash.transfer(0x05);
  EXPECT_EQ(b.flash.transfer(0), 0x03);
  // The wait happens with the part still selected. At 750 ms in total the erase is over, and the
  // next byte of the same frame has to show it, so the status is worked out per byte and not once
  // per frame.
  b.wait(650 * kMs);
  EXPECT_EQ(b.flash.transfer(0), 0x00);
  b.flash.release();

  EXPECT_EQ(b.read(0x0000, 2), (Bytes{0x00, 0x00}));
  EXPECT_EQ(b.read(0x8000, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(b.flash.log().erases, 1u);
}

// ---------------------------------------------------------------------------
// Page program.

TEST(SpiPageProgram, WrapsInsideItsPageAndKeepsTheLastPageOfData) {
  struct Case {
    const char* part;
    std::uint32_t start;
    std::size_t count;
    bool wraps;
  };
  // For 0x1F0 with 32 bytes the page base is 0x100: the first 16 bytes land at 0x1F0 to 0x1FF and
  // the other 16 at 0x100 to 0x10F. Data that ends exactly on the page end does not count as a
  // wrap.
  const Case cases[] = {
      {"M25P05-A", 0x1F0, 32, true},   // 256-byte page
      {"M25P05", 0x0F8, 16, true},     // 128-byte page
      {"ICE25P05", 0x100, 128, false},  // exactly one page
      {"M25P05-A", 0x200, 300, true},  // more than a page: the last 256 bytes stay
      {"AT25F512", 0x300, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " at " + std::to_string(c.start));
    Bench b(c.part);
    const std::uint32_t page = b.part.page_size;
    const std::uint32_t base = c.start - c.start % page;
    const Bytes data = pattern(c.count, 0x11);
    b.wren();
    b.program(c.start, data);
    b.wait(1 * kS);
    Bytes expect(b.part.size, 0xFF);
    // Later bytes overwrite earlier ones at the same offset, as in the part's page buffer. With
    // 300 bytes from 0x200, bytes 256 to 299 replace bytes 0 to 43, which leaves the last 256
    // sent.
    for (std::size_t i = 0; i < c.count; ++i) expect[base + (c.start - base + i) % page] = data[i];
    EXPECT_EQ(b.flash.contents(), expect);
    EXPECT_EQ(b.logged("wrapped"), c.wraps);
    EXPECT_EQ(b.flash.log().program_operations, 1u);
  }
}

TEST(SpiPageProgram, FlashOnlyClearsBitsWhileTheEepromStoresWhatIsSent) {
  for (const char* name : {"M25P10-A", "25LC1024"}) {
    SCOPED_TRACE(name);
    Bench b(name, 0xF0);
    const bool eeprom = b.part.eeprom;
    b.wren();
    b.program(0x1000, {0x0F, 0xFF, 0x00});
    b.wait(10 * kMs);
    // Flash ends with old AND new: F0h & 0Fh = 00h, F0h & FFh = F0h and F0h & 00h = 00h. The
    // EEPROM takes the three bytes as sent. The read starts one byte early and ends one late to
    // show that the neighbours keep F0h.
    EXPECT_EQ(b.read(0x0FFF, 5), eeprom ? (Bytes{0xF0, 0x0F, 0xFF, 0x00, 0xF0}) : (Bytes{0xF0, 0x00, 0xF0, 0x00, 0xF0}));
    EXPECT_EQ(b.logged("could not set bits"), !eeprom);
  }
}

// ---------------------------------------------------------------------------
// Block protection and the status register.

TEST(SpiProtection, BlockProtectBitsGuardTheTopOfTheArray) {
  struct Case {
    std::uint8_t bp;              // BP1/BP0 as written to the status register
    std::uint32_t protected_from;  // first protected address of the 128 KiB part
  };
  // Protection grows from the top: nothing, a quarter (32 KiB), half, everything. 0x20000 is one
  // past the last address, so no probe falls in a protected area in the first case.
  const Case cases[] = {{0x00, 0x20000}, {0x04, 0x18000}, {0x08, 0x10000}, {0x0C, 0x00000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("BP " + std::to_string(c.bp));
    Bench b("M25P10-A");
    b.wren();
    b.frame({0x01, c.bp});
    b.wait(5 * kMs);
    EXPECT_EQ(b.rdsr(), c.bp);
    // 0x17F00 and 0x18000 are the last page below the top quarter and the first page inside it, so
    // they straddle that boundary.
    for (std::uint32_t a : {0x00000u, 0x17F00u, 0x18000u, 0x1FF00u}) {
      // The latch is set again for each address because a completed program clears it.
      b.wren();
      b.program(a, {0x5A});
      b.wait(2 * kMs);
      EXPECT_EQ(b.read(a, 1)[0], a < c.protected_from ? 0x5A : 0xFF) << a;
    }
    b.wren();
    b.frame({0xC7});  // bulk erase runs only with no area protected
    EXPECT_EQ(b.rdsr() & sim::kSerialStatusBusy, c.bp == 0 ? 1 : 0);
    EXPECT_EQ(b.logged("refused: protected area"), c.bp != 0);
  }
}

TEST(SpiProtection, SstPowersUpProtectedAndTakesWrsrOnlyRightAfterEwsr) {
  Bench b("SST25VF010", 0xFF, true);
  // Both BP bits are set from the start, without any status write.
  EXPECT_EQ(b.rdsr(), 0x0C);
  b.wren();
  b.frame({0x02, 0x00, 0x00, 0x00, 0x12});
  b.wait(1 * kMs);
  EXPECT_EQ(b.read(0, 1)[0], 0xFF);
  EXPECT_TRUE(b.logged("refused: protected area"));

  b.wren();
  b.frame({0x01, 0x00});  // WREN does not enable WRSR on these parts
  EXPECT_EQ(b.rdsr() & 0x0C, 0x0C);
  b.frame({0x50});
  b.frame({0x05}, 1);  // any frame in between spends the EWSR
  b.frame({0x01, 0x00});
  EXPECT_EQ(b.rdsr() & 0x0C, 0x0C);
  EXPECT_TRUE(b.logged("without EWSR"));
  // These two frames must stay adjacent. Even an rdsr() between them would be a frame of its own
  // and spend the enable.
  b.frame({0x50});
  b.frame({0x01, 0x00});  // volatile: at once, no busy time
  EXPECT_EQ(b.rdsr() & 0x0D, 0x00);

  b.wren();
  b.frame({0x02, 0x00, 0x00, 0x00, 0x12});
  b.wait(14 * kUs);
  EXPECT_EQ(b.read(0, 1)[0], 0x12);
}

TEST(SpiProtection, OnlyTheProtectionBitsOfTheStatusRegisterAreWritable) {
  Bench b("M25P05-A");
  b.wren();
  b.frame({0x01, 0xFF});
  b.wait(5 * kMs);
  EXPECT_EQ(b.rdsr(), 0x8C);  // SRWD, BP1, BP0; WEL cleared, WIP read-only
}

TEST(SpiProtection, PartsWithoutBpBitsAreProtectedWholeByTheirPin) {
  Bench b("SST45LF010", 0xFF, true);
  // No WREN is sent because this part programs and erases without one. Both frames are complete,
  // including the D0h confirm of the erase, so it is the pin that stops them.
  b.frame({0x10, 0x00, 0x00, 0x00, 0x12, 0x00});
  b.frame({0x60, 0x00, 0x00, 0x00, 0xD0});
  b.wait(1 * kS);
  EXPECT_EQ(b.flash.contents(), Bytes(b.part.size, 0xFF));
  EXPECT_EQ(b.flash.log().program_operations + b.flash.log().erases, 0u);
  EXPECT_TRUE(b.logged("refused: protected area"));
}

// ---------------------------------------------------------------------------
// SST auto-address-increment programming.

TEST(SpiAutoIncrement, SstProgramsOneByteAFrameUntilWriteDisable) {
  Bench b("SST25VF010");
  b.wren();
  // The first frame carries the address and one data byte. Later frames hold just the opcode and a
  // byte, and the part supplies the next address.
  b.frame({0xAF, 0x01, 0x00, 0x00, 'A'});
  EXPECT_EQ(b.rdsr(), sim::kSerialStatusAai | sim::kSerialStatusWel | sim::kSerialStatusBusy);
  // A dropped frame must not move the address on either, which is why the array ends up holding A,
  // B, C with no gap.
  b.frame({0xAF, 'X'});  // too early: the part is busy and ignores it
  b.wait(14 * kUs);
  EXPECT_EQ(b.rdsr(), sim::kSerialStatusAai | sim::kSerialStatusWel);
  b.frame({0xAF, 'B'});
  b.wait(14 * kUs);
  // The byte here already holds 'A', so FFh shows that the read was turned down and not that the
  // cell is empty.
  EXPECT_EQ(b.read(0x10000, 1), Bytes{0xFF});  // no read during AAI
  EXPECT_TRUE(b.logged("during auto-address-increment"));
  b.frame({0xAF, 'C'});
  b.wait(14 * kUs);
  // Write disable is what leaves the mode. It clears both the AAI bit and WEL, after which the
  // array can be read again.
  b.frame({0x04});
  EXPECT_EQ(b.rdsr(), 0x00);
  EXPECT_EQ(b.read(0x10000, 4), (Bytes{'A', 'B', 'C', 0xFF}));
  EXPECT_EQ(b.flash.log().program_operations, 3u);

  b.frame({0xAF, 0x00, 0x00, 0x00, 'Z'});  // WEL is gone
  b.wait(14 * kUs);
  EXPECT_EQ(b.read(0, 1)[0], 0xFF);
}

TEST(SpiAutoIncrement, EndsAtTheTopOfTheArray) {
  Bench b("SST25VF512");
  b.wren();
  // 0xFFFF is the last byte of this 64 KiB part, so the address has nowhere to go after it.
  b.frame({0xAF, 0x00, 0xFF, 0xFF, 0x01});
  b.wait(14 * kUs);
  b.frame({0xAF, 0x02});
  EXPECT_TRUE(b.logged("past the top"));
  EXPECT_EQ(b.rdsr(), 0x00);
  // The read runs past the top and wraps to address 0. FFh there shows that the second byte was
  // dropped and did not wrap round to the start of the array.
  EXPECT_EQ(b.read(0xFFFF, 2), (Bytes{0x01, 0xFF}));
}

// ---------------------------------------------------------------------------
// Faults a machine file can give a part.

TEST(SpiFaults, BusyForeverStuckBitsAndIgnoredWrites) {
  {
    sim::FlashFaults f;
    f.busy_forever = true;
    Bench b("M25P05-A", 0xFF, false, f);
    b.wren();
    b.program(0x10, {0x00});
    b.wait(1000 * kS);
    EXPECT_EQ(b.rdsr() & sim::kSerialStatusBusy, 1);
    // peek() looks at the array directly, because a read frame on a busy part returns FFh whatever
    // is stored. The byte is still erased since the store happens at the end of a busy time that
    // does not come.
    EXPECT_EQ(b.flash.peek(0x10), 0xFF);
  }
  {
    sim::FlashFaults f;
    // The entry is address, mask of stuck bits and the values they hold. An erased FFh reads 7Fh
    // and a programmed 00h reads 01h, and bits outside the mask behave normally.
    f.stuck_bits = {{0x20, 0x81, 0x01}};  // bit 7 stuck at 0, bit 0 at 1
    Bench b("M25P05-A", 0xFF, false, f);
    EXPECT_EQ(b.read(0x20, 1)[0], 0x7F);
    b.wren();
    b.program(0x20, {0x00});
    b.wait(2 * kMs);
    EXPECT_EQ(b.read(0x20, 1)[0], 0x01);
    b.wren();
    b.frame({0xC7});
    b.wait(1 * kS);
    // The erase cannot lift bit 7 either. The bytes on both sides read FFh, so the fault stays
    // with its own address.
    EXPECT_EQ(b.read(0x1F, 3), (Bytes{0xFF, 0x7F, 0xFF}));
  }
  {
    sim::FlashFaults f;
    f.ignore_writes = true;
    Bench b("M25P05-A", pattern(64 * kK), f);
    // One frame for each kind of write: page program, bulk erase and status write. Each has its
    // own WREN, so a missing latch is not the reason that nothing happens.
    for (const Bytes& frame : {Bytes{0x02, 0, 0, 0, 0x00}, Bytes{0xC7}, Bytes{0x01, 0x0C}}) {
      b.wren();
      b.frame(frame);
      b.wait(1 * kS);
    }
    EXPECT_EQ(b.flash.contents(), pattern(64 * kK));
    // 0Dh covers the busy bit and both BP bits: the part is ready and the status write did not
    // stick.
    EXPECT_EQ(b.rdsr() & 0x0D, 0);
    EXPECT_EQ(b.read(0x100, 2), (Bytes{pattern(64 * kK)[0x100], pattern(64 * kK)[0x101]}));  // reads still work
    EXPECT_EQ(b.flash.log().program_operations + b.flash.log().erases, 0u);
  }
}

// ---------------------------------------------------------------------------
// Datasheet times in virtual time: busy one nanosecond before, ready at.

TEST(SpiTiming, OperationsTakeTheirDatasheetTimes) {
  struct Case {
    const char* part;
    const char* what;
    Bytes frame;
    std::uint64_t ns;
    std::uint64_t max_ns;
  };
  // The program starts at 0x100, a page boundary for both 128-byte and 256-byte pages, so neither
  // frame wraps.
  const Bytes page256 = [] {
    Bytes f = {0x02, 0x00, 0x01, 0x00};
    Bytes d = pattern(256);
    f.insert(f.end(), d.begin(), d.end());
    return f;
  }();
  // Four bytes of opcode and address, then the first 128 data bytes.
  const Bytes page128(page256.begin(), page256.begin() + 4 + 128);
  // typical, and the datasheet maximum (twice typical where the facts give none)
  const Case cases[] = {
      {"M25P05-A", "page", page256, 1400 * kUs, 5 * kMs},
      {"M25P05-A", "sector", {0xD8, 0, 0, 0}, 650 * kMs, 1300 * kMs},
      {"M25P05-A", "bulk", {0xC7}, 850 * kMs, 1700 * kMs},
      {"M25P10-A", "bulk", {0xC7}, 1700 * kMs, 3400 * kMs},
      {"M25P05-A", "status", {0x01, 0x00}, 5 * kMs, 10 * kMs},
      {"ICE25P05", "page", page128, 3 * kMs, 6 * kMs},
      {"ICE25P05", "bulk", {0xC7}, 2 * kS, 4 * kS},
      {"MX25L512", "sector", {0x20, 0, 0, 0}, 60 * kMs, 120 * kMs},
      {"MX25L512", "block", {0xD8, 0, 0, 0}, 1 * kS, 2 * kS},
      {"MX25L512", "page", page256, 1400 * kUs, 5 * kMs},
      {"Pm25LV010", "page", page256, 2 * kMs, 4 * kMs},
      {"Pm25LV010", "bulk", {0xC7}, 40 * kMs, 80 * kMs},
      {"AT25F512", "page of 256", page256, 256 * 20 * kUs, 256 * 40 * kUs},
      {"AT25F512", "page of 128", page128, 128 * 20 * kUs, 128 * 40 * kUs},
      {"AT25F1024", "sector", {0x52, 0, 0, 0}, 1 * kS, 2 * kS},
      {"AT25F1024", "chip", {0x62}, 4 * kS, 8 * kS},
      {"SST25VF512", "byte", {0x02, 0, 0, 0, 0x00}, 14 * kUs, 20 * kUs},
      {"SST25VF512", "sector", {0x20, 0, 0, 0}, 18 * kMs, 25 * kMs},
      {"SST25VF010", "chip", {0x60}, 70 * kMs, 100 * kMs},
      {"25LC1024", "page", page256, 6 * kMs, 6 * kMs},
  };
  for (const Case& c : cases) {
    for (sim::TimingClass timing : {sim::TimingClass::Typical, sim::TimingClass::Max}) {
      const bool max = timing == sim::TimingClass::Max;
      SCOPED_TRACE(std::string(c.part) + " " + c.what + (max ? " max" : " typical"));
      Bench b(c.part, 0xFF, false, {}, timing);
      const std::uint64_t ns = max ? c.max_ns : c.ns;
      b.wren();
      b.frame(c.frame);
      // One nanosecond short, then exactly on time. This works because sending frames does not
      // move the virtual clock; if it did, the status read itself would use up the last
      // nanosecond.
      b.wait(ns - 1);
      EXPECT_EQ(b.rdsr() & sim::kSerialStatusBusy, 1);
      b.wait(1);
      EXPECT_EQ(b.rdsr() & sim::kSerialStatusBusy, 0);
    }
  }
}

TEST(SerialCatalogue, MaxTimesAreNeverBelowTypicalAndTheUnverifiedPartSaysSo) {
  for (const sim::SerialPartRow& p : sim::serial_catalogue()) {
    SCOPED_TRACE(p.name);
    for (auto [typ, max] : {std::pair{p.program_ns, p.max.program_ns},
                            std::pair{p.program_byte_ns, p.max.program_byte_ns},
                            std::pair{p.sector_erase_ns, p.max.sector_erase_ns},
                            std::pair{p.block_erase_ns, p.max.block_erase_ns},
                            std::pair{p.chip_erase_ns, p.max.chip_erase_ns},
                            std::pair{p.status_write_ns, p.max.status_write_ns}}) {
      EXPECT_GE(max, typ);
      // Zero means that the part has no such time, so it has to be zero in both classes. M25P05-A,
      // for example, has no separate block erase time.
      EXPECT_EQ(max == 0, typ == 0);
    }
  }
  // the one model built from the drivers' commands rather than a datasheet
  EXPECT_EQ(std::string(row("SST45LF010").note).rfind("PROTOCOL UNVERIFIED", 0), 0u);
}

// The max class from the facts sheet: program (per operation, per byte),
// sector, block and chip erase, status write.
TEST(SerialCatalogue, MaxTimesMatchTheFactsSheet) {
  struct MaxFact {
    const char* name;
    sim::SerialTimes max;
  };
  // The six values follow the field order of SerialTimes. AT25F512 has 0 first and 40 us second
  // because its program time is counted per byte.
  const MaxFact facts[] = {
      {"SST25VF512", {20 * kUs, 0, 25 * kMs, 25 * kMs, 100 * kMs, 0}},
      {"SST25VF010", {20 * kUs, 0, 25 * kMs, 25 * kMs, 100 * kMs, 0}},
      {"SST45LF010", {28 * kUs, 0, 36 * kMs, 0, 140 * kMs, 0}},
      {"MX25L512", {5 * kMs, 0, 120 * kMs, 2 * kS, 2 * kS, 10 * kMs}},
      {"Pm25LV512", {4 * kMs, 0, 80 * kMs, 80 * kMs, 80 * kMs, 10 * kMs}},
      {"Pm25LV010", {4 * kMs, 0, 80 * kMs, 80 * kMs, 80 * kMs, 10 * kMs}},
      {"ICE25P05", {6 * kMs, 0, 2 * kS, 0, 4 * kS, 10 * kMs}},
      {"M25P05", {6 * kMs, 0, 2 * kS, 0, 4 * kS, 10 * kMs}},
      {"M25P05-A", {5 * kMs, 0, 1300 * kMs, 0, 1700 * kMs, 10 * kMs}},
      {"M25P10", {6 * kMs, 0, 2 * kS, 0, 8 * kS, 10 * kMs}},
      {"M25P10-A", {5 * kMs, 0, 1300 * kMs, 0, 3400 * kMs, 10 * kMs}},
      {"AT25F512", {0, 40 * kUs, 2 * kS, 0, 4 * kS, 10 * kMs}},
      {"AT25F1024", {0, 40 * kUs, 2 * kS, 0, 8 * kS, 10 * kMs}},
      {"25LC1024", {6 * kMs, 0, 6 * kMs, 10 * kMs, 10 * kMs, 6 * kMs}},
  };
  // row() throws for a name that the catalogue lacks, so with each part listed once, equal counts
  // mean that no part is left out.
  ASSERT_EQ(std::size(facts), sim::serial_catalogue().size());
  for (const MaxFact& f : facts) {
    SCOPED_TRACE(f.name);
    const sim::SerialTimes& m = row(f.name).max;
    EXPECT_EQ(m.program_ns, f.max.program_ns);
    EXPECT_EQ(m.program_byte_ns, f.max.program_byte_ns);
    EXPECT_EQ(m.sector_erase_ns, f.max.sector_erase_ns);
    EXPECT_EQ(m.block_erase_ns, f.max.block_erase_ns);
    EXPECT_EQ(m.chip_erase_ns, f.max.chip_erase_ns);
    EXPECT_EQ(m.status_write_ns, f.max.status_write_ns);
  }
}

TEST(SpiTiming, SstFortyFiveReportsReadyOnBitZeroOfItsStreamingStatus) {
  Bench b("SST45LF010");
  // No write enable comes first, as this part programs without one.
  b.frame({0x10, 0x00, 0x00, 0x05, 0x3C, 0x00});  // trailing byte ignored
  b.flash.select();
  b.flash.transfer(0x9F);
  // Bit 0 is the reverse of the usual busy bit: 0 while working and 1 when ready. The frame stays
  // open across the wait, so the stream itself has to change.
  EXPECT_EQ(b.flash.transfer(0), 0x00);
  b.wait(14 * kUs);
  EXPECT_EQ(b.flash.transfer(0), 0x01);
  b.flash.release();
  // This part reads with FFh and starts at address 4, so the programmed byte must come second,
  // between two erased ones.
  EXPECT_EQ(b.ask({0xFF, 0x00, 0x00, 0x04}, 3), (Bytes{0xFF, 0x3C, 0xFF}));
  EXPECT_EQ(b.ask({0x03, 0x00, 0x00, 0x05}, 1), (Bytes{0xFF}));  // not this part's read

  b.frame({0x60, 0x00, 0x00, 0x00});  // no confirm: nothing
  b.wait(1 * kS);
  EXPECT_EQ(b.flash.peek(5), 0x3C);
  // The confirm byte makes the difference from the frame above, and the byte after it is ignored
  // just as in the program frame.
  b.frame({0x60, 0x00, 0x00, 0x00, 0xD0, 0x00});
  b.wait(70 * kMs - 1);
  EXPECT_EQ(b.ask({0x9F}, 1)[0], 0x00);
  b.wait(1);
  EXPECT_EQ(b.ask({0x9F}, 1)[0], 0x01);
  EXPECT_EQ(b.flash.peek(5), 0xFF);
}

// ---------------------------------------------------------------------------
// Frames: where CS# rises decides whether a write runs.

TEST(SpiFrames, WritesRunOnlyWhenChipSelectRisesOnTheRightByte) {
  struct Case {
    const char* what;
    Bytes frame;
    bool mid_byte;
  };
  const Case cases[] = {
      {"bulk erase with an extra byte", {0xC7, 0x00}, false},
      {"sector erase with two address bytes", {0xD8, 0x00, 0x00}, false},
      {"sector erase with an extra byte", {0xD8, 0x00, 0x00, 0x00, 0x00}, false},
      {"page program without data", {0x02, 0x00, 0x00, 0x00}, false},
      {"status write without data", {0x01}, false},
      {"page program ended inside a byte", {0x02, 0x00, 0x00, 0x00, 0x00}, true},
      {"bulk erase ended inside a byte", {0xC7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b("M25P05-A", 0x0F);
    b.wren();
    b.flash.select();
    for (std::uint8_t x : c.frame) b.flash.transfer(x);
    // Passing false tells the model that chip select rose part way through a byte. The same bytes
    // with a clean release would have been a valid instruction.
    b.flash.release(!c.mid_byte);
    b.wait(2 * kS);
    EXPECT_EQ(b.flash.contents(), Bytes(b.part.size, 0x0F));
    // The mask leaves out WEL, so the test makes no statement on whether a rejected write uses up
    // the latch.
    EXPECT_EQ(b.rdsr() & 0x0D, 0);
    EXPECT_TRUE(b.logged("not executed"));
  }
}

TEST(SpiFrames, UndefinedInstructionsAndStrayClocksLeaveThePartAlone) {
  Bench b("M25P05-A", pattern(64 * kK));
  // 06h would set WEL if it were heard, so the 00h status on the next line shows that the byte was
  // dropped.
  EXPECT_EQ(b.flash.transfer(0x06), 0xFF);  // not selected: nothing listens
  EXPECT_EQ(b.rdsr(), 0x00);
  for (std::uint8_t op : {0x00, 0x15, 0x90, 0x60, 0x62, 0xFF})
    EXPECT_EQ(b.frame({op, 0x00, 0x00, 0x00, 0x00}), Bytes(5, 0xFF)) << int{op};
  EXPECT_EQ(b.flash.contents(), pattern(64 * kK));
  // An undefined opcode is passed over without a log entry, unlike a known write that is refused
  // or badly framed.
  EXPECT_TRUE(b.flash.log().events.empty());
}

TEST(SpiFrames, AddressBitsAboveThePartAreNotDecoded) {
  Bench b("M25P05-A", pattern(64 * kK));
  // a GPU that sends its window address: A2 = 30h
  EXPECT_EQ(b.read(0x301234, 2), (Bytes{pattern(64 * kK)[0x1234], pattern(64 * kK)[0x1235]}));
  EXPECT_EQ(b.read(0xFFFF, 2), (Bytes{pattern(64 * kK)[0xFFFF], pattern(64 * kK)[0]}));  // the read wraps
  EXPECT_EQ(b.ask({0x0B, 0x00, 0x00, 0x02, 0x00}, 1), (Bytes{pattern(64 * kK)[2]}));   // fast read: one dummy byte
}

// A row smaller than its page (a machine file refuses one; the model must
// still keep every address inside the array it has).
TEST(SpiFrames, APartSmallerThanItsPageKeepsEveryStoreInsideItsArray) {
  struct Case {
    const char* part;
    // The sizes cover less than a page, a single byte, a number that is not a power of two, and
    // zero.
    std::uint32_t size;
  } cases[] = {{"M25P05-A", 64}, {"25LC1024", 1}, {"25LC1024", 100}, {"M25P10", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " of " + std::to_string(c.size) + " bytes");
    // A copy, so that the shared catalogue row stays as it is. Bench looks parts up by name and
    // cannot take a changed row, so the clock, the flash and the frames are set up by hand here.
    sim::SerialPartRow small = row(c.part);
    small.size = c.size;
    sim::VirtualClock clock;
    sim::SerialFlash flash(small, clock, Bytes(c.size, 0xFF), false, {});
    const Bytes data = pattern(small.page_size, 0x21);
    // The start of a page, a place inside one and the last byte of one. Each time a full page of
    // data follows, so for parts smaller than that the addresses run far past the array.
    for (std::uint32_t at : {0u, 0x1F0u, 0xFFFFu}) {
      flash.select();
      flash.transfer(0x06);
      flash.release();
      flash.select();
      // The explicit uint8_t keeps every element the same type, which a braced list in a range for
      // needs.
      for (std::uint8_t x : {std::uint8_t{0x02}, Bench::hi(at), Bench::mid(at), Bench::lo(at)}) flash.transfer(x);
      for (std::uint8_t x : data) flash.transfer(x);
      flash.release();
      clock.advance(1 * kS);  // the busy end stores the page
    }
    // what was stored is what a read gives back, at the part's own addresses
    const Bytes now = flash.contents();
    // Even a size of 0 has to leave at least one byte to store into and read back.
    ASSERT_GE(now.size(), std::max<std::size_t>(c.size, 1));
    flash.select();
    for (std::uint8_t x : {0x03, 0x00, 0x00, 0x00}) flash.transfer(x);
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(flash.transfer(0x00), now[i]) << i;
    flash.release();
    // Below 64 bytes this check is skipped and just the read-back above counts. The 64-byte and
    // 100-byte parts must show some byte other than FFh.
    EXPECT_TRUE(c.size < 64 || now != Bytes(now.size(), 0xFF));  // the pages did program
  }
}

}  // namespace
}  // namespace tarnex::test
