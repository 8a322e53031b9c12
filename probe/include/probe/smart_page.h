#pragma once
// The "S.M.A.R.T info" page: the drive's 512-byte S.M.A.R.T. data, the grid
// of the attributes Blockprobe knows (with fixed thresholds), the summary
// memo, and the fixed-width table the page saves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blockprobe {

inline constexpr std::size_t kSmartDataBytes = 512;
inline constexpr std::size_t kSmartEntries = 30;
inline constexpr std::size_t kSmartEntryBytes = 12;

struct SmartAttribute {
  std::uint8_t id = 0;
  std::uint16_t flags = 0;
  std::uint8_t value = 0;
  std::uint8_t worst = 0;
  std::array<std::uint8_t, 6> raw{};  // least significant byte first, as the drive sends it
};

struct SmartData {
  std::uint8_t version0 = 0;
  std::uint8_t version1 = 0;
  std::vector<SmartAttribute> entries;  // the entries with a non-zero ID, in the drive's order
};

// Nothing when fewer than 512 bytes arrived.
std::optional<SmartData> ParseSmartData(std::span<const std::uint8_t> data);

// One grid row: ID, attribute, flags, value, worst, threshold, raw value.
using SmartRow = std::array<std::string, 7>;
inline constexpr std::size_t kSmartGridRows = 20;  // heading row included; grows with the data
inline const SmartRow kSmartHeadings{"ID", "S.M.A.R.T. Attribute", "Flags", "Value", "Worst", "Threshold",
                                     "Raw Value"};

struct SmartView {
  std::string caption;            // the "S.M.A.R.T" group's caption
  std::vector<SmartRow> rows;     // data rows below the headings, one per known attribute
  std::vector<std::string> memo;  // SMARTMemo's lines as the memo shows them

  bool operator==(const SmartView&) const = default;
};

// Name and fixed threshold of a known attribute; nothing for another ID.
struct KnownSmartAttribute {
  std::string_view name;
  int threshold;
};
std::optional<KnownSmartAttribute> FindSmartAttribute(std::uint8_t id);

SmartView FormatSmartView(const SmartData& data);

// The saved table's lines: three head lines, then one line per row with an ID.
std::vector<std::string> SmartSaveLines(const std::vector<SmartRow>& rows);

// SMART ENABLE OPERATIONS on a SATA-path slot: 1 sent and done, else 2
// (also on a USB-path slot, where nothing is sent).
int SmartEnable(int slot);

// Reads the slot's S.M.A.R.T. data (SMART ENABLE then SMART READ DATA on the
// SATA path, the controller's info block on its own USB interface) into
// `buffer` and builds the page. Nothing when a step fails.
std::optional<SmartView> GetSMARTInfo(int slot, std::span<std::uint8_t> buffer);

}  // namespace blockprobe
