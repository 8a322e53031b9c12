/*
 * Turns raw drive data into the display texts of the window's pages: flash parameters into the SSD
 * Info lines, a 512-byte ATA IDENTIFY block into the SATA device lines, erase-count tables into a
 * grid with an average and a maximum, and a configuration page into a hex dump of its parameter
 * block. It also cleans ATA and INQUIRY text fields for the drive list and recognises the loader's
 * INQUIRY answer. None of the functions here touch the drive; apart from FixAtaString, which
 * rewrites its field in place, they only read their input and return or fill texts. Texts keep
 * their \r\n or \n line ends for the reports.
 */
#include "probe/info_text.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <utility>

#include "devlib/device_config.h"
#include "devlib/text_format.h"

namespace blockprobe {
namespace {

// Every byte up to and including space, and DEL, counts as blank for trimming.
bool IsBlankOrControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// Maker class 0-5, flash type SLC/MLC, ECC mode 0-2, IO drive current 0-5.
constexpr std::array<const char*, 17> kInfoTexts = {
    "Micron", "Samsung", "Toshiba", "Hynix", "Intel", "Mira",  "SLC",   "MLC",   "BCH 16",
    "BCH 24", "BCH 24",  "2 mA",    "4 mA",  "6 mA",  "8 mA",  "10 mA", "12 mA",
};
// Start of each group in kInfoTexts: 6 makers, 2 flash types, 3 ECC modes and 6 drive currents.
constexpr std::size_t kMakerTexts = 0;
constexpr std::size_t kFlashTypeTexts = 6;
constexpr std::size_t kEccTexts = 8;
constexpr std::size_t kDriveCurrentTexts = 11;

// Classes 0 to 5 index the maker texts; 6 and above give Unknown.
const char* FlashMakerText(unsigned makerClass) {
  return makerClass <= 5 ? kInfoTexts[kMakerTexts + makerClass] : "Unknown";
}

// Mode 1 shows as BCH 24 although the controller corrects with BCH 24 only in
// mode 2; the thresholds follow the controller.
const char* EccModeText(unsigned eccMode) {
  // Any mode above 2 shows as the first ECC text.
  return eccMode <= 2 ? kInfoTexts[kEccTexts + eccMode] : kInfoTexts[kEccTexts];
}

// Past the table: the station's own texts for its codes 6 and 7.
const char* DriveCurrentText(unsigned code) {
  // Codes 0 to 5 read from the table, 2 mA rising in steps of 2 mA.
  if (code <= 5) return kInfoTexts[kDriveCurrentTexts + code];
  if (code == 6) return "14 mA";
  if (code == 7) return "16 mA";
  return "Unknown";
}

std::string BoundedText(const char* text, std::size_t capacity) {
  // At most capacity characters, fewer when a NUL comes first.
  return std::string(text, std::find(text, text + capacity, '\0'));
}

// Size in MB is blocks/1024 times pages per block times KB per page (sectors/2): 4096 blocks, 128
// pages and 8 sectors give 4 × 128 × 4 = 2048 MB, shown as 2G; under 1024 MB the G value gets one
// decimal, 512 MB giving 0.5G.
std::string FormatBlocksPerCe(const devlib::FlashGeometry& geometry, std::uint8_t chipEnables) {
  // Size of one chip enable in MB; 64 bits so that no geometry overflows.
  const std::uint64_t t = static_cast<std::uint64_t>(geometry.blockValue / 1024) * geometry.pagesPerBlock *
                          (geometry.sectorsPerPage / 2);
  std::string text;
  if (t > 1023) {
    text = devlib::FormatText("Blocks/CE = %u(%" PRIu64 "G)      ", unsigned{geometry.blockValue}, t >> 10);
  } else {
    text =
        devlib::FormatText("Blocks/CE = %u(%2.1fG)    ", unsigned{geometry.blockValue}, static_cast<double>(t) / 1024);
  }
  // The whole flash is chipEnables copies of one CE: 2 CEs of 2048 MB give 4096 MB, shown as 4G,
  // next to twice the block count.
  const std::uint64_t u = chipEnables * t;
  const std::uint64_t blocks = static_cast<std::uint64_t>(geometry.blockValue) * chipEnables;
  if (u > 1023) {
    text += devlib::FormatText("Blocks/Flash = %" PRIu64 "(%" PRIu64 "G)\n", blocks, u >> 10);
  } else {
    text += devlib::FormatText("Blocks/Flash = %" PRIu64 "(%2.1fG)\n", blocks, static_cast<double>(u) / 1024);
  }
  return text;
}

// Word index of the block, little-endian: bytes 2·index and 2·index+1.
std::uint16_t Word(std::span<const std::uint8_t, 512> data, std::size_t index) {
  return static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

// Low word first, so words 60 and 61 make one 32-bit count.
std::uint32_t DoubleWord(std::span<const std::uint8_t, 512> data, std::size_t index) {
  return Word(data, index) | (static_cast<std::uint32_t>(Word(data, index + 1)) << 16);
}

// Words first..last of an IDENTIFY text, high byte first, up to the first NUL
// and trimmed.
std::string IdentifyText(std::span<const std::uint8_t, 512> data, std::size_t first, std::size_t last) {
  // Each word holds two characters with the first in its high byte, so the bytes 'B','A' in memory
  // read as "AB".
  std::string text;
  for (std::size_t w = first; w <= last; ++w) {
    const std::uint16_t value = Word(data, w);
    text += static_cast<char>(value >> 8);
    text += static_cast<char>(value & 0xFF);
  }
  // c_str() cuts the text at its first NUL before it is trimmed.
  return TrimEntryText(std::string_view(text.c_str()));
}

// The highest set bit of bits 0..top, or -1.
int HighestBit(unsigned value, int top) {
  // Bits above top are ignored: 0x1F with top 2 gives 2, and 0 gives -1.
  for (int bit = top; bit >= 0; --bit) {
    if (value & (1u << bit)) return bit;
  }
  return -1;
}

// Bytes [offset, offset + length) of the page, cut at its end and at the
// first NUL.
}  // namespace

// ---------------------------------------------------------------------------
// Drive list

void FixAtaString(std::span<std::uint8_t> field) {
  // Rewrites an ATA text field in place: swaps each byte pair into reading order, drops leading
  // spaces, cuts at the first NUL, drops trailing spaces, moves the text to the front and
  // zero-fills the rest. {'B','A',' ',' '} becomes "AB" followed by two zeros; an odd last byte is
  // not swapped.
  for (std::size_t i = 0; i + 1 < field.size(); i += 2) std::swap(field[i], field[i + 1]);
  std::size_t begin = 0;
  while (begin < field.size() && field[begin] == ' ') ++begin;
  std::size_t end = begin;
  while (end < field.size() && field[end] != 0) ++end;
  while (end > begin && field[end - 1] == ' ') --end;
  const auto moved = std::copy(field.begin() + static_cast<std::ptrdiff_t>(begin),
                               field.begin() + static_cast<std::ptrdiff_t>(end), field.begin());
  std::fill(moved, field.end(), std::uint8_t{0});
}

// Only the ends are trimmed; blank or control bytes inside stay.
std::string TrimEntryText(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string FieldText(std::span<const std::uint8_t> field) {
  // A field without a NUL is taken whole before trimming.
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return TrimEntryText(std::string(field.begin(), end));
}

namespace {
// Builds "<<bus>>  first second", adding " (tag:)" when a volume tag is given; the two spaces
// after ">>" come from two appends. Bus P0, fields "M1" and "S2" and tag E give "<<P0>>  M1 S2
// (E:)".
std::string EntryText(std::string_view busText, std::span<const std::uint8_t> first,
                      std::span<const std::uint8_t> second, std::string_view volumeTag) {
  std::string text = "<<";
  text += busText;
  text += ">> ";
  text += " ";
  text += FieldText(first);
  text += " ";
  text += FieldText(second);
  if (!volumeTag.empty()) {
    text += " (";
    text += volumeTag;
    text += ":)";
  }
  return text;
}
}  // namespace

std::string AtaEntryText(std::string_view busText, std::span<const std::uint8_t> model,
                         std::span<const std::uint8_t> serial, std::string_view volumeTag) {
  // An ATA entry shows model then serial.
  return EntryText(busText, model, serial, volumeTag);
}

std::string InquiryEntryText(std::string_view busText, std::span<const std::uint8_t> vendor,
                             std::span<const std::uint8_t> product, std::string_view volumeTag) {
  // An INQUIRY entry shows vendor then product in the same layout.
  return EntryText(busText, vendor, product, volumeTag);
}

// ---------------------------------------------------------------------------
// "SSD Info" page

SsdInfoView FormatSsdInfo(const devlib::FlashParams& params, std::uint32_t capacityMB) {
  // Every line is built from params and the capacity alone; line ends stay in the texts and the
  // window strips them for display.
  const devlib::FlashGeometry& geometry = params.geometry;
  const devlib::FlashSetting& setting = params.setting;
  // Mode 2 selects the BCH 24 thresholds, every other mode the BCH 16 ones.
  const bool bch24 = setting.eccMode == 2;
  SsdInfoView view;

  // The copy stops at a NUL or after kCapacity+1 characters.
  const std::string partName = BoundedText(setting.partName.c_str(), decltype(setting.partName)::kCapacity + 1);
  view.FlashmodelEdit =
      devlib::FormatText("Flash model : %s (%s)\r\n", partName.c_str(), FlashMakerText(setting.typeWord >> 12));
  view.ChannelEdit = devlib::FormatText("Channel number : %d      ", int{setting.channels}) +
                     devlib::FormatText("Total bank : %d", int{setting.banks});
  view.CapacityEdit = devlib::FormatText("Capacity : %4.1f GBytes     ", static_cast<double>(capacityMB) / 1024) +
                      devlib::FormatText("ECC mode : %s\r\n", EccModeText(setting.eccMode));
  view.DriverEdit = devlib::FormatText("IO drive current : %s\r\n", DriveCurrentText(params.drvCurrent));
  // Percentages are stored in tenths: 25 shows as 2.5%.
  view.ResPerEdit = devlib::FormatText("Defect block percentage : %4.1f%%, Reserved block percentage : %4.1f%%\r\n",
                                       params.defPercentage * 0.1, params.resPercentage * 0.1);
  view.EccReadEdit = devlib::FormatText("ECC read error threshold : %d bit(s)\r\n",
                                        int{bch24 ? params.readErrorThresholdBch24 : params.readErrorThresholdBch16});
  view.EccCopyEdit = devlib::FormatText("ECC error copy threshold : %d bit(s)\r\n",
                                        int{bch24 ? params.eccCopyThresholdBch24 : params.eccCopyThresholdBch16});
  view.WearLevelingEdit = devlib::FormatText("Wearleveling frequency : %d\r\n", int{params.wearLevelFrequency});

  view.BankMapEdit = "Bank map : ";
  // Two digits and a space for each bank.
  for (const std::uint8_t bank : geometry.bankMap) view.BankMapEdit += devlib::FormatText("%02d ", int{bank});

  // The header copy is shown as a C text: it ends at its first NUL.
  view.FwEdit = "F/W version : ";
  for (const std::uint8_t c : params.firmwareHeader) {
    // The version ends at the first NUL, or at the end of the header when it has none.
    if (c == 0) break;
    view.FwEdit += static_cast<char>(c);
  }

  // Each option shows as (V) when its flag is set and as (X) when clear.
  view.SupportEdit1 = std::string("Support : ") +
                      (params.firmwareOptions[devlib::kFirmwareOptionScramble] ? "(V)Scramble\r\n" : "(X)Scramble\r\n");
  view.SupportEdit2 =
      params.firmwareOptions[devlib::kFirmwareOptionRemap] ? "          (V)Remap\r\n" : "          (X)Remap\r\n";

  view.FlashInfoEdit = devlib::FormatText("                  Flash Info (0x%x)\n", unsigned{setting.typeWord});
  // Bit 11 of the type word selects MLC over SLC.
  const bool mlc = (setting.typeWord & 0x0800) != 0;
  view.FlashTypeEdit = devlib::FormatText("Flash type : %s\n", kInfoTexts[kFlashTypeTexts + (mlc ? 1 : 0)]);

  view.BlockCeEdit = FormatBlocksPerCe(geometry, setting.chipEnables);
  view.PageBlockEdit = devlib::FormatText("Pages/Block = %3d         ", int{geometry.pagesPerBlock}) +
                       devlib::FormatText("Bytes/Page = %d\n", geometry.sectorsPerPage * 512);
  view.CeEdit = devlib::FormatText("# of CE : %d       ", int{setting.chipEnables}) +
                devlib::FormatText("# of Die : %d \n", int{geometry.planes});

  // The configuration page loads the drive's TMC values into the first two
  // bytes of register set 2.
  view.SSDInfoMemo = {
      "TMC0 = " + std::to_string(params.registerSet2[0]),
      "TMC1 = " + std::to_string(params.registerSet2[1]),
  };
  return view;
}

// ---------------------------------------------------------------------------
// "Device Info" page, SATA group

SataInfoView FormatSataInfo(std::span<const std::uint8_t, 512> identify) {
  // Word numbers follow the ATA IDENTIFY layout: 1 cylinders, 3 heads, 6 sectors per track, 57-58
  // the current CHS capacity, 60-61 the 28-bit LBA count.
  SataInfoView view;
  // The serial number and firmware revision are trimmed like the model.
  view.ModelNameEdit = "Model Name: " + IdentifyText(identify, 27, 46);
  view.SNEdit = "Serial Number: " + IdentifyText(identify, 10, 19);
  view.FwVersionEdit = "Firmware Revision: " + IdentifyText(identify, 23, 26);

  view.DiskHeadEdit = devlib::FormatText("Heads: %d   ", int{Word(identify, 3)}) +
                      devlib::FormatText("Cylinders: %d   ", int{Word(identify, 1)}) +
                      devlib::FormatText("Sectors per Track: %d\n", int{Word(identify, 6)});
  view.ChsEdit =
      devlib::FormatText("Current capacity in sectors (CHS mode) : %" PRIu32 " \n", DoubleWord(identify, 57));

  // With the 48-bit feature set the count is the whole of words 100-103.
  std::uint64_t sectors = DoubleWord(identify, 60);
  // Bit 10 of word 86: 48-bit addressing enabled.
  if (Word(identify, 86) & (1u << 10)) {
    sectors = DoubleWord(identify, 100) | (static_cast<std::uint64_t>(DoubleWord(identify, 102)) << 32);
  }
  view.TotalSectorEdit =
      devlib::FormatText("Total number of user addressable sectors: (LBA mode) %" PRIu64 "\n", sectors);

  const std::uint16_t w63 = Word(identify, 63);
  // The low three bits list supported modes; only 0x07, 0x03 and 0x01 name a mode, so 0x05 or 0
  // leaves the line empty.
  switch (w63 & 0x07) {
    case 0x07:
      view.MultiwordDMAmodeEdit = "Multiword DMA mode 2 and below are supported\n";
      break;
    case 0x03:
      view.MultiwordDMAmodeEdit = "Multiword DMA mode 1 and below are supported\n";
      break;
    case 0x01:
      view.MultiwordDMAmodeEdit = "Multiword DMA mode 0 and below are supported\n";
      break;
    default:
      break;  // no consistent set of supported modes: nothing to claim
  }
  // The selected mode is the highest set bit of the high byte; with none set the line says none.
  const int mwSelected = HighestBit(w63 >> 8, 2);
  view.MultiwordDMAEdit = mwSelected < 0 ? "Multiword DMA is selected : none\n"
                                         : devlib::FormatText("Multiword DMA is selected : mode %d\n", mwSelected);

  // Word 88 is valid only when word 53 says so.
  if (Word(identify, 53) & (1u << 2)) {
    const std::uint16_t w88 = Word(identify, 88);
    const unsigned supported = w88 & 0x7F;
    // Supported modes form a run of ones from bit 0; anything else is left empty.
    if (supported != 0 && (supported & (supported + 1)) == 0) {
      // 0x3F passes, as 0x3F & 0x40 is 0, and gives mode 5; 0x3D fails, as 0x3D & 0x3E is 0x3C,
      // and leaves the line empty.
      view.UltraDMAModeEdit =
          devlib::FormatText("Ultra DMA mode %d and below are supported\n", HighestBit(supported, 6));
    }
    // Selected mode from the high byte, bits 8 to 14, as for multiword DMA.
    const int udmaSelected = HighestBit(w88 >> 8, 6);
    view.UltraDMAEdit = udmaSelected < 0 ? "Ultra DMA is selected : none\n"
                                         : devlib::FormatText("Ultra DMA is selected : mode %d\n", udmaSelected);
  }

  // Word 82 says what is supported and word 85 what is enabled; bit 0 is SMART, bit 1 the security
  // feature set.
  const std::uint16_t w82 = Word(identify, 82);
  const std::uint16_t w85 = Word(identify, 85);
  view.SMARTfeatureEdit = std::string((w82 & 0x01) ? "SMART feature set supported, " : "SMART feature set not supported, ") +
                          ((w85 & 0x01) ? "enabled\n" : "not enabled\n");
  view.SecurityModeEdit = std::string((w82 & 0x02) ? "Security Mode feature set suppoeted, "
                                                   : "Security Mode feature set not supported, ") +
                          ((w85 & 0x02) ? "enabled\n" : "not enabled\n");

  view.WWNEdit = "World Wide Name: ";
  // Four words printed as 16 hex digits, each word high byte first.
  for (std::size_t w = 108; w <= 111; ++w) view.WWNEdit += devlib::FormatText("%04X", unsigned{Word(identify, w)});
  return view;
}

// ---------------------------------------------------------------------------
// "Device Info" page, USB group

void FormatUsbCapacity(UsbInfoView& view, std::uint32_t capacityMB, std::uint64_t capacityBytes) {
  view.CapEdit = std::to_string(capacityMB) + " MB";
  // Bytes divided by 512 give the sector count back.
  view.TotalLBAEdit = std::to_string(capacityBytes / 512);
}

void FormatUsbIdentity(UsbInfoView& view, std::span<const std::uint8_t> configPage) {
  // The identity strings are moved out of the parsed page into the view.
  devlib::ConfigPageUsbIdentity identity = devlib::UsbIdentityOfConfigPage(configPage);
  view.VIDEdit = std::move(identity.vid);
  view.PIDEdit = std::move(identity.pid);
  view.VendorNameEdit = std::move(identity.vendorName);
  view.ProductNameEdit = std::move(identity.productName);
  view.ManufacturStringEdit = std::move(identity.manufacturer);
  view.ProductStringEdit = std::move(identity.product);
  view.SNUSBEdit = std::move(identity.serial);
}

// True when the INQUIRY answer carries the loader's identification text from byte 8, where the
// vendor field starts; an answer too short to hold it counts as no loader.
bool IsProbeLoaderInquiry(std::span<const std::uint8_t> inquiry) {
  constexpr std::string_view kLoader = "Tolvane Flash CR Loader";
  if (inquiry.size() < 8 + kLoader.size()) return false;
  return std::equal(kLoader.begin(), kLoader.end(), inquiry.begin() + 8,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// ---------------------------------------------------------------------------
// "erase count" page

std::size_t EraseCountReadSectors(std::size_t entries) {
  // An 8-byte head plus 4 bytes per entry, rounded up to whole sectors: 8 + 4n + 511 is 4n + 519.
  // 254 entries give 1535 / 512 = 2 sectors; the result never exceeds 128 sectors.
  const std::size_t n = std::min(entries, kMaxEraseCountEntries);
  return std::min<std::size_t>((n * 4 + 519) / 512, 128);
}

EraseCountView FormatEraseCounts(int channels, int banks, int planes, std::size_t entries,
                                 const std::vector<std::vector<std::int32_t>>& tables) {
  EraseCountView view;
  // Negative counts act as zero, and the page is then its heading alone with average 0.
  channels = std::max(channels, 0);
  banks = std::max(banks, 0);
  planes = std::max(planes, 0);
  // Tables come unit by unit with channels inside; each plane holds banks × channels of them. 2
  // channels, 2 banks and 2 planes give 8 columns, 4 per plane, so plane 1 shows tables 4 to 7.
  const std::size_t units = static_cast<std::size_t>(banks) * static_cast<std::size_t>(planes);
  const std::size_t columns = units * static_cast<std::size_t>(channels);

  std::string head = "Ch/CE\t";
  // The heading names one plane's columns as [channel]/[bank], and each plane's rows use the same
  // column order.
  for (int u = 0; u < banks; ++u) {
    for (int c = 0; c < channels; ++c) head += devlib::FormatText("[%d]/[%d]\t", c, u);
  }
  view.EraseMemo.push_back(std::move(head));

  // Column j of row p is entry p of table j; -1 and absent entries have no count.
  auto entry = [&](std::size_t table, std::size_t p) -> std::int32_t {
    if (table >= tables.size() || p >= tables[table].size()) return -1;
    return tables[table][p];
  };

  std::uint64_t sum = 0;
  std::uint32_t maximum = 0;
  const std::size_t perPlane = planes > 0 ? columns / static_cast<std::size_t>(planes) : 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(planes); ++k) {
    for (std::size_t p = 0; p < entries; ++p) {
      // Row numbers run on across planes: with 254 entries, plane 1 starts at 0254.
      std::string line = devlib::FormatText("%04zu\t", k * entries + p);
      for (std::size_t j = k * perPlane; j < k * perPlane + perPlane; ++j) {
        const std::int32_t value = entry(j, p);
        if (value == -1) {
          line += "X\t";
          continue;
        }
        // Counts are unsigned 32-bit on the drive.
        const auto count = static_cast<std::uint32_t>(value);
        line += devlib::FormatText("%2" PRIu32 "\t", count);
        sum += count;
        maximum = std::max(maximum, count);
      }
      view.EraseMemo.push_back(std::move(line));
    }
  }

  // Every entry read, counted or not, is in the divisor.
  const std::uint64_t divisor = static_cast<std::uint64_t>(columns) * entries;
  // Zero columns or entries give average 0 instead of a division by zero; other averages are
  // truncated.
  const std::uint64_t average = divisor == 0 ? 0 : sum / divisor;
  view.AeraseEdit = devlib::FormatText("\nAverage erase count = %" PRIu64 "\n", average);
  // The maximum stays 0 when every entry is X.
  view.MeraseEdit = devlib::FormatText("Max. erase count = %" PRIu32 "\n\n", maximum);
  return view;
}

// ---------------------------------------------------------------------------
// Parameter block dump

std::vector<std::string> FormatParamBlockDump(std::span<const std::uint8_t> page) {
  std::vector<std::string> lines;
  // Rows of 16 bytes from 0xA00 through 0xA80: nine rows when the page is long enough, fewer or
  // none for a shorter page.
  for (std::size_t offset = 0xA00; offset <= 0xA80 && offset + 16 <= page.size(); offset += 0x10) {
    const auto b = page.subspan(offset, 16);
    lines.push_back(devlib::FormatText(
        "<%4.4zX>%2.2X, %2.2X, %2.2X, %2.2X, %2.2X, %2.2X, %2.2X, %2.2X, || "
        "%2.2X, %2.2X, %2.2X, %2.2X, %2.2X, %2.2X, %2.2X, %2.2X",
        offset, unsigned{b[0]}, unsigned{b[1]}, unsigned{b[2]}, unsigned{b[3]}, unsigned{b[4]}, unsigned{b[5]},
        unsigned{b[6]}, unsigned{b[7]}, unsigned{b[8]}, unsigned{b[9]}, unsigned{b[10]}, unsigned{b[11]},
        unsigned{b[12]}, unsigned{b[13]}, unsigned{b[14]}, unsigned{b[15]}));
  }
  return lines;
}

}  // namespace blockprobe
