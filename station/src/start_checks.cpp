/*
 * Decides whether a run may start, from the settings record, the settings pages and the flash part
 * the station found. CheckStart applies its checks in a fixed order: the capacity choice, then
 * channel and bank counts, then the selected bin files and serial-number length, then the RD page
 * modes, then the enabled items, and last the download list. The first check that fails ends the
 * call with a Refused or NoRun verdict and a message. A capacity mismatch also clears the earlier
 * results of the attached ports before refusing. A run that passes may carry a claim-new or
 * table-mode flag, or a shared download file list built from Init.bin and the chosen bins.
 */
#include "station/start_checks.h"

#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "station/test_items.h"

namespace fleetburn {

namespace {

constexpr const char* kInitBinName = "Init.bin";

// Only 1, 2, 4 and 8 pass; 0, 3 and 16 all fail.
bool PowerOfTwoUpTo8(std::uint8_t count) { return count == 1 || count == 2 || count == 4 || count == 8; }

StartCheck Refused(std::string message) { return {StartVerdict::Refused, std::move(message)}; }

// The error_code overload does not throw, so an unreadable path or a directory reads as missing.
bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Looks at indices 1 through 28 only, so ItemEnable needs at least 29 entries and index 0 is never
// consulted.
bool AnyItemEnabled(const devlib::SettingsRecord& record) {
  for (int item = 1; item <= 28; ++item) {
    if (record.ItemEnable[static_cast<std::size_t>(item)] != 0) return true;
  }
  return false;
}

// Every item whose name is an entry of the check list, checked or not.
std::vector<int> CheckListItems(const SettingsPageState& pages) {
  // A name shared by several rows yields each of them, and duplicates are kept: "Write Test
  // (Full)" names rows 14 and 24, so both may be pushed.
  std::vector<int> items;
  for (const CheckListEntry& entry : pages.FunCheckListBox) {
    for (const int item : ItemNumbersNamed(entry.text)) items.push_back(item);
  }
  return items;
}

// Stops at the smaller of portCount and the table size, so a portCount larger than the table
// cannot index past it; ports whose hubState is 0 keep their results.
void ClearAttachedResults(const SettingsPageState& pages, PortRecordTable& table, int portCount) {
  const std::vector<int> items = CheckListItems(pages);
  for (int port = 0; port < portCount && port < static_cast<int>(table.size()); ++port) {
    PortRecord& record = table[static_cast<std::size_t>(port)];
    if (record.hubState == 0) continue;
    for (const int item : items) record.itemResult[static_cast<std::size_t>(item)] = 0;
    record.finalResult = 0;
  }
}

}  // namespace

// The port is zero-based, and the text is one-based: port 0 reads "#1".
std::string NtfsPartitionText(int port) {
  return "Please remove the #" + std::to_string(port + 1) + " SSD's disk partition (NTFS) before initialize the SSD.";
}

StartCheck CheckStart(const StartInputs& in, PortRecordTable& table, int portCount) {
  const devlib::SettingsRecord& record = in.record;
  const SettingsPageState& pages = in.pages;

  // Index 0 or an index past the choice table skips this check; for example, index 2 whose listed
  // size differs from flashCapacityGB refuses.
  const int capacity = pages.CapacityCmBx.index;
  if (capacity > 0 && capacity < static_cast<int>(kCapacityChoiceGB.size()) &&
      kCapacityChoiceGB[static_cast<std::size_t>(capacity)] != in.flashCapacityGB) {
    ClearAttachedResults(pages, table, portCount);
    return Refused("Please make sure the Flash parameter selection!");
  }
  // In special mode any channel and bank counts are let through.
  if (!in.specialMode) {
    if (!PowerOfTwoUpTo8(record.Channel)) {
      return Refused("Please check total channel's number, only support 1, 2, 4 and 8 channel");
    }
    if (!PowerOfTwoUpTo8(record.Bank)) {
      return Refused("Please check total bank's number, only support 1, 2, 4 and 8 bank");
    }
  }
  // Found as the firmware file check finds them: a name of another case
  // (a folder copied from a Windows line) is the same file.
  const std::filesystem::path sataBin = platform::paths::resolveIn(in.programDirectory, in.bins.SataBinName);
  const std::filesystem::path usbBin = platform::paths::resolveIn(in.programDirectory, in.bins.UsbBinName);
  // SATA is tested before USB, so when both files are missing only the SATA path is reported.
  if (pages.SataBinChk && !Exists(sataBin)) return Refused("<WARNING> Can't find file : " + sataBin.string());
  if (pages.UsbBinChk && !Exists(usbBin)) return Refused("<WARNING> Can't find file : " + usbBin.string());
  // With both bins selected, SNMinLength must be at least 12; 11 is refused.
  if (pages.SataBinChk && pages.UsbBinChk && record.SNMinLength < 12) {
    return Refused(
        "When mptool download SATA and USB codes to flash simultaneously, the length of SN is'nt less than 12");
  }
  StartCheck check;
  // Only the RD page sets these flags, and ClaimNew wins over every table option.
  if (in.activePageCaption == "RD") {
    if (pages.ClaimNewChk) {
      check.claimNew = true;
    } else if (pages.GetDefTabChk || pages.PutDefTabChk || pages.GetLaterTabChk || pages.PutLaterTabChk) {
      check.tableMode = true;
    }
  }
  // Either mode returns here, before the items are examined and before any download list is built.
  if (check.claimNew || check.tableMode) return check;

  if (!AnyItemEnabled(record)) return {StartVerdict::NoRun};
  constexpr std::size_t kDownload = 6, kCheckTables = 9;
  // Only Download (6) and Check Tables (9) need firmware files; with neither enabled, the run
  // starts with no download list.
  if (record.ItemEnable[kDownload] == 0 && record.ItemEnable[kCheckTables] == 0) return check;

  const int bins = (pages.SataBinChk ? 1 : 0) + (pages.UsbBinChk ? 1 : 0);
  if (bins == 0) return Refused("At lease one bin file needed!");
  // Init.bin always comes first, then SATA before USB; this is the order handed to
  // BuildDownloadFileList.
  std::vector<std::filesystem::path> names{platform::paths::resolveIn(in.programDirectory, kInitBinName)};
  if (bins == 2) {
    names.push_back(sataBin);
    names.push_back(usbBin);
  } else {
    names.push_back(pages.SataBinChk ? sataBin : usbBin);
  }
  // This is refused only when both bins are chosen: 64 pages per block refuses, while 128 passes.
  if (bins == 2 && in.pagesPerBlock <= 64) {
    return Refused(
        "The Block Page number of flash is too small, then MP can't download SATA and USB codes simultaneously");
  }
  for (const std::filesystem::path& name : names) {
    // A missing file here gives NoRun with a message rather than Refused.
    if (!Exists(name)) return {StartVerdict::NoRun, "Can't open: " + name.string()};
  }
  std::optional<devlib::DownloadFileList> list = devlib::BuildDownloadFileList(names, in.sectorsPerPage);
  if (!list) {
    // The files are there but give no list for this flash part (its page size, their length).
    return {StartVerdict::NoRun, "Can't download: the firmware files give no page list for this flash part"};
  }
  // Once built, the list is held as const behind a shared_ptr, so every holder sees the same list
  // and none can change it.
  check.downloadList = std::make_shared<const devlib::DownloadFileList>(std::move(*list));
  return check;
}

}  // namespace fleetburn
