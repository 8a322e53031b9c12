#pragma once
// What the station's port and flash dialogs show, as plain texts: the error
// report of a failed port, the drive details read from a port's drive, and
// the flash auto-detect result. Texts are byte strings as the drive and the
// station hold them (Latin-1); typos are kept as the station has always
// shown them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlib/flash_list.h"
#include "devlib/flash_params.h"
#include "devlib/settings_record.h"
#include "station/detect_candidates.h"
#include "station/settings_pages.h"

namespace fleetburn {

// --- Error report -----------------------------------------------------------

// The report lines of error code `code` from its failure detail `detail`
// (the port's 2048-byte detail of that code; shorter or empty is read as
// zeros past its end). `params` is the flash part the port worked with: its
// channels, banks and flash ID for the table and flash test reports, its
// sectors per page for the page dump. Texts with line breaks in them become
// several lines.
std::vector<std::string> BuildErrorReport(int code, std::span<const std::uint8_t> detail,
                                          const devlib::FlashParams& params);

// --- Drive details ------------------------------------------------------------

inline constexpr std::string_view kDetailFailText = "Fail";
inline constexpr std::string_view kLoaderModeText = "Loader Mode! ";

struct DriveDetails {
  std::string FWInfoEdit;
  std::string ModNumEdit;
  std::string SNEdit;
  std::string FWVerEdit;
  std::string CapEdit;
  std::string VendorNameEdit;
  std::string ProductNameEdit;
  std::string ManufacturStringEdit;
  std::string ProductStringEdit;
  std::string VIDEdit;
  std::string PIDEdit;
  bool loader = false;  // "Loader Mode! " stands in place of FWInfoEdit
};

// The USB identity and firmware information of a USB-path drive's
// configuration page into `details`; a page shorter than 4 KiB leaves it.
void DetailsFromConfigPage(std::span<const std::uint8_t> page, DriveDetails& details);

// The IDENTIFY serial number, firmware version and model of a SATA-path drive
// into `details`; a sector shorter than 512 bytes leaves it.
void DetailsFromIdentify(std::span<const std::uint8_t> sector, DriveDetails& details);

// Reads the details of the drive on `port` under the port's work session.
// The drive's configuration goes into the port's own flash values; the part
// selected for the station stays as it is. A drive that does not answer its
// INQUIRY or IDENTIFY (or a port that is busy or missing) shows "Fail" in
// the serial number, firmware version, model and capacity and counts as no
// loader.
DriveDetails ReadDriveDetails(int port);

// --- Flash auto-detect result ---------------------------------------------------

inline constexpr std::string_view kChooseFlashMessage = "Please choose one flash type";

struct FlashDetectTexts {
  std::string VendorEdit;
  std::string TypeEdit;
  std::string ChnnelBankEdit;
  std::string DrvCurrentEdit;
  std::vector<std::string> FlashTypeListBox;  // one line per candidate
  int selected = -1;                          // the line selected; -1: none
};

// The texts over the flash selection on the Flash Setting page (`state`),
// the settings record's channel, bank and drive current, and the candidates.
FlashDetectTexts BuildFlashDetectTexts(const devlib::FlashTable& table, const SettingsPageState& state,
                                       const devlib::SettingsRecord& record, const DetectCandidates& candidates);

// What the result dialog's Close does with the list's selection (-1: none).
enum class FlashCloseAction { AskToChoose, Apply, Close };
FlashCloseAction FormCloseAction(const DetectCandidates& candidates, int selectedLine);

// The candidate as the flash selection: its vendor on the Flash Setting
// page, its row as the preferred part, the part list filled again and the
// selection applied.
void ApplyDetectCandidate(SettingsPages& pages, const DetectCandidates& candidates, int line);

}  // namespace fleetburn
