// The station's first promise, kept through what a line does to it: every
// drive leaves with its own serial number and UID, and the result log and
// the counters tell one story. The fleetburn process runs unattended on the
// small line; it is killed at each moment a run's files change and started
// again, its settings file is made unwritable in the ways a PC makes it,
// and its serial number runs out of digits.

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "fleetburn_process.h"

namespace fleetburn {
namespace {

// The rows of every result log of the station, as fields.
struct LoggedRows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> malformed;  // rows whose field count is not the header's
};

class StationNumbers : public FleetburnProcess {
 protected:
  void SetUp() override {
    FleetburnProcess::SetUp();
    WriteRunStation();
    line = fs::path(TOLVANE_SCENARIO_DIR) / "line4.ini";
  }

  static std::vector<std::string> Fields(const std::string& row) {
    std::vector<std::string> fields;
    std::istringstream columns(row);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    return fields;
  }

  LoggedRows Rows() const {
    LoggedRows logged;
    for (const fs::path& log : LogFiles("2")) {
      const std::string text = Read(log);
      std::size_t header = 0;
      std::size_t at = 0;
      for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string row = text.substr(at, end - at);
        if (at == 0) {
          header = Fields(row).size();
          continue;
        }
        if (Fields(row).size() != header) logged.malformed.push_back(row);
        logged.rows.push_back(Fields(row));
      }
      if (at != text.size()) logged.malformed.push_back(text.substr(at) + " (no line end)");
    }
    return logged;
  }

  int Counter(const char* key) const {
    return platform::profile::readInt("TestRecord", key, -1, program / "log" / "VADID.log");
  }

  // Every row a drive of its own: no serial number and no UID twice; no
  // row cut off or run into another; the counters count the rows.
  void ExpectOneStory(std::size_t rowsExpected) const {
    const LoggedRows logged = Rows();
    EXPECT_TRUE(logged.malformed.empty()) << logged.malformed.front();
    EXPECT_EQ(logged.rows.size(), rowsExpected);
    std::map<std::string, int> serials, uids;
    int passed = 0;
    for (const std::vector<std::string>& fields : logged.rows) {
      ASSERT_GE(fields.size(), 8U);
      EXPECT_EQ(++serials[fields[4]], 1) << "serial number " << fields[4] << " went to two drives";
      EXPECT_EQ(++uids[fields[5]], 1) << "UID " << fields[5] << " went to two drives";
      passed += fields[fields.size() - 2] == "Pass" ? 1 : 0;
    }
    EXPECT_EQ(Counter("TotalTestCount"), static_cast<int>(logged.rows.size()));
    EXPECT_EQ(Counter("NumberOfPass"), passed);
  }

  std::string SerialNum() const {
    return platform::profile::readString("DeviceSetting", "SerialNum", "", program / "DODEVUDU.ini");
  }
};

// --- Killed and started again -------------------------------------------------

struct KillPoint {
  const char* name;
  const char* text;  // a text of standard error to kill at; or else
  const char* file;  // a write to the file whose path holds this
  int skip;          // after this many writes to it
  int bytes;         // with this many bytes of the fatal write reaching it
  std::size_t rowsOfTheKilledRun;
  const char* nextSerial;  // after the run that follows the restart
};

class KilledStation : public StationNumbers, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledStation, StartedAgainHandsOutNoNumberTwiceAndItsFilesTellOneStory) {
  const KillPoint& point = GetParam();
  Launch killed;
  killed.arguments = {"AutoExecuteQuit", "--test-wall-clock=2026-12-11T09:30:05"};
  if (point.file != nullptr) {
    killed.environment = Faults({{"KILL_ON_WRITE_PATH", point.file},
                                 {"KILL_ON_WRITE_SKIP", QString::number(point.skip)},
                                 {"KILL_ON_WRITE_BYTES", QString::number(point.bytes)}});
  } else {
    killed.at = point.text;
  }
  const Outcome first = Start(killed);
  ASSERT_TRUE(first.finished);
  ASSERT_EQ(first.exitCode, -1) << "the station was not killed where the test wanted it: " << first.errors;

  const Outcome second = Start({"AutoExecuteQuit", "--test-wall-clock=2026-12-11T09:31:05"});
  ASSERT_TRUE(second.finished);
  ASSERT_EQ(second.exitCode, 0) << second.errors;
  ExpectOneStory(point.rowsOfTheKilledRun + 4);
  EXPECT_EQ(SerialNum(), point.nextSerial) << "the numbers of a run that started are never handed out again";
}

INSTANTIATE_TEST_SUITE_P(
    AtEachMoment, KilledStation,
    ::testing::Values(
        // START saves its numbers before a drive takes one: killed there, none was taken.
        KillPoint{"InTheSaveAtStart", nullptr, "DODEVUDU.ini.", 0, 0, 0, "TVD000000005"},
        KillPoint{"WhilePortsRun", "Port 3 ended", nullptr, 0, 0, 0, "TVD000000009"},
        KillPoint{"InTheJournalOfTheRows", nullptr, "VADID.journal.", 0, 20, 0, "TVD000000009"},
        // The day's new log gets its header and the rows in one write.
        KillPoint{"InTheMiddleOfARow", nullptr, "_000.txt", 0, 200, 4, "TVD000000009"},
        KillPoint{"BeforeTheCounters", nullptr, "VADID.log.", 0, 0, 4, "TVD000000009"},
        KillPoint{"InTheSaveAfterTheRun", nullptr, "DODEVUDU.ini.", 1, 0, 4, "TVD000000009"}),
    [](const ::testing::TestParamInfo<KillPoint>& param) { return param.param.name; });

// --- A settings file that cannot be written -------------------------------------

struct Unwritable {
  const char* name;
  // Makes the settings file unwritable; false where this machine cannot
  // (the test then skips). And makes it writable again.
  bool (*spoil)(const fs::path& file);
  void (*mend)(const fs::path& file);
  // Or else: its writes fail with this error (a full disk, a file system
  // gone read-only).
  int failWith;
};

bool Immutable(const fs::path& file) {
  return std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) == 0;
}
void Mutable(const fs::path& file) { EXPECT_EQ(std::system(("chattr -i '" + file.string() + "'").c_str()), 0); }
bool ReadOnlyMode(const fs::path& file) { return ::chmod(file.c_str(), 0444) == 0; }
void WritableMode(const fs::path& file) { ::chmod(file.c_str(), 0644); }

class UnwritableSettings : public StationNumbers, public ::testing::WithParamInterface<Unwritable> {
 protected:
  fs::path File() const { return program / "DODEVUDU.ini"; }

  // A start with the file unwritable; `fromTheRun`: once its ports run,
  // after START has saved its numbers.
  Launch Unwritably(bool fromTheRun) {
    const Unwritable& how = GetParam();
    Launch launch;
    launch.arguments = {"AutoExecuteQuit"};
    if (how.spoil == nullptr) {
      launch.environment = Faults({{"FAIL_WRITE_PATH", "DODEVUDU.ini."},
                                   {"FAIL_WRITE_SKIP", fromTheRun ? "1" : "0"},
                                   {"FAIL_WRITE_ERRNO", QString::number(how.failWith)}});
    } else if (fromTheRun) {
      launch.at = "Port 3 ended";
      launch.act = [this, &how](QProcess&) { spoiled = how.spoil(File()); };
    }
    return launch;
  }

  bool spoiled = true;
};

TEST_P(UnwritableSettings, AreSaidAfterTheRunRefuseTheNextStartAndTheNumbersGoOnOnceWritable) {
  const Unwritable& how = GetParam();
  const std::string notSaved =
      "Settings not saved to " + File().string() + ": serial numbers may repeat after a restart";

  const Outcome run = Start(Unwritably(true));
  ASSERT_TRUE(run.finished);
  if (!spoiled) GTEST_SKIP() << how.name << ": this machine cannot make a file so";
  EXPECT_EQ(run.exitCode, 1) << "an unattended run whose numbers are not on disk says so by its exit code";
  EXPECT_NE(run.errors.find(notSaved), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("Port 1 ended"), std::string::npos) << "the run went on";
  EXPECT_EQ(SerialNum(), "TVD000000005") << "START's save holds the advance";

  const Outcome refused = Start(Unwritably(false));
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errors.find(notSaved), std::string::npos) << refused.errors;
  EXPECT_EQ(refused.errors.find("Port 1 ended"), std::string::npos) << "a port ran with numbers not on disk";

  if (how.mend != nullptr) how.mend(File());
  const Outcome again = Start({"AutoExecuteQuit"});
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.exitCode, 0) << again.errors;
  ExpectOneStory(8);
  EXPECT_EQ(SerialNum(), "TVD000000009");
}

INSTANTIATE_TEST_SUITE_P(Ways, UnwritableSettings,
                         ::testing::Values(Unwritable{"FullDisk", nullptr, nullptr, ENOSPC},
                                           Unwritable{"ReadOnlyFileSystem", nullptr, nullptr, EROFS},
                                           Unwritable{"Immutable", Immutable, Mutable, 0},
                                           Unwritable{"ReadOnlyFile", ReadOnlyMode, WritableMode, 0}),
                         [](const ::testing::TestParamInfo<Unwritable>& param) { return param.param.name; });

// --- The end of the number range -------------------------------------------------

TEST_F(StationNumbers, ASerialAtTheEndOfItsDigitsRefusesStartAndNothingWraps) {
  std::string settings = Read(program / "DODEVUDU.ini");
  const std::size_t at = settings.find("SerialNum=");
  ASSERT_NE(at, std::string::npos);
  // Hexadecimal, as the station counts: the third drive would need the
  // carry to run into the prefix "TV".
  settings.replace(at, settings.find("\r\n", at) - at, "SerialNum=TVFFFFFFFFFE");
  std::ofstream(program / "DODEVUDU.ini", std::ios::binary) << settings;

  const Outcome run = Start({"AutoExecuteQuit"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("The serial number range is used up: TVFFFFFFFFFF"), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find("Port 1 ended"), std::string::npos);
  EXPECT_TRUE(LogFiles("2").empty());
  EXPECT_EQ(SerialNum(), "TVFFFFFFFFFE");
}

}  // namespace
}  // namespace fleetburn
