// The controller's configuration page as the device library decodes it (the
// flash parameters, the loader blocks, the percentages, the USB identity) and
// as Blockprobe shows it ("SSD Info", the USB group, the parameter block
// dump).
//
// Input: the page, of any length (the drive's read may come back short).
// The first bytes also make an emulated drive whose page must decode to the
// values it was made from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_page.h"  // drivesim: the emulated firmware's page
#include "devlib/device_config.h"
#include "devlib/flash_geometry.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "fuzz_check.h"
#include "probe/info_text.h"
#include "scripted_port.h"

namespace {

using Page = std::span<const std::uint8_t>;

// Reads a little-endian 16-bit word without a bounds check, so each caller first makes sure `at +
// 1` lies inside the page; for example, bytes 0x34 then 0x12 give 0x1234.
std::uint16_t Le16(Page page, std::size_t at) { return static_cast<std::uint16_t>(page[at] | page[at + 1] << 8); }

// Values a decoder must leave alone unless it takes them from the page.
devlib::FlashParams MarkedParams(bool extraMode, bool options) {
  // Each field gets a distinctive non-zero value. A decoder that wrongly overwrites a field,
  // whether with page bytes or with zero, then almost surely shows up as a difference from
  // `before`.
  devlib::FlashParams params;
  params.drvCurrent = 0x5A;
  params.resPercentage = 0x1234;
  params.defPercentage = 0x77;
  params.readErrorThresholdBch16 = 0x16;
  params.readErrorThresholdBch24 = 0x24;
  params.eccCopyThresholdBch16 = 0x61;
  params.eccCopyThresholdBch24 = 0x42;
  // Only entry 2 of the loader file table is filled, so the later whole-table equality catches a
  // write to any entry or to the count.
  params.loaderFileTable.fileCount = 3;
  params.loaderFileTable.files[2] = {.startPage = 9, .pageCount = 4};
  params.setting.partName.assign("KEPT PART");
  params.setting.halfPages = 1;
  params.setting.rawCapacityGB = 99;
  // The extra mode and the two option bytes start set only when the caller asks. The "only ever
  // set" checks can then see whether a decoder clears them.
  params.setting.extraMode = extraMode ? 1 : 0;
  params.geometry.blockValue = 4096;
  params.firmwareOptions[devlib::kFirmwareOptionScramble] = options ? 1 : 0;
  params.firmwareOptions[devlib::kFirmwareOptionRemap] = options ? 1 : 0;
  return params;
}

bool HasNoNul(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// `text` is the field's bytes up to the first NUL, at most `length` of them.
bool IsFieldPrefix(std::string_view text, Page page, std::size_t at, std::size_t length) {
  // Fails when `text` is longer than the field or runs past the page. For a field holding "AB", a
  // NUL, then "C", with length 6, only "AB" passes.
  if (text.size() > length || at + text.size() > page.size()) return false;
  if (!std::equal(text.begin(), text.end(), page.begin() + static_cast<std::ptrdiff_t>(at),
                  [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; })) {
    return false;
  }
  // The text must end at the field's length, at the page's end, or at a NUL byte. Without this, a
  // decoder that stopped early on a non-NUL byte would still pass.
  const std::size_t next = at + text.size();
  return text.size() == length || next >= page.size() || page[next] == 0;
}

void CheckRefusal(Page page) {
  // Every loader is given a page shorter than `kParamBlockEnd`. Each must return false and leave
  // the marked params and the preset record exactly as they were.
  const devlib::FlashParams before = MarkedParams(false, false);
  devlib::FlashParams params = before;
  devlib::PortIoRecord record;
  // The loader blocks are preset to 1..4 so that any write by a refused decoder is visible. The
  // layout words are left default and must stay so.
  record.loaderBlocks = {1, 2, 3, 4};
  FUZZ_CHECK(!devlib::LoadFirmwareParamsFromConfig(record, params, page), "a short page is refused");
  FUZZ_CHECK(!devlib::LoadLoaderBlocksFromConfig(record, page), "a short page is refused");
  FUZZ_CHECK(!devlib::LoadFlashSettingFromConfig(params.setting, page), "a short page is refused");
  FUZZ_CHECK(!devlib::LoadPercentagesFromConfig(params, page), "a short page is refused");
  FUZZ_CHECK(params == before, "a refused page changes nothing");
  FUZZ_CHECK((record.loaderBlocks == std::array<std::uint16_t, 4>{1, 2, 3, 4}) && record.layoutWords == decltype(record.layoutWords){},
             "a refused page changes nothing");
}

// Runs only on pages of at least `kParamBlockEnd` bytes. `extraMode` and `options` come from the
// last byte of the parameter block, so the marked start state varies with the input.
void CheckFirmwareParams(Page page, bool extraMode, bool options) {
  const devlib::FlashParams before = MarkedParams(extraMode, options);
  devlib::FlashParams params = before;
  devlib::PortIoRecord record;
  // Layout words 0 and 1 are preset to 7 and 8. The check near the end of this block shows the
  // firmware decoder writes only words 2 and 3 and fills no loader blocks.
  record.layoutWords = {7, 8, 0, 0};
  FUZZ_CHECK(devlib::LoadFirmwareParamsFromConfig(record, params, page), "a whole page is decoded");
  const devlib::FlashSetting& s = params.setting;
  // These counts later index fixed tables, so a decoded value above the table size would overrun
  // them.
  FUZZ_CHECK(s.channels <= devlib::kMaxChannels && s.banks <= devlib::kMaxBanks && s.chipEnables <= devlib::kMaxBanks,
             "counts are kept to the tables they index");
  FUZZ_CHECK(s.eccMode == 0 || s.eccMode == 2, "the ECC mode is BCH 16 or BCH 24");
  FUZZ_CHECK(!extraMode || s.extraMode == 1, "the extra mode is only ever set");
  FUZZ_CHECK(!options || (params.firmwareOptions[devlib::kFirmwareOptionScramble] == 1 &&
                          params.firmwareOptions[devlib::kFirmwareOptionRemap] == 1),
             "the scramble and remap options are only ever set");
  FUZZ_CHECK(std::equal(params.firmwareHeader.begin(), params.firmwareHeader.end(),
                        page.begin() + devlib::kFirmwareHeaderOffset),
             "the firmware header copy is the page's");
  FUZZ_CHECK(IsFieldPrefix(params.firmwareDateCode.view(), page,
                           devlib::kFirmwareHeaderOffset + devlib::kFirmwareDateCodeOffset,
                           devlib::kFirmwareDateCodeLength),
             "the date code is the header's six characters up to a NUL");
  // The thresholds go into the pair of the ECC mode; the other pair keeps its values.
  if (s.eccMode == 2) {
    // ECC mode 2 means BCH 24, so only the BCH 24 pair may change and the BCH 16 pair must still
    // hold 0x16 and 0x61.
    FUZZ_CHECK(params.readErrorThresholdBch16 == before.readErrorThresholdBch16 &&
                   params.eccCopyThresholdBch16 == before.eccCopyThresholdBch16,
               "the BCH 16 thresholds keep their values under BCH 24");
  } else {
    FUZZ_CHECK(params.readErrorThresholdBch24 == before.readErrorThresholdBch24 &&
                   params.eccCopyThresholdBch24 == before.eccCopyThresholdBch24,
               "the BCH 24 thresholds keep their values under BCH 16");
  }
  // These fields are not taken from the page by `LoadFirmwareParamsFromConfig`, so they must still
  // equal the marked values.
  FUZZ_CHECK(params.drvCurrent == before.drvCurrent && params.resPercentage == before.resPercentage &&
                 params.defPercentage == before.defPercentage && params.loaderFileTable == before.loaderFileTable &&
                 s.partName == before.setting.partName && s.halfPages == before.setting.halfPages &&
                 s.rawCapacityGB == before.setting.rawCapacityGB && params.geometry == before.geometry,
             "the fields the decoder does not take keep their values");
  FUZZ_CHECK(record.layoutWords[0] == 7 && record.layoutWords[1] == 8 && record.loaderBlocks == decltype(record.loaderBlocks){},
             "only layout words 2 and 3 come from the page");

  // The flash setting decoder takes the same head fields, and the part name.
  devlib::FlashSetting setting = before.setting;
  // The setting-only decoder starts from the marked setting, and its head fields are compared one
  // by one with the full decoder's result.
  FUZZ_CHECK(devlib::LoadFlashSettingFromConfig(setting, page), "a whole page is decoded");
  FUZZ_CHECK(setting.typeWord == s.typeWord && setting.channels == s.channels && setting.banks == s.banks &&
                 setting.chipEnables == s.chipEnables && setting.eccMode == s.eccMode &&
                 setting.extraMode == s.extraMode && setting.layoutByte == s.layoutByte,
             "both decoders take the flash setting alike");
  // The part name is at most `kCapacity` characters and must be a NUL-ended prefix of the
  // part-name field.
  FUZZ_CHECK(setting.partName.size() <= decltype(setting.partName)::kCapacity &&
                 IsFieldPrefix(setting.partName.view(), page, devlib::kLoaderPartNameOffset,
                               decltype(setting.partName)::kCapacity),
             "the part name is the field's text, cut to 31 characters");

  // DefPercentage shares byte 32 with the read-error threshold.
  FUZZ_CHECK(devlib::LoadPercentagesFromConfig(params, page), "a whole page is decoded");
  // The percentages decoder runs after the thresholds were read, so `defPercentage` must equal the
  // read-error threshold of the pair that the ECC mode picks.
  FUZZ_CHECK(params.defPercentage == (s.eccMode == 2 ? params.readErrorThresholdBch24 : params.readErrorThresholdBch16),
             "DefPercentage and the read-error threshold are the same byte");
  FUZZ_CHECK(devlib::LoadLoaderBlocksFromConfig(record, page), "a whole page is decoded");

  // The geometry of what was decoded.
  devlib::FlashGeometry geometry;
  // The geometry is decoded into a fresh value. A setting it calls usable must also get an empty
  // problem text.
  const bool usable = devlib::DecodeFlashGeometry(params.setting, geometry);
  FUZZ_CHECK(!usable || devlib::FlashSettingProblem(params.setting).empty(), "a usable setting has no problem");
  // The product is widened to `size_t` so it cannot wrap. For example, 1024 half-plane blocks on 2
  // planes need a `blockValue` of at least 4096.
  FUZZ_CHECK(geometry.planes == 0 || std::size_t{geometry.halfPlaneBlocks} * geometry.planes * 2 <= geometry.blockValue,
             "the half-plane block count lies within the blocks");
  // The decoded geometry replaces the marked one, so "SSD Info" is formatted from what the page
  // gives.
  params.geometry = geometry;

  const blockprobe::SsdInfoView view = blockprobe::FormatSsdInfo(params, Le16(page, 0));
  for (const std::string* text : {&view.FlashmodelEdit, &view.ChannelEdit, &view.CapacityEdit, &view.DriverEdit,
                                  &view.ResPerEdit, &view.EccReadEdit, &view.EccCopyEdit, &view.WearLevelingEdit,
                                  &view.BankMapEdit, &view.FwEdit, &view.FlashInfoEdit, &view.FlashTypeEdit,
                                  &view.BlockCeEdit, &view.PageBlockEdit, &view.CeEdit}) {
    // Each "SSD Info" text must be free of NUL and at most 160 characters, whatever the page
    // holds.
    FUZZ_CHECK(HasNoNul(*text) && text->size() <= 160, "an \"SSD Info\" text is bounded and holds no NUL");
  }
}

bool IsHexId(const std::string& text, Page page, std::size_t at) {
  // A page that ends before the word must give an empty id. The later `stoul` runs only after the
  // digit check passes, because `&&` short-circuits.
  if (page.size() < at + 2) return text.empty();
  return text.size() == 4 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }) &&
         std::stoul(text, nullptr, 16) == Le16(page, at);
}

// A string descriptor's text: the low bytes of its characters, at most
// `most`, and never more than its length byte holds.
bool IsDescriptorText(const std::string& text, Page page, std::size_t at, std::size_t most) {
  // An empty text always passes. This allows the decoder to give nothing for a missing or short
  // descriptor.
  if (text.empty()) return true;
  // The descriptor's length byte must cover the two head bytes plus two bytes per character, so
  // three characters need a length of at least 8.
  if (at >= page.size() || text.size() > most || 2 * text.size() + 2 > page[at]) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the low byte of each character is compared, and a NUL low byte rejects the text. High
    // bytes are not looked at.
    const std::size_t c = at + 2 + 2 * i;
    if (c >= page.size() || page[c] == 0 || static_cast<std::uint8_t>(text[i]) != page[c]) return false;
  }
  return true;
}

void CheckUsbIdentity(Page page) {
  // Runs for pages of every length, short ones included, so each field check must also accept the
  // nothing that a short page gives.
  const devlib::ConfigPageUsbIdentity identity = devlib::UsbIdentityOfConfigPage(page);
  FUZZ_CHECK(IsHexId(identity.vid, page, 100) && IsHexId(identity.pid, page, 102),
             "VID and PID are four hex digits of their words, or nothing past the page");
  FUZZ_CHECK(identity.vendorName.size() <= 8 && HasNoNul(identity.vendorName) &&
                 (identity.vendorName.empty() || IsFieldPrefix(identity.vendorName, page, 118, 8)),
             "the vendor name is its field up to a NUL");
  FUZZ_CHECK(identity.productName.size() <= 16 && HasNoNul(identity.productName) &&
                 (identity.productName.empty() || IsFieldPrefix(identity.productName, page, 126, 16)),
             "the product name is its field up to a NUL");
  FUZZ_CHECK(IsDescriptorText(identity.manufacturer, page, 158, 16), "the manufacturer string is its descriptor's");
  FUZZ_CHECK(IsDescriptorText(identity.product, page, 192, 24), "the product string is its descriptor's");
  FUZZ_CHECK(IsDescriptorText(identity.serial, page, 242, 20), "the serial string is its descriptor's");

  blockprobe::UsbInfoView view;
  blockprobe::FormatUsbIdentity(view, page);
  // Blockprobe's USB group must show, field for field, exactly what the library decoded.
  FUZZ_CHECK(view.VIDEdit == identity.vid && view.PIDEdit == identity.pid && view.VendorNameEdit == identity.vendorName &&
                 view.ProductNameEdit == identity.productName && view.ManufacturStringEdit == identity.manufacturer &&
                 view.ProductStringEdit == identity.product && view.SNUSBEdit == identity.serial,
             "Blockprobe shows the library's identity");

  const std::vector<std::string> dump = blockprobe::FormatParamBlockDump(page);
  std::size_t held = 0;
  // Counts the 16-byte rows from 0xA00 to 0xA80 that lie wholly inside the page. For a page of
  // 0xA25 bytes, the rows at 0xA00 and 0xA10 count, and the row at 0xA20 does not.
  for (std::size_t offset = 0xA00; offset <= 0xA80 && offset + 16 <= page.size(); offset += 16) ++held;
  FUZZ_CHECK(dump.size() == held, "one dump line per 16 bytes the page holds");
  // Every dump line must be as wide as the first, so a short or padded line is caught.
  for (const std::string& line : dump) FUZZ_CHECK(line.size() == dump.front().size(), "dump lines are of one width");
}

std::string Printable(Page bytes, std::size_t at, std::size_t length) {
  std::string text;
  // Maps each byte into 0x21..0x7E, so the text never holds a NUL or a space: byte 0 gives '!' and
  // byte 93 gives '~'. The text stops early at the input's end.
  for (std::size_t i = at; i < at + length && i < bytes.size(); ++i) text += static_cast<char>(0x21 + bytes[i] % 94);
  return text;
}

// The emulated firmware's page decodes to the values it was made from.
void CheckRoundTrip(Page in) {
  // The emulated drive's page is built from input bytes 0..19. Its decoded values must match the
  // config field for field.
  drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb("fuzz");
  config.usbVendorId = Le16(in, 0);
  config.usbProductId = Le16(in, 2);
  // Counts run from 1 to 8, so they are never zero.
  config.flashChannels = static_cast<std::uint8_t>(1 + in[4] % 8);
  config.flashBanks = static_cast<std::uint8_t>(1 + in[5] % 8);
  config.flashChipEnables = static_cast<std::uint8_t>(1 + in[6] % 8);
  config.bch24 = (in[7] & 1) != 0;
  config.flashExtraMode = (in[7] & 2) != 0;
  config.optionBitsA = in[8];
  config.drvCurrent = in[9];
  config.resPercentage = Le16(in, 10);
  config.readErrorThreshold = in[12];
  config.eccCopyThreshold = in[13];
  config.wearLevelFrequency = in[14];
  config.securityCounter = in[15];
  // The vendor takes 0..8 characters, so the padding `8 - size` never wraps. The manufacturer
  // takes 1..20 characters and the product and serial 1..30, so the descriptor length caps are
  // exercised.
  config.inquiryVendor = Printable(in, 16, in[16] % 9);
  config.usbManufacturer = Printable(in, 17, 1 + in[17] % 20);
  config.usbProduct = Printable(in, 18, 1 + in[18] % 30);
  config.serial = Printable(in, 19, 1 + in[19] % 30);
  // The page comes from the emulated firmware's own builder rather than from the input.
  const std::vector<std::uint8_t> page = drivesim::detail::configPage(config);

  // Plain default params are used here, because every checked field must come from the page.
  devlib::FlashParams params;
  devlib::PortIoRecord record;
  FUZZ_CHECK(devlib::LoadFirmwareParamsFromConfig(record, params, page), "the emulated page is decoded");
  FUZZ_CHECK(params.setting.channels == config.flashChannels && params.setting.banks == config.flashBanks &&
                 params.setting.chipEnables == config.flashChipEnables &&
                 params.setting.typeWord == config.flashTypeWord,
             "the flash setting reads back");
  FUZZ_CHECK(params.setting.eccMode == (config.bch24 ? 2 : 0), "the ECC mode reads back");
  FUZZ_CHECK(params.setting.extraMode == (config.flashExtraMode ? 1 : 0), "the extra mode reads back");
  // Option bit 0x10 of `optionBitsA` must decode as scramble, and bit 0x20 as remap.
  FUZZ_CHECK((params.firmwareOptions[devlib::kFirmwareOptionScramble] != 0) == ((config.optionBitsA & 0x10) != 0) &&
                 (params.firmwareOptions[devlib::kFirmwareOptionRemap] != 0) == ((config.optionBitsA & 0x20) != 0),
             "the scramble and remap options read back");
  FUZZ_CHECK((config.bch24 ? params.readErrorThresholdBch24 : params.readErrorThresholdBch16) == config.readErrorThreshold &&
                 (config.bch24 ? params.eccCopyThresholdBch24 : params.eccCopyThresholdBch16) == config.eccCopyThreshold,
             "the thresholds read back");
  FUZZ_CHECK(params.wearLevelFrequency == config.wearLevelFrequency && params.securityCounter == config.securityCounter &&
                 params.featureByte == config.featureByte && params.registerSet2 == config.registerSet2,
             "the parameter bytes read back");
  FUZZ_CHECK(params.firmwareDateCode.view() == config.firmwareDateCode, "the date code reads back");
  FUZZ_CHECK(devlib::LoadPercentagesFromConfig(params, page), "the emulated page is decoded");
  // `defPercentage` reads the same byte as the read-error threshold, so it must equal
  // `readErrorThreshold`.
  FUZZ_CHECK(params.drvCurrent == config.drvCurrent && params.resPercentage == config.resPercentage &&
                 params.defPercentage == config.readErrorThreshold,
             "the percentages read back");
  FUZZ_CHECK(devlib::LoadLoaderBlocksFromConfig(record, page), "the emulated page is decoded");
  for (std::size_t i = 0; i < record.loaderBlocks.size(); ++i) {
    FUZZ_CHECK(record.loaderBlocks[i] == config.loaderBlocks[i], "the loader blocks read back");
  }

  const devlib::ConfigPageUsbIdentity identity = devlib::UsbIdentityOfConfigPage(page);
  // Gives four uppercase hex digits, high nibble first; for example, 0x045E gives "045E".
  auto hex = [](std::uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[value >> 12], kDigits[(value >> 8) & 15], kDigits[(value >> 4) & 15], kDigits[value & 15]};
  };
  FUZZ_CHECK(identity.vid == hex(config.usbVendorId) && identity.pid == hex(config.usbProductId),
             "VID and PID read back");
  // The vendor field is blank-padded to eight characters.
  FUZZ_CHECK(identity.vendorName == config.inquiryVendor + std::string(8 - config.inquiryVendor.size(), ' '),
             "the vendor name reads back as its blank-padded field");
  // The descriptors are cut to 16, 24 and 20 characters; longer config strings read back as their
  // prefixes.
  FUZZ_CHECK(identity.manufacturer == config.usbManufacturer.substr(0, 16) &&
                 identity.product == config.usbProduct.substr(0, 24) && identity.serial == config.serial.substr(0, 20),
             "the string descriptors read back, cut to their sizes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_answers::SilenceDebugOutput();
  const Page page(data, size);
  // A page too short to hold the parameter block must be refused. A longer one is decoded with
  // marks from its own final parameter-block byte.
  if (size < devlib::kParamBlockEnd) {
    CheckRefusal(page);
  } else {
    // Bit 0 of the marks starts the extra mode set, and bit 1 starts both firmware options set.
    const std::uint8_t marks = data[devlib::kParamBlockEnd - 1];
    CheckFirmwareParams(page, (marks & 1) != 0, (marks & 2) != 0);
  }
  // The USB identity and the dump are checked for pages of any length.
  CheckUsbIdentity(page);
  // The round trip reads input bytes 0 to 19, so it needs at least 20 bytes.
  if (size >= 20) CheckRoundTrip(page);
  return 0;
}
