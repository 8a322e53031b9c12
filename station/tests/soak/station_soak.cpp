// The station's soak: production on the emulated 50-port line, run after
// run until the drive-runs asked for have ended, each run with faults a
// seeded plan places on some of its ports (and now and then a log folder
// that cannot take a byte). A port whose drive is re-plugged during the scan
// sits its run out, so 1 000 drive-runs take a run more than 20. After every
// run it checks what a line would hold the station to; the first breach ends
// it with a message that names the run, the port and the seed.
//
//   station_soak [DRIVE_RUNS] [SEED]   1 000 and a seed from the time by default

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fault_plan.h"
#include "soak_station.h"
#include "station/test_items.h"

namespace fleetburn::soak {
namespace {

constexpr std::size_t kPorts = 50;
// A sanitizer keeps freed memory in quarantine and shadows the rest: the
// resident memory then tells nothing about the station's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
constexpr long kMemoryGrowthLimitKiB = 5 * 1024;
constexpr int kSettleChecks = 50;
constexpr std::string_view kPassRowEnd = "\tPass\t";  // a row's final result
constexpr auto kSettlePause = std::chrono::milliseconds(100);

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t CountEntries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

std::string ThreadNames() {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    names += " " + entry.path().filename().string() + " (" + name + ")";
  }
  return names;
}

// What the station holds between runs: resident memory once malloc has
// handed its free pages back, so that memory freed by the run does not count.
long ResidentKiB() {
  ::malloc_trim(0);
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The lines of a text that end with `ending` (every line: empty), CR LF or LF.
std::size_t CountLines(std::string_view text, std::string_view ending = {}) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.ends_with(ending)) ++count;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return count;
}

// The rows of every result log of the log folder, without their headers.
std::string LoggedRows(const std::filesystem::path& logDir) {
  std::string rows;
  std::set<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 16 && name.ends_with(".txt") && name[8] == '_') logs.insert(entry.path());
  }
  for (const std::filesystem::path& log : logs) {
    const std::string text = ReadFile(log);
    const std::size_t header = text.find('\n');
    if (header != std::string::npos) rows += text.substr(header + 1);
  }
  return rows;
}

std::uint32_t CounterOf(const std::string& vadid, std::string_view key) {
  const std::size_t at = vadid.find(std::string(key) + "=");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(vadid.substr(at + key.size() + 1)));
}

class Soak {
 public:
  Soak(std::size_t driveRunsWanted, std::uint32_t seed)
      : driveRunsWanted_(driveRunsWanted), seed_(seed), planner_(seed) {}

  int Run() {
    std::cout << "seed " << seed_ << std::endl;
    LineMaker maker(ReadFile(std::filesystem::path(TOLVANE_SCENARIO_DIR) / "demo50.ini"));
    std::string error;
    std::shared_ptr<drivesim::Line> first = maker.Make(RunPlan{}, error);
    if (!first) return Fail(0, -1, "the line does not load: " + error);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fleetburn-soak-" + std::to_string(::getpid()));
    {
      SoakStation station(folder, first);
      first.reset();
      // Before the first run: the station started, its start-up scan's threads gone.
      for (int wait = 0; wait < kSettleChecks; ++wait) {
        const std::size_t fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
        if (wait > 0 && fds == fdsBefore_ && threads == threadsBefore_) break;
        fdsBefore_ = fds;
        threadsBefore_ = threads;
        std::this_thread::sleep_for(kSettlePause);
      }
      for (int run = 1; driveRuns_ < driveRunsWanted_; ++run) {
        const RunPlan plan = planner_.Next(run - 1, static_cast<int>(kPorts));
        std::shared_ptr<drivesim::Line> line = maker.Make(plan, error);
        if (!line) return Fail(run, -1, "the line does not load: " + error);
        for (const auto& [port, fault] : plan.ports) ++injected_[static_cast<std::size_t>(fault)];
        if (plan.logFolderFull) ++injected_[static_cast<std::size_t>(Fault::LogFolderFull)];
        const RunReport report = station.Run(std::move(line), plan.logFolderFull);
        if (const int failed = Check(run, plan, report, station); failed != 0) return failed;
        station.ReleaseDrives();
        if (run == 2) memoryAtRun2_ = ResidentKiB();
        memoryAtEnd_ = ResidentKiB();
        runs_ = run;
      }
    }
    std::filesystem::remove_all(folder);
    if (kMemoryMeasured && runs_ >= 2 && memoryAtEnd_ - memoryAtRun2_ >= kMemoryGrowthLimitKiB)
      return Fail(runs_, -1, "resident memory grew from " + std::to_string(memoryAtRun2_) + " KiB at run 2 to " +
                                 std::to_string(memoryAtEnd_) + " KiB");
    PrintSummary();
    return 0;
  }

 private:
  int Fail(int run, int port, const std::string& what) {
    std::cerr << "SOAK FAILED: run " << run;
    if (port >= 0) std::cerr << ", port " << port + 1;
    std::cerr << ", seed " << seed_ << ": " << what << "\n"
              << "  again: station_soak " << driveRunsWanted_ << " " << seed_ << std::endl;
    return 1;
  }

  int Check(int run, const RunPlan& plan, const RunReport& report, const SoakStation& station) {
    if (!report.ended) return Fail(run, -1, "the run never ended");
    if (!report.workersGone) return Fail(run, -1, "a worker did not stop");
    // The ports that sit the run out are the re-plugged ones, and only those.
    std::size_t sittingOut = 0;
    for (const auto& [port, fault] : plan.ports) sittingOut += ExpectedCode(fault) ? 0 : 1;
    const std::size_t portRuns = report.activePorts.size();
    if (portRuns != kPorts - sittingOut)
      return Fail(run, -1, std::to_string(portRuns) + " ports ran, expected " + std::to_string(kPorts - sittingOut));
    driveRuns_ += portRuns;

    std::uint32_t passed = 0, stopped = 0;
    for (const auto& [port, record] : report.records) {
      const auto fault = plan.ports.find(port);
      const std::optional<std::uint32_t> expected = fault == plan.ports.end() ? 0 : ExpectedCode(fault->second);
      const std::string faultName =
          fault == plan.ports.end() ? "no fault" : "fault " + std::string(FaultName(fault->second));
      if (!expected) return Fail(run, port, faultName + ": the port ran");
      if (record.finalResult != kResultPass && record.finalResult != kResultFail)
        return Fail(run, port, faultName + ": the port has no result (" + std::to_string(record.finalResult) + ")");
      const std::uint32_t code = record.finalResult == kResultPass ? 0 : record.errorCode;
      if (code != *expected) {
        std::string lines;
        if (const auto it = report.portLines.find(port); it != report.portLines.end())
          for (const std::string& line : it->second) lines += "\n    " + line;
        return Fail(run, port,
                    faultName + ": error code " + std::to_string(code) + ", expected " + std::to_string(*expected) +
                        "; the port's debug output:" + lines);
      }
      // Only the hang's port may reach its watchdog, and that one exactly.
      const std::uint64_t timeMs = report.portTimeMs.at(port);
      if (code == kErrorTimeout ? timeMs != kWatchdogMs : timeMs >= kWatchdogMs)
        return Fail(run, port, faultName + ": the port's time reached " + std::to_string(timeMs) + " ms");
      if (code == kErrorTimeout) ++stopped;
      if (code == 0) ++passed;
      if (!serials_.insert(record.serialNumber.str()).second)
        return Fail(run, port, "serial number " + record.serialNumber.str() + " handed out twice");
      if (!uids_.insert(record.uniqueId.str()).second)
        return Fail(run, port, "WWN/UID " + record.uniqueId.str() + " handed out twice");
    }
    hangs_ += stopped;

    // The rows: in the result log, or (the folder full) in the debug output
    // beside the message box, and none lost.
    const std::string rows = LoggedRows(station.logDir());
    const std::size_t logged = CountLines(rows);
    std::size_t debugRows = 0, debugPassRows = 0;
    for (const std::string& line : report.stationLines) {
      const std::size_t at = line.find("the run's rows:\n");
      if (at == std::string::npos) continue;
      debugRows += CountLines(std::string_view(line).substr(at + 16));
      debugPassRows += CountLines(std::string_view(line).substr(at + 16), kPassRowEnd);
    }
    const bool failureShown = report.messages == std::vector<std::string>{kLogOpenFailure};
    if (plan.logFolderFull) {
      if (logged != rowsInLog_ || debugRows != portRuns || !failureShown)
        return Fail(run, -1, "log folder full: " + std::to_string(logged - rowsInLog_) + " rows landed, " +
                                 std::to_string(debugRows) + " went to the debug output, message shown: " +
                                 (failureShown ? "yes" : "no"));
      rowsInDebug_ += debugRows;
      passRowsInDebug_ += debugPassRows;
    } else {
      if (logged != rowsInLog_ + portRuns || debugRows != 0 || !report.messages.empty())
        return Fail(run, -1, std::to_string(logged - rowsInLog_) + " rows landed for " + std::to_string(portRuns) +
                                 " drive-runs");
    }
    rowsInLog_ = logged;

    // The counters: every drive-run but those the watchdog stopped, in memory
    // and in VADID.log (which the full folder could not take).
    countedTotal_ += static_cast<std::uint32_t>(portRuns) - stopped;
    countedPass_ += passed;
    const devlib::SettingsRecord& counters = station.counters();
    const std::size_t passRows = CountLines(rows, kPassRowEnd) + passRowsInDebug_;
    if (counters.TotalTestCount != countedTotal_ || counters.NumberOfPass != countedPass_ ||
        counters.NumberOfPass != passRows)
      return Fail(run, -1, "the counters say " + std::to_string(counters.NumberOfPass) + "/" +
                               std::to_string(counters.TotalTestCount) + ", the ports " + std::to_string(countedPass_) +
                               "/" + std::to_string(countedTotal_) + ", the rows " + std::to_string(passRows) +
                               " passed");
    const std::string vadid = ReadFile(station.logDir() / kVadidLogName);
    if (!plan.logFolderFull) {
      savedTotal_ = countedTotal_;
      savedPass_ = countedPass_;
    }
    if (CounterOf(vadid, "TotalTestCount") != savedTotal_ || CounterOf(vadid, "NumberOfPass") != savedPass_)
      return Fail(run, -1, "VADID.log does not hold the counters:\n" + vadid);

    // The rescan's threads end right after they have told their results: a
    // moment for them to go.
    std::size_t fds = 0, threads = 0;
    for (int wait = 0; wait < kSettleChecks; ++wait) {
      fds = CountEntries("/proc/self/fd");
      threads = CountEntries("/proc/self/task");
      if (fds == fdsBefore_ && threads == threadsBefore_) break;
      std::this_thread::sleep_for(kSettlePause);
    }
    if (fds != fdsBefore_ || threads != threadsBefore_)
      return Fail(run, -1, std::to_string(fds) + " file descriptors and " + std::to_string(threads) +
                               " threads after the run, " + std::to_string(fdsBefore_) + " and " +
                               std::to_string(threadsBefore_) + " before the first; threads now:" + ThreadNames());
    return 0;
  }

  void PrintSummary() const {
    std::cout << "soak: " << driveRuns_ << " drive-runs in " << runs_ << " runs; faults";
    for (std::size_t kind = 0; kind < kFaultKinds; ++kind)
      std::cout << (kind == 0 ? " " : ", ") << FaultName(static_cast<Fault>(kind)) << " " << injected_[kind];
    std::cout << "; rows " << rowsInLog_ << " in the log + " << rowsInDebug_ << " in the debug output"
              << "; duplicates 0; crashes 0; hangs 0 (" << hangs_ << " stopped by their watchdog)"
              << "; memory " << memoryAtRun2_ << " KiB at run 2, " << memoryAtEnd_ << " KiB at the end"
              << (kMemoryMeasured ? "" : " (not checked under a sanitizer)") << std::endl;
  }

  const std::size_t driveRunsWanted_;
  const std::uint32_t seed_;
  int runs_ = 0;
  FaultPlanner planner_;
  std::array<int, kFaultKinds> injected_{};
  std::set<std::string> serials_, uids_;
  std::size_t driveRuns_ = 0, rowsInLog_ = 0, rowsInDebug_ = 0, passRowsInDebug_ = 0, hangs_ = 0;
  std::uint32_t countedTotal_ = 0, countedPass_ = 0, savedTotal_ = 0, savedPass_ = 0;
  std::size_t fdsBefore_ = 0, threadsBefore_ = 0;
  long memoryAtRun2_ = 0, memoryAtEnd_ = 0;
};

}  // namespace
}  // namespace fleetburn::soak

int main(int argc, char** argv) {
  // One malloc arena: the 50 workers' own arenas would keep pages of their
  // own and make the resident memory tell how they happen to be cut up
  // rather than what the station holds.
  ::mallopt(M_ARENA_MAX, 1);
  const long driveRuns = argc > 1 ? std::atol(argv[1]) : 1000;
  const auto seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10))
                             : static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
  if (driveRuns < 1) {
    std::cerr << "usage: station_soak [DRIVE_RUNS] [SEED]" << std::endl;
    return 2;
  }
  return fleetburn::soak::Soak(static_cast<std::size_t>(driveRuns), seed).Run();
}
