#pragma once
// The "bad block info" pages: the bad blocks of a drive counted by channel,
// CE and kind, and one detail line per block with its kind and, where the
// remap table names one, its replacement.
//
// The walk reads the tables as the device library leaves them in the slot's
// buffers: the early-bad list page, the later tables (slot i x 40000h +
// (i / banks) x 10000h, channel j's part at j x part bytes) and the remap
// table page, one part per channel, plus the firmware's bad-block list of
// each channel and CE. Every walk stays inside its channel's part and every
// count inside the bytes that were read; a table found damaged (no end
// mark, a count past its part or reply) is named in `errors`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blockprobe {

// Columns: early bad, Erase Fail (4), Prog Fail (3), Ecc Fail (5), Ecc Over (1).
inline constexpr int kBadBlockKinds = 5;
using BadBlockCounters = std::array<std::int32_t, kBadBlockKinds>;
// Channels x banks rows at most.
inline constexpr unsigned kMaxBadBlockRows = 64;

struct BadBlockLayout {
  unsigned channels = 0;
  unsigned banks = 0;
  unsigned planes = 0;
  std::size_t partBytes = 0;  // one channel's part: sectors per page x 512
  std::uint16_t halfPlaneBlocks = 0;
  bool remapEnable = false;
};

struct BadBlockTableBytes {
  std::span<const std::uint8_t> earlyPage;
  std::span<const std::uint8_t> laterTables;
  std::span<const std::uint8_t> remapPage;
};

// The firmware's bad-block list of one channel and CE index: the bytes the
// read brought (u16 count at 4, 4-byte entries from 8); empty when it failed.
using BadBlockListReader = std::function<std::span<const std::uint8_t>(unsigned channel, unsigned ce)>;

struct BadBlockInfo {
  unsigned channels = 0;
  unsigned banks = 0;
  std::vector<BadBlockCounters> counters;  // row = bank x channels + channel
  BadBlockCounters totals{};
  std::string detail;                      // legend and detail lines, CR LF
  std::vector<std::string> errors;         // damaged tables, one line each
  bool counted = false;                    // the drive's geometry was read and its tables walked
  // Counted, and no block passed over for a list that did not answer or a
  // table without its signature: the count is the drive's whole.
  bool complete = false;
};

// The count and detail text over tables already read. With `withDetail`
// false the detail text stays empty.
BadBlockInfo CollectBadBlockInfo(const BadBlockLayout& layout, const BadBlockTableBytes& tables,
                                 const BadBlockListReader& readList, bool withDetail);

// The drive in `slot`: its configuration and tables read (the remap page
// into the slot's fifth buffer), each list read into `buffer` (64 KiB at
// least), raw dumps written under the raw-dump flag. A slot without a drive
// or buffers, a configuration or table page that does not answer, or a
// geometry that does not fit gives no count, with an error line.
BadBlockInfo CollectBadBlockInfo(int slot, std::span<std::uint8_t> buffer, bool withDetail);

// What the two memos show: `BadBlockMemo` as lines, `DetalBadInfoMemo` as
// the detail text.
struct BadBlockPages {
  std::vector<std::string> summary;
  std::string detail;
  bool counted = false;  // as BadBlockInfo's
  bool complete = false;  // as BadBlockInfo's
};

// The summary lines (the header, one line per bank and channel, the sums
// when anything was counted, the legend), followed by one line per error.
std::vector<std::string> FormatBadBlockSummary(const BadBlockInfo& info);
BadBlockPages FormatBadBlockPages(const BadBlockInfo& info);

// Both pages of the drive in `slot`, read afresh.
BadBlockPages ProcessBadBlockInfo(int slot);

// The lines a memo shows for a text whose lines end in CR LF.
std::vector<std::string> DetailLines(std::string_view detail);

// The file name "dumpbadinfo" saves a drive's summary under: its serial with
// '/', '\\', NUL and control characters made '_' and its blanks trimmed,
// + ".txt"; "NoSerial.txt" for an empty serial.
std::string SerialFileName(std::string_view serial);
// The serial of the slot's list entry (the IDENTIFY serial field up to its
// first NUL), as the list read it.
std::string SlotSerial(int slot);
// The serial a drive's "dumpbadinfo" report is named by: SlotSerial, or for
// a USB-path drive without one (the controller's own USB interface answers
// no IDENTIFY) the USB serial string of its configuration page. Empty when
// the drive has neither.
std::string ReportSerial(int slot);
// `name` (a ".txt" file name), or when `taken` holds it already the first of
// "<stem>(1).txt", "<stem>(2).txt" ... that it does not; the name returned
// is added to `taken`.
std::string UniqueReportName(const std::string& name, std::set<std::string>& taken);

// Default names of the two saves.
inline constexpr const char* kBadBlockSaveName = "BadBlock";
inline constexpr const char* kBadBlockDetailSaveName = "BadBlockDetail";

}  // namespace blockprobe
