/*
 * Builds the texts the station's dialogs show: the report lines for a port's error code, decoded
 * from its detail buffer; the identity details read from a drive; and the flash auto-detect
 * dialog's lines, its closing choice and the applying of a chosen candidate. BuildErrorReport
 * picks a decoder by code; the decoders read little-endian fields and treat bytes past the
 * detail's end as zeros, so a short detail yields zero values rather than a failure.
 * ReadDriveDetails opens a port work session, then takes the USB path (inquiry, then config page)
 * or the SATA path (IDENTIFY, then config page) by the port's transport. The flash-detect helpers
 * map candidate vendor and part indices to flash list rows through FlashRow, and
 * ApplyDetectCandidate pushes one candidate into SettingsPages.
 */
#include "station/dialog_texts.h"

#include <algorithm>
#include <array>
#include <vector>

#include "devlib/device_config.h"
#include "devlib/drive_state.h"
#include "devlib/failure_report.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/text_format.h"
#include "devlib/vendor_protocol.h"
#include "station/test_items.h"

namespace fleetburn {
namespace {

// Adds a text the way a memo takes it: one line per line break (CR LF or LF);
// the break that ends the text opens no line of its own.
void AddText(std::vector<std::string>& lines, std::string_view text) {
  // Splits on LF and drops a CR before it. For example "a\r\nb\n" gives "a" then "b": the final
  // break leaves the text empty, which ends the loop. "a\n\nb" keeps the empty middle line, and an
  // empty text adds nothing.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Bytes past the end of the detail read as zeros.
std::uint8_t ByteAt(std::span<const std::uint8_t> bytes, std::size_t at) { return at < bytes.size() ? bytes[at] : 0; }
// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513. A field that runs past the end gets
// zeros for its missing high bytes.
std::uint32_t Le32At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{ByteAt(bytes, at)} | std::uint32_t{ByteAt(bytes, at + 1)} << 8 |
         std::uint32_t{ByteAt(bytes, at + 2)} << 16 | std::uint32_t{ByteAt(bytes, at + 3)} << 24;
}

constexpr std::size_t kTableRecordBytes = 16;
constexpr std::size_t kDumpBytesPerLine = 8;

// Codes 1, 5 and 30: b[0] records of the table build from b[1], no more than
// the detail holds.
void TableBuildReport(std::vector<std::string>& lines, std::span<const std::uint8_t> detail,
                      const devlib::FlashParams& params) {
  if (detail.empty()) return;
  const std::span<const std::uint8_t> records = detail.subspan(1);
  // The count in b[0] is capped by the whole 16-byte records after it. With b[0] = 5 and 40 bytes
  // after it, 40 / 16 = 2 records are formatted.
  const int count = std::min<int>(detail[0], static_cast<int>(records.size() / kTableRecordBytes));
  AddText(lines, devlib::FormatTableBuildReport(records, count, params).text);
}

// One flash page from b[2], as far as the detail holds it, eight bytes a line.
void PageDump(std::vector<std::string>& lines, std::span<const std::uint8_t> detail, const devlib::FlashParams& params) {
  // The page size is sectorsPerPage times 512. Eight sectors give 4096 bytes, or 512 dump lines if
  // the detail holds all of them.
  const std::size_t pageBytes = std::size_t{params.geometry.sectorsPerPage} * 512;
  const std::span<const std::uint8_t> page = devlib::DetailPageBytes(detail, pageBytes);
  for (std::size_t at = 0; at < page.size(); at += kDumpBytesPerLine) {
    std::string line = devlib::FormatText("%04X : ", static_cast<unsigned>(at));
    const std::size_t end = std::min(page.size(), at + kDumpBytesPerLine);
    // The first byte of a line has no leading comma, so a line reads "0008 : 1A, 2B, ...". The
    // last line may hold fewer than eight bytes.
    for (std::size_t k = at; k < end; ++k) line += devlib::FormatText(k == at ? "%02X" : ", %02X", unsigned{page[k]});
    lines.push_back(std::move(line));
  }
}

// Codes 6, 9 and 33: what the table check or the download found, then the page.
void TableCheckReport(std::vector<std::string>& lines, std::span<const std::uint8_t> detail,
                      const devlib::FlashParams& params) {
  // Both kind and channel read as 0 from an empty detail, which adds no heading and falls to the
  // page dump alone.
  const std::uint8_t kind = ByteAt(detail, 0);
  const unsigned channel = ByteAt(detail, 1);
  switch (kind) {
    case 1:
    case 2:
    case 3:
      lines.emplace_back("Table compare fail");
      lines.push_back(devlib::FormatText("Page #%u is error", unsigned{kind}));
      break;
    // The counts sit at offsets 1, 5, 9, 13 and 17. The lines shown read offset 17 (ECC over), 9
    // (program), 5 (erase) and 13 (ECC fail); the early count at offset 1 is not shown.
    case 0xBB:
      // Five counts follow b[0]: early, erase, program, ECC fail, ECC over.
      lines.emplace_back("The Later Bad Counts are too large");
      AddText(lines, devlib::FormatText("Read fail count is (%u)\n", Le32At(detail, 1 + 4 * 4)));
      AddText(lines, devlib::FormatText("Program fail count is (%u)\n", Le32At(detail, 1 + 2 * 4)));
      AddText(lines, devlib::FormatText("Erase fail count is (%u)\n", Le32At(detail, 1 + 1 * 4)));
      AddText(lines, devlib::FormatText("Uncorrectable ECC fail count is (%u)\n", Le32At(detail, 1 + 3 * 4)));
      break;
    case 208: lines.push_back(devlib::FormatText("ch %u defect table compare fail", channel)); break;
    case 209: lines.push_back(devlib::FormatText("ch %u early table compare fail", channel)); break;
    case 210: lines.push_back(devlib::FormatText("ch %u remap table compare fail", channel)); break;
    default: break;
  }
  // The page dump follows every kind, including kinds that added no heading.
  PageDump(lines, detail, params);
}

// Codes 8 and 22 to 25: the record of the read/write failure.
void ReadWriteReport(std::vector<std::string>& lines, std::span<const std::uint8_t> detail) {
  // Record layout: b[0..3] the kind, b[4..7] the LBA, b[8..11] the expected value, b[12..15] the
  // received value and b[16..19] the offset in words. A kind other than 1 to 3 leaves only the
  // fail text.
  const std::uint32_t lba = Le32At(detail, 4);
  switch (Le32At(detail, 0)) {
    case 1: lines.push_back(devlib::FormatText("Write fail on LBA(%u)", lba)); break;
    case 2: lines.push_back(devlib::FormatText("Read fail on LBA(%u)", lba)); break;
    case 3:
      lines.push_back(devlib::FormatText("Comapre fail on LBA(%u), offset(%u)(WORD)", lba, Le32At(detail, 16)));
      lines.push_back(devlib::FormatText("expected(0x%X)", Le32At(detail, 8)));
      lines.push_back(devlib::FormatText("received(0x%X)", Le32At(detail, 12)));
      break;
    default: break;
  }
}

void AddFailText(std::vector<std::string>& lines, int code) { AddText(lines, TestItemOf(code).failText); }

// A text of `length` bytes at `at`, ending at its first zero byte.
std::string TextAt(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length) {
  // A start past the end gives an empty text. The length is clipped to the bytes left, and a text
  // with no zero byte runs the whole clipped length.
  if (at >= bytes.size()) return {};
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
  const auto end = begin + static_cast<std::ptrdiff_t>(std::min(length, bytes.size() - at));
  return std::string(begin, std::find(begin, end, std::uint8_t{0}));
}

// An IDENTIFY text: the bytes of each word swapped, up to the first zero.
std::string IdentifyText(std::span<const std::uint8_t> sector, std::size_t at, std::size_t length) {
  // The copy needs at + length within the sector; DetailsFromIdentify checks for 512 bytes before
  // any of its fixed offsets.
  std::vector<std::uint8_t> bytes(sector.begin() + static_cast<std::ptrdiff_t>(at),
                                  sector.begin() + static_cast<std::ptrdiff_t>(at + length));
  devlib::SwapBytePairs(bytes, length);
  return TextAt(bytes, 0, length);
}

constexpr std::size_t kIdentifyBytes = 512;
constexpr std::size_t kInquiryBytes = 40;

// Only these four fields get the fail text; every other field keeps what it held.
void ShowFailed(DriveDetails& details) {
  for (std::string* field : {&details.SNEdit, &details.FWVerEdit, &details.ModNumEdit, &details.CapEdit})
    *field = kDetailFailText;
}

std::string CapacityText(int port) { return std::to_string(devlib::GetCapacityMB(port)) + " MB"; }

void ReadUsbDetails(int port, std::span<std::uint8_t> buffer, DriveDetails& details) {
  // The inquiry uses only the first 40 bytes of the buffer. If it fails, the capacity and config
  // page reads are skipped.
  if (devlib::InquiryDevice(port, buffer.first(kInquiryBytes)) != devlib::kCommandOk) {
    ShowFailed(details);
    return;
  }
  details.loader = devlib::IsLoaderDevice(port);
  details.CapEdit = CapacityText(port);
  // A loader device gets no config page read. The USB path passes 0 as the last argument to
  // LoadDeviceConfig, where the SATA path passes 1.
  if (!details.loader && devlib::LoadDeviceConfig(port, buffer, 0)) DetailsFromConfigPage(buffer, details);
}

void ReadSataDetails(int port, std::span<std::uint8_t> buffer, DriveDetails& details) {
  if (!devlib::GetIdentifyData(port, buffer, 1)) {
    ShowFailed(details);
    return;
  }
  DetailsFromIdentify(buffer, details);
  details.loader = devlib::IsLoaderDevice(port);
  details.CapEdit = CapacityText(port);
  if (!details.loader && devlib::LoadDeviceConfig(port, buffer, 1)) {
    // After the config page loads, the firmware text comes from the port's flash parameters, cut
    // at the header's first zero byte.
    const auto& header = devlib::ParamsOfPort(port)->firmwareHeader;
    details.FWInfoEdit = TextAt(header, 0, header.size());
  }
}

// The flash list row of vendor `vendor`'s part `part`; -1 when the list has none.
int FlashRow(const devlib::FlashTable& table, int vendor, int part) {
  // The vendor must be below both the table's vendor count and the vendor limit. A row ends at the
  // next vendor's start, capped at the table's rows. With starts 0 and 12, part 11 of vendor 0 is
  // row 11 and part 12 gives -1.
  if (vendor < 0 || vendor >= std::min(table.FlashVendorCount, devlib::kFlashVendorLimit) || part < 0) return -1;
  const int row = table.FlashVendorStart[static_cast<std::size_t>(vendor)] + part;
  const int end = std::min(table.FlashVendorStart[static_cast<std::size_t>(vendor) + 1], devlib::kFlashTableRows);
  return row < end ? row : -1;
}

std::string PartText(const devlib::FlashListEntry& entry) {
  return entry.uniName.str() + "  /  " + entry.partName.str();
}

}  // namespace

// Codes 1, 5, 30, 3, 6, 9 and 33 show only the decoded detail, without the item's fail text. The
// read/write codes show the fail text and then the record. Any other code shows the fail text
// alone, and an unknown code gets the empty texts of row 29.
std::vector<std::string> BuildErrorReport(int code, std::span<const std::uint8_t> detail,
                                          const devlib::FlashParams& params) {
  std::vector<std::string> lines;
  switch (code) {
    case 1:
    case 5:
    case 30: TableBuildReport(lines, detail, params); break;
    case 3: AddText(lines, devlib::FormatFlashTestReport(detail, params.setting.channels).text); break;
    case 6:
    case 9:
    case 33: TableCheckReport(lines, detail, params); break;
    case 8:
    case 22:
    case 23:
    case 24:
    case 25:
      AddFailText(lines, code);
      ReadWriteReport(lines, detail);
      break;
    default: AddFailText(lines, code); break;
  }
  return lines;
}

// A page shorter than a config page leaves the details untouched. The firmware info is at most 39
// bytes, cut at the first zero.
void DetailsFromConfigPage(std::span<const std::uint8_t> page, DriveDetails& details) {
  if (page.size() < devlib::kConfigPageBytes) return;
  devlib::ConfigPageUsbIdentity identity = devlib::UsbIdentityOfConfigPage(page);
  details.VIDEdit = std::move(identity.vid);
  details.PIDEdit = std::move(identity.pid);
  details.VendorNameEdit = std::move(identity.vendorName);
  details.ProductNameEdit = std::move(identity.productName);
  details.ManufacturStringEdit = std::move(identity.manufacturer);
  details.ProductStringEdit = std::move(identity.product);
  details.SNEdit = std::move(identity.serial);
  details.FWInfoEdit = TextAt(page, devlib::kFirmwareHeaderOffset, 39);
}

void DetailsFromIdentify(std::span<const std::uint8_t> sector, DriveDetails& details) {
  if (sector.size() < kIdentifyBytes) return;
  details.SNEdit = IdentifyText(sector, 20, 20);     // words 10 to 19
  details.FWVerEdit = IdentifyText(sector, 46, 8);   // words 23 to 26
  details.ModNumEdit = IdentifyText(sector, 54, 40);  // words 27 to 46
}

DriveDetails ReadDriveDetails(int port) {
  DriveDetails details;
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(port);
  // The details are read only when the port has a transport and the work session began. The
  // session object lives until the function returns, so both read paths run within it.
  const devlib::PortWork session = devlib::BeginPortWork(port, {});
  if (transport == nullptr || !session) {
    ShowFailed(details);
    return details;
  }
  // One buffer of config page size serves both paths; a nonzero usbPath picks the USB one.
  std::vector<std::uint8_t> buffer(devlib::kConfigPageBytes);
  if (transport->usbPath != 0) {
    ReadUsbDetails(port, buffer, details);
  } else {
    ReadSataDetails(port, buffer, details);
  }
  return details;
}

FlashDetectTexts BuildFlashDetectTexts(const devlib::FlashTable& table, const SettingsPageState& state,
                                       const devlib::SettingsRecord& record, const DetectCandidates& candidates) {
  FlashDetectTexts texts;
  const int vendor = state.FlashVendorCmbx.index;
  if (vendor >= 0 && vendor < static_cast<int>(state.FlashVendorCmbx.items.size()))
    texts.VendorEdit = state.FlashVendorCmbx.items[static_cast<std::size_t>(vendor)];
  if (const int row = FlashRow(table, vendor, state.FlashCodeCmBx.index); row >= 0) {
    const devlib::FlashListEntry& entry = table.entries[static_cast<std::size_t>(row)];
    texts.TypeEdit = PartText(entry) + " (x" + std::to_string(entry.ceCount) + ")";
  }
  texts.ChnnelBankEdit = std::to_string(record.Channel) + " / " + std::to_string(record.Bank);
  // The drive current index becomes milliamps as 2 * index + 2. Index 3 gives 8mA, matching the "
  // 2 mA" to " 16 mA" combo items.
  texts.DrvCurrentEdit = std::to_string(2 * record.DrvCurrent + 2) + "mA";
  // A candidate whose row does not resolve still adds an empty line. This keeps each line number
  // equal to its candidate index, which FormCloseAction and ApplyDetectCandidate use.
  const int count = std::clamp(candidates.count, 0, kDetectCandidateLimit);
  for (int k = 0; k < count; ++k) {
    const std::size_t at = static_cast<std::size_t>(k);
    const int row = FlashRow(table, candidates.vendorIdx[at], candidates.partIdx[at]);
    if (row < 0) {
      texts.FlashTypeListBox.emplace_back();
      continue;
    }
    const devlib::FlashListEntry& entry = table.entries[static_cast<std::size_t>(row)];
    texts.FlashTypeListBox.push_back(PartText(entry) + " (" + std::to_string(entry.ceCount) + "CE)");
  }
  // Only a single candidate is preselected; otherwise selected keeps its default.
  if (count == 1) texts.selected = 0;
  return texts;
}

FlashCloseAction FormCloseAction(const DetectCandidates& candidates, int selectedLine) {
  const int count = std::clamp(candidates.count, 0, kDetectCandidateLimit);
  // A valid selected line applies that candidate. Without one, two or more candidates ask the
  // operator to choose, and zero or one just closes.
  if (selectedLine >= 0 && selectedLine < count) return FlashCloseAction::Apply;
  return count > 1 ? FlashCloseAction::AskToChoose : FlashCloseAction::Close;
}

void ApplyDetectCandidate(SettingsPages& pages, const DetectCandidates& candidates, int line) {
  // A line outside the clamped candidate count changes nothing.
  if (line < 0 || line >= std::clamp(candidates.count, 0, kDetectCandidateLimit)) return;
  const std::size_t at = static_cast<std::size_t>(line);
  // The order matters. The vendor index and preferred part are set first, so that
  // UpdateFlashList(false), called as if no vendor had been chosen by the operator, selects the
  // candidate's part before FlashInfoChange applies it.
  pages.state().FlashVendorCmbx.index = candidates.vendorIdx[at];
  pages.setPreferredFlashPart(candidates.partIdx[at]);
  pages.UpdateFlashList(false);
  pages.FlashInfoChange();
}

}  // namespace fleetburn
