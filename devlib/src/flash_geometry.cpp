/*
 * Turns a flash part's 16-bit type word and the user's settings into the parameter block sent to
 * the device, and derives geometry, capacity and block-to-unit mappings from it.
 * DecodeFlashTypeWord splits the word into fields through small lookup tables. FlashPartProblem
 * and FlashSettingProblem refuse words that land on a 0 table entry, and chip enable, channel or
 * bank counts out of range. DecodeFlashSetting copies a flash-list row and a SettingsRecord into a
 * copy of FlashParams and fills the geometry, layout byte and raw capacity. ApplyPartQuirks then
 * adjusts bits by maker class and part name before the copy is committed. The remaining functions
 * are small byte-order, file-size and text helpers.
 */
#include "devlib/flash_geometry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "byte_fields.h"
#include "devlib/debug_print.h"

namespace devlib {
namespace {

// Lookup tables indexed by 3-bit fields of the type word; a 0 entry marks an index that
// FlashPartProblem refuses.
constexpr std::array<std::uint8_t, 8> kSectorsPerPage = {4, 8, 16, 0, 0, 0, 0, 0};
constexpr std::array<std::uint16_t, 8> kPagesPerBlock = {64, 128, 256, 512, 0, 0, 0, 0};
constexpr std::array<std::uint16_t, 8> kBlockValue = {2048, 4096, 8192, 16384, 1024, 0, 0, 0};
// Indexed by maker class, the top 4 bits of the type word; FlashMakerName gives an empty name for
// classes 6 to 15.
constexpr std::array<std::string_view, 6> kMakerNames = {"Micron", "Samsung", "Toshiba", "Hynix", "Intel", "Mira"};

// Default register sets, copied into every decoded FlashParams before ApplyPartQuirks and the TMC
// override change single bytes.
constexpr std::array<std::uint8_t, 7> kRegisterSet1 = {0x00, 0x00, 0x00, 0x00, 0x9B, 0x39, 0x54};
constexpr std::array<std::uint8_t, 7> kRegisterSet2 = {0x11, 0x11, 0x11, 0x00, 0x9B, 0xF9, 0x54};

// Bits of FlashParams::featureByte. DecodeFlashSetting always sets 0x08 and 0x40, and
// ApplyPartQuirks may add 0x20 and, for one maker class, clear 0x40.
constexpr std::uint8_t kFeatureTrim = 0x01;
constexpr std::uint8_t kFeatureThermalSensor = 0x02;
constexpr std::uint8_t kFeatureAlways08 = 0x08;
constexpr std::uint8_t kFeatureSizeAlignment = 0x10;
constexpr std::uint8_t kFeaturePartMode = 0x20;
constexpr std::uint8_t kFeatureAlways40 = 0x40;

// The serial number goes into the 20 characters of the IDENTIFY serial field.
constexpr std::size_t kSerialNumberLimit = 20;
constexpr std::size_t kUidLength = 9;
// Caps resPercentage, which ComputeFlashCapacity divides by 1000, so the reserve never exceeds the
// blocks there are.
constexpr std::uint16_t kMaxResPercentage = 1000;

// Samsung parts that need the part mode feature bit; all but the last also
// the part flag option.
constexpr std::array<std::string_view, 4> kSamsungModeParts = {"K9GBG08U0A", "K9LCG08U0A", "K9HDG08U1A", "K9GBG08U0F"};
constexpr std::size_t kSamsungFlagParts = 3;
constexpr std::array<std::string_view, 6> kHynixModeParts = {"H27UBG8T2A", "H27UCG8U5A", "H27UCG8UDA",
                                                             "H27UDG8V5A", "H27UDG8VFA", "H27UDG8VEA"};

// The top 4 bits of the type word, so any word below 0x1000 has class 0.
std::uint8_t MakerClass(std::uint16_t typeWord) { return static_cast<std::uint8_t>(typeWord >> 12); }

// The Toshiba layout without the extra mode numbers blocks in another way.
bool ToshibaLayout(const FlashSetting& setting) {
  return MakerClass(setting.typeWord) == kMakerToshiba && setting.extraMode == 0;
}

std::string Hex4(std::uint16_t value) {
  char text[8];
  // Always four upper-case hex digits after 0x, e.g. 0x1A3 gives "0x01A3"; the 8-byte buffer holds
  // the 6 characters and the NUL.
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// Returns an empty string when the counts fit, else the first reason found. Banks must lie in 1 to
// kMaxBanks and be a whole multiple of chipEnables, e.g. 6 banks with 4 chip enables are refused.
// The zero check comes first so the modulo never divides by 0.
std::string BankProblem(const FlashSetting& setting) {
  if (setting.chipEnables == 0) return "the chip enable count is 0";
  if (setting.banks < 1 || setting.banks > kMaxBanks) {
    return std::to_string(setting.banks) + " banks are not supported (1 to " + std::to_string(kMaxBanks) + ")";
  }
  if (setting.banks % setting.chipEnables != 0) {
    return std::to_string(setting.banks) + " banks are not a multiple of " + std::to_string(setting.chipEnables) +
           " chip enables";
  }
  return {};
}

// Entry n = g + ce for group bases g = 0, 4, 8, ... and ce below the chip
// enable count, until the bank count or the 8 entries are reached.
std::array<std::uint8_t, 8> BuildBankMap(std::uint8_t chipEnables, std::uint8_t banks) {
  // Example: 2 chip enables and 6 banks give 0, 1, 4, 5, 8, 9, 0, 0. Entries past the bank count
  // stay 0, and a chip enable count of 0 leaves the whole map 0.
  std::array<std::uint8_t, 8> map{};
  const std::size_t entries = std::min<std::size_t>(banks, map.size());
  if (chipEnables == 0) return map;
  std::size_t n = 0;
  // The outer loop only ends because the inner loop advances n, which the chipEnables == 0 return
  // above guarantees.
  for (unsigned group = 0; n < entries; group += 4) {
    for (unsigned ce = 0; ce < chipEnables && n < entries; ++ce) map[n++] = static_cast<std::uint8_t>(group + ce);
  }
  return map;
}

// Pads on the left with '0' or keeps only the last `length` characters: "1234" at 6 gives
// "001234", "ABCDEFGH" at 6 gives "CDEFGH", and a length of 0 gives an empty string.
std::string NormaliseLength(std::string_view text, std::size_t length) {
  if (text.size() < length) return std::string(length - text.size(), '0') + std::string(text);
  return std::string(text.substr(text.size() - length));
}

std::optional<std::uint16_t> ParseHex16(std::string_view text) {
  std::uint32_t value = 0;
  // from_chars takes no 0x prefix and no sign, and the whole text must be consumed, so "12G" and
  // "0x12" are refused; values above 0xFFFF are refused too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An empty text keeps the old value, and so does a text that is no
// hexadecimal number of 16 bits.
void ApplyHexId(std::string_view key, std::string_view text, std::uint16_t& field) {
  if (text.empty()) return;
  if (const auto value = ParseHex16(text)) {
    field = *value;
  } else {
    // The message shows the kept value, and the decode carries on, so a bad VID or PID never
    // refuses a part.
    DebugPrint("%.*s '%.*s' is not a hexadecimal ID; keeping %04X\n", static_cast<int>(key.size()), key.data(),
               static_cast<int>(text.size()), text.data(), field);
  }
}

// A name shorter than offset plus the text's length never matches, so short part names simply skip
// the name tests.
bool HasAt(std::string_view name, std::size_t offset, std::string_view text) {
  return name.size() >= offset + text.size() && name.substr(offset, text.size()) == text;
}

// Checks only the first count prefixes, which lets one array serve two tests of different lengths.
template <std::size_t N>
bool StartsWithAny(std::string_view name, const std::array<std::string_view, N>& prefixes, std::size_t count = N) {
  return std::any_of(prefixes.begin(), prefixes.begin() + static_cast<std::ptrdiff_t>(count),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string_view BaseName(std::string_view path) {
  // Both separators are accepted so either path style yields its last component; a path with
  // neither is returned whole.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view FlashMakerName(std::uint8_t makerClass) {
  return makerClass < kMakerNames.size() ? kMakerNames[makerClass] : std::string_view();
}

FlashTypeFields DecodeFlashTypeWord(std::uint16_t typeWord) {
  // Bits 0-2, 3-5 and 6-8 index the three tables, bits 9-10 give planes as a power of two from 1
  // to 8, bit 11 is the mlc flag and bits 12-15 the maker class. Example: 0x1291 gives 8 sectors
  // per page, 256 pages per block, block value 8192, 2 planes, mlc false and maker class 1.
  FlashTypeFields fields;
  fields.sectorsPerPage = kSectorsPerPage[typeWord & 0x7];
  fields.pagesPerBlock = kPagesPerBlock[(typeWord >> 3) & 0x7];
  fields.blockValue = kBlockValue[(typeWord >> 6) & 0x7];
  fields.planes = static_cast<std::uint8_t>(1u << ((typeWord >> 9) & 0x3));
  fields.mlc = ((typeWord >> 11) & 1) != 0;
  fields.makerClass = MakerClass(typeWord);
  return fields;
}

// Checks in order and returns the first problem, or an empty string when the word and count are
// usable. ParseFlashRecord uses it to mark list entries unusable. Example: a word whose low 3 bits
// are 3 hits a 0 entry in kSectorsPerPage and is refused.
std::string FlashPartProblem(std::uint16_t typeWord, std::uint8_t ceCount) {
  if (ceCount == 0) return "the chip enable count is 0";
  if (ceCount > kMaxBanks) {
    return "the chip enable count " + std::to_string(ceCount) + " is above " + std::to_string(kMaxBanks);
  }
  const FlashTypeFields fields = DecodeFlashTypeWord(typeWord);
  const std::string word = "type word " + Hex4(typeWord) + ": ";
  if (fields.sectorsPerPage == 0) {
    return word + "sectors per page index " + std::to_string(typeWord & 0x7) + " is not supported";
  }
  if (fields.pagesPerBlock == 0) {
    return word + "pages per block index " + std::to_string((typeWord >> 3) & 0x7) + " is not supported";
  }
  if (fields.blockValue == 0) {
    return word + "block index " + std::to_string((typeWord >> 6) & 0x7) + " is not supported";
  }
  return {};
}

std::string FlashSettingProblem(const FlashSetting& setting) {
  // Part checks first, then the channel range, then the bank rules; the first non-empty message
  // wins.
  if (auto problem = FlashPartProblem(setting.typeWord, setting.chipEnables); !problem.empty()) return problem;
  if (setting.channels < 1 || setting.channels > kMaxChannels) {
    return std::to_string(setting.channels) + " channels are not supported (1 to " + std::to_string(kMaxChannels) + ")";
  }
  return BankProblem(setting);
}

bool DecodeFlashGeometry(const FlashSetting& setting, FlashGeometry& geometry) {
  const FlashTypeFields fields = DecodeFlashTypeWord(setting.typeWord);
  // Reset so that no field from an earlier decode survives.
  geometry = FlashGeometry{};
  geometry.blockValue = fields.blockValue;
  geometry.planes = fields.planes;
  geometry.sectorsPerPage = fields.sectorsPerPage;
  // A non-zero halfPages halves the pages per block, e.g. 256 becomes 128.
  geometry.pagesPerBlock = setting.halfPages != 0 ? fields.pagesPerBlock / 2 : fields.pagesPerBlock;
  // planes is a power of two from 1 to 8, so this never divides by 0; block value 8192 on 2 planes
  // gives 2048.
  geometry.halfPlaneBlocks = static_cast<std::uint16_t>((fields.blockValue / 2) / fields.planes);
  geometry.bankMap = BuildBankMap(setting.chipEnables, setting.banks);
  // The geometry is filled even for a refused setting; only the return value tells whether it is
  // usable.
  return FlashSettingProblem(setting).empty();
}

FlashDecodeResult DecodeFlashSetting(FlashParams& params, SettingsRecord& settings, const FlashTable& table, int row) {
  // Every refusal is logged with the row named through DescribeFlashRow, and it returns before
  // params or settings are touched.
  const auto refuse = [&](std::string why) {
    std::string message = "flash part " + DescribeFlashRow(table, row) + ": " + why;
    DebugPrint("%s\n", message.c_str());
    return FlashDecodeResult{false, std::move(message)};
  };
  // Rows past the loaded count or the table size are refused, which keeps the entries index below
  // in range.
  if (row < 0 || row >= std::min(table.FlashEntryCount, kFlashTableRows)) {
    return refuse("no such row in the flash list");
  }
  const FlashListEntry& entry = table.entries[static_cast<std::size_t>(row)];
  // Parts marked unusable when the list was loaded are refused with the reason stored then.
  if (!entry.problem.empty()) return refuse(entry.problem.str());

  // Built aside, so that a refused row changes nothing.
  FlashParams next = params;

  FlashSetting& setting = next.setting;
  setting.typeWord = static_cast<std::uint16_t>(entry.typeWord);
  setting.chipEnables = entry.ceCount;
  setting.eccMode = entry.eccMode;
  // option11 holds the three low bytes of list token 11; byte 0 goes to a firmware option and byte
  // 2 to halfPages.
  setting.halfPages = entry.option11[2];
  setting.partName = entry.partName;
  next.firmwareOptions[kFirmwareOptionFromList] = entry.option11[0];
  setting.extraMode = static_cast<std::uint8_t>(entry.option12 & 0xFF);
  next.token14 = entry.dieOffset;
  next.token15 = entry.option15;
  // Channels and banks come from the user settings, not the list, so they are checked below
  // together with the part.
  setting.channels = settings.Channel;
  setting.banks = settings.Bank;
  // Option 10 and token 13 of the list have no use; they always go out as 0.
  next.firmwareOptions[kFirmwareOptionCleared] = 0;
  next.token13 = 0;
  // This is the last refusal; everything after it runs only for an accepted setting.
  if (auto problem = FlashSettingProblem(setting); !problem.empty()) return refuse(problem);

  next.featureByte = 0;
  if (settings.EnTrimCmd) next.featureByte |= kFeatureTrim;
  if (settings.EnThermalSensor) next.featureByte |= kFeatureThermalSensor;
  next.featureByte |= kFeatureAlways08;
  if (settings.EnSizeAlignment) next.featureByte |= kFeatureSizeAlignment;
  next.featureByte |= kFeatureAlways40;

  // Its result is ignored because the same check passed above. The geometry must be set before the
  // layout byte and raw capacity, which read it.
  DecodeFlashGeometry(setting, next.geometry);
  setting.layoutByte = ComputeLayoutByte(setting, next.geometry, next.token14);
  setting.rawCapacityGB = ComputeRawCapacityGB(setting, next.geometry);

  next.flashId = entry.flashId;
  next.defPercentage = settings.DefPercentage;
  next.resPercentage = settings.ResPercentage;

  // Reset to 0 so that only ApplyPartQuirks decides the part flag for this part; the quirks only
  // ever set it to 1.
  next.firmwareOptions[kFirmwareOptionPartFlag] = 0;
  // Restored to the defaults on each decode, so register changes made for a previously chosen part
  // do not carry over.
  next.registerSet1 = kRegisterSet1;
  next.registerSet2 = kRegisterSet2;

  next.securityCounter = settings.SecurityCounter;
  // Example: a DirtyDepth of 5 is stored as 10, and 50 as 40.
  next.dirtyDepth = std::clamp<std::uint16_t>(settings.DirtyDepth, 10, 40);
  next.readErrorThresholdBch16 = settings.Bch16ReadErrorThreshold;
  next.readErrorThresholdBch24 = settings.Bch24ReadErrorThreshold;
  next.eccCopyThresholdBch16 = settings.Bch16EccErrorCopyThreshold;
  next.eccCopyThresholdBch24 = settings.Bch24EccErrorCopyThreshold;
  next.wearLevelFrequency = settings.WearLevelFrequency;
  next.drvCurrent = settings.DrvCurrent;
  next.firmwareOptions[kFirmwareOptionScramble] = settings.ScrambleEnable;
  next.firmwareOptions[kFirmwareOptionRemap] = settings.RemapEnable;

  next.firmwareVer = settings.FirmwareVer;
  next.modelNum = settings.ModelNum;
  ApplyHexId("VID", settings.VID.view(), next.vid);
  ApplyHexId("PID", settings.PID.view(), next.pid);
  next.vendorName = settings.VendorName;
  next.productName = settings.ProductName;
  next.manufString = settings.ManufString;
  next.productString = settings.ProductString;
  next.encryptionString = settings.EncryptionString;

  // The serial length is capped at the 20-character field; an SNMinLength of 8 with serial "12345"
  // gives "00012345".
  const std::size_t serialLength = std::min<std::size_t>(settings.SNMinLength, kSerialNumberLimit);
  const std::string serial = NormaliseLength(settings.SerialNum.view(), serialLength);
  next.oui = settings.OUI;
  const std::string uid = NormaliseLength(settings.UID.view(), kUidLength);

  // sataBusMode comes from the params copied at the start, since nothing above sets it.
  next.opcodeSetSelector = next.sataBusMode;

  // Runs after geometry, channels, banks and resPercentage are set, because it computes
  // largeUnitFlag from the capacity they give.
  ApplyPartQuirks(next);

  // Placed after the quirks so that user TMC values override what ApplyPartQuirks wrote into the
  // first two bytes.
  if (settings.EnModifyTMCvalue) {
    next.registerSet2[0] = settings.TMC0;
    next.registerSet2[1] = settings.TMC1;
  }

  // Settings are written back only here, past every refusal point, so they hold the normalised
  // serial, UID and drive current exactly as they went into the params.
  settings.SerialNum.assign(serial);
  settings.UID.assign(uid);
  settings.DrvCurrent = next.drvCurrent;
  params = std::move(next);
  return FlashDecodeResult{true, {}};
}

void ApplyPartQuirks(FlashParams& params) {
  const FlashSetting& setting = params.setting;
  const std::uint8_t maker = MakerClass(setting.typeWord);
  // A word below 0x1000 is maker class 0.
  const bool micronWord = setting.typeWord < 0x1000;
  const bool extraMode = setting.extraMode != 0;
  const std::string_view name = setting.partName.view();
  auto& option = params.firmwareOptions;

  if (maker == kMakerSamsung && (StartsWithAny(name, kSamsungModeParts) || extraMode)) {
    // For this maker class the part mode bit replaces 0x40; the Hynix class below only adds it.
    params.featureByte = static_cast<std::uint8_t>((params.featureByte | kFeaturePartMode) & ~kFeatureAlways40);
  }
  if (maker == kMakerHynix && (StartsWithAny(name, kHynixModeParts) || extraMode)) {
    params.featureByte |= kFeaturePartMode;
  }
  if (maker == kMakerIntel && HasAt(name, 13, "E")) option[kFirmwareOptionPartFlag] = 1;
  // Name tests use fixed offsets, so they match only names that have that text at that position.
  if (micronWord && (HasAt(name, 10, "CBAAA") || HasAt(name, 10, "CBABA"))) option[kFirmwareOptionPartFlag] = 1;
  if ((maker == kMakerIntel || micronWord) && params.enScrambleRandomSeed) option[kFirmwareOptionPartFlag] = 1;
  if (maker == kMakerSamsung && StartsWithAny(name, kSamsungModeParts, kSamsungFlagParts)) {
    option[kFirmwareOptionPartFlag] = 1;
  }
  if (maker == kMakerHynix && (StartsWithAny(name, kHynixModeParts) || name.starts_with("H27UCG8T2MYR"))) {
    option[kFirmwareOptionPartFlag] = 1;
  }
  // Writes the first two bytes of the second register set; DecodeFlashSetting may still override
  // them with TMC values.
  if (maker == kMakerSamsung || (maker == kMakerToshiba && HasAt(name, 6, "G7D2E"))) {
    params.registerSet2[0] = 0x21;
    params.registerSet2[1] = 0x21;
  }
  // The download files are kept as full paths; the firmware is known by its
  // file name.
  if (!params.downloadFiles.empty() && BaseName(params.downloadFiles.front()).starts_with("SYS_STDB")) {
    params.registerSet1[5] = 0xF9;
    params.registerSet1[6] = 0xF4;
    params.registerSet2[6] = 0xF4;
  }
  if (maker == kMakerSamsung && (HasAt(name, 2, "HDG08") || HasAt(name, 2, "PFG08"))) {
    params.eccCopyThresholdBch24 = 15;
  }
  // Remap stays on only for one maker class and only if the settings enabled it; every other class
  // ends with 0.
  option[kFirmwareOptionRemap] = (maker == kMakerToshiba && option[kFirmwareOptionRemap] != 0) ? 1 : 0;
  // Needs the final resPercentage, geometry, channels and banks, because it recomputes the
  // capacity from them.
  params.largeUnitFlag = LargeUnitFlag(GetFlashCapacity(params));
}

// Example: block value 4096 on 2 planes gives half 1024 and 2048 total blocks. A resPercentage of
// 30 reserves (30 * 1024 / 1000 = 30) * 2 = 60 blocks, leaving 1988. With 128 pages, 2 channels
// and 8 sectors per page, 1 * 4 * 2 = 8 blocks are kept back, and 2 banks give 1980 * 4 * 2 * 128
// * 8 = 16220160 sectors.
FlashCapacity ComputeFlashCapacity(const FlashParams& params) {
  const FlashGeometry& geometry = params.geometry;
  const unsigned channels = params.setting.channels;
  const unsigned banks = params.setting.banks;
  FlashCapacity capacity;
  // Returns an all-zero capacity when no geometry was decoded, instead of dividing by 0.
  if (geometry.planes == 0) return capacity;

  const unsigned half = (geometry.blockValue / geometry.planes) >> 1;
  const unsigned reservePerMille = std::min(params.resPercentage, kMaxResPercentage);
  capacity.halfPlaneBlocks = static_cast<std::uint16_t>(half);
  capacity.totalBlocks = static_cast<std::uint16_t>(half * geometry.planes);
  // The reserve is rounded down per half plane before it is multiplied by planes, so it is always
  // a whole multiple of the plane count.
  capacity.reservedBlocks = static_cast<std::uint16_t>(((reservePerMille * half) / 1000) * geometry.planes);
  capacity.usableBlocks = static_cast<std::uint16_t>(capacity.totalBlocks - capacity.reservedBlocks);

  // These are the divisors of keptBack; if any is 0 the block counts are still returned but
  // sectors stays 0.
  if (geometry.pagesPerBlock == 0 || channels == 0 || geometry.sectorsPerPage == 0) return capacity;
  // Blocks kept back so that the capacity ends on a whole unit.
  const auto keptBack =
      static_cast<std::uint8_t>((128u / geometry.pagesPerBlock) * (8u / channels) * (16u / geometry.sectorsPerPage));
  // Too few usable blocks leave sectors at 0 instead of wrapping below zero.
  if (capacity.usableBlocks <= keptBack) return capacity;
  // Widened to 64 bits before the multiplications so that large parts do not overflow.
  capacity.sectors = static_cast<std::uint64_t>(capacity.usableBlocks - keptBack) * (2u * channels) * banks *
                     geometry.pagesPerBlock * geometry.sectorsPerPage;
  return capacity;
}

std::uint64_t GetFlashCapacity(const FlashParams& params) { return ComputeFlashCapacity(params).sectors; }

std::uint64_t GetFlashCapacity() { return GetFlashCapacity(*CurrentFlashParams()); }

std::uint8_t LargeUnitFlag(std::uint64_t sectors) {
  // Treats a sector as 512 bytes and compares in units of 2^30 bytes; 419430400 sectors is exactly
  // 200 and gives 0, because the test is strictly greater.
  const float gibibytes = static_cast<float>(sectors) * 0x1p-30f * 512.0f;
  return gibibytes > 200.0f ? 1 : 0;
}

std::uint8_t ComputeLayoutByte(const FlashSetting& setting, const FlashGeometry& geometry, std::uint16_t dieOffset) {
  // Bit 4 is set unless the maker-class layout test near the top of this file holds.
  unsigned layout = ToshibaLayout(setting) ? 0 : 0x10;
  int exponent = 0;
  if (geometry.planes != 0) {
    // With a die offset the span is dieOffset * 2 * planes, otherwise the block value. Bits 2-3
    // get log2(span / planes) - 10 and bits 0-1 get log2(pagesPerBlock) - 6, each kept to 2 bits.
    // Example: block value 4096, 2 planes, no die offset and 128 pages give 0x10 | 1 << 2 | 1 =
    // 0x15.
    const std::uint32_t span =
        dieOffset != 0 ? std::uint32_t{dieOffset} * 2u * geometry.planes : std::uint32_t{geometry.blockValue};
    // A value that is not a power of two leaves its bits clear.
    if (Log2Exact(span / geometry.planes, exponent)) layout |= static_cast<unsigned>((exponent - 10) & 3) << 2;
  }
  if (Log2Exact(geometry.pagesPerBlock, exponent)) layout |= static_cast<unsigned>((exponent - 6) & 3);
  return static_cast<std::uint8_t>(layout);
}

std::uint16_t ComputeRawCapacityGB(const FlashSetting& setting, const FlashGeometry& geometry) {
  // Example: 8 sectors per page, 128 pages, block value 4096, 2 channels and 4 banks give 4 * 128
  // * 4 * 2 * 4 = 16384, stored as 16.
  const std::uint32_t megabytes = (std::uint32_t{geometry.sectorsPerPage} / 2) * geometry.pagesPerBlock *
                                  (std::uint32_t{geometry.blockValue} >> 10) * setting.channels * setting.banks;
  return static_cast<std::uint16_t>(megabytes >> 10);
}

std::uint16_t BlockToUnit(std::uint16_t block, const FlashSetting& setting, const FlashGeometry& geometry) {
  // Outside the alternate layout a unit is a pair of blocks, e.g. block 7 is unit 3.
  if (!ToshibaLayout(setting)) return static_cast<std::uint16_t>(block >> 1);
  const unsigned half = geometry.halfPlaneBlocks;
  if (half == 0) return block;
  // Example with 1024 half-plane blocks: block 2500 is in group 1 and maps to 1024 + 452 = 1476.
  const auto group = static_cast<std::uint8_t>(block / (2 * half));
  return static_cast<std::uint16_t>(group * half + block % (2 * half));
}

std::uint16_t UnitToBlock(std::uint16_t unit, const FlashSetting& setting, const FlashGeometry& geometry) {
  // Outside the alternate layout, unit 3 gives block 6.
  if (!ToshibaLayout(setting)) return static_cast<std::uint16_t>(unit * 2u);
  const unsigned half = geometry.halfPlaneBlocks;
  if (half == 0) return unit;
  const auto group = static_cast<std::uint8_t>(unit / half);
  return static_cast<std::uint16_t>(2 * half * group + 2 * (unit % half));
}

// Sets exponent only for an exact power of two and otherwise returns false, leaving exponent as it
// was: 2048 gives 11, while 96 and 0 give false.
bool Log2Exact(std::uint32_t value, int& exponent) {
  if (value == 0) return false;
  int bits = 0;
  for (; value > 1; value >>= 1, ++bits) {
    if (value & 1) return false;
  }
  exponent = bits;
  return true;
}

std::uint8_t CountTrailingZeros(std::uint32_t value) {
  // Maps 0 to 0 rather than 32.
  return value == 0 ? 0 : static_cast<std::uint8_t>(std::countr_zero(value));
}

std::uint64_t GetFileSize(const std::filesystem::path& path) {
  std::error_code error;
  // Missing paths, directories and errors all report 0, so a size of 0 also stands for a file that
  // cannot be read.
  if (!std::filesystem::is_regular_file(path, error)) return 0;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Rounds up, so 1 byte gives 1 and 1025 bytes give 2.
std::uint64_t GetFileSizeKB(const std::filesystem::path& path) { return (GetFileSize(path) + 1023) / 1024; }

std::uint16_t ToHost16(std::span<const std::uint8_t, 2> bytes) { return detail::GetLittleEndian16(bytes, 0); }

std::uint32_t ToHost32(std::span<const std::uint8_t, 4> bytes) { return detail::GetLittleEndian32(bytes, 0); }

void ToDevice16(std::span<std::uint8_t, 2> bytes, std::uint16_t value) { detail::PutLittleEndian16(bytes, 0, value); }

void ToDevice32(std::span<std::uint8_t, 4> bytes, std::uint32_t value) { detail::PutLittleEndian32(bytes, 0, value); }

std::optional<char> ReadNonBlank(std::istream& stream) {
  // Skips carriage returns, line feeds and spaces only, so tabs are returned. nullopt means the
  // stream ended or failed first.
  for (char c = 0; stream.get(c);) {
    if (c != '\r' && c != '\n' && c != ' ') return c;
  }
  return std::nullopt;
}

// Reads at most limit characters, so a buffer without a terminator is measured only up to limit; a
// null pointer gives 0.
std::size_t BoundedLength(const char* text, std::size_t limit) {
  if (text == nullptr) return 0;
  std::size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

}  // namespace devlib
