/*
 * Counts a drive's bad blocks from its per-channel, per-CE bad-block lists and three table
 * sources, then formats the counts as summary and detail pages. The slot overload loads the
 * configuration and tables and builds the layout. It then hands the layout, the table bytes and a
 * list-reading callback to the layout overload, which does the counting. The callback reuses one
 * buffer region, so each list is consumed before the next read. Problems become deduplicated error
 * lines, and any problem that leaves blocks uncounted clears the result's complete flag; the
 * remaining functions turn serials and detail text into report names and lines.
 */
#include "probe/bad_block_pages.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "devlib/bad_block_tables.h"
#include "devlib/controller_access.h"
#include "devlib/debug_print.h"
#include "devlib/device_config.h"
#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "devlib/raw_dump.h"
#include "devlib/text_format.h"
#include "devlib/vendor_commands.h"
#include "probe/drive_list.h"

namespace blockprobe {
namespace {

constexpr std::size_t kSignatureBytes = devlib::kTableSignatureSize;
constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kListSectors = 64;
constexpr std::size_t kListCount = 4;
constexpr std::size_t kListEntries = 8;
constexpr std::size_t kEntryBytes = 4;
constexpr std::size_t kLaterCount = 16;
constexpr std::size_t kLaterEntries = 32;
constexpr std::size_t kLaterBankBytes = 0x40000;
constexpr std::size_t kLaterGroupBytes = 0x10000;

constexpr std::uint16_t kMarkMask = 0xFF00;
constexpr std::uint16_t kEarlyCeMark = 0xFB00;
constexpr std::uint16_t kEarlyEndMark = 0xFE00;
constexpr std::uint16_t kBlockMask = 0x7FFF;
constexpr std::uint16_t kRemapCeMark = 0xEBA0;
constexpr std::uint16_t kRemapEndMark = 0xEED1;
constexpr std::uint16_t kRemapMarkA = 0xEDE0;
constexpr std::uint16_t kRemapMarkB = 0xEAE0;

constexpr int kEarlyBad = 9;
constexpr int kNoTable = 99;

constexpr const char* kLegend[] = {"ErrType 1 (Ecc Over)", "ErrType 3 (Prog Fail)", "ErrType 4 (Erase Fail)",
                                   "ErrType 5 (Ecc Fail)"};
constexpr const char* kSummaryHeader = "(BlockU)    early_bad  later_bad  Ecc Over  Prog Fail  Erase Fail  Ecc Fail";
constexpr const char* kBlockUnitNote = "(One BlockU equal to two NAND flash blocks)";
constexpr std::size_t kRuleWidth = 78;

// Little-endian 16-bit read. The caller must keep at + 1 inside bytes, as the clamped entry counts
// in LaterKinds and CollectBadBlockInfo do.
std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The page's error lines, each once, in the order they were first met. A
// damaged drive can name thousands of lists; the set keeps that linear.
class ErrorLines {
 public:
  // Appends into the vector it is given, which must outlive this object; in CollectBadBlockInfo
  // that vector is info.errors.
  explicit ErrorLines(std::vector<std::string>& lines) : lines_(lines) {}
  void Add(std::string text) {
    // A repeated text is dropped, so the first occurrence fixes each line's place.
    if (seen_.insert(text).second) lines_.push_back(std::move(text));
  }
  // A line about blocks the count passes over: the count is not the drive's whole.
  void AddUncounted(std::string text) {
    // The flag is set even when the text itself is a repeat and adds no line.
    uncounted_ = true;
    Add(std::move(text));
  }
  bool uncounted() const { return uncounted_; }

 private:
  std::vector<std::string>& lines_;
  std::set<std::string> seen_;
  // Read once after counting to set BadBlockInfo::complete.
  bool uncounted_ = false;
};

bool Signed(std::span<const std::uint8_t> part, devlib::TableKind kind) {
  return devlib::HasTableSignature(part, kind);
}

// The part of channel `channel` in a page of all channels; empty where the
// page does not hold it.
std::span<const std::uint8_t> PartOf(std::span<const std::uint8_t> page, std::size_t partBytes, unsigned channel) {
  // For example, channel 2 with 8192-byte parts starts at byte 16384. A part that would run past
  // the page end yields an empty span, never a short one.
  const std::size_t at = std::size_t{channel} * partBytes;
  if (partBytes == 0 || at + partBytes > page.size()) return {};
  return page.subspan(at, partBytes);
}

// The blocks the early-bad list part names for CE `ce`. False when the
// part ends before its end mark.
bool EarlyBlocks(std::span<const std::uint8_t> part, unsigned ce, std::set<std::uint16_t>& blocks) {
  // Words before the first CE mark count as CE 0.
  unsigned current = 0;
  // Walks 16-bit words after the signature; a trailing odd byte is never read.
  for (std::size_t at = kSignatureBytes; at + 2 <= part.size(); at += 2) {
    const std::uint16_t w = Le16(part, at);
    if ((w & kMarkMask) == kEarlyCeMark) {
      // The CE number is the mark's low byte.
      current = w & 0xFFu;
    } else if ((w & kMarkMask) == kEarlyEndMark) {
      return true;
    } else if (current == ce) {
      // Only the low 15 bits name the block.
      blocks.insert(static_cast<std::uint16_t>(w & kBlockMask));
    }
  }
  return false;
}

// The remap entries of CE `ce` in the remap part, source to target, the
// first of a source winning. False when the part ends before its end mark.
bool RemapTargets(std::span<const std::uint8_t> part, unsigned ce, std::map<std::uint16_t, std::uint16_t>& targets) {
  // As in EarlyBlocks, entries before the first CE mark belong to CE 0.
  unsigned current = 0;
  for (std::size_t at = kSignatureBytes; at + kEntryBytes <= part.size(); at += kEntryBytes) {
    const std::uint16_t first = Le16(part, at);
    const std::uint16_t second = Le16(part, at + 2);
    // The end mark is tested before the CE mark, both on the first half of each 4-byte entry.
    if (first == kRemapEndMark) return true;
    if (first == kRemapCeMark) {
      // A CE mark carries the CE number in its second half.
      current = second;
    } else if (first != kRemapMarkA && first != kRemapMarkB && current == ce) {
      // emplace leaves an existing source alone, so the first target of a repeated source is kept.
      targets.emplace(first, second);
    }
  }
  return false;
}

// The kind of each block the later table part lists, the first entry of a
// block winning; its count is kept to the part.
std::map<std::uint16_t, int> LaterKinds(std::span<const std::uint8_t> part, unsigned ce, unsigned channel,
                                        ErrorLines& errors) {
  std::map<std::uint16_t, int> kinds;
  // An unsigned part yields no kinds, so its non-early blocks fall to kNoTable in the caller.
  if (!Signed(part, devlib::TableKind::Later)) return kinds;
  // partBytes exceeds kLaterEntries by the caller's check, so this cannot underflow. For example,
  // an 8192-byte part holds (8192 - 32) / 4 = 2040 entries.
  const std::size_t room = (part.size() - kLaterEntries) / kEntryBytes;
  std::size_t count = Le16(part, kLaterCount);
  if (count > room) {
    errors.Add(devlib::FormatText("Later table of channel %u CE %u counts %zu entries, its part holds %zu", channel, ce,
                                  count, room));
    count = room;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = kLaterEntries + kEntryBytes * k;
    // Each 4-byte entry holds the block number in its first two bytes and the kind in its third;
    // the fourth byte is not read.
    kinds.emplace(Le16(part, at), part[at + 2]);
  }
  return kinds;
}

// Maps a kind to its counter column: 0 for early bad, then Erase Fail (4), Prog Fail (3), Ecc Fail
// (5) and Ecc Over (1). Any other kind, kNoTable among them, has no column.
std::optional<int> ColumnOf(int kind) {
  switch (kind) {
    case kEarlyBad: return 0;
    case 4: return 1;
    case 3: return 2;
    case 5: return 3;
    case 1: return 4;
    default: return std::nullopt;
  }
}

bool IsErrorKind(int kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 5; }

// Kinds outside the four error kinds are labelled InvalidType, and RemapTo is added only when a
// remap target was found.
std::string DetailLine(unsigned channel, unsigned ce, unsigned banks, unsigned blockU, int kind,
                       const std::optional<std::uint16_t>& target) {
  const char* label = IsErrorKind(kind) ? "ErrType" : "InvalidType";
  if (target) {
    return devlib::FormatText("CH=%u  CE=%u  BlockU=0x%04x  %s=%d  RemapTo=0x%04x\r\n", channel, ce, blockU, label,
                              kind, unsigned{*target});
  }
  return devlib::FormatText("CH=%u  CE=%u  BlockU=0x%04x  %s=%d\r\n", channel, ce % banks, blockU, label, kind);
}

// Columns follow kSummaryHeader: early bad, the sum of the four error columns, then Ecc Over
// (column 4), Prog Fail (2), Erase Fail (1) and Ecc Fail (3).
std::string CountsLine(const char* head, const BadBlockCounters& c) {
  const int later = c[1] + c[2] + c[3] + c[4];
  return std::string(head) + devlib::FormatText("%4d       %4d       %4d       %4d       %4d       %4d", c[0], later,
                                                c[4], c[2], c[1], c[3]);
}

}  // namespace

// Counts every listed block of each CE and channel into the counters. When withDetail is set, it
// also appends a line for each block that is not early bad. A block is early bad when its
// channel's early-bad part names it for this CE; otherwise its kind comes from the later table.
// With remap enabled, a non-early block is counted only when the remap part is signed.
BadBlockInfo CollectBadBlockInfo(const BadBlockLayout& layout, const BadBlockTableBytes& tables,
                                 const BadBlockListReader& readList, bool withDetail) {
  BadBlockInfo info;
  const unsigned rows = layout.channels * layout.banks;
  // Rejects layouts the loops below cannot index: no rows, more rows than kMaxBadBlockRows, no
  // planes, or parts too small for the later table header. In that case counted stays false.
  if (rows == 0 || rows > kMaxBadBlockRows || layout.planes == 0 || layout.partBytes <= kLaterEntries) {
    info.errors.push_back(devlib::FormatText("Bad-block tables not counted: %u channels x %u banks, %zu-byte parts",
                                             layout.channels, layout.banks, layout.partBytes));
    return info;
  }
  info.counted = true;
  info.channels = layout.channels;
  info.banks = layout.banks;
  // One row per bank and channel; CEs beyond the banks fold onto the same rows below.
  info.counters.assign(rows, BadBlockCounters{});
  if (withDetail) {
    for (const char* line : kLegend) info.detail.append(line).append("\r\n");
  }

  ErrorLines errors(info.errors);
  // CE numbers run over banks times planes; for example, 2 banks x 2 planes gives CEs 0 to 3.
  const unsigned ces = layout.banks * layout.planes;
  for (unsigned i = 0; i < ces; ++i) {
    for (unsigned j = 0; j < layout.channels; ++j) {
      // A null reader is treated as a list that did not answer.
      const std::span<const std::uint8_t> list = readList ? readList(j, i) : std::span<const std::uint8_t>{};
      // A reply shorter than the 8-byte header has not even a count to read.
      if (list.size() < kListEntries) {
        errors.AddUncounted(
            devlib::FormatText("Bad-block list of channel %u CE %u did not answer; its blocks are not counted", j, i));
        continue;
      }
      // Example: a 32768-byte reply has room for (32768 - 8) / 4 = 8190 entries; the count itself
      // sits at byte 4.
      const std::size_t room = (list.size() - kListEntries) / kEntryBytes;
      std::size_t entries = Le16(list, kListCount);
      if (entries > room) {
        errors.Add(devlib::FormatText("Bad-block list of channel %u CE %u counts %zu entries, the reply holds %zu", j,
                                      i, entries, room));
        entries = room;
      }
      // An empty list needs no tables and adds no error.
      if (entries == 0) continue;

      const auto early = PartOf(tables.earlyPage, layout.partBytes, j);
      // Without a signed early-bad part, no block can be told early from later. The whole list is
      // therefore skipped and the result marked incomplete.
      if (!Signed(early, devlib::TableKind::EarlyBad)) {
        errors.AddUncounted(
            devlib::FormatText("Early-bad list of channel %u has no signature; its blocks are not counted", j));
        continue;
      }
      std::set<std::uint16_t> earlyBlocks;
      // A missing end mark is reported, but the blocks gathered up to the part's end are still
      // used.
      if (!EarlyBlocks(early, i, earlyBlocks)) {
        errors.Add(devlib::FormatText("Early-bad list of channel %u has no end mark", j));
      }

      // Later tables are laid out per CE, with an extra gap after each group of banks CEs, then
      // per channel. Example with 4 banks, 8192-byte parts, CE 5 and channel 1: 5 x 0x40000 + 1 x
      // 0x10000 + 1 x 0x2000 = 0x152000.
      const std::size_t laterAt = i * kLaterBankBytes + (i / layout.banks) * kLaterGroupBytes + j * layout.partBytes;
      std::map<std::uint16_t, int> laterKinds;
      if (laterAt + layout.partBytes <= tables.laterTables.size()) {
        laterKinds = LaterKinds(tables.laterTables.subspan(laterAt, layout.partBytes), i, j, errors);
      } else {
        errors.AddUncounted(devlib::FormatText("Later table of CE %u lies beyond the table buffer; not consulted", i));
      }

      const auto remap = PartOf(tables.remapPage, layout.partBytes, j);
      // The signature is checked only with remap enabled; with remap disabled, targets stay empty
      // and every listed block is counted.
      const bool remapSigned = layout.remapEnable && Signed(remap, devlib::TableKind::Remap);
      std::map<std::uint16_t, std::uint16_t> targets;
      if (layout.remapEnable && !remapSigned) {
        errors.AddUncounted(devlib::FormatText(
            "Remap table of channel %u has no signature; its blocks other than early bad are not counted", j));
      }
      if (remapSigned && !RemapTargets(remap, i, targets)) {
        errors.Add(devlib::FormatText("Remap table of channel %u has no end mark", j));
      }

      for (std::size_t e = 0; e < entries; ++e) {
        const std::uint16_t b = Le16(list, kListEntries + kEntryBytes * e);
        const bool isEarly = earlyBlocks.contains(b);
        std::optional<std::uint16_t> target;
        // Early-bad blocks bypass the remap table.
        if (!isEarly && layout.remapEnable) {
          // The block is left uncounted; AddUncounted above has already marked the result
          // incomplete.
          if (!remapSigned) continue;
          if (const auto found = targets.find(b); found != targets.end()) target = found->second;
        }
        int kind = kNoTable;
        if (const auto found = laterKinds.find(b); found != laterKinds.end()) kind = found->second;
        // Early bad overrides any kind the later table gives.
        if (isEarly) kind = kEarlyBad;

        if (const std::optional<int> column = ColumnOf(kind)) {
          // Row index example: 2 banks, 4 channels, CE 3 and channel 1 give row (3 % 2) x 4 + 1 =
          // 5.
          info.counters[(i % layout.banks) * layout.channels + j][static_cast<std::size_t>(*column)] += 1;
        } else {
          // A line for whoever reads the program's output, not a debug line.
          std::printf("err bad block type=%d\n", kind);
          std::fflush(stdout);
        }
        if (withDetail && kind != kEarlyBad) {
          // Example: 2 banks, CE 3, halfPlaneBlocks 0x800 and block 0x10 give BlockU 1 x 0x800 +
          // 0x10 = 0x810.
          const unsigned blockU = (i / layout.banks) * unsigned{layout.halfPlaneBlocks} + b;
          info.detail += DetailLine(j, i, layout.banks, blockU, kind, target);
        }
      }
    }
  }
  // Sums every row into the totals, which become the summary's SUM row.
  for (const BadBlockCounters& row : info.counters) {
    for (int c = 0; c < kBadBlockKinds; ++c) info.totals[static_cast<std::size_t>(c)] += row[static_cast<std::size_t>(c)];
  }
  info.complete = !errors.uncounted();
  // Each error also goes to the debug output.
  for (const std::string& error : info.errors) devlib::DebugPrint("%s\n", error.c_str());
  return info;
}

// Reads the drive's configuration and tables for slot, builds the layout from its flash
// parameters, and counts through the layout overload. buffer must hold kTableBufferSize bytes, and
// its first 64 sectors are reused for each list read.
BadBlockInfo CollectBadBlockInfo(int slot, std::span<std::uint8_t> buffer, bool withDetail) {
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(slot);
  const std::shared_ptr<devlib::PortBuffers> buffers = devlib::PortBuffersOf(slot);
  // Each early return in this function leaves counted false, so the summary shows no SUM row.
  if (transport == nullptr || transport->devicePath.empty() || !buffers || buffer.size() < devlib::kTableBufferSize) {
    BadBlockInfo info;
    info.errors.emplace_back("Bad-block tables not read: no drive in this slot");
    return info;
  }
  // Tables that were not read are no drive without bad blocks: the count
  // stops here and says why.
  BadBlockInfo notRead;
  // The last argument is 0 for a USB-path transport and 1 otherwise.
  if (!devlib::LoadDeviceConfig(slot, buffer, transport->usbPath != 0 ? 0 : 1)) {
    notRead.errors.emplace_back("Bad-block tables not read: the drive's configuration did not answer");
    return notRead;
  }
  // Only a return of 1 counts as success.
  if (devlib::ReadBadBlockTables(slot, buffer) != 1) {
    notRead.errors.emplace_back(
        "Bad-block tables not read: no loader header was found, or a table page did not answer");
    return notRead;
  }

  const devlib::FlashParams params = *devlib::ParamsOfPort(slot);
  // A part is one page's worth of sectors; for example, 16 sectors give 8192 bytes per channel.
  const BadBlockLayout layout{.channels = params.setting.channels,
                              .banks = params.setting.banks,
                              .planes = params.geometry.planes,
                              .partBytes = std::size_t{params.geometry.sectorsPerPage} * kSectorBytes,
                              .halfPlaneBlocks = params.geometry.halfPlaneBlocks,
                              .remapEnable = params.firmwareOptions[devlib::kFirmwareOptionRemap] != 0};
  const std::span<const std::uint8_t> remapPage = buffers->extraBuffer();
  if (layout.remapEnable) {
    // The same remap page is written once per channel, under a name carrying the channel number.
    for (unsigned j = 0; j < layout.channels; ++j) devlib::WriteDebugDumpNamed(slot, remapPage, "15Remap_%2.2d%2.2d.raw", j, 0);
  }
  // 64 sectors of 512 bytes, 32768 bytes in all; the span aliases the front of buffer.
  const std::span<std::uint8_t> list = buffer.first(kListSectors * kSectorBytes);
  const BadBlockListReader readList = [&](unsigned channel, unsigned ce) -> std::span<const std::uint8_t> {
    // Zeroed first, so bytes the read leaves untouched never hold the previous list.
    std::fill(list.begin(), list.end(), std::uint8_t{0});
    const bool read = devlib::ReadBadBlockList(slot, list, kListSectors, static_cast<std::uint8_t>(channel),
                                               static_cast<std::uint8_t>(ce));
    // Dumped even when the read fails.
    devlib::WriteDebugDumpNamed(slot, list, "SB_%2.2d%2.2d.raw", channel, ce);
    if (!read) return {};
    // The span is overwritten by the next call; the counting loop finishes with each list before
    // asking for the next.
    return list;
  };
  return CollectBadBlockInfo(layout,
                             BadBlockTableBytes{.earlyPage = buffers->workBuffer2(),
                                                .laterTables = buffers->workBuffer3(),
                                                .remapPage = remapPage},
                             readList, withDetail);
}

// Rows go bank by bank, then channel, matching the counters' row index of bank x channels +
// channel.
std::vector<std::string> FormatBadBlockSummary(const BadBlockInfo& info) {
  std::vector<std::string> lines{kSummaryHeader, std::string(kRuleWidth, '-')};
  for (unsigned u = 0; u < info.banks; ++u) {
    for (unsigned c = 0; c < info.channels; ++c) {
      lines.push_back(
          CountsLine(devlib::FormatText("CH=%02u CE=%02u  ", c, u).c_str(), info.counters[u * info.channels + c]));
    }
  }
  lines.emplace_back(kRuleWidth, '-');
  // Sums of nothing counted would read as a drive without bad blocks.
  if (info.counted) lines.push_back(CountsLine("SUM          ", info.totals));
  lines.emplace_back(kBlockUnitNote);
  lines.insert(lines.end(), std::begin(kLegend), std::end(kLegend));
  // Error lines come last, after the legend.
  lines.insert(lines.end(), info.errors.begin(), info.errors.end());
  return lines;
}

BadBlockPages FormatBadBlockPages(const BadBlockInfo& info) {
  return BadBlockPages{
      .summary = FormatBadBlockSummary(info), .detail = info.detail, .counted = info.counted, .complete = info.complete};
}

BadBlockPages ProcessBadBlockInfo(int slot) {
  // A fresh zeroed buffer of exactly kTableBufferSize passes the size check, and detail is always
  // built.
  std::vector<std::uint8_t> buffer(devlib::kTableBufferSize, 0);
  return FormatBadBlockPages(CollectBadBlockInfo(slot, buffer, true));
}

// Splits on CRLF. A trailing CRLF adds no empty line, so "a\r\nb\r\n" gives "a" and "b"; a bare LF
// stays inside its line.
std::vector<std::string> DetailLines(std::string_view detail) {
  std::vector<std::string> lines;
  while (!detail.empty()) {
    const std::size_t end = detail.find("\r\n");
    lines.emplace_back(detail.substr(0, end));
    if (end == std::string_view::npos) break;
    detail.remove_prefix(end + 2);
  }
  return lines;
}

// Example: "  AB/C  " becomes "AB_C.txt". Control characters become underscores before trimming,
// and only spaces are trimmed, so an empty or all-space serial gives NoSerial.txt.
std::string SerialFileName(std::string_view serial) {
  std::string name(serial);
  for (char& ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '/' || ch == '\\' || u < 0x20 || u == 0x7F) ch = '_';
  }
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return "NoSerial.txt";
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  return name + ".txt";
}

std::string SlotSerial(int slot) {
  constexpr std::size_t kSerialAt = 20, kSerialBytes = 20;
  const auto& identify = DeviceEntryOf(slot).identify;
  // The serial is the 20 bytes at offset 20 of the stored IDENTIFY data, cut at the first NUL.
  const char* serial = reinterpret_cast<const char*>(identify.data() + kSerialAt);
  return std::string(serial, std::find(serial, serial + kSerialBytes, '\0'));
}

std::string ReportSerial(int slot) {
  std::string serial = SlotSerial(slot);
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(slot);
  // Only a USB-path drive with no serial in its IDENTIFY data falls through to the configuration
  // page; a failed read there returns the empty serial.
  if (!serial.empty() || transport == nullptr || transport->usbPath == 0) return serial;
  std::vector<std::uint8_t> page(devlib::kConfigPageBytes);
  if (devlib::ReadMemoryBlock(slot, devlib::kConfigPageParam, devlib::kConfigPageAddress, page,
                              devlib::kConfigPageSectors) != 1) {
    return serial;
  }
  return devlib::UsbIdentityOfConfigPage(page).serial;
}

// Assumes name ends in ".txt", as SerialFileName's results do; the stem drops the last four
// characters. Example: with "X.txt" and "X(1).txt" taken, "X(2).txt" is returned and added to
// taken.
std::string UniqueReportName(const std::string& name, std::set<std::string>& taken) {
  const std::string stem = name.substr(0, name.size() - std::string_view(".txt").size());
  std::string unique = name;
  for (unsigned n = 1; !taken.insert(unique).second; ++n) unique = stem + "(" + std::to_string(n) + ").txt";
  return unique;
}

}  // namespace blockprobe
