/*
 * Loads, saves and presents the station's settings and yield counters. LoadSettingsFromIni reads a
 * settings file into a copy of the state, loads the flash list it names, makes sure the log folder
 * exists, replays an unfinished run journal and then reads the counters. Only a load that gets
 * through all of this replaces the state and pushes the record to the view. The save paths first
 * pull the controls into the record through the view's callbacks. Free helpers split a log
 * directory text into a folder and a file name prefix, format the yield, and look up flash rows
 * and values.
 */
#include "station/settings_io.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "devlib/settings_file.h"
#include "platform/paths.h"
#include "platform/debug.h"
#include "platform/private_profile.h"
#include "station/run_journal.h"

namespace fleetburn {
namespace {

constexpr const char* kDefaultLogPath = "log";

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // The lengths must match. Then each byte pair is compared after tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The file name part of a name given the programs' way (either separator).
std::string fileNamePart(std::string_view name) {
  // Either separator counts. A name with none is returned whole.
  const std::size_t separator = name.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? name : name.substr(separator + 1));
}

// The folder the log files go into exists, or is made (one level only: a
// missing parent is not made for it).
bool ensureLogDirectory(const std::string& logDir) {
  // The log directory text may end in a file name prefix, so only its folder part is checked or
  // made.
  const std::filesystem::path directory = LogLocationOf(logDir).folder;
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return true;
  std::filesystem::create_directory(directory, error);
  // Success means the folder now exists, not only that no error was reported.
  return !error && std::filesystem::is_directory(directory, error);
}

}  // namespace

std::string YieldText(std::uint32_t numberOfPass, std::uint32_t totalTestCount) {
  // 47 passes out of 50 gives "47 / 50".
  return std::to_string(numberOfPass) + " / " + std::to_string(totalTestCount);
}

int FindFlashEntryByName(const devlib::FlashTable& table, int count, std::string_view name) {
  // The count is clamped to the table. No match, or an empty table, gives row 0, the same as a
  // match on the first row.
  const int rows = std::clamp(count, 0, devlib::kFlashTableRows);
  for (int row = 0; row < rows; ++row) {
    if (table.entries[static_cast<std::size_t>(row)].uniName.view() == name) return row;
  }
  return 0;
}

int IndexOfValue(std::span<const std::int32_t> values, std::int32_t value) {
  const auto found = std::find(values.begin(), values.end(), value);
  // Not found gives 0, the same as a match at index 0.
  return found == values.end() ? 0 : static_cast<int>(found - values.begin());
}

std::string LogDirectoryFor(std::string_view logPath) {
  // Only the exact text "log" maps into the program folder, with a trailing separator so file
  // names can be appended by plain concatenation. Any other text is returned unchanged.
  if (logPath == kDefaultLogPath) return (platform::paths::programDirectory() / "log").string() + "/";
  return std::string(logPath);
}

std::filesystem::path LogLocation::file(std::string_view name) const {
  // The prefix is joined to the name with no separator: folder "logs", prefix "st1_" and name
  // "a.txt" give logs/st1_a.txt.
  return folder / (namePrefix + std::string(name));
}

LogLocation LogLocationOf(std::string_view logDir) {
  // Everything after the last separator is the prefix. "logs/run_" gives the folder resolved from
  // "logs/" and the prefix "run_", while "logs/" gives an empty prefix.
  const std::size_t separator = logDir.find_last_of("/\\");
  const std::size_t nameStart = separator == std::string_view::npos ? 0 : separator + 1;
  return LogLocation{platform::paths::resolve(logDir.substr(0, nameStart)), std::string(logDir.substr(nameStart))};
}

std::string ResolvedLogDir(std::string_view logDir) {
  const LogLocation location = LogLocationOf(logDir);
  return (location.folder / location.namePrefix).string();
}

std::string SettingsNotSavedText(const std::string& path) {
  return "Settings not saved to " + path + ": serial numbers may repeat after a restart";
}

bool SaveYieldCounters(const devlib::SettingsRecord& counters, const std::filesystem::path& vadidLog) {
  const std::string total = std::to_string(counters.TotalTestCount);
  const std::string pass = std::to_string(counters.NumberOfPass);
  // Both keys are written even if the first fails, and the result is true only if both succeed.
  const bool totalWritten = platform::profile::writeString("TestRecord", "TotalTestCount", total, vadidLog);
  return platform::profile::writeString("TestRecord", "NumberOfPass", pass, vadidLog) && totalWritten;
}

StationSettings::StationSettings(platform::prompt::Prompt& prompt, SettingsView view)
    : prompt_(prompt), view_(std::move(view)) {}

bool StationSettings::LoadStartupSettings() {
  // The record is reset before the first load, so the copy made in LoadSettingsFromIni starts from
  // defaults.
  state_.record = devlib::SettingsRecord{};
  settingsPath_ = platform::paths::resolve(devlib::kSettingsFileName).string();
  return LoadSettingsFromIni(settingsPath_);
}

bool StationSettings::LoadSettingsFromIni(const std::string& path) {
  // Built aside, so that a load that fails half-way changes nothing.
  auto loaded = std::make_unique<LoadedState>(state_);
  loaded->iniFileText = fileNamePart(path);

  const std::filesystem::path file = platform::paths::resolve(path);
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    // A missing file is only reported, and reading goes on.
    prompt_.message("The " + path + " file cann't be found, and MP will create the file!\n", platform::prompt::kErrorBox);
  }
  devlib::ReadToolSettings(loaded->ini, path, loaded->record, loaded->options);
  // A lock from an earlier load is never cleared here, since the new state starts as a copy.
  if (loaded->record.MPVersion != 0) loaded->locked = true;

  loaded->logDir = LogDirectoryFor(platform::profile::readString("Setting", "LogPath", kDefaultLogPath, file));
  loaded->volumeLabelText = std::string(loaded->record.DiskLabel.view());

  const std::string flashFile(loaded->record.ExtFlashFile.view());
  if (flashFile.empty()) {
    prompt_.message("Please make sure the flash file " + flashFile + " exist!\n", platform::prompt::kErrorBox);
    return false;
  }
  if (!devlib::LoadFlashList(flashFile, loaded->flashTable).ok) {
    prompt_.message(devlib::FlashFileFormatMessage(flashFile) + "\n", platform::prompt::kErrorBox);
    return false;
  }
  if (!ensureLogDirectory(loaded->logDir)) {
    prompt_.message(kLogDirectoryFailure);
    return false;
  }

  // The name is appended to the log directory text by plain concatenation, so any file name prefix
  // in that text applies to it too.
  const std::filesystem::path counters = platform::paths::resolve(loaded->logDir + kVadidLogName);
  // A run's end that a kill cut short is finished before its counters are read.
  const JournalReplay replay = ReplayRunJournal(platform::paths::resolve(loaded->logDir + kRunJournalName), counters);
  // A replay problem is shown but does not stop the load.
  if (!replay.problem.empty()) {
    prompt_.message(replay.problem);
  } else if (replay.finished) {
    platform::debug::output("fleetburn: the last run's end was cut short; its rows and counters were finished from its journal");
  }
  // Read after the replay, so the counters include anything it finished. Missing keys read as 0.
  loaded->record.TotalTestCount =
      static_cast<std::uint32_t>(platform::profile::readInt("TestRecord", "TotalTestCount", 0, counters));
  loaded->record.NumberOfPass =
      static_cast<std::uint32_t>(platform::profile::readInt("TestRecord", "NumberOfPass", 0, counters));

  state_ = std::move(*loaded);
  // loaded_ is set only here, so SaveSettingsAtExit writes nothing until one load has completed.
  loaded_ = true;
  // The view may lock the pages here, as MakeSettingsView does for a nonzero MPVersion.
  if (view_.settingsToControls) view_.settingsToControls(state_.record);
  ShowYield();
  return true;
}

bool StationSettings::SaveSettingsToIni(const std::string& name) {
  return devlib::WriteToolSettings(state_.ini, name, state_.record, state_.options);
}

bool StationSettings::SaveSettings() { return SaveSettingsToIni(settingsPath_); }

bool StationSettings::SaveSettingsAfterRun() {
  // The controls go into the record first, so the saved file matches the pages.
  if (view_.controlsToSettings) view_.controlsToSettings(state_.record);
  return SaveSettings();
}

std::optional<std::string> StationSettings::SaveSettingsAtExit() {
  if (!loaded_) return std::nullopt;
  std::optional<std::string> unsaved;
  // A second copy goes under the default name beside the program when the current file is
  // elsewhere. The first path that failed is the one returned.
  if (!SaveSettingsAfterRun()) unsaved = settingsPath_;
  const std::filesystem::path beside = platform::paths::resolve(devlib::kSettingsFileName);
  if (platform::paths::resolve(settingsPath_).lexically_normal() != beside.lexically_normal() &&
      !SaveSettingsToIni(beside.string()) && !unsaved) {
    unsaved = beside.string();
  }
  // The yield counters are saved in every case, and their result is not reported.
  SaveYieldCounters(state_.record, platform::paths::resolve(state_.logDir + kVadidLogName));
  return unsaved;
}

void StationSettings::ShowYield() { yieldText_ = YieldText(state_.record.NumberOfPass, state_.record.TotalTestCount); }

void StationSettings::INILoadBtnClick(FileDialogs& dialogs) {
  const std::optional<std::filesystem::path> chosen = dialogs.openFile(dialogRequest());
  if (!chosen) return;
  if (isFlashListFile(*chosen)) {
    prompt_.message(kFlashFileRefusal);
    return;
  }
  // The current path changes only on a successful load. The view's after-load step runs either
  // way.
  if (LoadSettingsFromIni(chosen->string())) settingsPath_ = chosen->string();
  if (view_.afterLoadIni) view_.afterLoadIni();
}

void StationSettings::INISaveBtnClick(FileDialogs& dialogs) {
  // The controls are pulled before the dialog, so even a cancelled dialog has updated the record.
  if (view_.controlsToSettings) view_.controlsToSettings(state_.record);
  const std::optional<std::filesystem::path> chosen = dialogs.saveFile(dialogRequest());
  if (!chosen) return;
  // The chosen path becomes current even if the write then fails.
  settingsPath_ = chosen->string();
  if (!SaveSettingsToIni(settingsPath_)) prompt_.message(SettingsNotSavedText(settingsPath_));
}

FileDialogRequest StationSettings::dialogRequest() const {
  // Dialogs open in the program folder until a dialog directory is set.
  return {kSettingsFileExtension, kSettingsFileFilter,
          dialogDirectory_.empty() ? platform::paths::programDirectory() : dialogDirectory_};
}

bool StationSettings::isFlashListFile(const std::filesystem::path& chosen) const {
  const std::filesystem::path flashFile = platform::paths::resolve(state_.record.ExtFlashFile.view());
  std::error_code error;
  // Matches the same file by identity, or else by a case-insensitive comparison of the normalised
  // paths, which also covers a file that equivalent cannot check.
  if (std::filesystem::equivalent(chosen, flashFile, error)) return true;
  return equalIgnoringCase(chosen.lexically_normal().string(), flashFile.lexically_normal().string());
}

}  // namespace fleetburn
