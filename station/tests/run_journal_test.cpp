// The journal of a run's end: what it holds, how a damaged one is told, and
// how a start finishes a run's end that a kill cut short at each moment:
// before the rows, in the middle of them, after them but before the
// counters.

#include "station/run_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/private_profile.h"
#include "testsupport/settings_file_builder.h"

namespace fleetburn {
namespace {

namespace fs = std::filesystem;
using testsupport::SettingsFileBuilder;

// The log as the tests lay it out: a 22-character header, one 21-character row from an earlier
// run, then this run's two 21-character rows, which each start appends after the earlier one.
constexpr std::string_view kHeader = "  No.\t Port.\tResult\t\r\n";
constexpr std::string_view kEarlier = "000001\t000001\tPass\t\r\n";
constexpr std::string_view kRows = "000002\t000001\tPass\t\r\n000003\t000002\tFail\t\r\n";

class Journal : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch directory holding the log, the journal and the counters file,
  // so no case sees another test's files.
  fs::path logFile() const { return dir / "20261211_000.txt"; }
  fs::path journalFile() const { return dir / kRunJournalName; }
  fs::path counters() const { return dir / "VADID.log"; }

  RunJournal Written() const {
    // The journal places this run's rows at offset 22 + 21 = 43, right after the earlier row, and
    // carries a total of 3 and 2 passes for the counters.
    return RunJournal{logFile(), kHeader.size() + kEarlier.size(), std::string(kRows), 3, 2};
  }
  static void Put(const fs::path& file, std::string_view text) {
    // Binary mode keeps each \r\n byte for byte, and trunc drops what a previous case left in the
    // file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const fs::path& file) { return SettingsFileBuilder::readFile(file); }
  // A missing key reads as -1, which no real count can be, so an absent counter shows up as a
  // failure.
  int Counter(const char* key) const { return platform::profile::readInt("TestRecord", key, -1, counters()); }

  testsupport::ScratchDirectory dir;
};

TEST_F(Journal, ItsTextReadsBackAndADamagedOneIsTold) {
  const RunJournal written = Written();
  RunJournal read;
  ASSERT_TRUE(ParseRunJournal(RunJournalText(written), read));
  EXPECT_EQ(read.log, written.log);
  EXPECT_EQ(read.offset, written.offset);
  EXPECT_EQ(read.rows, written.rows);
  EXPECT_EQ(read.totalTestCount, 3U);
  EXPECT_EQ(read.numberOfPass, 2U);

  const std::string text = RunJournalText(written);
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"cut in its rows", text.substr(0, text.size() - 5)},
      {"longer than its rows", text + "x"},
      {"another file", "[TestRecord]\nTotalTestCount=3\n"},
      {"a count that is no number", [&] {
         std::string t = text;
         // 16 is the length of "TotalTestCount=3", so only the digit changes.
         t.replace(t.find("TotalTestCount=3"), 16, "TotalTestCount=x");
         return t;
       }()},
      {"more passes than runs", [&] {
         std::string t = text;
         // 14 is the length of "NumberOfPass=2"; 9 passes out of 3 runs must be refused.
         t.replace(t.find("NumberOfPass=2"), 14, "NumberOfPass=9");
         return t;
       }()},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRunJournal(c.text, read));
  }
}

// The log as the kill left it, and the log once the next start is done.
TEST_F(Journal, AStartFinishesTheRunsEndWhereverTheKillCameAndOnlyOnce) {
  const std::string before = std::string(kHeader) + std::string(kEarlier);
  const std::string after = before + std::string(kRows);
  const struct {
    const char* name;
    std::string logAsLeft;
  } cases[] = {
      {"before the rows", before},
      {"in the middle of a row", before + std::string(kRows.substr(0, 30))},
      {"after a row's text, before its line end", before + std::string(kRows.substr(0, kRows.find('\r')))},
      {"after the rows, before the counters", after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(logFile(), c.logAsLeft);
    // Both counters are set back to 1 in each case, so every case starts from the same counters.
    SettingsFileBuilder().section("TestRecord").key("TotalTestCount", 1).key("NumberOfPass", 1).writeTo(counters());
    ASSERT_EQ(SaveRunJournal(journalFile(), Written()), "");

    const JournalReplay replay = ReplayRunJournal(journalFile(), counters());

    EXPECT_TRUE(replay.found);
    EXPECT_TRUE(replay.finished) << replay.problem;
    // Whatever part of the rows the kill left behind, the log ends up holding them exactly once
    // after offset 43.
    EXPECT_EQ(Read(logFile()), after);
    EXPECT_EQ(Counter("TotalTestCount"), 3);
    EXPECT_EQ(Counter("NumberOfPass"), 2);
    EXPECT_FALSE(fs::exists(journalFile()));
    // A second start finds nothing to do.
    EXPECT_FALSE(ReplayRunJournal(journalFile(), counters()).found);
    EXPECT_EQ(Read(logFile()), after);
  }
}

// A log that does not end as the journal says is not the journal's to
// mend: nothing is written, the operator is told, the journal stays.
TEST_F(Journal, ALogThatChangedSinceIsLeftAsItIsAndTheOperatorIsTold) {
  const std::string before = std::string(kHeader) + std::string(kEarlier);
  const struct {
    const char* name;
    std::string log;
  } cases[] = {
      {"shorter", std::string(kHeader)},
      {"other rows after the place", before + "000009\t000009\tFail\t\r\n"},
      {"longer than the rows", before + std::string(kRows) + "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(logFile(), c.log);
    SettingsFileBuilder().section("TestRecord").key("TotalTestCount", 1).writeTo(counters());
    ASSERT_EQ(SaveRunJournal(journalFile(), Written()), "");

    const JournalReplay replay = ReplayRunJournal(journalFile(), counters());

    EXPECT_FALSE(replay.finished);
    // The problem names the log's path, so the operator knows which file to look at.
    EXPECT_NE(replay.problem.find(logFile().string()), std::string::npos) << replay.problem;
    EXPECT_EQ(Read(logFile()), c.log);
    EXPECT_EQ(Counter("TotalTestCount"), 1);
    EXPECT_TRUE(fs::exists(journalFile()));
  }
  fs::remove(logFile());
  // The journal from the last case is still in place, yet with no log it cannot be finished.
  EXPECT_FALSE(ReplayRunJournal(journalFile(), counters()).finished) << "a log that is gone";
}

TEST_F(Journal, ADamagedJournalIsKeptAsideAndNamed) {
  Put(logFile(), kHeader);
  // The first 40 characters alone cannot be parsed.
  Put(journalFile(), RunJournalText(Written()).substr(0, 40));

  const JournalReplay replay = ReplayRunJournal(journalFile(), counters());

  EXPECT_TRUE(replay.found);
  EXPECT_FALSE(replay.finished);
  EXPECT_NE(replay.problem.find("damaged"), std::string::npos) << replay.problem;
  EXPECT_FALSE(fs::exists(journalFile()));
  // The journal is moved aside under a .damaged suffix rather than deleted, so its text stays
  // available while the next start no longer finds it.
  EXPECT_TRUE(fs::exists(dir / (std::string(kRunJournalName) + ".damaged")));
  EXPECT_EQ(Read(logFile()), kHeader);
  EXPECT_FALSE(ReplayRunJournal(journalFile(), counters()).found) << "told once";
}

}  // namespace
}  // namespace fleetburn
