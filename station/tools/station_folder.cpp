/*
 * Builds a folder the station can run from: a log folder, a flash part list, RAM code images,
 * download files, and a settings file carrying the caller's test items. The part list is written
 * first and then read back through the devlib loaders, because the firmware file names come from
 * decoding that part. The settings then name the same part with the same channel and bank counts.
 * A step that fails returns a text, and an empty return means no step reported an error.
 */
#include "station_folder.h"

#include <system_error>

#include "devlib/device_helpers.h"
#include "devlib/flash_geometry.h"
#include "devlib/flash_list.h"
#include "devlib/flash_params.h"
#include "devlib/settings_record.h"
#include "testsupport/emulated_drives_part.h"
#include "testsupport/firmware_images.h"
#include "testsupport/flash_list_builder.h"
#include "testsupport/ram_code_images.h"
#include "testsupport/settings_file_builder.h"

namespace fleetburn::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVendor = "Tolvane";
constexpr const char* kPartName = "TV64G2A";
constexpr const char* kUniName = "TVA";
constexpr int kChannels = 4;
constexpr int kBanks = 2;

// The names the station gives the SATA and USB firmware files of the part.
bool BinNames(const fs::path& flashList, std::string& sata, std::string& usb) {
  devlib::FlashTable table;
  if (!devlib::LoadFlashList(flashList.string(), table).ok) return false;
  const int row = devlib::FindFlashEntry(table, kUniName);
  if (row < 0) return false;
  devlib::FlashParams params;
  devlib::SettingsRecord settings;
  // Channel and bank are set before decoding, with the same values the settings file is given
  // below.
  settings.Channel = kChannels;
  settings.Bank = kBanks;
  devlib::DecodeFlashSetting(params, settings, table, row);
  // BuildProductModelCode works on this template in place, and a false return stops the folder.
  sata = "SYS_WXYZ.bin";
  if (!devlib::BuildProductModelCode(sata, params)) return false;
  usb = sata;
  // The USB file name differs from the SATA name only in its fifth character, which is set to 'U'.
  usb[4] = 'U';
  return true;
}

}  // namespace

std::string MakeStationFolder(const fs::path& given, std::span<const TestItemKey> testItems) {
  // The library reads a relative name from the program's folder; the files
  // are written and read back by one name that cannot be taken two ways.
  std::error_code error;
  // Made absolute first, so each file is written and read back under the same path.
  const fs::path folder = fs::absolute(given, error);
  if (error) return given.string() + ": " + error.message();
  fs::create_directories(folder / "log", error);
  if (error) return folder.string() + ": " + error.message();
  testsupport::FlashListBuilder list;
  list.vendor(kVendor).part(testsupport::EmulatedDrivesPartSpec(kUniName, kPartName));
  list.writeTo(folder / "Flash.ini");
  std::string sata, usb;
  // The list just written is loaded again here, so a list the loader rejects is reported at once.
  if (!BinNames(folder / "Flash.ini", sata, usb)) return "the part list just written does not load";
  testsupport::WriteRamCodeImages(folder);
  // 16 × 512 = 8192 bytes, under the two names derived from the part.
  testsupport::WriteDownloadFileSet(folder, 16 * 512, sata, usb);

  testsupport::SettingsFileBuilder settings;
  settings.section("Setting")
      .key("TimeOut", 5)
      .section("FlashSetting")
      .key("FlashUniName", kUniName)
      .key("Channel", kChannels)
      .key("Bank", kBanks)
      .section("TestItems");
  // The caller's keys go into [TestItems] in the order given.
  for (const TestItemKey& key : testItems) settings.key(key.name, key.value);
  settings.section("DeviceSetting")
      .key("SerialNum", "TVD000000001")
      .key("SNAutoInc", 1)
      .key("UID", "500A0751")
      .key("UIDAutoInc", 1)
      .key("ModelNum", "Tolvane KWFA4X SSD")
      .writeTo(folder / "DODEVUDU.ini");
  // An empty text means success.
  return {};
}

}  // namespace fleetburn::tools
