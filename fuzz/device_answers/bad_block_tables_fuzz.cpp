// The bad-block and remap tables as Blockprobe's "bad block info" pages walk
// them: the early-bad list page, the later tables, the remap table page and
// the firmware's bad-block list of each channel and CE.
//
// Input: byte 0 channels, 1 banks, 2 planes (as the flash parameters carry
// them), 3-4 the part size, 5-6 the half-plane block count, 7 flags (bit 0
// RemapEnable, bit 1 the detail text, bit 2 the later tables cut short),
// then three u16 lengths and the early-bad page, the later table part of
// every CE and the remap page; the rest are the bad-block lists, each a u16
// length and its bytes, handed out in turn.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "probe/bad_block_pages.h"
#include "scripted_port.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kLaterBankBytes = 0x40000;
constexpr std::size_t kLaterGroupBytes = 0x10000;
constexpr unsigned kLaterCes = 4;  // CEs whose later tables the input fills

class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}
  std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  Bytes Take(std::size_t length) {
    const std::size_t n = std::min(length, bytes_.size() - at_);
    const Bytes taken = bytes_.subspan(at_, n);
    at_ += n;
    return taken;
  }
  bool Done() const { return at_ >= bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

std::size_t ListCount(Bytes list) { return list.size() < 8 ? 0 : static_cast<std::size_t>(list[4] | list[5] << 8); }
std::size_t ListRoom(Bytes list) { return list.size() < 8 ? 0 : (list.size() - 8) / 4; }

std::size_t LinesOf(const std::string& text) {
  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_answers::SilenceDebugOutput();
  Reader in({data, size});
  blockprobe::BadBlockLayout layout;
  layout.channels = in.Byte();
  layout.banks = in.Byte();
  layout.planes = in.Byte();
  layout.partBytes = in.Word();
  layout.halfPlaneBlocks = in.Word();
  const std::uint8_t flags = in.Byte();
  layout.remapEnable = (flags & 1) != 0;
  const bool withDetail = (flags & 2) != 0;
  const std::size_t earlyLength = in.Word();
  const std::size_t laterLength = in.Word();
  const std::size_t remapLength = in.Word();
  const Bytes early = in.Take(earlyLength);
  const Bytes laterPart = in.Take(laterLength);
  const Bytes remap = in.Take(remapLength);
  std::vector<Bytes> lists;
  while (!in.Done()) lists.push_back(in.Take(in.Word()));

  // The later tables lie at CE i x 40000h + (i / banks) x 10000h; the input's
  // part goes to each of the first CEs.
  // Zero but for the parts copied in, which the end of the run clears again.
  static std::vector<std::uint8_t> later(kLaterCes * kLaterBankBytes + kLaterGroupBytes * kLaterCes);
  const unsigned banks = std::max(layout.banks, 1u);
  std::vector<std::span<std::uint8_t>> filled;
  for (unsigned i = 0; i < kLaterCes; ++i) {
    const std::size_t base = i * kLaterBankBytes + (i / banks) * kLaterGroupBytes;
    filled.push_back(std::span(later).subspan(base, std::min(laterPart.size(), later.size() - base)));
    std::copy_n(laterPart.begin(), filled.back().size(), filled.back().begin());
  }
  struct Clear {
    std::vector<std::span<std::uint8_t>>& parts;
    ~Clear() {
      for (const auto part : parts) std::fill(part.begin(), part.end(), std::uint8_t{0});
    }
  } clear{filled};
  const std::size_t laterSize = (flags & 4) != 0 ? laterPart.size() : later.size();

  std::set<std::pair<unsigned, unsigned>> asked;
  std::size_t next = 0;
  std::size_t listed = 0;  // entries the lists handed out hold
  std::vector<std::size_t> listedPerRow(blockprobe::kMaxBadBlockRows, 0);
  std::vector<std::pair<unsigned, unsigned>> overfull;
  const blockprobe::BadBlockListReader readList = [&](unsigned channel, unsigned ce) -> Bytes {
    FUZZ_CHECK(channel < layout.channels && ce < layout.banks * layout.planes,
               "a list is read only for a channel and CE of the drive");
    FUZZ_CHECK(asked.emplace(channel, ce).second, "each list is read once");
    if (lists.empty()) return {};
    const Bytes list = lists[next++ % lists.size()];
    const std::size_t entries = std::min(ListCount(list), ListRoom(list));
    listed += entries;
    listedPerRow[(ce % layout.banks) * layout.channels + channel] += entries;
    if (ListCount(list) > ListRoom(list)) overfull.emplace_back(channel, ce);
    return list;
  };

  const blockprobe::BadBlockInfo info = blockprobe::CollectBadBlockInfo(
      layout, {.earlyPage = early, .laterTables = std::span(later).first(laterSize), .remapPage = remap}, readList,
      withDetail);

  const std::size_t rows = std::size_t{layout.channels} * layout.banks;
  const bool countable = rows > 0 && rows <= blockprobe::kMaxBadBlockRows && layout.planes > 0 && layout.partBytes > 32;
  if (!countable) {
    FUZZ_CHECK(info.counters.empty() && info.errors.size() == 1 && asked.empty(),
               "a layout that cannot be counted reads nothing and says why");
    return 0;
  }
  FUZZ_CHECK(info.counters.size() == rows && info.channels == layout.channels && info.banks == layout.banks,
             "one counter row per channel and bank");

  blockprobe::BadBlockCounters sums{};
  std::size_t counted = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t inRow = 0;
    for (int c = 0; c < blockprobe::kBadBlockKinds; ++c) {
      const std::int32_t n = info.counters[r][static_cast<std::size_t>(c)];
      FUZZ_CHECK(n >= 0, "counts are never negative");
      sums[static_cast<std::size_t>(c)] += n;
      inRow += static_cast<std::size_t>(n);
    }
    FUZZ_CHECK(inRow <= listedPerRow[r], "a row counts no more blocks than its lists hold");
    counted += inRow;
  }
  FUZZ_CHECK(sums == info.totals, "the totals are the column sums");
  FUZZ_CHECK(counted <= listed, "no more blocks are counted than the lists hold");
  std::set<std::string_view> namedLists;  // "channel j CE i" of each damaged list named
  constexpr std::string_view kListError = "Bad-block list of ";
  for (const std::string& e : info.errors) {
    if (!e.starts_with(kListError)) continue;
    const std::string_view rest = std::string_view(e).substr(kListError.size());
    namedLists.insert(rest.substr(0, rest.find(" counts ")));
  }
  for (const auto& [channel, ce] : overfull) {
    const std::string name = "channel " + std::to_string(channel) + " CE " + std::to_string(ce);
    FUZZ_CHECK(namedLists.contains(name), "a list whose count runs past its reply is named as damaged");
  }

  if (withDetail) {
    FUZZ_CHECK(info.detail.size() >= 2 && info.detail.ends_with("\r\n"), "every detail line ends in CR LF");
    FUZZ_CHECK(LinesOf(info.detail) <= 4 + listed, "one detail line at most per listed block, after the legend");
    FUZZ_CHECK(blockprobe::DetailLines(info.detail).size() == LinesOf(info.detail), "the memo shows every detail line");
  } else {
    FUZZ_CHECK(info.detail.empty(), "without the detail the text stays empty");
  }
  const blockprobe::BadBlockPages pages = blockprobe::FormatBadBlockPages(info);
  FUZZ_CHECK(pages.summary.size() == 2 + rows + 3 + 4 + info.errors.size(),
             "the summary has its head, a line per row, the sums, the legend and the errors");
  return 0;
}
