#include "soak_station.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "devlib/flash_params.h"
#include "devlib/settings_file.h"
#include "devlib/port_io.h"
#include "platform/paths.h"
#include "port_tables.h"
#include "platform/prompt.h"
#include "station/port_board.h"
#include "station/port_scan.h"
#include "station/port_stop.h"
#include "station/result_log.h"
#include "station/run_engine.h"
#include "station/run_journal.h"
#include "station/run_records.h"
#include "station/run_snapshot.h"
#include "station/run_worker.h"
#include "station/settings_io.h"
#include "station/test_items.h"
#include "testsupport/emulated_drives_part.h"
#include "testsupport/firmware_images.h"
#include "testsupport/flash_list_builder.h"
#include "testsupport/ram_code_images.h"
#include "testsupport/settings_file_builder.h"

namespace fleetburn::soak {
namespace {

namespace fs = std::filesystem;

// The production items of the demo line, every one the emulated drives can
// do, by their item numbers and their keys in the settings file.
constexpr int kItems[] = {1, 2, 3, 4, 5, 6, 8, 9, 13};
constexpr const char* kItemKeys[] = {"EnFlashModule", "EnSataTest",  "EnFlashTest",   "EnDramTest",        "EnPreFormat",
                                     "EnDownload",    "EnRWTest",    "EnCheckTables", "EnCheckTemperature"};
constexpr const char* kUniName = "TVA";
constexpr std::size_t kDownloadPageBytes = 16 * 512;
constexpr auto kRunLimit = std::chrono::minutes(3);
constexpr auto kJoinLimit = std::chrono::seconds(30);
constexpr LogDate kToday{2026, 12, 11};

// The emulated drives' part, with the remap tables the demo line's drives hold.
devlib::FlashParams DrivesPart() {
  devlib::FlashParams part = testsupport::EmulatedDrivesPart();
  part.firmwareOptions[devlib::kFirmwareOptionRemap] = 1;
  return part;
}

void WriteSettingsFile(const fs::path& file) {
  testsupport::SettingsFileBuilder settings;
  settings.section("Setting")
      .key("TimeOut", 1)  // minutes: the watchdog
      .section("FlashSetting")
      .key("FlashUniName", kUniName)
      .key("Channel", 4)
      .key("Bank", 2)
      .section("TestItems");
  for (const char* key : kItemKeys) settings.key(key, 1);
  settings.key("CheckMaxTemperatureValue", 70)
      .section("DeviceSetting")
      .key("SerialNum", "TVD000000001")
      .key("SNAutoInc", 1)
      .key("UID", "5001B440001")
      .key("UIDAutoInc", 1)
      .key("ModelNum", "Tolvane KWFA4X SSD")
      .writeTo(file);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<fs::path> ErrorReports(const fs::path& logDir) {
  std::set<fs::path> reports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(logDir, error)) {
    if (entry.path().filename().string().starts_with("Error_")) reports.insert(entry.path());
  }
  return reports;
}

// What a fresh process holds before its window starts: no port records, no
// barcodes, a new port table, and the part and download files START publishes.
void StartProcess(const std::shared_ptr<const devlib::DownloadFileList>& downloads) {
  testing::ResetPortTables();
  if (!devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn)) {
    throw std::runtime_error("the port table cannot be built anew: a worker of the station before still works");
  }
  devlib::PublishFlashParams(DrivesPart());
  devlib::PublishDownloadFileList(downloads);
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

// What a kill ends: the station as the program builds it at its start, from
// the station folder. The run's kill is carried out by the parts the engine
// is given: each does its work up to the kill's point and none after it.
class SoakStation::Core {
 public:
  Core(const std::shared_ptr<const devlib::DownloadFileList>& downloads, Views& views)
      : prompt(std::make_shared<platform::prompt::ScriptedPrompt>()), settings(*prompt) {
    StartProcess(downloads);
    if (!settings.LoadStartupSettings()) {
      std::string said;
      for (const std::string& message : prompt->takeMessages()) said += " " + message;
      throw std::runtime_error("the station's settings do not load:" + said);
    }
    scanner = std::make_unique<PortScanner>(settings.record(), *prompt, gui.poster(), &views);
    scanner->RefreshPorts(true);
    board = std::make_unique<PortBoard>(PortCount, &views);
    scanner->attachBoard(board.get());
    if (!gui.runUntil([this] { return !scanner->scanning(); })) throw std::runtime_error("the start-up scan never ended");

    std::string logDir = platform::paths::resolve(settings.LogDir()).string();
    if (!logDir.empty() && logDir.back() != '/') logDir += '/';
    log = ChooseResultLog(logDir, kToday);
    watchdogs = std::make_unique<PortWatchdogs>(*control, [this](int id) {
      gui.post([this, id] { engine->WMTimer(id); });
    });
    engine = std::make_unique<RunEngine>(RunEngineParts{
        .scanner = *scanner,
        .board = board.get(),
        .control = control,
        .watchdogs = *watchdogs,
        .settings = settings.record(),
        .prompt = *prompt,
        .gui = gui.poster(),
        .nextTurn = gui.poster(),
        .view = &views,
        .worker = RunPortWorker,
        .writeRecords = [this](const RunEnd& end) { return WriteRecords(end); },
        .saveCounters = [this] { SaveCounters(); },
        .saveSettings = [this] { return SaveSettings(); },
        .holdsNtfsPartition = {},
        .wallClock = [] { return devlib::LocalTime{2026, 12, 11, 9, 30, 0, 0}; },
    });
  }

  fs::path InLogDir(const char* name) const { return platform::paths::resolve(settings.LogDir() + name); }

  // START's save of the numbers it is about to hand out.
  bool SaveSettings() {
    if (kill && kill->point == KillPoint::BeforeStartSave) {
      killed = true;
      return false;  // the engine starts no port; the file stays as it was
    }
    for (int port = 0; port < static_cast<int>(kPortSlots); ++port) portsRunningAtStartSave += control->Running(port) ? 1 : 0;
    if (!settings.SaveSettings()) {
      prompt->message(SettingsNotSavedText(settings.SettingsPath()));
      return false;
    }
    startSaved = true;
    return true;
  }

  bool WriteRecords(const RunEnd& end) {
    const bool cutting = kill && (kill->point == KillPoint::AfterJournal || kill->point == KillPoint::InRows);
    const std::set<fs::path> reportsBefore = cutting ? ErrorReports(InLogDir("")) : std::set<fs::path>{};
    const bool written = WriteRunEnd(log, end, settings.record(), InLogDir(kRunJournalName), *prompt);
    if (cutting) {
      CutRows(reportsBefore);
      killed = true;
    }
    if (kill && kill->point == KillPoint::AfterRows) killed = true;
    return written;
  }

  // A kill after the journal: the rows reached the log up to the kill's
  // share of them (none before the rows), and the error reports, written
  // after the rows, not at all.
  void CutRows(const std::set<fs::path>& reportsBefore) {
    RunJournal journal;
    if (!ParseRunJournal(ReadFile(InLogDir(kRunJournalName)), journal)) {
      killProblem = "the run's end left no journal to be killed after";
      return;
    }
    std::uint64_t reached = 0;
    if (kill->point == KillPoint::InRows && journal.rows.size() > 1) {
      const auto share = static_cast<std::uint64_t>(std::floor(static_cast<double>(journal.rows.size()) * kill->cutAt));
      reached = std::clamp<std::uint64_t>(share, 1, journal.rows.size() - 1);
    }
    std::error_code error;
    fs::resize_file(journal.log, journal.offset + reached, error);
    if (error) killProblem = "the result log cannot be cut: " + error.message();
    for (const fs::path& report : ErrorReports(InLogDir(""))) {
      if (!reportsBefore.contains(report)) fs::remove(report, error);
    }
  }

  void SaveCounters() {
    if (killed) return;
    const fs::path counters = InLogDir(kVadidLogName);
    if (SaveYieldCounters(settings.record(), counters)) {
      ClearRunJournal(InLogDir(kRunJournalName));
    } else {
      // The journal stays: the next start writes them.
      platform::debug::output("soak: the counters could not be written to " + counters.string(),
                              platform::debug::Level::Warning);
    }
    if (kill && kill->point == KillPoint::AfterCounters) killed = true;
  }

  // Declared in the order they are built: what posts to the queue goes first.
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt;
  TaskQueue gui;
  StationSettings settings;
  std::unique_ptr<PortBoard> board;
  std::unique_ptr<PortScanner> scanner;  // gone before the board it draws on
  std::shared_ptr<PortRunControl> control = std::make_shared<PortRunControl>();
  std::unique_ptr<PortWatchdogs> watchdogs;
  ResultLogState log;
  std::unique_ptr<RunEngine> engine;

  std::optional<Kill> kill;  // the run's
  bool killed = false;       // the run has reached its kill's point
  bool startSaved = false;
  int portsRunningAtStartSave = 0;
  std::string killProblem;   // why the files could not be left as the kill leaves them
};

SoakStation::SoakStation(const fs::path& folder, std::shared_ptr<drivesim::Line> line)
    : folder_(folder), line_(std::move(line)), views_(std::make_unique<Views>()) {
  previousSink_ = platform::debug::installSink(
      [this](platform::debug::Level, std::optional<int> port, std::string_view text) { Capture(port, text); });
  fs::remove_all(folder_);
  fs::create_directories(logDir());
  platform::paths::setProgramDirectory(folder_);
  testsupport::WriteRamCodeImages(folder_);
  testsupport::WriteDownloadFileSet(folder_, kDownloadPageBytes, "SYS_STTF.bin", "SYS_UTTF.bin");
  testsupport::FlashListBuilder list;
  list.vendor("Tolvane").part(testsupport::EmulatedDrivesPartSpec(kUniName, "TV64G2A"));
  list.writeTo(folder_ / "Flash.ini");
  WriteSettingsFile(settingsFile());
  const auto downloads = devlib::BuildDownloadFileList({"Init.bin", "SYS_STTF.bin", "SYS_UTTF.bin"}, 16);
  if (!downloads) throw std::runtime_error("the download files of the station folder do not load");
  downloads_ = std::make_shared<const devlib::DownloadFileList>(*downloads);

  drivesim::installLine(line_);
  try {
    core_ = std::make_unique<Core>(downloads_, *views_);
  } catch (...) {
    Leave();
    throw;
  }
}

SoakStation::~SoakStation() {
  core_.reset();
  Leave();
}

void SoakStation::Leave() {
  drivesim::installLine(nullptr);
  platform::paths::setProgramDirectory({});
  platform::debug::installSink(previousSink_);
}

fs::path SoakStation::settingsFile() const { return folder_ / devlib::kSettingsFileName; }

std::uint32_t SoakStation::watchdogMs() const { return core_->settings.record().TimeOut; }

void SoakStation::Plug(std::shared_ptr<drivesim::Line> line) {
  line_ = std::move(line);
  drivesim::installLine(line_);
  core_->scanner->RefreshBtnClick();
  if (!core_->gui.runUntil([this] { return !core_->scanner->scanning(); })) {
    throw std::runtime_error("the rescan of Refresh never ended");
  }
}

void SoakStation::ReleaseDrives() {
  line_ = std::make_shared<drivesim::Line>();
  drivesim::installLine(line_);
}

void SoakStation::Capture(std::optional<int> port, std::string_view text) {
  if (!port && text.starts_with("Port ") && text.find(" ended: ") != std::string_view::npos) ++portsEnded_;
  const std::lock_guard lock(linesLock_);
  if (capturing_ == nullptr) return;
  if (port) {
    capturing_->portLines[*port].emplace_back(text);
  } else {
    capturing_->stationLines.emplace_back(text);
  }
}

RunReport SoakStation::Run(bool logFolderFull, const std::optional<Kill>& kill) {
  RunReport report;
  {
    const std::lock_guard lock(linesLock_);
    capturing_ = &report;
  }
  try {
    RunCapturing(report, logFolderFull, kill);
  } catch (...) {
    const std::lock_guard lock(linesLock_);
    capturing_ = nullptr;
    throw;
  }
  const std::lock_guard lock(linesLock_);
  capturing_ = nullptr;
  return report;
}

void SoakStation::RunCapturing(RunReport& report, bool logFolderFull, const std::optional<Kill>& kill) {
  Core& core = *core_;
  core.kill = kill;
  core.killed = false;
  core.startSaved = false;
  core.portsRunningAtStartSave = 0;
  portsEnded_ = 0;
  const fs::path kept = folder_ / "log.kept";
  if (logFolderFull) {
    fs::rename(logDir(), kept);
    std::ofstream(logDir()) << "";
  }
  std::map<int, std::uint64_t> startMs;
  for (int port = 0; port < static_cast<int>(kPortSlots); ++port) startMs[port] = platform::clock::nowMs(PortTimeLine(port));

  const devlib::SettingsRecord& settings = core.settings.record();
  auto run = std::make_shared<RunSnapshot>();
  run->settings = settings;
  run->logDir = core.log.LogDir;
  for (const int item : kItems) run->checkList.push_back({std::string(TestItemOf(item).itemName), true});
  run->checkedEntries = static_cast<int>(run->checkList.size());
  RunRequest request;
  request.run = std::move(run);
  request.identifiers = IdentifierRules{.snAutoInc = settings.SNAutoInc != 0,
                                        .uidAutoInc = settings.UIDAutoInc != 0,
                                        .snDecimal = settings.SNDecimal != 0,
                                        .uidDecimal = settings.UIDDecimal != 0,
                                        .downloadEnabled = settings.ItemEnable[6] != 0};
  std::optional<RunOutcome> outcome;
  core.engine->RunProduction(request, [&outcome](RunOutcome o) { outcome = o; });
  const bool killWhileRunning = kill && kill->point == KillPoint::WhilePortsRun;
  report.ended = core.gui.runUntil(
      [&] { return outcome.has_value() || (killWhileRunning && core.startSaved && portsEnded_ >= kill->afterPortsEnded); },
      kRunLimit);
  if (report.ended && !outcome) {
    // Killed: the workers die with the process. Here they are told to stop
    // and waited for; what they would post is never run.
    core.killed = true;
    for (int port = 0; port < static_cast<int>(kPortSlots); ++port) {
      if (core.control->Running(port)) core.control->Stop(port);
    }
  }
  report.workersGone = report.ended && core.engine->joinWorkers(kJoinLimit);
  if (outcome) core.gui.runPending();

  if (logFolderFull) {
    fs::remove(logDir());
    fs::rename(kept, logDir());
  }
  for (int port = 0; port < PortCount; ++port) {
    const PortRecord& record = PortTable[static_cast<std::size_t>(port)];
    if (record.active == 0) continue;
    report.activePorts.push_back(port);
    report.records[port] = record;
    report.portTimeMs[port] = platform::clock::nowMs(PortTimeLine(port)) - startMs[port];
  }
  report.startSaved = core.startSaved;
  report.portsRunningAtStartSave = core.portsRunningAtStartSave;
  report.messages = core.prompt->takeMessages();
  if (!core.killProblem.empty()) throw std::runtime_error(core.killProblem);
  report.killed = core.killed;
  if (report.killed) {
    core_.reset();
    core_ = std::make_unique<Core>(downloads_, *views_);
  } else if (outcome && !outcome->refused) {
    // The window's end of a run, then what a start would read.
    if (!core.settings.SaveSettingsAfterRun()) core.prompt->message(SettingsNotSavedText(core.settings.SettingsPath()));
    core.settings.LoadStartupSettings();
  }
  for (std::string& message : core_->prompt->takeMessages()) report.messages.push_back(std::move(message));
}

}  // namespace fleetburn::soak
