// The station's soak: production on the emulated 50-port line, run after
// run until the drive-runs asked for have ended. Each run's drives are
// plugged in and Refresh is pressed; then the line engineer moves some
// drives to other ports and swaps some for fresh ones; the faults a seeded
// plan places go on the drives where they run (and now and then the log
// folder cannot take a byte). From the third run, one run in two is killed
// at a planned point, and the station starts again from its folder. A port
// whose drive is re-plugged during the scan sits its run out, and a run
// killed before its end adds no drive-runs, so 1 000 drive-runs take some
// runs more than 20.
//
// After every run, and every start after a kill, it checks what a line would
// hold the station to, over every file the soak has made: each port's code;
// no serial number or UID handed to two drive-runs, in the runs' records and
// in every row of every result log; no row cut off or run into another; the
// counters in VADID.log equal to the rows they count and to the runs that
// ended; the settings file's serial number and UID past every one handed
// out; threads, open files and memory. It counts every check, and ends with
// a summary line, also after the first breach, which names the run, the
// port, the seed and the command that repeats it.
//
//   station_soak [DRIVE_RUNS] [SEED]   1 000 and a seed from the time by default

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fault_plan.h"
#include "platform/private_profile.h"
#include "soak_station.h"
#include "station/result_log.h"
#include "station/settings_io.h"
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
constexpr auto kSettlePause = std::chrono::milliseconds(100);
// A row's fields: its running number, port, times, serial number and UID
// come first; its final result is the last but the empty one after the last TAB.
constexpr std::size_t kPortField = 1;
constexpr std::size_t kSerialField = 4;
constexpr std::size_t kUidField = 5;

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

// The lines of a text that are not empty, ended by CR LF or LF.
std::size_t CountLines(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) ++count;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return count;
}

std::vector<std::string> Fields(std::string_view row) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t tab; (tab = row.find('\t', at)) != std::string_view::npos; at = tab + 1) {
    fields.emplace_back(row.substr(at, tab - at));
  }
  fields.emplace_back(row.substr(at));
  return fields;
}

// The rows of every result log of the log folder, as fields, and the lines
// that are no whole row: cut off, run into another, or without their line end.
struct LoggedRows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> broken;
};

LoggedRows ReadLoggedRows(const std::filesystem::path& logDir) {
  LoggedRows logged;
  std::set<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 16 && name.ends_with(".txt") && name[8] == '_') logs.insert(entry.path());
  }
  for (const std::filesystem::path& log : logs) {
    const std::string text = ReadFile(log);
    const std::string name = log.filename().string();
    std::size_t columns = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::vector<std::string> fields = Fields(std::string_view(text).substr(at, end - at));
      if (at == 0) {
        columns = fields.size();
        continue;
      }
      const std::string& result = fields.size() >= 2 ? fields[fields.size() - 2] : fields.back();
      if (fields.size() != columns || fields.back() != "" || (result != "Pass" && result != "Fail")) {
        logged.broken.push_back(name + ": " + text.substr(at, end - at));
      } else {
        logged.rows.push_back(std::move(fields));
      }
    }
    if (at != text.size()) logged.broken.push_back(name + ": " + text.substr(at) + " (no line end)");
  }
  return logged;
}

std::uint32_t CounterOf(const std::string& vadid, std::string_view key) {
  const std::size_t at = vadid.find(std::string(key) + "=");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(vadid.substr(at + key.size() + 1)));
}

// Whether `number` comes before `next` in the counting of the station's
// numbers: one length (the count never changes it), hexadecimal digits.
bool Before(std::string_view number, std::string_view next) {
  if (number.size() != next.size()) return false;
  const auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  return std::lexicographical_compare(number.begin(), number.end(), next.begin(), next.end(),
                                      [&upper](char a, char b) { return upper(a) < upper(b); });
}

// Runs: each run's end (or its kill), its workers' end and its messages.
enum class CheckKind { Runs, Codes, Numbers, Rows, Counters, Settings, ThreadsAndFiles, Memory };
constexpr std::array<std::string_view, 8> kCheckKindNames = {
    "runs", "codes", "numbers", "rows", "counters", "settings", "threads and files", "memory"};

class Soak {
 public:
  Soak(std::size_t driveRunsWanted, std::uint32_t seed)
      : driveRunsWanted_(driveRunsWanted), seed_(seed), planner_(seed) {}

  int Run() {
    std::cout << "seed " << seed_ << std::endl;
    int result = 0;
    try {
      result = Soaked();
    } catch (const std::exception& error) {
      result = Fail(run_, -1, error.what());
    }
    PrintSummary();
    return result;
  }

 private:
  int Soaked() {
    std::string error;
    LineMaker maker(ReadFile(std::filesystem::path(TOLVANE_SCENARIO_DIR) / "demo50.ini"), error);
    if (!error.empty()) return Fail(0, -1, "the line does not load: " + error);
    Arrangement arrangement(maker.drives());
    std::shared_ptr<drivesim::Line> first = maker.Make(RunPlan{}, arrangement, arrangement, error);
    if (!first) return Fail(0, -1, "the line does not load: " + error);
    folder_ = std::filesystem::temp_directory_path() / ("fleetburn-soak-" + std::to_string(::getpid()));
    {
      SoakStation station(folder_, first);
      first.reset();
      // Before the first run: the station started, its start-up scan's threads gone.
      for (int wait = 0; wait < kSettleChecks; ++wait) {
        const std::size_t fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
        if (wait > 0 && fds == fdsBefore_ && threads == threadsBefore_) break;
        fdsBefore_ = fds;
        threadsBefore_ = threads;
        std::this_thread::sleep_for(kSettlePause);
      }
      for (run_ = 1; driveRuns_ < driveRunsWanted_; ++run_) {
        runs_ = run_;
        const RunPlan plan = planner_.Next(run_ - 1, static_cast<int>(kPorts));
        Arrangement running = arrangement;
        running.Move(plan.movedPorts);
        std::shared_ptr<drivesim::Line> line = maker.Make(plan, arrangement, running, error);
        if (!line) return Fail(run_, -1, "the line does not load: " + error);
        station.Plug(line);
        // The line engineer at work before START: the station's last scan
        // saw the drives where they were.
        if (const std::string problem = line->setTopology(maker.Topology(running)); !problem.empty()) {
          return Fail(run_, -1, "the drives cannot be moved: " + problem);
        }
        arrangement = running;
        for (const int port : plan.swappedPorts) maker.Swap(*line, arrangement, port);
        maker.ArmRules(*line, plan, arrangement);
        line.reset();
        moves_ += plan.movedPorts.size();
        swaps_ += plan.swappedPorts.size();
        for (const auto& [port, fault] : plan.ports) ++injected_[static_cast<std::size_t>(fault)];
        if (plan.logFolderFull) ++injected_[static_cast<std::size_t>(Fault::LogFolderFull)];

        const RunReport report = station.Run(plan.logFolderFull, plan.kill);
        if (const int failed = Check(plan, report, station); failed != 0) return failed;
        station.ReleaseDrives();
        if (run_ == 2) memoryAtRun2_ = ResidentKiB();
        memoryAtEnd_ = ResidentKiB();
      }
    }
    std::filesystem::remove_all(folder_);
    folder_.clear();
    if (kMemoryMeasured && runs_ >= 2 &&
        !Expect(CheckKind::Memory, memoryAtEnd_ - memoryAtRun2_ < kMemoryGrowthLimitKiB)) {
      return Fail(runs_, -1, "resident memory grew from " + std::to_string(memoryAtRun2_) + " KiB at run 2 to " +
                                 std::to_string(memoryAtEnd_) + " KiB");
    }
    return 0;
  }

  bool Expect(CheckKind kind, bool holds) {
    ++checks_[static_cast<std::size_t>(kind)];
    if (!holds) ++failedChecks_;
    return holds;
  }

  int Fail(int run, int port, const std::string& what) {
    std::cerr << "SOAK FAILED: run " << run;
    if (port >= 0) std::cerr << ", port " << port + 1;
    std::cerr << ", seed " << seed_ << ": " << what << "\n"
              << "  again: station_soak " << driveRunsWanted_ << " " << seed_ << "\n";
    if (!folder_.empty()) std::cerr << "  the station folder: " << folder_.string() << "\n";
    std::cerr << std::flush;
    return 1;
  }

  int Check(const RunPlan& plan, const RunReport& report, const SoakStation& station) {
    const int run = run_;
    if (!Expect(CheckKind::Runs, report.ended)) return Fail(run, -1, "the run never ended");
    if (!Expect(CheckKind::Runs, report.workersGone)) return Fail(run, -1, "a worker did not stop");
    if (report.killed) ++killsAt_[static_cast<std::size_t>(plan.kill->point)];
    // A kill after the run's end began leaves every port ended.
    const bool portsEnded = !report.killed || (plan.kill->point != KillPoint::BeforeStartSave &&
                                               plan.kill->point != KillPoint::WhilePortsRun);
    // A full log folder's message is checked with the run's rows.
    if (!(plan.logFolderFull && portsEnded) && !Expect(CheckKind::Runs, report.messages.empty()))
      return Fail(run, -1, "the station said: " + report.messages.front());

    // The numbers are on disk before any port takes one.
    if (portsEnded && !Expect(CheckKind::Settings, report.startSaved && report.portsRunningAtStartSave == 0)) {
      return Fail(run, -1,
                  report.startSaved
                      ? "START saved the settings once " + std::to_string(report.portsRunningAtStartSave) + " ports ran"
                      : "the ports ran without START saving the settings");
    }
    // Every number handed out goes to one drive-run, the runs killed before
    // their end included: the drives may carry them.
    if (report.startSaved) {
      for (const auto& [port, record] : report.records) {
        const std::string serial = record.serialNumber.str(), uid = record.uniqueId.str();
        if (!Expect(CheckKind::Numbers, serials_.insert(serial).second))
          return Duplicate(run, port, "serial number " + serial + " handed out twice");
        if (!Expect(CheckKind::Numbers, uids_.insert(uid).second))
          return Duplicate(run, port, "WWN/UID " + uid + " handed out twice");
        if (highestSerial_.empty() || Before(highestSerial_, serial)) highestSerial_ = serial;
        if (highestUid_.empty() || Before(highestUid_, uid)) highestUid_ = uid;
      }
    }
    if (portsEnded) {
      if (const int failed = CheckEndedRun(plan, report, station.watchdogMs()); failed != 0)
        return failed;
    }
    if (const int failed = CheckFiles(station); failed != 0) return failed;
    return CheckThreadsAndFiles();
  }

  // The codes of a run whose every port ended, its rows and what it counts.
  int CheckEndedRun(const RunPlan& plan, const RunReport& report, std::uint64_t watchdogMs) {
    const int run = run_;
    // The ports that sit the run out are the re-plugged ones, and only those.
    std::size_t sittingOut = 0;
    for (const auto& [port, fault] : plan.ports) sittingOut += ExpectedCode(fault) ? 0 : 1;
    const std::size_t portRuns = report.activePorts.size();
    if (!Expect(CheckKind::Codes, portRuns == kPorts - sittingOut))
      return Fail(run, -1, std::to_string(portRuns) + " ports ran, expected " + std::to_string(kPorts - sittingOut));
    driveRuns_ += portRuns;

    std::uint32_t passed = 0, stopped = 0;
    for (const auto& [port, record] : report.records) {
      const auto fault = plan.ports.find(port);
      const std::optional<std::uint32_t> expected = fault == plan.ports.end() ? 0 : ExpectedCode(fault->second);
      const std::string faultName =
          fault == plan.ports.end() ? "no fault" : "fault " + std::string(FaultName(fault->second));
      if (!Expect(CheckKind::Codes, expected.has_value())) return Fail(run, port, faultName + ": the port ran");
      if (!Expect(CheckKind::Codes, record.finalResult == kResultPass || record.finalResult == kResultFail))
        return Fail(run, port, faultName + ": the port has no result (" + std::to_string(record.finalResult) + ")");
      const std::uint32_t code = record.finalResult == kResultPass ? 0 : record.errorCode;
      if (!Expect(CheckKind::Codes, code == *expected)) {
        std::string lines;
        if (const auto it = report.portLines.find(port); it != report.portLines.end())
          for (const std::string& line : it->second) lines += "\n    " + line;
        return Fail(run, port,
                    faultName + ": error code " + std::to_string(code) + ", expected " + std::to_string(*expected) +
                        "; the port's debug output:" + lines);
      }
      // Only the hang's port may reach its watchdog, and that one exactly.
      const std::uint64_t timeMs = report.portTimeMs.at(port);
      if (!Expect(CheckKind::Codes, code == kErrorTimeout ? timeMs == watchdogMs : timeMs < watchdogMs))
        return Fail(run, port, faultName + ": the port's time reached " + std::to_string(timeMs) + " ms");
      // A port its watchdog or the abort button stopped is not counted.
      if (code == kErrorTimeout || code == kErrorAborted) {
        stoppedSerials_.insert(record.serialNumber.str());
        ++stopped;
      }
      passed += code == 0 ? 1 : 0;
    }
    hangs_ += stopped;

    // The rows: in the result log (checked with every log's rows), or, the
    // folder full, in the debug output beside the message box.
    std::size_t debugRows = 0;
    for (const std::string& line : report.stationLines) {
      const std::size_t at = line.find("the run's rows:\n");
      if (at != std::string::npos) debugRows += CountLines(std::string_view(line).substr(at + 16));
    }
    if (plan.logFolderFull) {
      const bool failureShown = report.messages == std::vector<std::string>{kLogOpenFailure};
      if (!Expect(CheckKind::Rows, debugRows == portRuns && failureShown))
        return Fail(run, -1, "log folder full: " + std::to_string(debugRows) + " rows went to the debug output for " +
                                 std::to_string(portRuns) + " drive-runs, message shown: " + (failureShown ? "yes" : "no"));
      // Its counts never reach VADID.log: the settings are loaded again before the next run.
      rowsInDebug_ += debugRows;
    } else {
      if (!Expect(CheckKind::Rows, debugRows == 0)) return Fail(run, -1, "rows went to the debug output");
      rowsExpected_ += portRuns;
      countedTotal_ += static_cast<std::uint32_t>(portRuns) - stopped;
      countedPass_ += passed;
    }
    return 0;
  }

  // Every result log, VADID.log and the settings file as a start would find them.
  int CheckFiles(const SoakStation& station) {
    const int run = run_;
    const LoggedRows logged = ReadLoggedRows(station.logDir());
    for (const std::string& broken : logged.broken) {
      if (!Expect(CheckKind::Rows, false)) return Fail(run, -1, "a row cut off or run into another: " + broken);
    }
    if (!Expect(CheckKind::Rows, logged.rows.size() == rowsExpected_))
      return Fail(run, -1, std::to_string(logged.rows.size()) + " rows in the result logs, " +
                               std::to_string(rowsExpected_) + " drive-runs ended with their rows");

    const std::string serialNext = platform::profile::readString("DeviceSetting", "SerialNum", "", station.settingsFile());
    const std::string uidNext = platform::profile::readString("DeviceSetting", "UID", "", station.settingsFile());
    std::map<std::string, int> serials, uids;
    std::uint32_t total = 0, pass = 0;
    for (const std::vector<std::string>& row : logged.rows) {
      const int port = std::atoi(row[kPortField].c_str()) - 1;
      const std::string& serial = row[kSerialField];
      const std::string& uid = row[kUidField];
      if (!Expect(CheckKind::Numbers, ++serials[serial] == 1))
        return Duplicate(run, port, "serial number " + serial + " in two rows");
      if (!Expect(CheckKind::Numbers, ++uids[uid] == 1)) return Duplicate(run, port, "WWN/UID " + uid + " in two rows");
      if (!Expect(CheckKind::Rows, serials_.contains(serial)))
        return Fail(run, port, "a row carries serial number " + serial + ", which was never handed out");
      total += stoppedSerials_.contains(serial) ? 0 : 1;
      pass += row[row.size() - 2] == "Pass" ? 1 : 0;
      if (!Expect(CheckKind::Settings, Before(serial, serialNext) && Before(uid, uidNext)))
        return Fail(run, port, "the settings file holds SerialNum " + serialNext + " and UID " + uidNext +
                                   ", a row carries " + serial + " and " + uid);
    }
    if (!Expect(CheckKind::Settings, highestSerial_.empty() ||
                                         (Before(highestSerial_, serialNext) && Before(highestUid_, uidNext))))
      return Fail(run, -1, "the settings file holds SerialNum " + serialNext + " and UID " + uidNext + ", " +
                               highestSerial_ + " and " + highestUid_ + " were handed out");

    const std::string vadid = ReadFile(station.logDir() / kVadidLogName);
    const std::uint32_t savedTotal = CounterOf(vadid, "TotalTestCount"), savedPass = CounterOf(vadid, "NumberOfPass");
    if (!Expect(CheckKind::Counters, savedTotal == total && savedPass == pass))
      return Fail(run, -1, "VADID.log counts " + std::to_string(savedPass) + "/" + std::to_string(savedTotal) +
                               ", the rows " + std::to_string(pass) + "/" + std::to_string(total) + ":\n" + vadid);
    if (!Expect(CheckKind::Counters, total == countedTotal_ && pass == countedPass_))
      return Fail(run, -1, "the rows count " + std::to_string(pass) + "/" + std::to_string(total) + ", the runs " +
                               std::to_string(countedPass_) + "/" + std::to_string(countedTotal_));
    return 0;
  }

  // The rescan's threads end right after they have told their results: a
  // moment for them to go.
  int CheckThreadsAndFiles() {
    std::size_t fds = 0, threads = 0;
    for (int wait = 0; wait < kSettleChecks; ++wait) {
      fds = CountEntries("/proc/self/fd");
      threads = CountEntries("/proc/self/task");
      if (fds == fdsBefore_ && threads == threadsBefore_) break;
      std::this_thread::sleep_for(kSettlePause);
    }
    if (!Expect(CheckKind::ThreadsAndFiles, fds == fdsBefore_ && threads == threadsBefore_))
      return Fail(run_, -1, std::to_string(fds) + " file descriptors and " + std::to_string(threads) +
                                " threads after the run, " + std::to_string(fdsBefore_) + " and " +
                                std::to_string(threadsBefore_) + " before the first; threads now:" + ThreadNames());
    return 0;
  }

  int Duplicate(int run, int port, const std::string& what) {
    ++duplicates_;
    return Fail(run, port, what);
  }

  void PrintSummary() const {
    std::size_t checks = 0, restarts = 0;
    for (const std::size_t count : checks_) checks += count;
    for (const int count : killsAt_) restarts += static_cast<std::size_t>(count);
    std::cout << "soak: " << driveRuns_ << " drive-runs in " << runs_ << " runs; restarts " << restarts << " (";
    for (std::size_t point = 0; point < kKillPoints; ++point)
      std::cout << (point == 0 ? "" : ", ") << KillPointName(static_cast<KillPoint>(point)) << " " << killsAt_[point];
    std::cout << "); drives moved " << moves_ << ", swapped " << swaps_ << "; faults";
    for (std::size_t kind = 0; kind < kFaultKinds; ++kind)
      std::cout << (kind == 0 ? " " : ", ") << FaultName(static_cast<Fault>(kind)) << " " << injected_[kind];
    std::cout << "; rows " << rowsExpected_ << " in the logs + " << rowsInDebug_ << " in the debug output"
              << "; checks " << checks << " (";
    for (std::size_t kind = 0; kind < checks_.size(); ++kind)
      std::cout << (kind == 0 ? "" : ", ") << kCheckKindNames[kind] << " " << checks_[kind];
    std::cout << "), failed " << failedChecks_ << "; duplicates " << duplicates_ << "; " << hangs_
              << " ports stopped by their watchdog"
              << "; memory " << memoryAtRun2_ << " KiB at run 2, " << memoryAtEnd_ << " KiB at the end"
              << (kMemoryMeasured ? "" : " (not checked under a sanitizer)") << std::endl;
  }

  const std::size_t driveRunsWanted_;
  const std::uint32_t seed_;
  int run_ = 0;   // the run in progress
  int runs_ = 0;  // the runs begun
  FaultPlanner planner_;
  std::filesystem::path folder_;
  std::array<int, kFaultKinds> injected_{};
  std::array<int, kKillPoints> killsAt_{};
  std::size_t moves_ = 0, swaps_ = 0;
  std::array<std::size_t, kCheckKindNames.size()> checks_{};
  std::size_t failedChecks_ = 0, duplicates_ = 0;
  std::set<std::string> serials_, uids_;
  std::string highestSerial_, highestUid_;
  std::set<std::string> stoppedSerials_;  // of the ports the counters do not count
  std::size_t driveRuns_ = 0, rowsExpected_ = 0, rowsInDebug_ = 0, hangs_ = 0;
  std::uint32_t countedTotal_ = 0, countedPass_ = 0;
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
