// The fleetburn program as a process, started the way the line starts it:
// the start-ups that must end early (exit code 1, files left as they were),
// the missing settings file, and a normal close that writes the settings and
// the counters. Each run has a program directory of its own with the
// program in it, since the station keeps its files beside itself.
//
// The runs use AutoExecute, so every message goes to standard error and no
// box waits for a click, and --test-close-after-start to close the window
// once it has shown, as the operator's Close would.

#include "fleetburn_process.h"

namespace fleetburn {
namespace {

TEST_F(FleetburnProcess, NormalCloseExitsZeroAndWritesSettingsAndCounters) {
  WriteStation();
  const Outcome run = Start();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.errors.find("Port["), std::string::npos) << "the hubs were walked";
  const std::string settings = Read(program / "DODEVUDU.ini");
  EXPECT_NE(settings.find("VID=ABCD\r\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("ExtFlashFile=Flash.ini\r\n"), std::string::npos) << "the whole record is saved";
  const fs::path counters = program / "log" / "VADID.log";
  EXPECT_EQ(platform::profile::readInt("TestRecord", "TotalTestCount", -1, counters), 10);
  EXPECT_EQ(platform::profile::readInt("TestRecord", "NumberOfPass", -1, counters), 0) << Read(counters);
}

// A settings file the operator made read-only stays as it was through a
// close, mode included, and the program says why it was not saved.
TEST_F(FleetburnProcess, AReadOnlySettingsFileIsLeftAsItWasAtClose) {
  WriteStation();
  const fs::path file = program / "DODEVUDU.ini";
  const std::string settings = Read(file);
  fs::permissions(file, fs::perms(0444));
  const Outcome run = Start();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(Read(file), settings);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0444));
  EXPECT_NE(run.errors.find(file.string() + ": is read-only"), std::string::npos) << run.errors;
}

TEST_F(FleetburnProcess, SecondInstanceExitsOneBeforeAnyWindow) {
  WriteStation();
  const std::string settings = Read(program / "DODEVUDU.ini");
  setenv("TOLVANE_LOCK_DIR", (program / "lock").c_str(), 1);
  {
    const platform::InstanceGuard first{std::string(kInstanceName)};
    ASSERT_FALSE(first.alreadyRunning());
    const Outcome run = Start();
    ASSERT_TRUE(run.finished) << "the second instance kept running";
    EXPECT_EQ(run.exitCode, 1);
    // No window system, no message: not even Qt has said a word.
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(Read(program / "DODEVUDU.ini"), settings);
  }
  unsetenv("TOLVANE_LOCK_DIR");
  // Once the first has gone, the same start runs.
  EXPECT_EQ(Start().exitCode, 0);
}

TEST_F(FleetburnProcess, ProgramOnANetworkFileSystemExitsOneSilently) {
  WriteStation();
  const std::string settings = Read(program / "DODEVUDU.ini");
  const Outcome run = Start(
      {"AutoExecute", "--test-close-after-start", QString::fromStdString("--test-network-prefix=" + program.string())});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(Read(program / "DODEVUDU.ini"), settings);
  // A prefix that does not hold the program changes nothing, also one that
  // only shares the start of the directory's name.
  EXPECT_EQ(Start({"AutoExecute", "--test-close-after-start", "--test-network-prefix=/net/elsewhere"}).exitCode, 0);
  const std::string namePrefix = program.string().substr(0, program.string().size() - 1);
  EXPECT_EQ(
      Start({"AutoExecute", "--test-close-after-start", QString::fromStdString("--test-network-prefix=" + namePrefix)})
          .exitCode,
      0);
}

TEST_F(FleetburnProcess, MoreHubPortsThanTheStationHoldsShowTheLimitAndExitOne) {
  WriteStation();
  line = program / "hubs55.ini";
  SettingsFileBuilder().section("hub").key("name", "r1").key("ports", 55).writeTo(line);
  const std::string settings = Read(program / "DODEVUDU.ini");
  const std::string counters = Read(program / "log" / "VADID.log");
  const Outcome run = Start();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find(PortLimitText(50)), std::string::npos) << run.errors;
  EXPECT_EQ(Read(program / "DODEVUDU.ini"), settings);
  EXPECT_EQ(Read(program / "log" / "VADID.log"), counters);
}

TEST_F(FleetburnProcess, MissingSettingsFileIsReportedThenTheDefaultsApplyAndAreSaved) {
  WriteStation();
  fs::remove(program / "DODEVUDU.ini");
  const Outcome run = Start();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string message =
      "The " + (program / "DODEVUDU.ini").string() + " file cann't be found, and MP will create the file!";
  EXPECT_NE(run.errors.find(message), std::string::npos) << run.errors;
  const std::string settings = Read(program / "DODEVUDU.ini");
  EXPECT_NE(settings.find("VID=2E57\r\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("FlashUniName=WBG\r\n"), std::string::npos) << settings;
}

// A start-up that cannot go on ends before any drive is asked and leaves the
// settings and the counters byte-identical.
TEST_F(FleetburnProcess, StartUpThatCannotGoOnExitsOneAndWritesNothing) {
  const struct {
    const char* name;
    void (*spoil)(const fs::path& program);
    std::string message;
  } cases[] = {
      {"flash list missing", [](const fs::path& p) { fs::remove(p / "Flash.ini"); },
       "Please make sure the flash file Flash.ini format correct!"},
      {"flash list damaged",
       [](const fs::path& p) {
         testsupport::FlashListBuilder list;
         list.vendor("Tolvane").record("ABC-12 PART 1 1 1 1 1 1 1 1 0 0 0 0 0");
         list.writeTo(p / "Flash.ini");
       },
       "Please make sure the flash file Flash.ini format correct!"},
      {"log directory cannot be made",
       [](const fs::path& p) {
         SettingsFileBuilder()
             .section("Setting")
             .key("LogPath", (p / "no" / "such" / "").string())
             .section("DeviceSetting")
             .key("VID", "ABCD")
             .writeTo(p / "DODEVUDU.ini");
       },
       "Cannot create log directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStation();
    c.spoil(program);
    const std::string settings = Read(program / "DODEVUDU.ini");
    const std::string counters = Read(program / "log" / "VADID.log");
    const Outcome run = Start();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("Port["), std::string::npos) << "no hub was walked";
    EXPECT_EQ(Read(program / "DODEVUDU.ini"), settings);
    EXPECT_EQ(Read(program / "log" / "VADID.log"), counters);
    EXPECT_FALSE(fs::exists(program / "no"));
  }
}

// The small line, unattended: every production item, a row per port
// byte for byte as the golden file has it (the clock stands still), the
// single-run log, the report of the Flash Interface Test failure only, the
// counters, the window capture and the advanced serial number saved.
TEST_F(FleetburnProcess, AnUnattendedRunOnTheSmallLineWritesItsRowsReportsCountersAndTheAdvance) {
  WriteRunStation();
  line = fs::path(TOLVANE_SCENARIO_DIR) / "line4.ini";
  const Outcome run = Start({"AutoExecuteQuit", "SingleExecuteResult", "CaptureAppImage",
                             "--test-wall-clock=2026-12-11T09:30:05"});
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  const std::string golden = Read(fs::path(FLEETBURN_TEST_DATA) / "line4_result_log.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Read(program / "log" / "20261211_000.txt"), golden);
  EXPECT_EQ(Read(program / "log" / "SingleExecuteResult.log"), golden);
  const std::vector<fs::path> reports = LogFiles("Error_");
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].filename(), "Error_202612110930_03_TVD000000003.txt");
  EXPECT_TRUE(Read(reports[0]).starts_with("Flash Interface Test Fail")) << Read(reports[0]);
  const fs::path counters = program / "log" / "VADID.log";
  EXPECT_EQ(platform::profile::readInt("TestRecord", "TotalTestCount", -1, counters), 4);
  EXPECT_EQ(platform::profile::readInt("TestRecord", "NumberOfPass", -1, counters), 2);
  EXPECT_TRUE(Read(program / "log" / "Image_1211093005.jpg").starts_with("\xFF\xD8\xFF")) << "a JPEG picture";
  EXPECT_EQ(platform::profile::readString("DeviceSetting", "SerialNum", "", program / "DODEVUDU.ini"),
            "TVD000000005");
  for (const char* ended : {"Port 3 ended: TVD000000003 Fail, error 3 (Flash Interface Test)",
                           "Port 4 ended: TVD000000004 Fail, error 4 (Dram Test)", "Port 1 ended: TVD000000001 Pass"}) {
    EXPECT_NE(run.errors.find(ended), std::string::npos) << ended;
  }
}

// A run killed in the middle of its append left the last row of the result
// log cut short. The next run's rows start on a line of their own: the cut
// row stays as it was, and every new row has all its fields.
TEST_F(FleetburnProcess, RowsAfterARowCutByAKillStartOnALineOfTheirOwn) {
  WriteRunStation();
  // The items that give every drive its serial number; the others only cost time here.
  std::string settings = Read(program / "DODEVUDU.ini");
  for (const std::string item : {"EnSataTest", "EnFlashTest", "EnDramTest", "EnRWTest", "EnCheckTables",
                                 "EnCheckTemperature"}) {
    settings.replace(settings.find(item + "=1"), item.size() + 2, item + "=0");
  }
  std::ofstream(program / "DODEVUDU.ini", std::ios::binary) << settings;
  line = fs::path(TOLVANE_SCENARIO_DIR) / "line4.ini";
  const QStringList run = {"AutoExecuteQuit", "--test-wall-clock=2026-12-11T09:30:05"};
  ASSERT_EQ(Start(run).exitCode, 0);
  const fs::path log = program / "log" / "20261211_000.txt";
  const std::string whole = Read(log);
  const std::size_t lastRow = whole.rfind("\r\n", whole.size() - 3) + 2;
  ASSERT_TRUE(whole.substr(lastRow).starts_with("000004\t")) << whole;
  const std::string cut = whole.substr(0, lastRow + 30);
  const auto fieldCount = [](std::string_view row) { return std::count(row.begin(), row.end(), '\t'); };
  const auto rowFields = fieldCount(whole.substr(lastRow));
  std::ofstream(log, std::ios::binary | std::ios::trunc) << cut;

  const Outcome again = Start(run);
  ASSERT_EQ(again.exitCode, 0) << again.errors;
  const std::string after = Read(log);
  ASSERT_TRUE(after.starts_with(cut + "\r\n")) << after;
  std::istringstream rows(after.substr(cut.size() + 2));
  std::vector<std::string> added;
  for (std::string row; std::getline(rows, row);) added.push_back(row);
  ASSERT_EQ(added.size(), 4U) << after;
  for (std::size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(added[i]);
    EXPECT_TRUE(added[i].starts_with("00000" + std::to_string(i + 5) + "\t"));
    EXPECT_TRUE(added[i].ends_with("\tPass\t\r"));
    EXPECT_EQ(fieldCount(added[i]), rowFields);
  }
}

// The 50-drive demo line, as the line runs it: 50 rows with 50 different
// serial numbers; the four faults fail their own ports only.
TEST_F(FleetburnProcess, TheDemoLineRunsFiftyPortsAndOnlyTheFaultyDrivesFail) {
  WriteRunStation();
  line = fs::path(TOLVANE_SCENARIO_DIR) / "demo50.ini";
  const Outcome run = Start({"AutoExecuteQuit"});
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  std::istringstream rows(Read(LogFiles("2").front()));
  std::string row;
  std::getline(rows, row);  // the header
  std::set<std::string> serials;
  std::set<std::string> failedPorts;
  int count = 0;
  while (std::getline(rows, row)) {
    ++count;
    std::vector<std::string> fields;
    std::istringstream columns(row);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    ASSERT_GE(fields.size(), 8U) << row;
    serials.insert(fields[4]);
    if (fields[fields.size() - 2] != "Pass") failedPorts.insert(fields[1]);
  }
  EXPECT_EQ(count, 50);
  EXPECT_EQ(serials.size(), 50U);
  EXPECT_EQ(failedPorts, (std::set<std::string>{"000007", "000013", "000021", "000044"}));
  EXPECT_EQ(LogFiles("Error_").size(), 2U) << "the Flash Interface Test and the Preformat failures";
}

// The demo's station folder named relative to the working folder, by a tool
// that lies elsewhere: every file it writes and reads back lies there.
TEST_F(FleetburnProcess, TheDemoStationFolderMayBeRelativeToTheWorkingFolder) {
  QProcess maker;
  maker.setWorkingDirectory(QString::fromStdString(program.string()));
  maker.start(QString::fromUtf8(FLEETBURN_DEMO_STATION), {"station"});
  ASSERT_TRUE(maker.waitForFinished(30000));
  EXPECT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();
  for (const char* name : {"Flash.ini", "DODEVUDU.ini", "GDP.bin", "satatest.bin", "log"}) {
    EXPECT_TRUE(fs::exists(program / "station" / name)) << name;
  }
}

// A refused START in an unattended run ends the program with exit code 1 and
// says why; no run, no result log.
TEST_F(FleetburnProcess, AnUnattendedStartThatIsRefusedExitsOneAndSaysWhy) {
  WriteRunStation();
  std::string settings = Read(program / "DODEVUDU.ini");
  settings.replace(settings.find("Channel=4"), 9, "Channel=3");
  std::ofstream(program / "DODEVUDU.ini", std::ios::binary) << settings;
  line = fs::path(TOLVANE_SCENARIO_DIR) / "line4.ini";
  const Outcome run = Start({"AutoExecuteQuit"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("Please check total channel's number, only support 1, 2, 4 and 8 channel"),
            std::string::npos)
      << run.errors;
  EXPECT_TRUE(LogFiles("2").empty());
}

}  // namespace
}  // namespace fleetburn
