// The erase-count tables as Blockprobe's "erase count" page reads and shows
// them, and as the device library saves them for the preformat to write
// back, from a drive on its own USB interface.
//
// Input: byte 0 channels, 1 banks, 2 planes (each taken to a count the
// flash parameters can hold), 3-4 the half-plane block count,
// 5 flags (bit 0 the A2B copies), 6-7 the length of the first answer; then
// the first answer (the table read that gives the entry count: u16 at 4)
// and the answer to every read after it (the tables: an 8-byte head, then a
// 32-bit count per block, -1 for a block without one).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlib/drive_state.h"
#include "devlib/flash_geometry.h"
#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "fuzz_check.h"
#include "probe/info_pages.h"
#include "scripted_port.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr int kPort = 6;
constexpr std::size_t kSlotBytes = devlib::kEraseCountSlotSize;

std::uint32_t Le32(Bytes bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{at + i < bytes.size() ? bytes[at + i] : 0u} << (8 * i);
  return value;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::uint64_t NumberAfter(const std::string& text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  FUZZ_CHECK(at != std::string::npos, "the summary is shown");
  return std::strtoull(text.c_str() + at + marker.size(), nullptr, 10);
}

// Blockprobe's page: every table of every unit and channel, one row per
// block and plane, the counts as the drive sent them.
void CheckPage(testsupport::FakeStorage& drive, const devlib::FlashParams& params, Bytes first, Bytes tables) {
  drive.queueAnswer(fuzz_answers::ScriptedDrivePath(kPort), testsupport::AnswerWithData({first.begin(), first.end()}));
  drive.setDefaultAnswer(testsupport::AnswerWithData({tables.begin(), tables.end()}));
  std::vector<std::uint8_t> buffer(64 * 1024);
  const blockprobe::EraseCountView view = blockprobe::GetEraseCount(kPort, buffer, params);
  drive.clearRecords();

  // The count read is two sectors; what the drive did not send reads 0.
  const auto byteOf = [&](std::size_t at) -> std::size_t { return at < first.size() ? first[at] : 0; };
  const std::size_t entries = std::min<std::size_t>(byteOf(4) | byteOf(5) << 8, blockprobe::kMaxEraseCountEntries);
  const std::size_t planes = params.geometry.planes;
  const std::size_t perRow = std::size_t{params.setting.banks} * params.setting.channels;
  FUZZ_CHECK(view.EraseMemo.size() == 1 + planes * entries, "a head line, then one line per block and plane");
  std::uint64_t maximum = 0;
  bool counted = false;
  // Read sectors hold the whole table; what the drive did not send reads 0.
  const std::size_t readBytes = blockprobe::EraseCountReadSectors(entries) * 512;
  // The first blocks of each plane are read back field by field; the other
  // lines only add to the maximum, which the fields of the first ones bound.
  for (std::size_t line = 1; line < view.EraseMemo.size(); ++line) {
    const std::size_t block = (line - 1) % entries;
    if (block >= 64) continue;
    const std::vector<std::string_view> fields = Fields(view.EraseMemo[line]);
    FUZZ_CHECK(fields.size() == 1 + perRow + 1 && fields.back().empty(), "a line has a field per unit and channel");
    const std::uint32_t sent = 8 + 4 * block + 4 <= readBytes ? Le32(tables, 8 + 4 * block) : 0;
    for (std::size_t f = 1; f <= perRow; ++f) {
      if (sent == 0xFFFFFFFF) {
        FUZZ_CHECK(fields[f] == "X", "a block without a count shows X");
        continue;
      }
      FUZZ_CHECK(std::strtoull(std::string(fields[f]).c_str(), nullptr, 10) == sent, "a count shows as the drive sent it");
      maximum = std::max<std::uint64_t>(maximum, sent);
      counted = true;
    }
  }
  const std::uint64_t shownMaximum = NumberAfter(view.MeraseEdit, "Max. erase count = ");
  const std::uint64_t average = NumberAfter(view.AeraseEdit, "Average erase count = ");
  for (std::size_t block = 64; block < entries && perRow > 0; ++block) {
    const std::uint32_t sent = Le32(tables, 8 + 4 * block);
    if (sent == 0xFFFFFFFF) continue;
    maximum = std::max<std::uint64_t>(maximum, sent);
    counted = true;
  }
  FUZZ_CHECK(shownMaximum == (counted ? maximum : 0), "the maximum is the largest count shown");
  FUZZ_CHECK(average <= shownMaximum, "the average is at most the maximum");
}

// The library's save: slot i + 16j for bank index i and channel j, and with
// A2B the copies at banks + i; only slots inside the fourth buffer's layout.
void CheckSave(testsupport::FakeStorage& drive, const devlib::FlashParams& params, bool a2b, Bytes first,
               Bytes tables) {
  const std::string path = fuzz_answers::ScriptedDrivePath(kPort);
  drive.queueAnswer(path, testsupport::AnswerWithData({}));  // INQUIRY: the firmware runs
  drive.queueAnswer(path, testsupport::AnswerWithData({first.begin(), first.end()}));
  drive.setDefaultAnswer(testsupport::AnswerWithData({tables.begin(), tables.end()}));
  std::vector<std::uint8_t> buffer(kSlotBytes);
  const bool saved = devlib::SaveEraseCounts(kPort, buffer, a2b);
  drive.clearRecords();
  FUZZ_CHECK(saved, "a port with its buffers saves");

  const devlib::EraseCountSlots slots = devlib::TakeSavedEraseCountSlots(kPort);
  const unsigned banks = params.setting.banks;
  const unsigned channels = params.setting.channels;
  const unsigned indices = a2b ? 2 * banks : banks * params.geometry.planes;
  const std::span<std::uint8_t> counts = devlib::PortBuffersOf(kPort)->workBuffer4();
  std::size_t expected = 0;
  for (unsigned j = 0; j < channels; ++j) {
    for (unsigned i = 0; i < std::min(indices, 16u); ++i) ++expected;
  }
  FUZZ_CHECK(slots.count() == expected, "every table of a bank index and channel inside the layout is saved");
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot]) continue;
    const unsigned i = static_cast<unsigned>(slot % 16);
    FUZZ_CHECK(slot / 16 < channels && i < indices, "a saved slot belongs to a bank index and channel of the drive");
    const std::span<const std::uint8_t> kept = counts.subspan(slot * kSlotBytes, 512);
    if (a2b && i >= banks) {
      FUZZ_CHECK(kept[0] == i, "an A2B copy is marked with its bank index");
      continue;
    }
    for (std::size_t b = 0; b < kept.size(); ++b) {
      FUZZ_CHECK(kept[b] == (b < tables.size() ? tables[b] : 0), "a saved table is the table the drive sent");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  testsupport::FakeStorage& drive = fuzz_answers::ScriptedDrive(kPort, true);
  constexpr std::uint8_t kPlanes[] = {1, 2, 4, 8};
  devlib::FlashParams params;
  // Up to 2 channels and 4 banks keep a page of 16382 blocks quick to show;
  // with 8 planes the bank indices still pass the 16 a channel's slots hold.
  params.setting.channels = static_cast<std::uint8_t>(data[0] % 3);
  params.setting.banks = static_cast<std::uint8_t>(data[1] % 5);
  params.geometry.planes = kPlanes[data[2] & 3];
  params.geometry.halfPlaneBlocks = static_cast<std::uint16_t>(data[3] | data[4] << 8);
  const bool a2b = (data[5] & 1) != 0;
  const Bytes rest(data + 8, size - 8);
  const Bytes first = rest.first(std::min<std::size_t>(data[6] | data[7] << 8, rest.size()));
  const Bytes tables = rest.subspan(first.size());

  CheckPage(drive, params, first, tables);
  devlib::ReplacePortFlashParams(kPort, std::make_shared<const devlib::FlashParams>(params));
  CheckSave(drive, params, a2b, first, tables);
  return 0;
}
