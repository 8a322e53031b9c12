#pragma once
// The fleetburn program as a process, started the way the line starts it,
// in a program directory of its own with the program in it (the station
// keeps its files beside itself). The runs use AutoExecute, so every
// message goes to standard error and no box waits for a click.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/instance_guard.h"
#include "platform/private_profile.h"
#include "station/startup.h"
#include "testsupport/flash_list_builder.h"
#include "testsupport/ram_code_images.h"
#include "testsupport/settings_file_builder.h"

namespace fleetburn {

namespace fs = std::filesystem;
using testsupport::SettingsFileBuilder;

struct Outcome {
  bool finished = false;
  int exitCode = -1;  // -1: it crashed, or was killed
  std::string errors;  // standard error
  bool acted = false;  // the test acted at the text it waited for
};

class FleetburnProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    program = fs::path(FLEETBURN_RUN_DIR) / (std::string(test->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(program);
    fs::create_directories(program / "lock");
    std::error_code linked;
    fs::create_hard_link(FLEETBURN_EXECUTABLE, program / "fleetburn", linked);
    if (linked) fs::copy_file(FLEETBURN_EXECUTABLE, program / "fleetburn");
    line = fs::path(TOLVANE_SCENARIO_DIR) / "bench.ini";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(program, ignored);
  }

  // Everything a station needs beside it: the flash list, the RAM code
  // images, a settings file and the counters.
  void WriteStation() {
    testsupport::FlashListBuilder list;
    list.vendor("Tolvane").part({.uni = "WBG", .part = "TV64G2A", .chipEnables = 2});
    list.writeTo(program / "Flash.ini");
    testsupport::WriteRamCodeImages(program);
    SettingsFileBuilder()
        .section("DeviceSetting")
        .key("VID", "ABCD")
        .section("FlashSetting")
        .key("FlashUniName", "WBG")
        .writeTo(program / "DODEVUDU.ini");
    fs::create_directories(program / "log");
    SettingsFileBuilder().section("TestRecord").key("TotalTestCount", 10).writeTo(program / "log" / "VADID.log");
  }

  // How a start is made: its arguments, the environment it adds, and a text
  // of its standard error at which the test acts: `act`, or, when none is
  // given, a kill (SIGKILL), as a crash or a power cut would end it.
  struct Launch {
    QStringList arguments = {"AutoExecute", "--test-close-after-start"};
    std::vector<std::pair<QString, QString>> environment;
    std::string at;
    std::function<void(QProcess&)> act = [](QProcess& process) { process.kill(); };
  };

  Outcome Start(QStringList arguments = {"AutoExecute", "--test-close-after-start"}) {
    Launch launch;
    launch.arguments = std::move(arguments);
    return Start(launch);
  }

  Outcome Start(const Launch& launch) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TOLVANE_LOCK_DIR", QString::fromStdString((program / "lock").string()));
    environment.insert("TOLVANE_SIM", QString::fromStdString(line.string()));
    for (const auto& [name, value] : launch.environment) environment.insert(name, value);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(program.string()));
    process.start(QString::fromStdString((program / "fleetburn").string()), launch.arguments);
    Outcome run;
    if (!launch.at.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (process.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        process.waitForReadyRead(100);
        run.errors += process.readAllStandardError().toStdString();
        if (run.errors.find(launch.at) == std::string::npos) continue;
        launch.act(process);
        run.acted = true;
        break;
      }
    }
    run.finished = process.waitForFinished(60000);
    if (!run.finished) process.kill();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors += process.readAllStandardError().toStdString();
    return run;
  }

  // The environment that preloads the file faults (kill or fail a write).
  static std::vector<std::pair<QString, QString>> Faults(std::vector<std::pair<QString, QString>> settings) {
    settings.emplace_back("LD_PRELOAD", FLEETBURN_FILE_FAULTS);
    // The sanitizers' runtime wants to come first; the faults need nothing of it.
    settings.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    return settings;
  }

  std::string Read(const fs::path& file) const { return SettingsFileBuilder::readFile(file); }

  // A station ready for a production run, as the demo makes it: the part
  // the emulated drives carry, the RAM code, the firmware files and the
  // settings with the production items on.
  void WriteRunStation() {
    fs::remove_all(program / "log");
    QProcess maker;
    maker.start(QString::fromUtf8(FLEETBURN_DEMO_STATION), {QString::fromStdString(program.string())});
    ASSERT_TRUE(maker.waitForFinished(30000));
    ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();
  }

  // The run's files of one kind in the log directory.
  std::vector<fs::path> LogFiles(std::string_view prefix) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(program / "log")) {
      if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path program;
  fs::path line;
};

}  // namespace fleetburn
