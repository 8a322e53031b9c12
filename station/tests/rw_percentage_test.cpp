// The read/write test over a fake drive: how the range is split into
// commands, the order of passes, flushes and pauses over the cycles, the
// failure record it leaves, and what the cycle gauge and label show.

#include "station/rw_percentage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fleetburn {
namespace {

// Runs RWTestPercentageWithProgress against FakeDrive, which logs every Write, Verify, Flush and
// Pause as a Call, and compares that log with sequences built by Cycle and Writes. The fake writes
// its failure records into the shared buffer as little-endian 32-bit words, the same layout
// RecordAt reads back. The CycleProgress callback appends every posted gauge to `shown`, so tests
// can check labels, colours, positions and the final hide. Each test sets the fake's fields before
// calling Run, and then inspects `calls`, `buffer` and `shown`.
enum class Op { Write, Verify, Flush, Pause };

// sectors and lba default to zero, so a Flush compares equal to {Op::Flush}. A Pause keeps its
// milliseconds in lba. The defaulted == compares all three fields, so expected logs must match
// exactly.
struct Call {
  Op op;
  std::uint16_t sectors = 0;
  std::uint32_t lba = 0;
  bool operator==(const Call&) const = default;
};

// gtest uses this to print mismatching Calls. kNames is indexed by the Op value, so it must follow
// the enum's order.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  static constexpr const char* kNames[] = {"Write", "Verify", "Flush", "Pause"};
  return out << kNames[static_cast<int>(call.op)] << "(" << call.sectors << " @ " << call.lba << ")";
}

// Reads `words` little-endian 32-bit values from the start of the buffer, which must hold at least
// 4 * words bytes. For example, bytes 01 00 00 00 00 01 00 00 give {1, 256}.
std::vector<std::uint32_t> RecordAt(const std::vector<std::uint8_t>& buffer, std::size_t words) {
  std::vector<std::uint32_t> record;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{buffer[4 * w + i]} << (8 * i);
    record.push_back(value);
  }
  return record;
}

// A drive that logs its commands. A write fills the buffer as the library
// does, so a record left there earlier is gone unless the test keeps it.
class FakeDrive final : public RwDrive {
 public:
  // The default of 1000 sectors splits into kWhole1000: seven commands of 128 sectors (896) and
  // one of 104.
  std::uint32_t capacity = 1000;
  // Reset on the first failure, so the writes of later cycles succeed;
  // AWriteFailureInTheFirstCycle relies on this.
  std::optional<std::uint32_t> failWriteOnceAt;  // the first write covering this LBA fails
  std::optional<std::uint32_t> mismatchAt;       // every verify covering this LBA finds word 0 of it flipped
  bool flushFails = false;
  bool stoppedInPause = false;
  // Runs before the buffer fill and before the failure check, so it sees the gauge as the command
  // starts.
  std::function<void()> onCommand;  // called as each write or verify begins
  std::vector<Call> calls;

  std::uint32_t Capacity() override { return capacity; }

  // Overwrites the first sectors * 512 bytes with 0xA5, which wipes any earlier record. On failure
  // it leaves {1, lba}, with lba being the start of the command. A failure at 300 lies in the
  // command at 256, which gives {1, 256}.
  bool WritePattern(std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint32_t lba) override {
    calls.push_back({Op::Write, sectors, lba});
    if (onCommand) onCommand();
    std::fill_n(buffer.begin(), std::size_t{sectors} * 512, std::uint8_t{0xA5});
    if (failWriteOnceAt && Covers(*failWriteOnceAt, sectors, lba)) {
      failWriteOnceAt.reset();
      Record(buffer, {1, lba});
      return false;
    }
    return true;
  }
  // On a mismatch it leaves {3, lba, expected, expected ^ 1, index}. expected is the low 16 bits
  // of LBA * 256, and index is the word offset within the command. For 600 in the command at 512:
  // expected = 153600 & 0xFFFF = 22528, and index = 88 * 256.
  bool VerifyPattern(std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint32_t lba) override {
    calls.push_back({Op::Verify, sectors, lba});
    if (onCommand) onCommand();
    std::fill_n(buffer.begin(), std::size_t{sectors} * 512, std::uint8_t{0x5A});
    if (mismatchAt && Covers(*mismatchAt, sectors, lba)) {
      const std::uint32_t index = (*mismatchAt - lba) * 256;
      const std::uint32_t expected = (*mismatchAt * 256) & 0xFFFF;
      Record(buffer, {3, lba, expected, expected ^ 1, index});
      return false;
    }
    return true;
  }
  // Touches no buffer, so a failing flush leaves no record of its own.
  bool Flush() override {
    calls.push_back({Op::Flush});
    return !flushFails;
  }
  // Returning false stands for a stop arriving during the settle pause.
  bool Pause(std::uint32_t ms) override {
    calls.push_back({Op::Pause, 0, ms});
    return !stoppedInPause;
  }

  std::size_t Count(Op op) const {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
  }

 private:
  // Half-open range [lba, lba + sectors).
  static bool Covers(std::uint32_t at, std::uint16_t sectors, std::uint32_t lba) { return at >= lba && at < lba + sectors; }
  // Byte order matches RecordAt: word by word from byte 0, low byte first.
  static void Record(std::span<std::uint8_t> buffer, std::initializer_list<std::uint32_t> words) {
    std::size_t at = 0;
    for (const std::uint32_t word : words) {
      for (std::size_t i = 0; i < 4; ++i) buffer[at++] = static_cast<std::uint8_t>(word >> (8 * i));
    }
  }
};

class RwTest : public ::testing::Test {
 protected:
  // Every test goes through here, so the drive, buffer and progress sink are the ones the
  // assertions inspect.
  bool Run(const RwTestRequest& request) { return RWTestPercentageWithProgress(drive, buffer, request, progress); }

  // The calls of a cycle that writes (and verifies) `commands`.
  static std::vector<Call> Cycle(const std::vector<Call>& commands, bool verify) {
    // One cycle is the writes, then a Flush and a Pause of kRwSettleMs, then, unless write-only,
    // the same commands again as Verify.
    std::vector<Call> calls = commands;
    calls.push_back({Op::Flush});
    calls.push_back({Op::Pause, 0, kRwSettleMs});
    if (verify) {
      for (Call call : commands) {
        call.op = Op::Verify;
        calls.push_back(call);
      }
    }
    return calls;
  }

  // Checks the last posted gauge: it must be hidden and green, whatever way the test ended.
  void ExpectHiddenAtTheEnd() const {
    ASSERT_FALSE(shown.empty());
    EXPECT_FALSE(shown.back().shown);
    EXPECT_EQ(shown.back().colour, kCycleGaugeGreen);
  }

  FakeDrive drive;
  // Exactly kRwBufferBytes. One byte less makes the test fail before touching the drive
  // (TooSmallABuffer).
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kRwBufferBytes, 0xEE);
  std::vector<CycleGauge> shown;
  CycleProgress progress{[this](const CycleGauge& gauge) { shown.push_back(gauge); }};
};

// Write commands of `sizes` sectors one after the other from LBA 0.
std::vector<Call> Writes(const std::vector<std::uint16_t>& sizes) {
  // Each command starts where the previous one ended; for example {128, 104} gives Write(128 @ 0)
  // and Write(104 @ 128).
  std::vector<Call> calls;
  std::uint32_t lba = 0;
  for (const std::uint16_t sectors : sizes) {
    calls.push_back({Op::Write, sectors, lba});
    lba += sectors;
  }
  return calls;
}

struct SplitCase {
  const char* name;
  std::uint32_t capacity;
  std::uint16_t percentage;
  std::vector<std::uint16_t> commands;
};

class CommandSplit : public RwTest, public ::testing::WithParamInterface<SplitCase> {};

// Two cycles with no fault must give the single-cycle sequence twice, with nothing between them.
TEST_P(CommandSplit, EachCycleWritesFlushesPausesAndVerifiesTheRange) {
  const SplitCase& row = GetParam();
  drive.capacity = row.capacity;
  ASSERT_TRUE(Run({.percentage = row.percentage, .writeOnly = false, .cycles = 2}));
  std::vector<Call> expected = Cycle(Writes(row.commands), true);
  const std::vector<Call> second = expected;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(drive.calls, expected);
  ExpectHiddenAtTheEnd();
}

const std::vector<std::uint16_t> kWhole1000{128, 128, 128, 128, 128, 128, 128, 104};

// The expected splits: 250% is clamped to the whole drive; 50% of 1000 is 500 = 3 * 128 + 116; 0%
// still flushes and pauses; 10% of 999 rounds down to 99.
INSTANTIATE_TEST_SUITE_P(
    RwTest, CommandSplit,
    ::testing::Values(SplitCase{"Whole", 1000, 100, kWhole1000},
                      SplitCase{"AboveAHundredIsWhole", 1000, 250, kWhole1000},
                      SplitCase{"Half", 1000, 50, {128, 128, 128, 116}},
                      SplitCase{"NoneStillFlushesAndPauses", 1000, 0, {}},
                      SplitCase{"OneCommand", 128, 100, {128}},
                      SplitCase{"RoundedDown", 999, 10, {99}}),
    [](const auto& param) { return std::string(param.param.name); });

// Cycle 1 writes the commands at 0, 128 and 256 and stops, then flushes and pauses but does not
// verify. Cycles 2 and 3 write all eight. Their writes refill the buffer with 0xA5, so the
// surviving {1, 256} shows the first record is kept.
TEST_F(RwTest, AWriteFailureInTheFirstCycleStillWritesTheLaterOnesButNeverVerifies) {
  drive.failWriteOnceAt = 300;
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 3}));
  EXPECT_EQ(drive.Count(Op::Write), 3u + 8u + 8u) << "cycle 1 stops at the failing command";
  EXPECT_EQ(drive.Count(Op::Flush), 3u);
  EXPECT_EQ(drive.Count(Op::Pause), 3u);
  EXPECT_EQ(drive.Count(Op::Verify), 0u);
  EXPECT_EQ(RecordAt(buffer, 2), (std::vector<std::uint32_t>{1, 256})) << "the first cycle's record, kept";
  ExpectHiddenAtTheEnd();
}

// The mismatch at 600 falls in the fifth verify (LBA 512), which ends that pass. Cycle 2 still
// writes, flushes and pauses but never verifies. Its writes overwrite the buffer, yet the verify
// record must remain.
TEST_F(RwTest, AMismatchEndsTheVerifyAndLeavesItsRecord) {
  drive.mismatchAt = 600;
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 2}));
  const std::vector<Call> verifies{{Op::Verify, 128, 0},   {Op::Verify, 128, 128}, {Op::Verify, 128, 256},
                                   {Op::Verify, 128, 384}, {Op::Verify, 128, 512}};
  std::vector<Call> expected = Writes(kWhole1000);
  expected.push_back({Op::Flush});
  expected.push_back({Op::Pause, 0, kRwSettleMs});
  expected.insert(expected.end(), verifies.begin(), verifies.end());
  const std::vector<Call> second = Cycle(Writes(kWhole1000), false);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(drive.calls, expected);
  const std::uint32_t expectedWord = (600 * 256) & 0xFFFF;
  EXPECT_EQ(RecordAt(buffer, 5), (std::vector<std::uint32_t>{3, 512, expectedWord, expectedWord ^ 1, 88 * 256}))
      << "the second cycle's writes do not cover it";
  ExpectHiddenAtTheEnd();
}

// The log ends at the failing Flush: no Pause, no Verify, and no later cycle.
TEST_F(RwTest, AFailedFlushEndsTheTestAtOnce) {
  drive.flushFails = true;
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 3}));
  std::vector<Call> expected = Writes(kWhole1000);
  expected.push_back({Op::Flush});
  EXPECT_EQ(drive.calls, expected);
  EXPECT_EQ(RecordAt(buffer, 5), (std::vector<std::uint32_t>(5, 0))) << "no transfer failed: no record";
  ExpectHiddenAtTheEnd();
}

// The stop comes in cycle 1's pause, so only that cycle's eight writes are logged.
TEST_F(RwTest, AStopInThePauseEndsTheTestWithoutVerifying) {
  drive.stoppedInPause = true;
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 3}));
  EXPECT_EQ(drive.Count(Op::Pause), 1u);
  EXPECT_EQ(drive.Count(Op::Verify), 0u);
  EXPECT_EQ(drive.Count(Op::Write), 8u);
  ExpectHiddenAtTheEnd();
}

// Two cycles of eight writes, each followed by one flush and one pause.
TEST_F(RwTest, WriteOnlyNeverReads) {
  EXPECT_TRUE(Run({.percentage = 100, .writeOnly = true, .cycles = 2}));
  EXPECT_EQ(drive.Count(Op::Verify), 0u);
  EXPECT_EQ(drive.Count(Op::Write), 16u);
  EXPECT_EQ(drive.Count(Op::Flush), 2u);
  EXPECT_EQ(drive.Count(Op::Pause), 2u);
}

// A capacity of zero counts as a failed read of the drive's size. The test itself leaves {2, 0},
// because the fake writes no record with code 2.
TEST_F(RwTest, ACapacityThatCannotBeReadFails) {
  drive.capacity = 0;
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 1}));
  EXPECT_TRUE(drive.calls.empty());
  EXPECT_EQ(RecordAt(buffer, 2), (std::vector<std::uint32_t>{2, 0})) << "a read failure of the size";
  ExpectHiddenAtTheEnd();
}

// Even with nothing to do, the gauge is first shown and then hidden.
TEST_F(RwTest, NoCyclesShowsAndHidesAndPasses) {
  EXPECT_TRUE(Run({.percentage = 100, .writeOnly = false, .cycles = 0}));
  EXPECT_TRUE(drive.calls.empty());
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown.front().shown);
  ExpectHiddenAtTheEnd();
}

TEST_F(RwTest, TooSmallABufferFailsWithoutTouchingTheDrive) {
  buffer.resize(kRwBufferBytes - 1);
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 1}));
  EXPECT_TRUE(drive.calls.empty());
}

// What the panel shows while each command runs, collapsed to its changes.
TEST_F(RwTest, TheLabelCountsTheCyclesAndTheGaugeIsRedWhileWritingGreenWhileVerifying) {
  // 256 sectors make two commands per pass, so each phase is sampled twice. Consecutive duplicates
  // collapse below.
  drive.capacity = 256;
  std::vector<std::string> phases;
  drive.onCommand = [&] {
    const CycleGauge& gauge = progress.gauge();
    EXPECT_TRUE(gauge.shown);
    EXPECT_EQ(gauge.maximum, 256);
    const std::string phase = gauge.label + (gauge.colour == kCycleGaugeRed ? " red" : " green");
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  };
  ASSERT_TRUE(Run({.percentage = 100, .writeOnly = false, .cycles = 5}));
  const std::vector<std::string> expected{"1/5 red", "1/5 green", "2/5 red", "2/5 green", "3/5 red",
                                          "3/5 green", "4/5 red", "4/5 green", "5/5 red", "5/5 green"};
  EXPECT_EQ(phases, expected);
  ExpectHiddenAtTheEnd();
  // The final, hidden gauge keeps the last cycle's label and the end of the range.
  EXPECT_EQ(shown.back().label, "5/5");
  EXPECT_EQ(shown.back().position, 256) << "the verify pass ends at the range's end";
}

// The gauge's maximum and position are ints: a range of 2^31 sectors or more is shifted to fit.
TEST(CycleProgressTest, LargeRangesAreShiftedIntoTheGaugesRange) {
  // Ranges below 2^31 are unchanged. Larger ones are shifted right until they fit, and positions
  // get the same shift. 2^31 gives 2^30; 2^31 + 256 gives 2^30 + 128 with its half at 2^29 + 64;
  // 0xFFFFFFFF gives 0x7FFFFFFF.
  struct Row {
    std::uint64_t end;
    int maximum;
  };
  constexpr std::uint64_t kTwo31 = std::uint64_t{1} << 31;
  for (const Row row : {Row{1000, 1000}, Row{kTwo31 - 1, std::numeric_limits<int>::max()},
                        Row{kTwo31, 1 << 30}, Row{kTwo31 + 256, (1 << 30) + 128},
                        Row{0xFFFFFFFFu, std::numeric_limits<int>::max()}}) {
    SCOPED_TRACE(row.end);
    CycleProgress progress;
    progress.SetRange(row.end);
    EXPECT_EQ(progress.gauge().maximum, row.maximum);
    progress.SetPosition(row.end / 2);
    EXPECT_EQ(progress.gauge().position, row.maximum / 2);
    progress.SetPosition(row.end);
    EXPECT_EQ(progress.gauge().position, row.maximum);
  }
}

TEST_F(RwTest, TheTestShiftsTheRangeOfALargeDrive) {
  drive.capacity = 0xFFFFFFFFu;
  // The failing LBA 0 lies in the very first write, so the pass ends after one command.
  drive.failWriteOnceAt = 0;  // ends the pass at once: no need to walk 2^32 sectors
  EXPECT_FALSE(Run({.percentage = 100, .writeOnly = false, .cycles = 1}));
  const bool sawTheRange = std::any_of(shown.begin(), shown.end(), [](const CycleGauge& gauge) {
    return gauge.maximum == std::numeric_limits<int>::max();
  });
  EXPECT_TRUE(sawTheRange);
}

// One update per command would flood the GUI thread on a large drive.
TEST_F(RwTest, GaugePositionsArePostedOnlyWhenTheirPerMilleChanges) {
  // 1,000,000 / 128 = 7812.5, so 7813 writes, the last one of 64 sectors. Per-mille steps allow
  // about 1001 distinct positions, plus the show and hide posts, which is within the bound of
  // 1010.
  drive.capacity = 1'000'000;
  ASSERT_TRUE(Run({.percentage = 100, .writeOnly = true, .cycles = 1}));
  EXPECT_EQ(drive.Count(Op::Write), 7813u);
  std::vector<int> perMille;
  // Widened to 64 bits because position * 1000 can exceed an int for large positions.
  for (const CycleGauge& gauge : shown) perMille.push_back(static_cast<int>(std::int64_t{gauge.position} * 1000 / 1'000'000));
  EXPECT_LE(shown.size(), 1010u);
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (shown[i].position != shown[i - 1].position) {
      EXPECT_NE(perMille[i], perMille[i - 1]) << i;
    }
  }
  EXPECT_EQ(shown.back().position, 1'000'000) << "the last position is exact";
}

}  // namespace
}  // namespace fleetburn
