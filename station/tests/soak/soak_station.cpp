/*
 * Builds a headless station in a fresh folder and runs production on it one run at a time. The
 * constructor wipes the folder, writes the RAM code and download images, and publishes the flash
 * part, the download list and the port table. It then fills the settings and run snapshot,
 * installs the line, waits for the start-up scan, and builds the board, watchdogs and run engine,
 * whose callbacks write the rows and counters. Run installs a line, lets the engine run production
 * while it pumps the GUI queue, then gathers each active port's record and time. Debug output
 * lands in the report only while Run is gathering it.
 */
#include "soak_station.h"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "devlib/firmware_download.h"
#include "devlib/flash_params.h"
#include "devlib/port_io.h"
#include "platform/paths.h"
#include "station/run_journal.h"
#include "station/run_records.h"
#include "station/run_worker.h"
#include "station/settings_io.h"
#include "station/test_items.h"
#include "testsupport/emulated_drives_part.h"
#include "testsupport/firmware_images.h"
#include "testsupport/ram_code_images.h"

namespace fleetburn::soak {
namespace {

// The production items of the demo line, every one the emulated drives can do.
constexpr int kItems[] = {1, 2, 3, 4, 5, 6, 8, 9, 13};
constexpr std::size_t kDownloadPageBytes = 16 * 512;
// Bounds the wait for the run's outcome; if it runs out, the report says the run never ended and
// no join is tried. kJoinLimit bounds the join of the worker threads.
constexpr auto kRunLimit = std::chrono::minutes(3);
constexpr auto kJoinLimit = std::chrono::seconds(30);

// The emulated drives' part, with the remap tables the demo line's drives hold.
devlib::FlashParams DrivesPart() {
  devlib::FlashParams part = testsupport::EmulatedDrivesPart();
  part.firmwareOptions[devlib::kFirmwareOptionRemap] = 1;
  return part;
}

}  // namespace

// The window: nothing is shown.
class SoakStation::Views final : public BoardView, public ScanView, public RunView {
 public:
  void panelChanged(int, const PanelView&) override {}
  void yieldChanged(const std::string&) override {}
  void setStartEnabled(bool) override {}
  void setCaption(const std::string&) override {}
  void focusStart() override {}
  void showWait(bool) override {}
  void showElapsed(const std::string&) override {}
  void showNextIdentifiers(const std::string&, const std::string&) override {}
  void capture(const devlib::LocalTime&) override {}
};

SoakStation::SoakStation(const std::filesystem::path& folder, std::shared_ptr<drivesim::Line> line)
    : folder_(folder), line_(std::move(line)), views_(std::make_unique<Views>()) {
  // Installed before anything else, so every later line passes through Capture, which drops it
  // until a run is gathering. The sink it replaces is put back by the destructor.
  previousSink_ = platform::debug::installSink(
      [this](platform::debug::Level, std::optional<int> port, std::string_view text) { Capture(port, text); });
  // Whatever an earlier station left in the folder is removed, so each station starts from what
  // this constructor writes.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(logDir());
  platform::paths::setProgramDirectory(folder_);
  testsupport::WriteRamCodeImages(folder_);
  testsupport::WriteDownloadFileSet(folder_, kDownloadPageBytes, "SYS_STTF.bin", "SYS_UTTF.bin");
  devlib::PublishFlashParams(DrivesPart());
  const auto list = devlib::BuildDownloadFileList({"Init.bin", "SYS_STTF.bin", "SYS_UTTF.bin"}, 16);
  if (!list) throw std::runtime_error("the download files of the station folder do not load");
  devlib::PublishDownloadFileList(std::make_shared<const devlib::DownloadFileList>(*list));
  if (!devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn)) throw std::runtime_error("no port table");

  settings_.TimeOut = kWatchdogMs;
  for (const int item : kItems) settings_.ItemEnable[static_cast<std::size_t>(item)] = 1;
  settings_.CheckMaxTemperatureValue = 70;
  settings_.ModelNum.assign("Tolvane KWFA4X SSD");
  settings_.SerialNum.assign("TVD000000001");
  settings_.UID.assign("5001B440001");

  // Nine checked entries, one per production item.
  snapshot_.checkedEntries = static_cast<int>(std::size(kItems));
  snapshot_.logDir = logDir().string() + "/";
  for (const int item : kItems) snapshot_.checkList.push_back({std::string(TestItemOf(item).itemName), true});

  drivesim::installLine(line_);
  prompt_ = std::make_shared<platform::prompt::ScriptedPrompt>();
  scanner_ = std::make_unique<PortScanner>(settings_, *prompt_, gui_.poster(), views_.get());
  scanner_->RefreshPorts(true);
  board_ = std::make_unique<PortBoard>(PortCount, views_.get());
  scanner_->attachBoard(board_.get());
  // Throws if the GUI queue stops being pumped before the start-up scan has ended.
  if (!gui_.runUntil([this] { return !scanner_->scanning(); })) throw std::runtime_error("the start-up scan never ended");

  log_ = ChooseResultLog(logDir().string() + "/", LogDate{2026, 12, 11});
  // The timer callback posts to the GUI queue, so WMTimer runs on the thread that pumps it. It
  // reads engine_ when it runs, so it needs engine_ to be built by then.
  watchdogs_ = std::make_unique<PortWatchdogs>(control_, [this](int id) {
    gui_.post([this, id] { engine_->WMTimer(id); });
  });
  engine_ = std::make_unique<RunEngine>(RunEngineParts{
      .scanner = *scanner_,
      .board = board_.get(),
      .control = control_,
      .watchdogs = *watchdogs_,
      .settings = settings_,
      .prompt = *prompt_,
      .gui = gui_.poster(),
      .nextTurn = gui_.poster(),
      .view = views_.get(),
      .worker = RunPortWorker,
      .writeRecords =
          [this](const RunEnd& end) {
            // Passes the journal path along with the log and settings, so the run's rows can be
            // journaled as well as written to the result log.
            return WriteRunEnd(log_, end, settings_, logDir() / kRunJournalName, *prompt_);
          },
      .saveCounters =
          [this] {
            // The journal is cleared only once VADID.log is saved. If the save fails, the journal
            // stays and a warning goes to the debug output.
            if (SaveYieldCounters(settings_, logDir() / kVadidLogName)) {
              ClearRunJournal(logDir() / kRunJournalName);
            } else {
              platform::debug::output("soak: the counters could not be written", platform::debug::Level::Warning);
            }
          },
      .saveSettings = {},
      .wallClock = [] { return devlib::LocalTime{2026, 12, 11, 9, 30, 0, 0}; },
  });
}

SoakStation::~SoakStation() {
  // Teardown runs in reverse order of building: the engine first, since the watchdog callback and
  // scanner serve it. Then the line, program directory and debug sink are put back.
  engine_.reset();
  watchdogs_.reset();
  scanner_.reset();
  board_.reset();
  drivesim::installLine(nullptr);
  platform::paths::setProgramDirectory({});
  platform::debug::installSink(previousSink_);
}

void SoakStation::ReleaseDrives() {
  line_ = std::make_shared<drivesim::Line>();
  drivesim::installLine(line_);
}

void SoakStation::Capture(std::optional<int> port, std::string_view text) {
  const std::lock_guard lock(linesLock_);
  if (capturing_ == nullptr) return;
  if (port) {
    capturing_->portLines[*port].emplace_back(text);
  } else {
    capturing_->stationLines.emplace_back(text);
  }
}

RunReport SoakStation::Run(std::shared_ptr<drivesim::Line> line, bool logFolderFull) {
  RunReport report;
  {
    const std::lock_guard lock(linesLock_);
    // Set before the line is installed, so all output of the run is gathered.
    capturing_ = &report;
  }
  line_ = std::move(line);
  drivesim::installLine(line_);
  const std::filesystem::path kept = folder_ / "log.kept";
  if (logFolderFull) {
    // A plain file takes the log folder's name, so nothing can be written under it during the run.
    // The real folder waits as log.kept.
    std::filesystem::rename(logDir(), kept);
    std::ofstream(logDir()) << "";
  }
  std::map<int, std::uint64_t> startMs;
  // Each slot's time line is read before the run, so the time a port's run took is the difference
  // read after it.
  for (int port = 0; port < static_cast<int>(kPortSlots); ++port) startMs[port] = platform::clock::nowMs(PortTimeLine(port));

  RunRequest request;
  // Each run gets its own copy of the snapshot, carrying the current settings.
  auto run = std::make_shared<RunSnapshot>(snapshot_);
  run->settings = settings_;
  request.run = std::move(run);
  request.identifiers = IdentifierRules{.snAutoInc = true, .uidAutoInc = true, .snDecimal = false,
                                        .uidDecimal = false, .downloadEnabled = true};
  std::optional<RunOutcome> outcome;
  engine_->RunProduction(request, [&outcome](RunOutcome o) { outcome = o; });
  report.ended = gui_.runUntil([&outcome] { return outcome.has_value(); }, kRunLimit);
  report.workersGone = report.ended && engine_->joinWorkers(kJoinLimit);
  // Drains the posts left in the queue once the outcome has arrived.
  gui_.runPending();

  if (logFolderFull) {
    std::filesystem::remove(logDir());
    std::filesystem::rename(kept, logDir());
  }
  for (int port = 0; port < PortCount; ++port) {
    const PortRecord& record = PortTable[static_cast<std::size_t>(port)];
    // Ports that took no part in the run leave no record and no time.
    if (record.active == 0) continue;
    report.activePorts.push_back(port);
    report.records[port] = record;
    report.portTimeMs[port] = platform::clock::nowMs(PortTimeLine(port)) - startMs[port];
  }
  report.messages = prompt_->takeMessages();
  // capturing_ is cleared under the lock, so no sink call writes into the report after it is
  // returned.
  const std::lock_guard lock(linesLock_);
  capturing_ = nullptr;
  return report;
}

}  // namespace fleetburn::soak
