#pragma once
// The flash auto-detect of the "Flash Setting" page: the first active drive
// loads its RAM code and reports the flash ID bytes and its channel, bank
// and chip-enable counts; every row of the flash part list with those five
// ID bytes and that chip-enable count becomes a candidate, the last one is
// selected with the detected channel, bank and drive current, and the four
// flash keys go to DODEVUDU.ini beside the program. Also the explanation of
// a firmware file name's geometry letters.
//
// The detection runs on the calling (GUI) thread. While it runs the station
// is busy: hot-plug rescans wait until it ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devlib/settings_record.h"
#include "platform/prompt.h"
#include "station/detect_candidates.h"
#include "station/settings_io.h"
#include "station/settings_pages.h"

namespace fleetburn {

inline constexpr std::size_t kFlashIdReportBytes = 512;
// What the drive answers to the flash ID read: the five ID bytes, then the
// channel, bank and chip-enable counts at the positions below.
using FlashIdReport = std::array<std::uint8_t, kFlashIdReportBytes>;
inline constexpr const char* kNoDetectDevice = "No connected device for detecting!!";
inline constexpr const char* kFlashNotFound = "Not found, check your flash list!!";

// Positions in the flash ID report.
inline constexpr std::size_t kReportChannels = 7;
inline constexpr std::size_t kReportBanks = 8;
inline constexpr std::size_t kReportChipEnables = 9;

// The drive current code a detected layout takes: 1 (4 mA) for one bank;
// 2 (6 mA) for two banks, or four banks on two chip enables; else 3 (8 mA).
std::uint8_t DetectedDriveCurrent(int banks, int chipEnables);

// The report as the not-found message details it.
std::string FlashReportText(const FlashIdReport& report);

// What the operator is told when the four flash keys could not be written
// to the settings file at `path`.
std::string FlashKeysNotSavedText(const std::string& path);

// Writes FlashUniName, Channel, Bank and DrvCurrent, in that order, into
// [FlashSetting] of `fileName` (beside the program unless it names a
// directory) with the private-profile writer, which keeps every other line.
bool WriteFlashSettingToIni(const std::string& fileName, devlib::SettingsRecord record);

// What characters 7 and 8 of a firmware file name say: the block letter's
// geometry and the channel/bank letter's layout. Empty for a name shorter
// than 8 characters or letters no table holds.
std::string DecodeNameText(std::string_view name);

class FlashAutoDetect {
 public:
  FlashAutoDetect(StationSettings& settings, SettingsPages& pages, platform::prompt::Prompt& prompt);

  // The result dialog, shown modally when a part matched.
  void setResultDialog(std::function<void(const DetectCandidates&)> show) { showResult_ = std::move(show); }
  // Told when a detection starts (true) and ends (false).
  void setBusyHook(std::function<void(bool)> hook) { busyHook_ = std::move(hook); }

  // The "Auto Detect" button: the drive of the first active slot of
  // PortTable, none when ActivePortCount is 0. Four flash keys that could
  // not be written are said, with the file, before the result dialog.
  void FlashAutoDetectBtnClick();
  // The "DecodeName" button: shows DecodeNameText of `name` unless it is empty.
  void DecodeNameBnClick(std::string_view name);

  bool busy() const { return busy_; }
  const DetectCandidates& candidates() const { return candidates_; }
  // The last report read; zeros when the read failed.
  const FlashIdReport& report() const { return report_; }

 private:
  void detect(int port);
  void selectMatch(int row);

  StationSettings& settings_;
  SettingsPages& pages_;
  platform::prompt::Prompt& prompt_;
  std::function<void(const DetectCandidates&)> showResult_;
  std::function<void(bool)> busyHook_;
  DetectCandidates candidates_;
  FlashIdReport report_{};
  bool flashKeysSaved_ = true;  // the last match's keys reached the settings file
  bool busy_ = false;
};

}  // namespace fleetburn
