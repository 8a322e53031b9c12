// The files the firmware download and the RAM code load send to a drive:
// what makes a RAM code image, a download file list and a firmware page
// accepted, and what an accepted file becomes.
//
// Input: a selector byte, a byte of the part (sectors per page, pages per
// block), the serial number and world wide name texts (a length byte, then
// the bytes), then the file.
//   selector 0: the file is GDP.bin, written to an emulated controller;
//   selector 1: the file is Init.bin of a download list, beside a good bin;
//   selector 2: the file is the SATA bin beside a good Init.bin, and its
//               first page is customised with the identity (selector 3 the
//               same on the USB side).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devlib/controller_access.h"
#include "devlib/firmware_download.h"
#include "devlib/firmware_page.h"
#include "devlib/flash_params.h"
#include "devlib/port_io.h"
#include "devlib/ram_code.h"
#include "drivesim/config.h"
#include "drivesim/line.h"
#include "file_fuzz_support.h"
#include "fuzz_check.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace {

// The port in Fleetburn's port table that EmulatedPort wires to its drive and that every RAM code
// load goes to.
constexpr int kPort = 1;
constexpr std::uint32_t kRamWindow = 0x40000000;  // where the emulated controller maps RAM address 0
// Offset at which HasMagic looks for a file's magic text.
constexpr std::size_t kMagicAt = 0x300;
// One past the parameter block's last byte; when an image carries GDP_ or TST_ magic, bytes in
// this range may be patched, so the image comparison skips them.
constexpr std::size_t kParamBlockEnd = devlib::kParamBlockAt + devlib::kParamBlockSize;

// Maps one input byte to a part: choice % 6 picks sectors per page and (choice / 6) % 4 picks
// pages per block, so only 24 parts exist. For example, choice 7 gives 4 sectors and 128 pages.
// The value 1 sector per page is there so the download list refusal is reached; 3 gives a page
// size the (spp / 2) capacity check rounds down.
devlib::FlashParams Part(std::uint8_t choice) {
  static constexpr std::array<std::uint8_t, 6> kSectorsPerPage{2, 4, 8, 16, 1, 3};
  static constexpr std::array<std::uint16_t, 4> kPagesPerBlock{64, 128, 256, 512};
  devlib::FlashParams p;
  p.setting.typeWord = 0x224A;
  p.setting.channels = 4;
  p.setting.banks = 2;
  p.setting.chipEnables = 2;
  p.setting.eccMode = 2;
  p.geometry.sectorsPerPage = kSectorsPerPage[choice % kSectorsPerPage.size()];
  p.geometry.pagesPerBlock = kPagesPerBlock[(choice / kSectorsPerPage.size()) % kPagesPerBlock.size()];
  p.geometry.blockValue = 4096;
  p.geometry.planes = 2;
  p.geometry.halfPlaneBlocks = 1024;
  p.geometry.bankMap = {0, 1, 2, 3, 0, 0, 0, 0};
  p.loaderFileTable.files[0].startPage = 8;
  p.vid = 0x3a8e;
  p.pid = 0x0a4f;
  p.vendorName.assign("Tolvane");
  p.productName.assign("KWFA4X");
  p.modelNum.assign("Tolvane KWFA4X SATA SSD");
  p.firmwareVer.assign("A4X10001");
  p.oui.assign("001122");
  return p;
}

// One emulated drive on the controller's own USB interface, in loader mode.
class EmulatedPort {
 public:
  // Installs the emulated line as the storage backend before the port table and transport are set,
  // then fills the port's record and flash parameters before the drive is switched to loader mode.
  // Any failing step stops the run through FUZZ_CHECK.
  EmulatedPort() {
    platform::storage::installBackend(line_);
    devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn);
    drive_ = &line_->addDrive(drivesim::DriveConfig::ownUsb("\\\\?\\usbstor#disk&ven_tolvane#fuzz"));
    drive_->wire().setEnabled(false);  // a log of every load would grow without end
    FUZZ_CHECK(devlib::SetPortTransport(kPort, drive_->config().path, 1, 0) && devlib::ApplyVendorOpcodeSet(kPort),
               "the emulated port is wired");
    devlib::PortIoRecord& record = *devlib::PortIo(kPort);
    record.loaderBlocks = {2, 3, 0x10, 0x11};
    record.layoutWords = {33, 1, 32, 0};
    // Part(2) is 8 sectors per page and 64 pages per block (2 % 6 = 2, 2 / 6 = 0). The controller
    // always gets this part, whatever the input's part byte picks.
    devlib::PublishFlashParams(Part(2));
    devlib::StartPortFlashParams(kPort);
    FUZZ_CHECK(devlib::SwitchRunMode(kPort, devlib::kLoaderRunMode, 0), "the emulated drive runs its loader");
  }
  drivesim::Drive& drive() { return *drive_; }

 private:
  // Declared before line_, so the fast clock exists before the line is built and is destroyed only
  // after it.
  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<drivesim::Line> line_ = std::make_shared<drivesim::Line>();
  // Non-owning; the drive belongs to line_.
  drivesim::Drive* drive_ = nullptr;
};

// True only when the magic starts at 0x300 and ends inside both the text and limit. With a limit
// of 512 (one sector per page), even a 4-byte magic ending at 772 fails.
bool HasMagic(std::string_view bytes, std::size_t limit, std::string_view magic) {
  return bytes.size() >= kMagicAt + magic.size() && kMagicAt + magic.size() <= limit &&
         bytes.substr(kMagicAt, magic.size()) == magic;
}

// The static port is built on the first selector-0 input only and then reused. The buffer holds
// 512 extra bytes of 0xEE so a write past the image shows up.
void CheckRamCodeImage(std::string_view file, const fuzz_files::ScratchFolder& scratch) {
  static EmulatedPort port;
  fuzz_files::writeFile(scratch / "GDP.bin", file);
  std::vector<std::uint8_t> image(devlib::kRamCodeImageSize + 512, 0xEE);
  const bool loaded = devlib::WriteRamCodeImage(kPort, image, "GDP.bin", 0);
  FUZZ_CHECK(loaded == !file.empty(), "a RAM code image is refused only when it is empty");
  if (!loaded) return;
  const std::size_t kept = std::min(file.size(), devlib::kRamCodeImageSize);
  // The magic must lie inside the kept bytes, because a file longer than the image is cut to
  // kRamCodeImageSize.
  const bool patched = HasMagic(file, kept, "GDP_") || HasMagic(file, kept, "TST_");
  for (std::size_t at = 0; at < devlib::kRamCodeImageSize; ++at) {
    if (patched && at >= devlib::kParamBlockAt && at < kParamBlockEnd) continue;
    const auto expected = at < kept ? static_cast<std::uint8_t>(file[at]) : devlib::kImageFill;
    FUZZ_CHECK(image[at] == expected, "the image holds the file's bytes, then the fill, outside the parameter block");
  }
  FUZZ_CHECK(image[devlib::kRamCodeImageSize] == 0xEE, "nothing is written past the image");
  // The controller's RAM at address 0 appears at kRamWindow, so the bytes sent are read back from
  // there.
  FUZZ_CHECK(port.drive().memory(kRamWindow, devlib::kRamCodeImageSize) ==
                 std::vector<std::uint8_t>(image.begin(), image.begin() + devlib::kRamCodeImageSize),
             "the controller holds the image sent");
}

// A file that passes every check: its magic at 0x300 and a few pages.
std::string GoodFile(std::string_view magic) {
  std::string bytes(3000, '\x5A');
  bytes.replace(kMagicAt, magic.size(), magic);
  return bytes;
}

void CheckIdentity(std::string_view firstPage, bool usb, std::string_view serial, std::string_view wwn,
                   const devlib::FlashParams& params) {
  std::vector<std::uint8_t> page(firstPage.begin(), firstPage.end());
  const std::vector<std::uint8_t> before = page;
  const bool customised = devlib::CustomiseFirmwarePage(
      page, usb ? devlib::FirmwarePageSide::Usb : devlib::FirmwarePageSide::Sata, serial, wwn, params);
  namespace fp = devlib::firmware_page;
  // A page is customised exactly when it is at least kMinPageSize; a refused page must then come
  // back with every byte unchanged.
  FUZZ_CHECK(customised == (page.size() >= fp::kMinPageSize), "a page is customised when it holds the identity");
  for (std::size_t at = 0; at < page.size(); ++at) {
    if (customised && at >= fp::kIdentifyImage && at < fp::kIdentifyImage + fp::kIdentifyImageSize) continue;
    FUZZ_CHECK(page[at] == before[at], "the identity changes nothing outside the IDENTIFY image region");
  }
}

// The file under test takes one slot of the two-file list and GoodFile fills the other, so any
// refusal comes from the fuzzed file or the page size.
void CheckDownloadList(std::string_view file, bool fileIsInit, const devlib::FlashParams& params,
                       const fuzz_files::ScratchFolder& scratch) {
  fuzz_files::writeFile(scratch / "Init.bin", fileIsInit ? file : GoodFile("INT"));
  fuzz_files::writeFile(scratch / "sata.bin", fileIsInit ? GoodFile("KWSS") : file);
  const std::uint8_t spp = params.geometry.sectorsPerPage;
  const auto list = devlib::BuildDownloadFileList({"Init.bin", "sata.bin"}, spp);
  // Only a part with one sector per page (choice % 6 == 4) has spp below 2.
  FUZZ_CHECK(list.has_value() == (spp >= 2), "a list of two present files is refused only for its page size");
  if (!list) return;

  std::uint32_t nextPage = devlib::kFirstFirmwarePage;
  const std::array<std::size_t, 2> sizes{fileIsInit ? file.size() : 3000, fileIsInit ? 3000 : file.size()};
  for (std::size_t k = 0; k < list->files.size(); ++k) {
    const devlib::DownloadFile& entry = list->files[k];
    FUZZ_CHECK(entry.startPage == nextPage, "the files follow each other from page 8");
    FUZZ_CHECK(entry.sizeBytes == sizes[k], "an entry has its file's size");
    // A page is taken to hold (spp / 2) * 1024 bytes: with 4 sectors that is 2048, so a 3000-byte
    // file needs at least 2 pages. The product is widened to 64 bits so it cannot overflow.
    FUZZ_CHECK(std::uint64_t{entry.pageCount} * (spp / 2) * 1024 >= entry.sizeBytes,
               "a file's pages hold all of it");
    nextPage += entry.pageCount;
  }

  // Each header must sit in the file's first page, spp * 512 bytes long.
  const bool headersGood = HasMagic(fileIsInit ? file : GoodFile("INT"), params.geometry.sectorsPerPage * 512u, "INT") &&
                           HasMagic(fileIsInit ? GoodFile("KWSS") : file, params.geometry.sectorsPerPage * 512u, "KWSS");
  // After the loop nextPage is one past the last file's last page, which must not pass the block's
  // page count.
  const bool fits = nextPage <= params.geometry.pagesPerBlock;
  const auto opened = devlib::OpenDownloadFiles(*list, params);
  FUZZ_CHECK(opened.has_value() == (headersGood && fits),
             "the files are accepted exactly when their headers are right and they fit the loader block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("firmware-files");
  std::string_view input = fuzz_files::textOf(data, size);
  // Inputs shorter than 3 bytes are skipped.
  if (input.size() < 3) return 0;
  const auto selector = static_cast<std::uint8_t>(input[0]);
  const devlib::FlashParams params = Part(static_cast<std::uint8_t>(input[1]));
  input.remove_prefix(2);
  const auto take = [&input]() {
    // The length byte is taken mod 32 and capped at what follows it. For example, 0x25 followed by
    // "abcdefgh" gives 37 % 32 = 5, so the text is "abcde". A lone last byte gives an empty text
    // and is consumed.
    const std::size_t length = input.empty() ? 0 : std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 32, input.size() - 1);
    const std::string_view text = input.empty() ? std::string_view{} : input.substr(1, length);
    input.remove_prefix(std::min(input.size(), length + 1));
    return text;
  };
  const std::string_view serial = take();
  const std::string_view wwn = take();
  const std::string_view file = input;

  // Selectors 2 and 3 share the default branch; 3 customises the USB side. The first page is spp *
  // 512 bytes of the file, or all of it when the file is shorter.
  switch (selector % 4) {
    case 0:
      CheckRamCodeImage(file, scratch);
      break;
    case 1:
      CheckDownloadList(file, true, params, scratch);
      break;
    default:
      CheckDownloadList(file, false, params, scratch);
      CheckIdentity(file.substr(0, std::size_t{params.geometry.sectorsPerPage} * 512), selector % 4 == 3, serial, wwn,
                    params);
      break;
  }
  return 0;
}
