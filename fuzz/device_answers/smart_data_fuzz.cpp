// S.M.A.R.T. data as Blockprobe's "S.M.A.R.T info" page shows it with its
// fixed thresholds, and as the device library takes the drive's temperature
// from it on a SATA-path port.
//
// Input: the 512-byte data (a shorter input is refused by the page's parser
// and padded with zeros for the drive). Byte 0 also gives a temperature that
// goes through the emulated drive's data and must come back.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ata_data.h"  // drivesim: the emulated drive's S.M.A.R.T. data
#include "devlib/drive_state.h"
#include "fuzz_check.h"
#include "probe/smart_page.h"
#include "scripted_port.h"
#include "testsupport/fake_storage.h"

namespace {

constexpr int kPort = 4;
const std::string kPath = fuzz_answers::ScriptedDrivePath(kPort);

constexpr std::uint8_t kTemperature = 0xC2;

testsupport::FakeStorage& Drive() { return fuzz_answers::ScriptedDrive(kPort, false); }

bool IsUpperHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The parsed entries are the table's entries with a non-zero ID, in the
// drive's order, each byte where the table has it.
void CheckParsedEntries(std::span<const std::uint8_t> data, const blockprobe::SmartData& parsed) {
  FUZZ_CHECK(parsed.entries.size() <= blockprobe::kSmartEntries, "no more entries than the table holds");
  FUZZ_CHECK(parsed.version0 == data[0] && parsed.version1 == data[1], "the version is the first two bytes");
  std::size_t next = 0;
  for (std::size_t k = 0; k < blockprobe::kSmartEntries; ++k) {
    const auto e = data.subspan(2 + k * blockprobe::kSmartEntryBytes, blockprobe::kSmartEntryBytes);
    if (e[0] == 0) continue;
    FUZZ_CHECK(next < parsed.entries.size(), "every entry with an ID is parsed");
    const blockprobe::SmartAttribute& entry = parsed.entries[next++];
    FUZZ_CHECK(entry.id == e[0] && entry.flags == (e[1] | e[2] << 8) && entry.value == e[3] && entry.worst == e[4] &&
                   std::equal(entry.raw.begin(), entry.raw.end(), e.begin() + 5),
               "an entry's fields are its bytes");
  }
  FUZZ_CHECK(next == parsed.entries.size(), "no entry is made up");
}

void CheckView(const blockprobe::SmartData& parsed) {
  const blockprobe::SmartView view = blockprobe::FormatSmartView(parsed);
  FUZZ_CHECK(view.rows.size() <= parsed.entries.size(), "one row at most per entry");
  std::size_t known = 0;
  for (const blockprobe::SmartAttribute& entry : parsed.entries) {
    if (!blockprobe::FindSmartAttribute(entry.id)) continue;
    FUZZ_CHECK(known < view.rows.size(), "every known attribute has its row");
    const blockprobe::SmartRow& row = view.rows[known++];
    const auto attribute = blockprobe::FindSmartAttribute(entry.id);
    FUZZ_CHECK(row[0].size() == 2 && IsUpperHex(row[0]) && std::stoul(row[0], nullptr, 16) == entry.id,
               "the ID column is the entry's ID");
    FUZZ_CHECK(row[1] == attribute->name, "the attribute column names the known attribute");
    FUZZ_CHECK(row[2].size() == 4 && IsUpperHex(row[2]) && std::stoul(row[2], nullptr, 16) == entry.flags,
               "the flags column is the entry's flags");
    FUZZ_CHECK(std::stoul(row[3]) == entry.value && std::stoul(row[4]) == entry.worst,
               "the value columns are the entry's");
    FUZZ_CHECK(row[5] == std::to_string(attribute->threshold), "the threshold is the attribute's fixed one");
    FUZZ_CHECK(row[6].size() == 17, "the raw value shows its six bytes");
  }
  FUZZ_CHECK(known == view.rows.size(), "only known attributes have rows");
  FUZZ_CHECK(view.memo.size() <= 6 * parsed.entries.size(), "the memo is bounded by the entries");

  const std::vector<std::string> lines = blockprobe::SmartSaveLines(view.rows);
  FUZZ_CHECK(lines.size() == 3 + view.rows.size(), "the saved table has its head and a line per row");
  for (const std::string& line : lines) FUZZ_CHECK(line.size() <= 120, "a saved line is bounded");
}

// The library's temperature: the first raw byte of the first entry 194 among
// the 30, as a signed byte; 0 without one.
void CheckTemperature(std::span<const std::uint8_t> data, const blockprobe::SmartData& parsed, std::uint8_t limit) {
  testsupport::FakeStorage& drive = Drive();
  // The loader check's IDENTIFY comes first: a drive that runs its firmware.
  drive.queueAnswer(kPath, testsupport::AnswerWithData({}));
  drive.setDefaultAnswer(testsupport::AnswerWithData({data.begin(), data.end()}));
  std::array<std::uint8_t, 512> buffer{};
  std::int8_t temperature = 99;
  const bool cool = devlib::CheckTemperature(kPort, buffer, limit, temperature);
  FUZZ_CHECK(drive.commands().size() == 2, "the temperature check sends IDENTIFY and SMART READ DATA");
  drive.clearRecords();

  const auto entry = std::find_if(parsed.entries.begin(), parsed.entries.end(),
                                  [](const blockprobe::SmartAttribute& e) { return e.id == kTemperature; });
  const std::int8_t expected = entry == parsed.entries.end() ? 0 : static_cast<std::int8_t>(entry->raw[0]);
  FUZZ_CHECK(temperature == expected, "the library and the page read the same temperature");
  FUZZ_CHECK(cool == (int{temperature} <= int{limit}), "the check passes exactly when the temperature is at most the limit");
}

void CheckRoundTrip(std::uint8_t temperature, bool withTemperature) {
  const drivesim::detail::DataSector data = drivesim::detail::smartData(temperature, withTemperature);
  const std::optional<blockprobe::SmartData> parsed = blockprobe::ParseSmartData(data);
  FUZZ_CHECK(parsed.has_value(), "the emulated drive's data parses");
  const auto entry = std::find_if(parsed->entries.begin(), parsed->entries.end(),
                                  [](const blockprobe::SmartAttribute& e) { return e.id == kTemperature; });
  FUZZ_CHECK((entry != parsed->entries.end()) == withTemperature, "the temperature entry is there when it was put");
  if (withTemperature) FUZZ_CHECK(entry->raw[0] == temperature, "the temperature reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::optional<blockprobe::SmartData> parsed = blockprobe::ParseSmartData(input);
  FUZZ_CHECK(parsed.has_value() == (size >= blockprobe::kSmartDataBytes), "only fewer than 512 bytes are refused");

  std::array<std::uint8_t, blockprobe::kSmartDataBytes> sector{};
  std::copy_n(data, std::min(size, sector.size()), sector.begin());
  const blockprobe::SmartData full = *blockprobe::ParseSmartData(sector);
  CheckParsedEntries(sector, full);
  CheckView(full);
  CheckTemperature(sector, full, size > 0 ? data[size - 1] : 0);
  if (size > 0) CheckRoundTrip(data[0], (data[0] & 1) != 0);
  return 0;
}
