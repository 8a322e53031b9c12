// The loader header page (page 0 of the loader blocks) as the device library
// decodes it: the header text, the download file table, the part name and
// flash setting, and the percentages; then the whole configuration read of a
// drive on its own USB interface, whose flash pages answer with the input.
//
// Input: the loader page as the flash gives it, of any length. Its first
// bytes also pick the emulated loader header that must read back whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "config_page.h"  // drivesim: the loader header the emulated download leaves
#include "devlib/device_config.h"
#include "devlib/flash_geometry.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "fuzz_check.h"
#include "scripted_port.h"

namespace {

using Page = std::span<const std::uint8_t>;

constexpr int kPort = 2;
constexpr std::size_t kFileTableEnd = devlib::kLoaderFileTableOffset + 4 * devlib::kLoaderFileSlots;

std::uint16_t Le16(Page page, std::size_t at) { return static_cast<std::uint16_t>(page[at] | page[at + 1] << 8); }

// What a loader file table promises whoever took it from a page.
void CheckFileTable(const devlib::LoaderFileTable& table) {
  FUZZ_CHECK(table.fileCount <= devlib::kLoaderFileSlots, "the file count is kept to the table's slots");
  for (std::size_t i = table.fileCount; i < table.files.size(); ++i) {
    FUZZ_CHECK(table.files[i] == devlib::LoaderFileEntry{}, "the entries past the count are cleared");
  }
}

void CheckSetting(const devlib::FlashSetting& setting) {
  FUZZ_CHECK(setting.channels <= devlib::kMaxChannels && setting.banks <= devlib::kMaxBanks &&
                 setting.chipEnables <= devlib::kMaxBanks,
             "counts are kept to the tables they index");
  FUZZ_CHECK(setting.partName.size() <= decltype(setting.partName)::kCapacity, "the part name fits its field");
}

void CheckDecoders(Page page) {
  constexpr char kHeader[devlib::kLoaderHeaderTextBytes] = "LDBK BLOCKS V30";
  FUZZ_CHECK(devlib::IsLoaderHeader(page) ==
                 (page.size() >= sizeof kHeader && std::memcmp(page.data(), kHeader, sizeof kHeader) == 0),
             "a loader header is its text and the 0 byte after it");

  devlib::LoaderFileTable table;
  table.fileCount = 2;
  table.files[1] = {.startPage = 5, .pageCount = 6};
  const devlib::LoaderFileTable before = table;
  const bool decoded = devlib::LoadFileTableFromConfig(table, page);
  FUZZ_CHECK(decoded == (page.size() >= kFileTableEnd), "only a page that holds the table is decoded");
  if (!decoded) {
    FUZZ_CHECK(table == before, "a refused page changes nothing");
    return;
  }
  CheckFileTable(table);
  FUZZ_CHECK(table.fileCount == std::min<std::size_t>(page[devlib::kLoaderFileCountOffset], devlib::kLoaderFileSlots),
             "the file count is byte 560, at most the table's slots");
  for (std::size_t i = 0; i < table.fileCount; ++i) {
    const std::size_t at = devlib::kLoaderFileTableOffset + 4 * i;
    FUZZ_CHECK(table.files[i].startPage == Le16(page, at) && table.files[i].pageCount == Le16(page, at + 2),
               "each file is its pair of words");
  }

  devlib::FlashSetting setting;
  if (devlib::LoadFlashSettingFromConfig(setting, page)) CheckSetting(setting);
}

// The configuration read: the emulated configuration page, then the input for
// every flash page read. What the port keeps is a decoded page's promise.
void CheckConfigurationRead(Page page, std::span<const std::uint8_t> loaderBlockBytes) {
  static const std::vector<std::uint8_t> configPage = [] {
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb("fuzz");
    return drivesim::detail::configPage(config);
  }();
  std::vector<std::uint8_t> config = configPage;
  // The loader blocks the page names, so that the search reads different blocks.
  std::copy(loaderBlockBytes.begin(), loaderBlockBytes.end(), config.begin() + devlib::kParamBlockOffset + 16);

  testsupport::FakeStorage& drive = fuzz_answers::ScriptedDrive(kPort, true);
  drive.queueAnswer(fuzz_answers::ScriptedDrivePath(kPort), testsupport::AnswerWithData(config));
  drive.setDefaultAnswer(testsupport::AnswerWithData({page.begin(), page.end()}));
  devlib::StartPortFlashParams(kPort);
  std::vector<std::uint8_t> buffer(devlib::kConfigPageBytes);
  const bool read = devlib::LoadDeviceConfig(kPort, buffer, 0);
  drive.clearRecords();
  FUZZ_CHECK(read, "a drive that answers has its configuration read");

  const devlib::FlashParams params = *devlib::ParamsOfPort(kPort);
  CheckSetting(params.setting);
  CheckFileTable(params.loaderFileTable);
  devlib::FlashGeometry geometry;
  devlib::DecodeFlashGeometry(params.setting, geometry);
  FUZZ_CHECK(geometry == params.geometry, "the port's geometry is its own part's");
}

// The emulated download's loader header reads back.
void CheckRoundTrip(Page in) {
  drivesim::DriveConfig config = drivesim::DriveConfig::sataPort("fuzz");
  config.loaderFilePages.assign(in.begin() + 1, in.begin() + 1 + in[0] % 10);
  std::string part;
  for (std::size_t i = 0; i < in[11] % 40 && 12 + i < in.size(); ++i) part += static_cast<char>(0x21 + in[12 + i] % 94);
  config.flashPartName = part;
  const std::vector<std::uint8_t> page = drivesim::detail::loaderHeaderPage(config, in[1] & 7, 4096);
  FUZZ_CHECK(devlib::IsLoaderHeader(page), "the emulated header is a loader header");

  devlib::LoaderFileTable table;
  FUZZ_CHECK(devlib::LoadFileTableFromConfig(table, page), "the emulated header holds its file table");
  const std::size_t files = std::min(config.loaderFilePages.size(), devlib::kLoaderFileSlots);
  FUZZ_CHECK(table.fileCount == files, "the file count reads back");
  std::uint16_t start = 8;  // the first download file's page
  for (std::size_t i = 0; i < files; ++i) {
    FUZZ_CHECK(table.files[i].startPage == start && table.files[i].pageCount == config.loaderFilePages[i],
               "each file reads back");
    start = static_cast<std::uint16_t>(start + config.loaderFilePages[i]);
  }
  devlib::FlashSetting setting;
  FUZZ_CHECK(devlib::LoadFlashSettingFromConfig(setting, page), "the emulated header holds its flash setting");
  FUZZ_CHECK(setting.partName.view() == part.substr(0, 31), "the part name reads back, cut to its field");
  FUZZ_CHECK(setting.typeWord == config.flashTypeWord && setting.channels == config.flashChannels &&
                 setting.banks == config.flashBanks && setting.chipEnables == config.flashChipEnables,
             "the flash setting reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_answers::SilenceDebugOutput();
  const Page page(data, size);
  CheckDecoders(page);
  if (size >= 8) CheckConfigurationRead(page, page.first(8));
  if (size >= 12) CheckRoundTrip(page);
  return 0;
}
