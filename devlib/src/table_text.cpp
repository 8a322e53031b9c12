/*
 * Converts between a defect-table image and its text file form. The image holds one part per
 * channel, each beginning with the defect table signature and followed by 4-byte entries, bank
 * markers and an end marker. The text holds an optional V# version line, then a C#0n line per
 * channel, B#0n bank markers and U#bbbb,vv,k entries. FormatTableText and WriteTableText go from
 * image to text. ParseTableText and ReadTableText go from text to image, building a scratch image
 * that is copied over the caller's only when the whole text parses. TableTextScanner keeps one
 * offset that NextField, Expect, DigitField and TakeWhere advance in turn.
 */
#include "devlib/table_text.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <vector>

#include "byte_fields.h"
#include "devlib/bad_block_tables.h"
#include "devlib/debug_print.h"
#include "devlib/device_helpers.h"
#include "devlib/flash_geometry.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace devlib {
namespace {

constexpr std::size_t kSectorBytes = 512;
// Each entry is a little-endian 16-bit word followed by two bytes: the value and the kind.
constexpr std::size_t kEntryBytes = 4;
// In a bank marker the third byte carries the bank number; the end marker carries zeros.
constexpr std::uint16_t kBankMark = 0xA0FB;
constexpr std::uint16_t kEndMark = 0xD1FE;
// Banks named in the text must lie below this; it also sets the number of bank lists kept per
// channel.
constexpr unsigned kBankDigits = static_cast<unsigned>(kMaxBanks);
// A defect table file holds at most a few hundred KiB; anything far beyond
// cannot be a table of any part.
constexpr std::size_t kTextFileLimit = 4u << 20;

// Sizes derived from the geometry: bytes per channel part, channels used, and the bytes of the
// image that the sectors cover.
struct Layout {
  std::size_t partBytes = 0;
  unsigned channels = 0;
  std::size_t imageBytes = 0;
};

// Refuses a zero page size, fewer sectors than one page, and sectors beyond the image; with 8
// sectors per page and 32 sectors, parts are 4096 bytes, 4 channels and 16384 image bytes.
std::optional<Layout> LayoutOf(std::size_t imageSize, std::size_t sectors, const FlashParams& params) {
  const std::size_t spp = params.geometry.sectorsPerPage;
  if (spp == 0 || sectors < spp || sectors * kSectorBytes > imageSize) return std::nullopt;
  Layout layout;
  layout.partBytes = spp * kSectorBytes;
  // One digit names a channel, and the library drives no more than 8.
  layout.channels = static_cast<unsigned>(std::min<std::size_t>(sectors / spp, kMaxChannels));
  layout.imageBytes = sectors * kSectorBytes;
  return layout;
}

// A value character: a hex digit or what the writer makes of a nibble ('0'..'?').
bool IsValueChar(char c) { return (c >= '0' && c <= '?') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::uint16_t HexValue(std::string_view digits) {
  std::uint16_t value = 0;
  // Takes four bits per character, high digit first, keeping the low 16 bits; "12AB" gives 0x12AB.
  for (char c : digits) value = static_cast<std::uint16_t>(value << 4 | HexDigitValue(c));
  return value;
}

// Formats the reason (cut to 159 characters), traces it, stores it in *why when one was passed,
// and always returns false, so `return refuse(...)` records the reason and fails in one step.
class Refusal {
 public:
  explicit Refusal(std::string* why) : why_(why) {}
  bool operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    DebugPrint("Table file refused: %s\n", text);
    if (why_ != nullptr) *why_ = text;
    return false;
  }

 private:
  std::string* why_;
};

// Builds a table image part by part, never past the part it is in.
class ImageWriter {
 public:
  // Holds a reference to the image, which must be at least channels times partBytes long.
  ImageWriter(std::vector<std::uint8_t>& image, std::size_t partBytes) : image_(image), partBytes_(partBytes) {}

  void OpenChannel(unsigned channel) {
    // end_ marks the end of this channel's part, which bounds every Put until the next
    // OpenChannel.
    at_ = channel * partBytes_;
    end_ = at_ + partBytes_;
    const TableSignature& signature = SignatureOf(TableKind::Defect);
    std::copy(signature.begin(), signature.end(), image_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += signature.size();
  }
  // An entry, keeping room for the end marker.
  bool Put(std::uint16_t word, std::uint8_t third, std::uint8_t fourth) {
    // Needs room for this entry and one more, so the end marker written by Close always fits; with
    // 4096-byte parts, an entry fits only while at_ + 8 <= 4096.
    if (at_ + 2 * kEntryBytes > end_) return false;
    PutAt(word, third, fourth);
    return true;
  }
  // Not bounds-checked: it relies on Put having kept the last slot free.
  void Close() { PutAt(kEndMark, 0, 0); }

 private:
  void PutAt(std::uint16_t word, std::uint8_t third, std::uint8_t fourth) {
    detail::PutLittleEndian16(image_, at_, word);
    image_[at_ + 2] = third;
    image_[at_ + 3] = fourth;
    at_ += kEntryBytes;
  }

  std::vector<std::uint8_t>& image_;
  std::size_t partBytes_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

struct Entry {
  // Points into the scanned text, or into a list item when converting.
  std::string_view block;  // 4 hex digits
  char high = '0', low = '0';
  char kind = '0';
};

// Expects "#bbbb,vv,k" after the U; any mismatch gives nullopt, leaving the scanner partly
// advanced, which the caller answers by refusing.
std::optional<Entry> EntryField(TableTextScanner& scan) {
  Entry entry;
  if (!scan.Expect("#")) return std::nullopt;
  const auto block = scan.TakeWhere(4, IsHexDigitChar);
  if (!block || !scan.Expect(",")) return std::nullopt;
  const auto value = scan.TakeWhere(2, IsValueChar);
  if (!value || !scan.Expect(",")) return std::nullopt;
  const auto kind = scan.TakeWhere(1, IsDecimalDigitChar);
  if (!kind) return std::nullopt;
  entry.block = *block;
  entry.high = (*value)[0];
  entry.low = (*value)[1];
  entry.kind = (*kind)[0];
  return entry;
}

std::uint8_t ValueOf(const Entry& e) {
  // Each character is masked to its low nibble, so hex digits and the writer's ':'..'?' both map;
  // '3','A' gives 0x3A.
  return static_cast<std::uint8_t>((HexDigitValue(e.high) & 0x0F) << 4 | (HexDigitValue(e.low) & 0x0F));
}

}  // namespace

// Only these five codes get a V# first line; any other code gets an empty first line, which
// TableFileVersion reads as version 0.
bool HasVersionLine(int versionCode) {
  return versionCode == 11 || versionCode == 12 || versionCode == 20 || versionCode == 21 || versionCode == 30;
}

std::optional<std::string> FormatTableText(std::span<const std::uint8_t> image, std::size_t sectors, int versionCode,
                                           const FlashParams& params) {
  const std::optional<Layout> layout = LayoutOf(image.size(), sectors, params);
  if (!layout) {
    DebugPrint("Defect table text: %zu sectors do not fit a %zu-byte image of %u-sector pages\n", sectors,
               image.size(), params.geometry.sectorsPerPage);
    return std::nullopt;
  }
  std::string text;
  if (HasVersionLine(versionCode)) text += "V#" + std::to_string(versionCode);
  text += "\r\n";
  const std::size_t p = layout->partBytes;
  // A part whose first byte matches the signature's gets a C#0n line and its entries; any other
  // part yields only a line end.
  for (unsigned c = 0; c < layout->channels; ++c) {
    const auto part = image.subspan(c * p, p);
    if (part[0] == SignatureOf(TableKind::Defect)[0]) {
      text += "C#0";
      // c stays below 8, so a single digit names it.
      text += static_cast<char>('0' + c);
      // The table ends at its end marker, and never past its part.
      for (std::size_t at = kTableSignatureSize; at + kEntryBytes <= p; at += kEntryBytes) {
        const std::uint16_t word = detail::GetLittleEndian16(part, at);
        if (word == kEndMark) break;
        if (word == kBankMark) {
          const std::uint8_t bank = part[at + 2];
          if (bank > 9) {
            DebugPrint("Defect table text: channel %u names bank %u, which has no digit\n", c, bank);
            return std::nullopt;
          }
          // Entries follow the channel or bank marker with no separator; only a bank marker starts
          // a new line.
          text += "\r\nB#0";
          text += static_cast<char>('0' + bank);
          continue;
        }
        char entry[16];
        const std::uint8_t value = part[at + 2];
        const std::uint8_t kind = part[at + 3];
        // Value nibbles are written as 0x30 | nibble, so 0x3A becomes "3:"; a kind above 7 is
        // written as '9'. Block 0x1234, value 0x3A and kind 2 give "U#1234,3:,2".
        std::snprintf(entry, sizeof entry, "U#%04X,%c%c,%c", word, 0x30 | value >> 4, 0x30 | (value & 0x0F),
                      kind > 7 ? '9' : '0' + kind);
        text += entry;
      }
    }
    text += "\r\n";
  }
  return text;
}

bool WriteTableText(std::span<const std::uint8_t> image, std::size_t sectors, const std::filesystem::path& file,
                    int versionCode, const FlashParams& params) {
  const std::filesystem::path path = TableFilePath(file);
  // An empty file name writes nothing; the file is replaced only when formatting succeeded.
  if (path.empty()) return false;
  const std::optional<std::string> text = FormatTableText(image, sectors, versionCode, params);
  return text && ReplaceFileContents(path, *text);
}

bool ParseTableText(std::span<std::uint8_t> image, std::size_t sectors, std::string_view text, int requestedVersion,
                    const FlashParams& params, std::string* why) {
  Refusal refuse(why);
  const std::optional<Layout> layout = LayoutOf(image.size(), sectors, params);
  // Everything is written into `out` first, so any refusal leaves the caller's image untouched.
  if (!layout) return refuse("%zu sectors do not fit the %zu-byte image", sectors, image.size());
  std::size_t body = 0;
  const std::optional<int> version = TableFileVersion(text, body);
  if (!version) return refuse("the version line is not V# and a number");
  // A file without a final line end is refused.
  if (text.empty() || text.back() != '\n') return refuse("the last line has no line end (the file is cut short)");

  // A version-12 file asked for as 21 on 8-sector pages is converted: entries are collected per
  // channel and bank and written only after the whole file is read.
  const bool convert = *version == 12 && requestedVersion == 21 && params.geometry.sectorsPerPage == 8;
  // A version-21 file asked for as 12 keeps only the entries whose kind digit equals their channel
  // number.
  const bool ownKindsOnly = *version == 21 && requestedVersion == 12;
  const unsigned channels = layout->channels;
  std::vector<std::uint8_t> out(layout->imageBytes, 0);
  ImageWriter writer(out, layout->partBytes);
  // Indexed as channel times kBankDigits plus bank.
  std::array<std::vector<std::string>, kMaxChannels * kBankDigits> lists;

  TableTextScanner scan(text, body);
  // Sentinels rather than optionals: GCC 12 at -O2 takes optionals here for unset.
  constexpr unsigned kNone = ~0u;
  unsigned channel = kNone;
  unsigned bank = kNone;
  unsigned nextChannel = 0;
  while (const std::optional<char> letter = scan.NextField()) {
    // NextField has already stepped past the letter, so this is the letter's own offset.
    const std::size_t at = scan.Offset() - 1;
    switch (*letter) {
      case 'C': {
        const std::optional<unsigned> n = scan.DigitField();
        if (!n) return refuse("a damaged channel line at offset %zu", at);
        // Channels must appear in order from 0; after C#00, a C#02 line is refused because channel
        // 1 is due.
        if (*n != nextChannel) {
          return refuse("channel %u at offset %zu where channel %u of %u was due", *n, at, nextChannel, channels);
        }
        if (*n >= channels) return refuse("channel %u at offset %zu: the image holds %u channels", *n, at, channels);
        if (!convert) {
          // The previous channel's table is closed before the next opens; the first channel has
          // nothing to close.
          if (channel != kNone) writer.Close();
          writer.OpenChannel(*n);
        }
        channel = *n;
        // A new channel starts with no bank, so conversion refuses entries until a bank marker
        // follows.
        bank = kNone;
        ++nextChannel;
        break;
      }
      case 'B': {
        const std::optional<unsigned> n = scan.DigitField();
        if (!n) return refuse("a damaged bank marker at offset %zu", at);
        if (*n >= kBankDigits) return refuse("bank %u at offset %zu is beyond bank %u", *n, at, kBankDigits - 1);
        if (channel == kNone) return refuse("a bank marker at offset %zu before any channel", at);
        bank = *n;
        // Outside conversion the marker goes straight into the image and must leave room for the
        // end marker.
        if (!convert && !writer.Put(kBankMark, static_cast<std::uint8_t>(*n), 0)) {
          return refuse("channel %u's table does not fit its part (offset %zu)", channel, at);
        }
        break;
      }
      case 'U': {
        const std::optional<Entry> entry = EntryField(scan);
        if (!entry) return refuse("a damaged entry at offset %zu", at);
        if (channel == kNone) return refuse("an entry at offset %zu before any channel", at);
        // A marker word as a block would end the table or open a bank on the drive.
        const std::uint16_t block = HexValue(entry->block);
        if (block == kBankMark || block == kEndMark) {
          return refuse("block %04X at offset %zu is a table marker, not a block", block, at);
        }
        // A blockValue of 0 turns the block limit off.
        if (params.geometry.blockValue != 0 && block >= params.geometry.blockValue) {
          return refuse("block %04X at offset %zu is beyond the part's %u blocks", block, at,
                        static_cast<unsigned>(params.geometry.blockValue));
        }
        if (convert) {
          if (bank == kNone) return refuse("an entry at offset %zu before its channel's first bank marker", at);
          std::string item(entry->block);
          item += ',';
          item += entry->high;
          item += entry->low;
          item += ',';
          item += entry->kind;
          lists[channel * kBankDigits + bank].push_back(item);
          // Each entry is also copied to the paired channel, 0 with 1 and 2 with 3; with 5
          // channels, channel 4's partner 5 does not exist and gets no copy.
          const unsigned partner = channel % 2 == 1 ? channel - 1 : channel + 1;
          if (partner < channels) lists[partner * kBankDigits + bank].push_back(item);
          break;
        }
        // For example, channel 1 keeps only entries of kind '1'; the others are dropped without a
        // refusal.
        if (ownKindsOnly && entry->kind != static_cast<char>('0' + channel)) break;
        // The kind character is a decimal digit, so subtracting '0' gives 0..9.
        if (!writer.Put(HexValue(entry->block), ValueOf(*entry), static_cast<std::uint8_t>(entry->kind - '0'))) {
          return refuse("channel %u's table does not fit its part (offset %zu)", channel, at);
        }
        break;
      }
      default: return refuse("'%c' at offset %zu begins no field", *letter, at);
    }
  }
  // Every channel of the image must have its line in the file.
  if (nextChannel != channels) return refuse("%u of the image's %u channels are in the file", nextChannel, channels);

  if (convert) {
    // Each channel is written bank by bank in ascending order, each list sorted by its text, which
    // starts with the block digits; copies taken from the partner stay in the list.
    for (unsigned c = 0; c < channels; ++c) {
      writer.OpenChannel(c);
      for (unsigned b = 0; b < kBankDigits; ++b) {
        std::vector<std::string>& list = lists[c * kBankDigits + b];
        if (list.empty()) continue;
        std::sort(list.begin(), list.end());
        bool fits = writer.Put(kBankMark, static_cast<std::uint8_t>(b), 0);
        for (const std::string& item : list) {
          // Items are laid out as "bbbb,vv,k": block at 0..3, value at 5..6, kind at 8.
          const Entry e{.block = std::string_view(item).substr(0, 4), .high = item[5], .low = item[6], .kind = item[8]};
          // After the first Put that does not fit, the rest are skipped and the channel is
          // refused.
          fits = fits && writer.Put(HexValue(e.block), ValueOf(e), static_cast<std::uint8_t>(e.kind - '0'));
        }
        if (!fits) return refuse("channel %u's converted table does not fit its part", c);
      }
      writer.Close();
    }
  } else {
    // Closes the last channel opened; at least one was, since LayoutOf gives at least one channel
    // and all of them must appear.
    writer.Close();
  }
  // out is imageBytes long, which LayoutOf checked against the image's size.
  std::copy(out.begin(), out.end(), image.begin());
  return true;
}

bool ReadTableText(std::span<std::uint8_t> image, std::size_t sectors, const std::filesystem::path& file,
                   int requestedVersion, const FlashParams& params) {
  const std::filesystem::path path = TableFilePath(file);
  if (path.empty()) {
    DebugPrint("Table file refused: no file name\n");
    return false;
  }
  // At most kTextFileLimit bytes are accepted; a larger file is refused as a whole.
  const std::optional<std::string> text = ReadWholeFile(path, kTextFileLimit);
  if (!text) {
    DebugPrint("Table file refused: '%s' cannot be read or is larger than %zu bytes\n", path.c_str(), kTextFileLimit);
    return false;
  }
  // No reason string is passed, so a refusal shows only in the trace.
  return ParseTableText(image, sectors, *text, requestedVersion, params);
}

// An empty first line gives version 0 with the body after it; a first line without V# gives
// version 0 with the body at 0; "V#" plus one or two digits gives that number. "V#21\r\n..." gives
// 21 with the body at 6.
std::optional<int> TableFileVersion(std::string_view text, std::size_t& body) {
  // A text without a line end counts as one line reaching its end.
  const std::size_t newline = std::min(text.find('\n'), text.size());
  std::string_view line = text.substr(0, newline);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    body = std::min(newline + 1, text.size());
    return 0;
  }
  // A file without its version line: the first line is already the tables'.
  if (!line.starts_with("V#")) {
    body = 0;
    return 0;
  }
  // "V#" alone and versions of three or more digits are refused.
  if (line.size() < 3 || line.size() > 4) return std::nullopt;
  int version = 0;
  for (char c : line.substr(2)) {
    if (!IsDecimalDigitChar(c)) return std::nullopt;
    version = version * 10 + (c - '0');
  }
  body = std::min(newline + 1, text.size());
  return version;
}

bool IsHexDigitChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsDecimalDigitChar(char c) { return c >= '0' && c <= '9'; }

std::optional<char> TableTextScanner::NextField() {
  while (at_ < text_.size() && (text_[at_] == '\r' || text_[at_] == '\n' || text_[at_] == ' ')) ++at_;
  if (at_ == text_.size()) return std::nullopt;
  return text_[at_++];
}

bool TableTextScanner::Expect(std::string_view literal) {
  // substr stops at the text's end, so a literal that runs past the end never matches.
  if (text_.substr(at_, literal.size()) != literal) return false;
  at_ += literal.size();
  return true;
}

std::optional<unsigned> TableTextScanner::DigitField() {
  // Only "#0" and one digit are accepted, so the numbers run 0..9.
  if (!Expect("#0")) return std::nullopt;
  const auto digit = TakeWhere(1, IsDecimalDigitChar);
  if (!digit) return std::nullopt;
  return static_cast<unsigned>((*digit)[0] - '0');
}

std::optional<std::uint16_t> TableTextScanner::Hex(std::size_t count) {
  const auto digits = TakeWhere(count, IsHexDigitChar);
  if (!digits) return std::nullopt;
  return HexValue(*digits);
}

std::optional<std::string_view> TableTextScanner::TakeWhere(std::size_t count, bool (*accept)(char)) {
  // at_ never passes the text's size, so the subtraction cannot wrap; on any failure the offset
  // stays where it was.
  if (text_.size() - at_ < count) return std::nullopt;
  const std::string_view field = text_.substr(at_, count);
  if (!std::all_of(field.begin(), field.end(), accept)) return std::nullopt;
  at_ += count;
  return field;
}

std::filesystem::path TableFilePath(const std::filesystem::path& file) {
  // An empty name stays empty, which callers read as "no file".
  if (file.empty()) return {};
  return platform::paths::resolve(file.string());
}

bool ReplaceFileContents(const std::filesystem::path& file, std::string_view bytes) {
  const std::string refused = platform::files::saveFileAtomically(file, bytes);
  // An empty message from the atomic save means success; any other text is its reason for failing.
  if (refused.empty()) return true;
  DebugPrint("Table file: %s\n", refused.c_str());
  return false;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte beyond the limit is read, so a file larger than the limit shows as gcount above it;
  // with a 4 MiB limit, 4 MiB + 1 bytes are asked for.
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Hitting the end of a shorter file sets only eof and fail, which are not errors here.
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace devlib
