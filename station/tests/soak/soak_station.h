#pragma once
// A headless station on an emulated line, as a production run drives it: a
// station folder (RAM code, download files, log folder), settings with
// SNIncChk, UIDIncChk and Download on, the scan, the board, the watchdogs and
// the run engine with the station's own port workers, result log and
// counters (VADID.log). The calling thread stands for the GUI thread; the
// fast clock runs every time line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devlib/settings_record.h"
#include "drivesim/line.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/prompt.h"
#include "station/port_board.h"
#include "station/port_record.h"
#include "station/port_scan.h"
#include "station/port_stop.h"
#include "station/result_log.h"
#include "station/run_engine.h"
#include "station/run_snapshot.h"

namespace fleetburn::soak {

inline constexpr std::uint32_t kWatchdogMs = 60000;

struct RunReport {
  bool ended = false;        // the run's end came
  bool workersGone = false;  // every worker thread has been joined
  std::vector<int> activePorts;
  std::map<int, PortRecord> records;          // PortTable of each active port after the run
  std::map<int, std::uint64_t> portTimeMs;    // how far each port's time line moved during the run
  std::vector<std::string> messages;          // the message boxes the run showed
  std::map<int, std::vector<std::string>> portLines;  // the debug output of each port
  std::vector<std::string> stationLines;      // the debug output of no port
};

class SoakStation {
 public:
  // Makes the station folder in `folder` and starts the station on `line`
  // (the start-up scan and the board).
  SoakStation(const std::filesystem::path& folder, std::shared_ptr<drivesim::Line> line);
  ~SoakStation();
  SoakStation(const SoakStation&) = delete;
  SoakStation& operator=(const SoakStation&) = delete;

  // Puts `line` in place of the one before (the drives of the next run),
  // runs production once and waits for its end and its workers. With
  // `logFolderFull` the log folder cannot take a byte during the run: a
  // plain file stands where the folder was.
  RunReport Run(std::shared_ptr<drivesim::Line> line, bool logFolderFull);

  // The run's drives leave the line (an empty one stands in), as they leave
  // the station once their run is over.
  void ReleaseDrives();

  const devlib::SettingsRecord& counters() const { return settings_; }
  std::filesystem::path logDir() const { return folder_ / "log"; }

 private:
  class Views;
  void Capture(std::optional<int> port, std::string_view text);

  platform::clock::ScopedFastClock clock_;
  const std::filesystem::path folder_;
  std::shared_ptr<drivesim::Line> line_;
  devlib::SettingsRecord settings_;
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt_;
  TaskQueue gui_;
  std::unique_ptr<Views> views_;
  std::unique_ptr<PortScanner> scanner_;
  std::unique_ptr<PortBoard> board_;
  std::shared_ptr<PortRunControl> control_ = std::make_shared<PortRunControl>();
  std::unique_ptr<PortWatchdogs> watchdogs_;
  std::unique_ptr<RunEngine> engine_;
  ResultLogState log_;
  RunSnapshot snapshot_;  // what every START captures but the settings

  std::mutex linesLock_;
  RunReport* capturing_ = nullptr;
  platform::debug::Sink previousSink_;
};

}  // namespace fleetburn::soak
