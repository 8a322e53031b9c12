/*
 * Detects the flash part on the first active port and selects it on the settings pages. detect
 * switches the port to vendor mode, installs a temporary copy of the flash parameters, reads the
 * controller's ID report and scans the flash table for rows with the same ID bytes and CE count,
 * then removes the override and jumps to the loader. Each match goes through selectMatch, which
 * sets vendor, part, channel, bank and drive current on the pages, applies them and writes them to
 * the settings file. candidates_, report_ and flashKeysSaved_ are reset by each detection and read
 * by the button handler afterwards.
 */
#include "station/flash_auto_detect.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "devlib/controller_tests.h"
#include "devlib/device_helpers.h"
#include "devlib/drive_state.h"
#include "devlib/flash_params.h"
#include "devlib/settings_file.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "station/port_record.h"

namespace fleetburn {
namespace {

constexpr const char* kSection = "FlashSetting";

// Item i of the channel and bank combos holds the value i + 1.
int ComboIndexOfCount(int value) { return value >= 1 && value <= 8 ? value - 1 : 0; }

// Sets `busy` for the lifetime of the object and tells the hook.
class BusyScope {
 public:
  // The flag is set before the hook hears true; the hook is held by reference, so the
  // std::function passed in must outlive the scope.
  BusyScope(bool& busy, const std::function<void(bool)>& hook) : busy_(busy), hook_(hook) {
    busy_ = true;
    if (hook_) hook_(true);
  }
  ~BusyScope() {
    busy_ = false;
    if (hook_) hook_(false);
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool& busy_;
  const std::function<void(bool)>& hook_;
};

}  // namespace

// One bank gives 1; two banks, or four banks on two CEs, give 2; anything else, such as four banks
// on four CEs or zero banks, gives 3.
std::uint8_t DetectedDriveCurrent(int banks, int chipEnables) {
  if (banks == 1) return 1;
  if (banks == 2 || (banks == 4 && chipEnables == 2)) return 2;
  return 3;
}

std::string FlashReportText(const FlashIdReport& r) {
  std::array<char, 512> text{};
  std::snprintf(text.data(), text.size(),
                "Flash's CE:%d\nFlash's Maker Code:%X\nFlash's Device Code:%X\nFlash's 3rd Code:%X\n"
                "Flash's 4th Code:%X\nFlash's 5th Code:%X\nSSD's total channel:%d\nSSD's total bank:%d\n",
                r[kReportChipEnables], r[0], r[1], r[2], r[3], r[4], r[kReportChannels], r[kReportBanks]);
  return text.data();
}

std::string FlashKeysNotSavedText(const std::string& path) {
  return "The detected flash setting could not be written to " + path;
}

// Each write call stands before `&& ok`, so it is never short-circuited and all four keys are
// attempted after an earlier failure; the result is true only when all four succeeded.
bool WriteFlashSettingToIni(const std::string& fileName, devlib::SettingsRecord record) {
  const std::filesystem::path file = platform::paths::resolve(fileName);
  bool ok = platform::profile::writeString(kSection, "FlashUniName", record.FlashUniName.view(), file);
  ok = platform::profile::writeString(kSection, "Channel", std::to_string(record.Channel), file) && ok;
  ok = platform::profile::writeString(kSection, "Bank", std::to_string(record.Bank), file) && ok;
  return platform::profile::writeString(kSection, "DrvCurrent", std::to_string(record.DrvCurrent), file) && ok;
}

// The letters at positions 6 and 7 are looked up in the two tables; a name under eight characters,
// or letters in neither table, gives an empty text, and a letter listed in several rows adds lines
// for each.
std::string DecodeNameText(std::string_view name) {
  if (name.size() < 8) return {};
  const char block = name[6];
  const char layout = name[7];
  const auto blocks = devlib::BlockLetterTable();
  const auto layouts = devlib::ChannelBankLetterTable();
  std::string text;
  std::array<char, 128> line{};
  // Both tables walked together, row by row, as the letters were assigned.
  for (std::size_t row = 0; row < std::max(blocks.size(), layouts.size()); ++row) {
    if (row < blocks.size() && blocks[row].letter == block) {
      const devlib::BlockLetterRow& b = blocks[row];
      std::snprintf(line.data(), line.size(), "Block Unit:%d\nBlock Page:%d\nPage Size: %dK\nDie: %d\nDieoffset?: %d\n",
                    b.blockUnit, b.pages, b.pageKB, b.dies, b.dieOffset);
      text += line.data();
    }
    if (row < layouts.size() && layouts[row].letter == layout) {
      std::snprintf(line.data(), line.size(), "Channel:   %d\nBank:      %d\n", layouts[row].channels,
                    layouts[row].banks);
      text += line.data();
    }
  }
  return text;
}

FlashAutoDetect::FlashAutoDetect(StationSettings& settings, SettingsPages& pages, platform::prompt::Prompt& prompt)
    : settings_(settings), pages_(pages), prompt_(prompt) {}

// The lowest-numbered active port is used; with none, or when its device path cannot be set, only
// kNoDetectDevice is shown. The busy scope lasts to the end, so the result messages appear while
// the flag is still set.
void FlashAutoDetect::FlashAutoDetectBtnClick() {
  int port = -1;
  if (ActivePortCount > 0) {
    const auto first = std::find_if(PortTable.begin(), PortTable.end(), [](const PortRecord& r) { return r.active != 0; });
    if (first != PortTable.end()) port = static_cast<int>(first - PortTable.begin());
  }
  if (port < 0 || !SetPortDevicePath(port, PortTable[static_cast<std::size_t>(port)].devicePath)) {
    prompt_.message(kNoDetectDevice);
    return;
  }
  const BusyScope scope(busy_, busyHook_);
  detect(port);
  // Each match overwrites flashKeysSaved_, so this reports the last match's write only; with no
  // match it stays true from detect.
  if (!flashKeysSaved_) {
    prompt_.message(FlashKeysNotSavedText(platform::paths::resolve(devlib::kSettingsFileName).string()),
                    platform::prompt::kErrorBox);
  }
  if (candidates_.count > 0) {
    if (showResult_) showResult_(candidates_);
    pages_.BinFileChkClick();
  } else {
    prompt_.message(kFlashNotFound);
    prompt_.message(FlashReportText(report_));
  }
}

void FlashAutoDetect::detect(int port) {
  devlib::SwitchVendorMode(port, true);
  // The RAM code runs with the detection's drive current and no bank count,
  // in the port's own parameters: the part selected stays as it is.
  devlib::FlashParams params = *devlib::CurrentFlashParams();
  // A copy, so the selected part's published parameters stay unchanged; the null replacement below
  // drops it again.
  params.drvCurrent = 2;
  params.setting.banks = 0;
  devlib::ReplacePortFlashParams(port, std::make_shared<const devlib::FlashParams>(params));

  candidates_ = {};
  report_.fill(0);
  flashKeysSaved_ = true;
  std::vector<std::uint8_t> buffer(devlib::kControllerTestBufferSize, 0);
  if (devlib::AutoDetectFlash(port, buffer, 0)) {
    std::copy_n(buffer.begin(), report_.size(), report_.begin());
    const devlib::FlashTable& table = settings_.flashTable();
    const int rows = std::clamp(table.FlashEntryCount, 0, devlib::kFlashTableRows);
    for (int row = 0; row < rows; ++row) {
      const devlib::FlashListEntry& entry = table.entries[static_cast<std::size_t>(row)];
      // A row matches only when every byte of its ID equals the report's leading bytes and its CE
      // count equals the reported one.
      if (!std::equal(entry.flashId.begin(), entry.flashId.end(), report_.begin()) ||
          entry.ceCount != report_[kReportChipEnables]) {
        continue;
      }
      // Checked before selectMatch, so a candidate slot is always free when written; only a match
      // past the limit logs the warning.
      if (candidates_.count == kDetectCandidateLimit) {
        platform::debug::output("Flash auto-detect: more than 10 parts match; the first 10 are candidates",
                                platform::debug::Level::Warning);
        break;
      }
      selectMatch(row);
    }
  }
  // Runs whether or not detection succeeded.
  devlib::ReplacePortFlashParams(port, nullptr);
  devlib::JumpToLoader(port, 0, 0);
}

void FlashAutoDetect::selectMatch(int row) {
  const devlib::FlashTable& table = settings_.flashTable();
  SettingsPageState& state = pages_.state();
  devlib::SettingsRecord& record = settings_.record();
  record.FlashUniName = table.entries[static_cast<std::size_t>(row)].uniName;

  // The last vendor whose rows start at or before the row.
  const int vendorCount = std::clamp(table.FlashVendorCount, 0, devlib::kFlashVendorLimit);
  // Example: vendor starts {0, 5, 5, 12} and row 7 stop the loop at vendor 3, so vendor 2 is
  // chosen, passing over the empty vendor 1; part is 7 - 5 = 2.
  int vendor = 0;
  while (vendor < vendorCount && table.FlashVendorStart[static_cast<std::size_t>(vendor)] <= row) ++vendor;
  --vendor;
  // Reached with no vendor at or before the row; the record's name is already set, but no
  // candidate is counted and nothing is applied.
  if (vendor < 0) return;
  state.FlashVendorCmbx.index = vendor;
  pages_.UpdateFlashList(false);
  const int part = row - table.FlashVendorStart[static_cast<std::size_t>(vendor)];
  state.FlashCodeCmBx.index = part;

  const auto slot = static_cast<std::size_t>(candidates_.count);
  candidates_.vendorIdx[slot] = vendor;
  candidates_.partIdx[slot] = part;
  ++candidates_.count;

  // A count outside the combos' 1..8 selects item 0, and the record takes
  // what that item means before anything applies the part: the part is
  // applied, shown and written with the counts the pages hold.
  state.FlashChanCmBx.index = ComboIndexOfCount(report_[kReportChannels]);
  state.FlashBankCmBx.index = ComboIndexOfCount(report_[kReportBanks]);
  // Example: 4 channels select item 3 and record 4; 0 or 9 channels select item 0 and record 1.
  record.Channel = static_cast<std::uint8_t>(state.FlashChanCmBx.index + 1);
  record.Bank = static_cast<std::uint8_t>(state.FlashBankCmBx.index + 1);
  record.DrvCurrent = DetectedDriveCurrent(report_[kReportBanks], report_[kReportChipEnables]);
  state.DrvCurrentCmBx.index = record.DrvCurrent;  // item i is code i

  pages_.FlashInfoChange();
  // The record is read again after FlashInfoChange, which copies the controls back into it.
  flashKeysSaved_ = WriteFlashSettingToIni(devlib::kSettingsFileName, settings_.record());
}

void FlashAutoDetect::DecodeNameBnClick(std::string_view name) {
  const std::string text = DecodeNameText(name);
  if (!text.empty()) prompt_.message(text);
}

}  // namespace fleetburn
