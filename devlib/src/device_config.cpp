/*
 * Decodes a drive's configuration page and its loader header page into the per-port record and
 * flash parameters, and pulls USB identity text out of a configuration page. LoadDeviceConfig
 * drives the decoding. It resets the port's parameters and reads the configuration page. It fills
 * loader block numbers and firmware parameters from that page. It then probes the loader blocks
 * for a page that begins with the loader header text; the first such page overrides the flash
 * setting, percentages and file table. Geometry is derived again after each setting change, and
 * the port sees the finished parameters only at the end. Each decoder first checks the page size
 * and returns false, writing nothing, when the page is too short.
 */
#include "devlib/device_config.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "byte_fields.h"
#include "devlib/controller_access.h"
#include "devlib/debug_print.h"
#include "devlib/flash_geometry.h"
#include "devlib/vendor_commands.h"
#include "devlib/vendor_protocol.h"

namespace devlib {
namespace {

// IsLoaderHeader compares all kLoaderHeaderTextBytes bytes of this array, so the zero bytes past
// the text must match the page too.
constexpr char kLoaderHeaderText[kLoaderHeaderTextBytes] = "LDBK BLOCKS V30";

// Parameter block bytes.
constexpr std::size_t kTypeWord = 0;
// These offsets are relative to kParamBlockOffset and are read through ParamByte and ParamWord;
// word fields are little-endian 16-bit.
constexpr std::size_t kFlags = 2;
constexpr std::size_t kChannels = 3;
constexpr std::size_t kBanks = 4;
constexpr std::size_t kBch24 = 5;
constexpr std::size_t kDrvCurrent = 6;
constexpr std::size_t kLayoutByte = 7;
constexpr std::size_t kResPercentageLow = 8;
constexpr std::size_t kOptionBits = 9;
constexpr std::size_t kChipEnables = 11;
// Starts a run of little-endian words, one for each loaderBlocks entry, at offsets 16, 18, 20 and
// on.
constexpr std::size_t kLoaderBlocks = 16;
// High byte of resPercentage; its low byte is kResPercentageLow at offset 8.
constexpr std::size_t kResPercentageHigh = 26;
constexpr std::size_t kReadErrorThreshold = 32;  // DefPercentage for the percentages decoder
constexpr std::size_t kEccCopyThreshold = 33;
constexpr std::size_t kWearLevelFrequency = 34;
constexpr std::size_t kSecurityCounter = 35;

// Geometry block bytes.
constexpr std::size_t kFeatureByte = 23;
// First byte copied into registerSet2; the count comes from that array's size.
constexpr std::size_t kRegisterSet2 = 24;
constexpr std::size_t kToken13 = 40;
constexpr std::size_t kToken14 = 42;
constexpr std::size_t kLayoutWord2 = 44;
constexpr std::size_t kLayoutWord3 = 46;

// Bit of the kFlags byte that sets FlashSetting::extraMode.
constexpr std::uint8_t kFlagExtraMode = 0x20;
// Bits of the kOptionBits byte, each mapped to one firmwareOptions entry.
constexpr std::uint8_t kOptionScramble = 0x10;
constexpr std::uint8_t kOptionRemap = 0x20;
// eccMode values: any nonzero kBch24 byte gives kEccBch24, a zero byte gives kEccBch16.
constexpr std::uint8_t kEccBch24 = 2;
constexpr std::uint8_t kEccBch16 = 0;

// One past the file table, which holds kLoaderFileSlots entries of 4 bytes each: start page, then
// page count.
constexpr std::size_t kLoaderFileTableEnd = kLoaderFileTableOffset + 4 * kLoaderFileSlots;
// LoadDeviceConfig probes this many loaderBlocks entries for a loader header.
constexpr int kLoaderBlockSlots = 4;

// No bounds are checked here, so callers pass a page they have already checked with Holds.
std::uint8_t ParamByte(std::span<const std::uint8_t> page, std::size_t at) { return page[kParamBlockOffset + at]; }

std::uint16_t ParamWord(std::span<const std::uint8_t> page, std::size_t at) {
  return detail::GetLittleEndian16(page, kParamBlockOffset + at);
}
std::uint16_t GeometryWord(std::span<const std::uint8_t> page, std::size_t at) {
  return detail::GetLittleEndian16(page, kGeometryBlockOffset + at);
}

// decoder names the caller in the debug message printed when the page is shorter than bytes.
bool Holds(std::span<const std::uint8_t> page, std::size_t bytes, const char* decoder) {
  if (page.size() >= bytes) return true;
  DebugPrint("%s refused: the page holds %zu bytes, it reads %zu\n", decoder, page.size(), bytes);
  return false;
}

// Clamps a count byte to limit; for example, a byte of 12 with a limit of 8 gives 8.
std::uint8_t AtMost(std::uint8_t value, int limit) { return static_cast<std::uint8_t>(std::min<int>(value, limit)); }

// The head fields that LoadFirmwareParamsFromConfig and
// LoadFlashSettingFromConfig both take.
void TakeFlashSetting(FlashSetting& setting, std::span<const std::uint8_t> page) {
  setting.typeWord = ParamWord(page, kTypeWord);
  setting.channels = AtMost(ParamByte(page, kChannels), kMaxChannels);
  setting.banks = AtMost(ParamByte(page, kBanks), kMaxBanks);
  setting.chipEnables = AtMost(ParamByte(page, kChipEnables), kMaxBanks);
  // Any nonzero byte at kBch24 selects BCH24.
  setting.eccMode = ParamByte(page, kBch24) != 0 ? kEccBch24 : kEccBch16;
  // extraMode is only ever set here, never cleared, so a 1 already in setting survives a page
  // without the flag.
  if ((ParamByte(page, kFlags) & kFlagExtraMode) != 0) setting.extraMode = 1;
  setting.layoutByte = ParamByte(page, kLayoutByte);
}

}  // namespace

// Needs the whole parameter block, although only the loader block words are read.
bool LoadLoaderBlocksFromConfig(PortIoRecord& record, std::span<const std::uint8_t> page) {
  if (!Holds(page, kParamBlockEnd, "Loader block decode")) return false;
  for (std::size_t i = 0; i < record.loaderBlocks.size(); ++i) {
    record.loaderBlocks[i] = ParamWord(page, kLoaderBlocks + 2 * i);
  }
  return true;
}

// Fills only the threshold pair chosen by the eccMode just decoded, so the other pair keeps its
// earlier value.
bool LoadFirmwareParamsFromConfig(PortIoRecord& record, FlashParams& params, std::span<const std::uint8_t> page) {
  if (!Holds(page, kParamBlockEnd, "Firmware parameter decode")) return false;
  TakeFlashSetting(params.setting, page);
  const std::uint8_t readError = ParamByte(page, kReadErrorThreshold);
  const std::uint8_t eccCopy = ParamByte(page, kEccCopyThreshold);
  if (params.setting.eccMode == kEccBch24) {
    params.readErrorThresholdBch24 = readError;
    params.eccCopyThresholdBch24 = eccCopy;
  } else {
    params.readErrorThresholdBch16 = readError;
    params.eccCopyThresholdBch16 = eccCopy;
  }
  params.wearLevelFrequency = ParamByte(page, kWearLevelFrequency);
  params.securityCounter = ParamByte(page, kSecurityCounter);
  // Option flags are only ever set here, never cleared.
  const std::uint8_t options = ParamByte(page, kOptionBits);
  if ((options & kOptionScramble) != 0) params.firmwareOptions[kFirmwareOptionScramble] = 1;
  if ((options & kOptionRemap) != 0) params.firmwareOptions[kFirmwareOptionRemap] = 1;

  // Only layoutWords 2 and 3 come from the page; the other entries of record keep their values.
  record.layoutWords[2] = GeometryWord(page, kLayoutWord2);
  record.layoutWords[3] = GeometryWord(page, kLayoutWord3);
  params.token13 = GeometryWord(page, kToken13);
  params.token14 = GeometryWord(page, kToken14);
  const auto registers = page.subspan(kGeometryBlockOffset + kRegisterSet2, params.registerSet2.size());
  std::copy(registers.begin(), registers.end(), params.registerSet2.begin());
  params.featureByte = page[kGeometryBlockOffset + kFeatureByte];

  // The firmware header is copied whole, and its date code is read out of that copy.
  const auto header = page.subspan(kFirmwareHeaderOffset, params.firmwareHeader.size());
  std::copy(header.begin(), header.end(), params.firmwareHeader.begin());
  // The view is limited by BoundedLength with kFirmwareDateCodeLength as the bound before
  // assignTruncated stores it.
  const auto* dateCode = reinterpret_cast<const char*>(header.data() + kFirmwareDateCodeOffset);
  params.firmwareDateCode.assignTruncated(
      std::string_view(dateCode, BoundedLength(dateCode, kFirmwareDateCodeLength)));
  return true;
}

// The part name is taken first, then the head fields shared with LoadFirmwareParamsFromConfig.
bool LoadFlashSettingFromConfig(FlashSetting& setting, std::span<const std::uint8_t> page) {
  if (!Holds(page, kParamBlockEnd, "Flash setting decode")) return false;
  const auto* name = reinterpret_cast<const char*>(page.data() + kLoaderPartNameOffset);
  setting.partName.assignTruncated(std::string_view(name, BoundedLength(name, kLoaderPartNameBytes)));
  TakeFlashSetting(setting, page);
  return true;
}

bool LoadPercentagesFromConfig(FlashParams& params, std::span<const std::uint8_t> page) {
  if (!Holds(page, kParamBlockEnd, "Percentage decode")) return false;
  params.drvCurrent = ParamByte(page, kDrvCurrent);
  // Joins two separate bytes into one value; for example, 0x01 at offset 26 and 0x2C at offset 8
  // give 256 + 44 = 300.
  params.resPercentage =
      static_cast<std::uint16_t>(ParamByte(page, kResPercentageHigh) * 256 + ParamByte(page, kResPercentageLow));
  // Reads the same byte that LoadFirmwareParamsFromConfig stores as the read error threshold.
  params.defPercentage = ParamByte(page, kReadErrorThreshold);
  return true;
}

// Decodes into a local table and assigns it whole, so the entries past fileCount come from a
// default LoaderFileTable, not from the old table.
bool LoadFileTableFromConfig(LoaderFileTable& table, std::span<const std::uint8_t> page) {
  if (!Holds(page, kLoaderFileTableEnd, "Loader file table decode")) return false;
  LoaderFileTable decoded;
  // Clamping to kLoaderFileSlots keeps the loop inside files.
  decoded.fileCount = AtMost(page[kLoaderFileCountOffset], static_cast<int>(kLoaderFileSlots));
  for (std::size_t i = 0; i < decoded.fileCount; ++i) {
    decoded.files[i].startPage = detail::GetLittleEndian16(page, kLoaderFileTableOffset + 4 * i);
    decoded.files[i].pageCount = detail::GetLittleEndian16(page, kLoaderFileTableOffset + 4 * i + 2);
  }
  table = decoded;
  return true;
}

bool IsLoaderHeader(std::span<const std::uint8_t> page) {
  return page.size() >= kLoaderHeaderTextBytes &&
         std::memcmp(page.data(), kLoaderHeaderText, kLoaderHeaderTextBytes) == 0;
}

// Returns false for an unknown port, a short buffer or a failed page read; once the read succeeds
// it returns true, whether or not the loader header search finds anything. Only the first
// kConfigPageBytes of buffer are used, and they hold the raw configuration page afterwards.
bool LoadDeviceConfig(int port, std::span<std::uint8_t> buffer, [[maybe_unused]] int unused) {
  PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  if (buffer.size() < kConfigPageBytes) {
    DebugPrint("Device configuration read refused: needs %zu bytes, the buffer holds %zu\n", kConfigPageBytes,
               buffer.size());
    return false;
  }
  const std::span<std::uint8_t> page = buffer.first(kConfigPageBytes);
  // A read starts from what the port's work started with, never from an
  // earlier read's values; a read that fails leaves the port with those.
  ReplacePortFlashParams(port, nullptr);
  if (ReadMemoryBlock(port, kConfigPageParam, kConfigPageAddress, page, kConfigPageSectors) != kCommandOk) {
    return false;
  }

  // Works on a copy of the port's reset parameters, which the port sees only at the final
  // ReplacePortFlashParams.
  FlashParams params = *ParamsOfPort(port);
  LoadLoaderBlocksFromConfig(*record, page);
  LoadFirmwareParamsFromConfig(*record, params, page);
  // ReadFlashPage below reads with this geometry, which comes from the configuration page's
  // setting.
  DecodeFlashGeometry(params.setting, params.geometry);

  // The nothrow allocation lets a failed allocation skip only the header search; the configuration
  // page values are still published.
  const std::unique_ptr<std::uint8_t[]> storage(new (std::nothrow) std::uint8_t[kPhysicalPageBufferSize]);
  if (storage) {
    const std::span<std::uint8_t> loaderPage(storage.get(), kPhysicalPageBufferSize);
    for (int i = 0; i < kLoaderBlockSlots; ++i) {
      const std::uint16_t block = record->loaderBlocks[static_cast<std::size_t>(i)];
      // The flash block is the stored word halved, while the full word is also passed to
      // ReadFlashPage.
      const FlashPageAddress address{.channel = kAllChannels,
                                     .chipEnable = 0,
                                     .block = static_cast<std::uint16_t>(block >> 1),
                                     .page = 0,
                                     .bch24 = 0,
                                     .extra = 0};
      // The page size and date code are this drive's, not those the port started with.
      if (!ReadFlashPage(port, params, address, block, loaderPage, kConfigPageSectors)) continue;
      // Unreadable pages and pages without the header text are skipped; the first page with the
      // header ends the search.
      if (!IsLoaderHeader(loaderPage)) continue;
      LoadFlashSettingFromConfig(params.setting, loaderPage);
      LoadPercentagesFromConfig(params, loaderPage);
      LoadFileTableFromConfig(params.loaderFileTable, loaderPage);
      // The header may name another part: keep the geometry its own.
      DecodeFlashGeometry(params.setting, params.geometry);
      break;
    }
  } else {
    DebugPrint("Device configuration read: no memory for the loader header search\n");
  }

  // Publishes the finished parameters, replacing the reset ones set before the read.
  ReplacePortFlashParams(port, std::make_shared<const FlashParams>(std::move(params)));
  return true;
}

namespace {

// Reads up to length bytes from offset and stops at the first NUL; an offset past the page gives
// an empty string, and a field running off the end is cut short.
std::string PageText(std::span<const std::uint8_t> page, std::size_t offset, std::size_t length) {
  if (offset >= page.size()) return {};
  const auto field = page.subspan(offset, std::min(length, page.size() - offset));
  return std::string(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
}

// Reads a field laid out as a USB string descriptor: the first byte is its total length, and
// 2-byte characters start 2 bytes in, of which only the low byte is kept. For example, a length
// byte of 10 gives (10 - 2) / 2 = 4 characters, capped at maxChars, ending early at a zero byte or
// the page end.
std::string DescriptorText(std::span<const std::uint8_t> page, std::size_t offset, std::size_t maxChars) {
  if (offset >= page.size() || page[offset] < 2) return {};
  const std::size_t chars = std::min<std::size_t>((page[offset] - 2) / 2, maxChars);
  std::string text;
  for (std::size_t i = 0; i < chars; ++i) {
    const std::size_t at = offset + 2 + 2 * i;
    if (at >= page.size() || page[at] == 0) break;
    text += static_cast<char>(page[at]);
  }
  return text;
}

// Formats a little-endian 16-bit value as four uppercase hex digits, so the bytes 0x34 0x12 give
// "1234"; a page too short for both bytes gives an empty string.
std::string HexId(std::span<const std::uint8_t> page, std::size_t offset) {
  if (page.size() < offset + 2) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const unsigned value = unsigned{page[offset]} | unsigned{page[offset + 1]} << 8;
  return {kDigits[value >> 12], kDigits[(value >> 8) & 15], kDigits[(value >> 4) & 15], kDigits[value & 15]};
}

}  // namespace

// Every field sits at a fixed page offset; each helper returns an empty string when its field lies
// out of range.
ConfigPageUsbIdentity UsbIdentityOfConfigPage(std::span<const std::uint8_t> page) {
  return {.vid = HexId(page, 100),
          .pid = HexId(page, 102),
          .vendorName = PageText(page, 118, 8),
          .productName = PageText(page, 126, 16),
          .manufacturer = DescriptorText(page, 158, 16),
          .product = DescriptorText(page, 192, 24),
          .serial = DescriptorText(page, 242, 20)};
}

}  // namespace devlib
