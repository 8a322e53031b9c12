#pragma once
// A headless station on an emulated line, kept the way the program keeps
// itself: a station folder (RAM code, download files, the flash part list,
// the settings file DODEVUDU.ini and the log folder) and the station core
// built from what the folder holds: the settings (StationSettings), the
// scan, the board, the watchdogs and the run engine with the station's own
// port workers, result log, journal and counters (VADID.log). START saves
// the settings through the engine; after the run they are saved again and
// loaded afresh, so that every run hands out what the file holds.
//
// A kill at a planned point tears the core down without the steps that
// would have followed, the files as a kill leaves them, and builds it anew
// from the folder, the line staying as it is. The calling thread stands for
// the GUI thread; the fast clock runs every time line.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devlib/firmware_download.h"
#include "drivesim/line.h"
#include "fault_plan.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "station/port_record.h"

namespace fleetburn::soak {

struct RunReport {
  bool ended = false;        // the run's end came, or the kill planned for it
  bool killed = false;       // a kill ended it, and the station was started again
  bool workersGone = false;  // every worker thread has been joined
  bool startSaved = false;   // START saved the settings: the ports took their numbers
  int portsRunningAtStartSave = 0;
  std::vector<int> activePorts;
  std::map<int, PortRecord> records;          // PortTable of each active port after the run
  std::map<int, std::uint64_t> portTimeMs;    // how far each port's time line moved during the run
  // The message boxes of the run, of the settings' save and load after it
  // and of a start after a kill.
  std::vector<std::string> messages;
  std::map<int, std::vector<std::string>> portLines;  // the debug output of each port
  std::vector<std::string> stationLines;      // the debug output of no port
};

class SoakStation {
 public:
  // Makes the station folder in `folder` and starts the station on `line`.
  SoakStation(const std::filesystem::path& folder, std::shared_ptr<drivesim::Line> line);
  ~SoakStation();
  SoakStation(const SoakStation&) = delete;
  SoakStation& operator=(const SoakStation&) = delete;

  // The next run's drives plugged in (`line` in place of the one before)
  // and Refresh pressed; returns once its rescan has ended.
  void Plug(std::shared_ptr<drivesim::Line> line);

  // Runs production once and waits for its end and its workers, then saves
  // the settings and loads them again; or, with `kill`, ends the run there
  // and starts the station again. With `logFolderFull` the log folder
  // cannot take a byte during the run: a plain file stands where the folder
  // was. A start that fails throws std::runtime_error.
  RunReport Run(bool logFolderFull, const std::optional<Kill>& kill);

  // The run's drives leave the line (an empty one stands in), as they leave
  // the station once their run is over.
  void ReleaseDrives();

  std::filesystem::path logDir() const { return folder_ / "log"; }
  std::filesystem::path settingsFile() const;
  std::uint32_t watchdogMs() const;  // the settings' TimeOut

 private:
  class Views;
  class Core;
  void RunCapturing(RunReport& report, bool logFolderFull, const std::optional<Kill>& kill);
  void Capture(std::optional<int> port, std::string_view text);
  void Leave();  // the line, the program directory and the debug output as they were

  platform::clock::ScopedFastClock clock_;
  const std::filesystem::path folder_;
  std::shared_ptr<drivesim::Line> line_;
  std::shared_ptr<const devlib::DownloadFileList> downloads_;
  std::unique_ptr<Views> views_;
  std::unique_ptr<Core> core_;

  std::mutex linesLock_;
  RunReport* capturing_ = nullptr;
  std::atomic<int> portsEnded_{0};  // "Port n ended" lines of the run
  platform::debug::Sink previousSink_;
};

}  // namespace fleetburn::soak
