// The defect table text files: a file the reader accepts holds only blocks
// below the part's block count and never a table marker word, its image has
// every channel's table whole, a refused file leaves the image as it was,
// and what the writer makes of an accepted image reads back to the same
// entries.
//
// Input: 5 bytes of the part and the request (sectors per page, channels,
// block count, requested version), then the file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlib/bad_block_tables.h"
#include "devlib/flash_geometry.h"
#include "devlib/flash_params.h"
#include "devlib/table_text.h"
#include "file_fuzz_support.h"
#include "fuzz_check.h"

namespace {

constexpr std::uint16_t kBankMark = 0xA0FB;
constexpr std::uint16_t kEndMark = 0xD1FE;
constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kEntryBytes = 4;
constexpr std::uint8_t kUntouched = 0x5A;

struct Request {
  devlib::FlashParams params;
  std::size_t sectors = 0;
  int version = 0;
};

Request RequestOf(const std::uint8_t* head) {
  static constexpr std::array<std::uint8_t, 6> kSectorsPerPage{1, 2, 4, 8, 16, 0};
  static constexpr std::array<int, 8> kVersions{0, 11, 12, 13, 20, 21, 30, 12};
  Request request;
  request.params.geometry.sectorsPerPage = kSectorsPerPage[head[0] % kSectorsPerPage.size()];
  const std::size_t channels = 1 + head[1] % 8;
  // Now and then a few sectors more than whole channels.
  request.sectors = request.params.geometry.sectorsPerPage * channels + (head[1] >> 7);
  request.params.geometry.blockValue = static_cast<std::uint16_t>(head[2] | head[3] << 8);
  request.version = kVersions[head[4] % kVersions.size()];
  return request;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every block the file names, read apart from the reader: "U#" and four hex
// digits, in any case.
std::vector<std::uint16_t> BlocksNamed(std::string_view text) {
  std::vector<std::uint16_t> blocks;
  for (std::size_t at = text.find("U#"); at != std::string_view::npos; at = text.find("U#", at + 1)) {
    if (text.size() - at < 6) break;
    unsigned block = 0;
    bool whole = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = HexValue(text[at + 2 + i]);
      whole = whole && digit >= 0;
      block = block << 4 | static_cast<unsigned>(digit < 0 ? 0 : digit);
    }
    if (whole) blocks.push_back(static_cast<std::uint16_t>(block));
  }
  return blocks;
}

std::uint16_t WordAt(std::span<const std::uint8_t> part, std::size_t at) {
  return static_cast<std::uint16_t>(part[at] | part[at + 1] << 8);
}

struct TableEntry {
  std::uint16_t word = 0;
  std::uint8_t third = 0;
  std::uint8_t fourth = 0;
  bool operator==(const TableEntry&) const = default;
};

// The entries of each channel's table up to its end marker, checked on the way.
std::vector<std::vector<TableEntry>> TablesOf(std::span<const std::uint8_t> image, const Request& request) {
  const std::size_t partBytes = request.params.geometry.sectorsPerPage * kSectorBytes;
  const std::size_t channels = std::min<std::size_t>(request.sectors / request.params.geometry.sectorsPerPage, 8);
  const auto& signature = devlib::SignatureOf(devlib::TableKind::Defect);
  std::vector<std::vector<TableEntry>> tables(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto part = image.subspan(c * partBytes, partBytes);
    FUZZ_CHECK(std::equal(signature.begin(), signature.end(), part.begin()), "every channel's table has its signature");
    bool ended = false;
    for (std::size_t at = signature.size(); at + kEntryBytes <= part.size(); at += kEntryBytes) {
      const TableEntry entry{WordAt(part, at), part[at + 2], part[at + 3]};
      if (entry.word == kEndMark) {
        ended = true;
        break;
      }
      if (entry.word == kBankMark) {
        FUZZ_CHECK(entry.third < devlib::kMaxBanks && entry.fourth == 0, "a bank marker names a bank below 8");
      } else {
        FUZZ_CHECK(request.params.geometry.blockValue == 0 || entry.word < request.params.geometry.blockValue,
                   "a table's block lies below the part's block count");
        FUZZ_CHECK(entry.fourth <= 9, "an entry's kind is a digit");
      }
      tables[c].push_back(entry);
    }
    FUZZ_CHECK(ended, "every channel's table ends with its end marker inside its part");
  }
  return tables;
}

// The writer puts kinds above 7 as 9.
std::vector<std::vector<TableEntry>> AsWritten(std::vector<std::vector<TableEntry>> tables) {
  for (auto& table : tables) {
    for (TableEntry& entry : table) {
      if (entry.word != kBankMark && entry.fourth > 7) entry.fourth = 9;
    }
  }
  return tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("table-text");
  if (size < 5) return 0;
  const Request request = RequestOf(data);
  const std::string_view text = fuzz_files::textOf(data + 5, size - 5);

  std::vector<std::uint8_t> image(request.sectors * kSectorBytes, kUntouched);
  std::string why;
  if (!devlib::ParseTableText(image, request.sectors, text, request.version, request.params, &why)) {
    FUZZ_CHECK(!why.empty(), "a refused file says why");
    FUZZ_CHECK(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == kUntouched; }),
               "a refused file leaves the image as it was");
    return 0;
  }
  for (const std::uint16_t block : BlocksNamed(text)) {
    FUZZ_CHECK(block != kBankMark && block != kEndMark, "an accepted file names no table marker word as a block");
    FUZZ_CHECK(request.params.geometry.blockValue == 0 || block < request.params.geometry.blockValue,
               "an accepted file names only blocks below the part's block count");
  }
  const auto tables = TablesOf(image, request);

  // Written as the requested version, then read back as that version.
  const std::optional<std::string> written =
      devlib::FormatTableText(image, request.sectors, request.version, request.params);
  FUZZ_CHECK(written.has_value(), "an accepted image can be written");
  std::vector<std::uint8_t> reread(image.size(), kUntouched);
  FUZZ_CHECK(devlib::ParseTableText(reread, request.sectors, *written, request.version, request.params, &why),
             "the writer's file is accepted");
  FUZZ_CHECK(TablesOf(reread, request) == AsWritten(tables), "the writer's file reads back to the same entries");
  FUZZ_CHECK(devlib::FormatTableText(reread, request.sectors, request.version, request.params) == written,
             "writing again gives the same file");
  return 0;
}
