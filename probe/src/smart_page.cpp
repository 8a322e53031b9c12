/*
 * Reads a drive's SMART data block over the slot's transport, splits it into attribute entries and
 * turns them into table rows, memo lines and save lines. GetSMARTInfo picks the read by the
 * transport's usbPath: at zero it sends a fixed enable command and then reads the data, otherwise
 * it reads an info block. Either read fills only the first kSmartDataBytes of the caller's buffer.
 * ParseSmartData turns those bytes into SmartData, FormatSmartView looks each entry up in kKnown
 * for its row and adds memo lines by id, and SmartSaveLines lays the rows out in fixed-width
 * columns under a header.
 */
#include "probe/smart_page.h"

#include <algorithm>
#include <array>
#include <memory>

#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/text_format.h"
#include "devlib/transport.h"
#include "devlib/vendor_commands.h"

namespace blockprobe {
namespace {

// Bytes 0 and 1 hold the two version numbers, so entry k begins at 2 + k * kSmartEntryBytes.
constexpr std::size_t kFirstEntryAt = 2;
// Return codes of SmartEnable; GetSMARTInfo goes on to the read only on kEnableOk.
constexpr int kEnableOk = 1;
constexpr int kEnableFailed = 2;

// Pairs an attribute id with the name and threshold that FindSmartAttribute returns for it.
struct KnownEntry {
  std::uint8_t id;
  KnownSmartAttribute attribute;
};

// Searched linearly by id, and every id here is distinct. An id absent from this table gets no
// row, but AddMemoLines can still write memo lines for it (0xA9, for one).
constexpr KnownEntry kKnown[] = {
    {0x01, {"Read Error Rate", 0}},
    {0x02, {"Throughput Performance", 50}},
    {0x03, {"Spin Up Time", 50}},
    {0x05, {"Reallocated Sector Count", 50}},
    {0x07, {"Seek Error Rate", 50}},
    {0x08, {"Seek Time Performance", 50}},
    {0x09, {"Power-on Hours Count", 0}},
    {0x0A, {"Spin Retry Count", 50}},
    {0x0C, {"Drive Power Cycle Count", 0}},
    {0xA7, {"SSD Protect Mode", 0}},
    {0xA8, {"SATA PHY Error Count", 0}},
    {0xAA, {"Total Bad Block Count", 10}},
    {0xAD, {"Erase Count", 0}},
    {0xAF, {"Bad Cluster Count", 10}},
    {0xC0, {"Unexpected Power Loss Count", 0}},
    {0xC2, {"Temperature", 30}},
    {0xC5, {"Current Pending Sector Count", 0}},
    {0xF0, {"Write Head", 50}},
};

// Raw bytes 0-1, 2-3 and 4-5 as 16-bit little-endian words.
int Word(const SmartAttribute& entry, int index) {
  // Shift binds tighter than |, so the odd byte is the high one: raw {0x34, 0x12, ...} at index 0
  // gives 0x1234 = 4660. The index must stay within 0..2 to stay inside the six raw bytes.
  return entry.raw[2 * index] | entry.raw[2 * index + 1] << 8;
}

// Builds seven columns in the order of SmartSaveLines' header: id, name, flags, value, worst,
// threshold, raw.
SmartRow RowOf(const SmartAttribute& entry, const KnownSmartAttribute& known) {
  const auto& r = entry.raw;
  // Flags print as four hex digits, high byte first. Value and worst print in decimal with at
  // least two digits. The raw bytes print from r[5] down to r[0], so the most significant byte
  // comes first.
  return {devlib::FormatText("%2.2X", entry.id),
          std::string(known.name),
          devlib::FormatText("%2.2X%2.2X", entry.flags >> 8, entry.flags & 0xFF),
          devlib::FormatText("%2.2d", entry.value),
          devlib::FormatText("%2.2d", entry.worst),
          std::to_string(known.threshold),
          devlib::FormatText("%2.2X %2.2X %2.2X %2.2X %2.2X %2.2X", r[5], r[4], r[3], r[2], r[1], r[0])};
}

// A memo shows a line's own line break as one more, empty, line.
void AddMemoLine(std::vector<std::string>& memo, std::string line) {
  // Only one trailing '\n' is handled: "x\n" becomes the entries "x" and "", while "x" stays a
  // single entry.
  const bool breaks = !line.empty() && line.back() == '\n';
  if (breaks) line.pop_back();
  memo.push_back(std::move(line));
  if (breaks) memo.emplace_back();
}

void AddMemoLines(std::vector<std::string>& memo, const SmartAttribute& entry) {
  // All three words are read for every id, though most cases print only w0.
  const int w0 = Word(entry, 0), w1 = Word(entry, 1), w2 = Word(entry, 2);
  // Ids without a case add no memo lines.
  switch (entry.id) {
    case 0x09: AddMemoLine(memo, devlib::FormatText("Power on hour=%d", w0)); break;
    case 0x0C: AddMemoLine(memo, devlib::FormatText("Power on count=%d", w0)); break;
    case 0xA8: AddMemoLine(memo, devlib::FormatText("SATA phy error count=%d", w0)); break;
    case 0xA9: AddMemoLine(memo, devlib::FormatText("Bad Block count=%d", w0)); break;
    case 0xAA:
      AddMemoLine(memo, devlib::FormatText("Max die bad number=%d", w0));
      AddMemoLine(memo, devlib::FormatText("Total bad number=%d", w1));
      AddMemoLine(memo, devlib::FormatText("Later bad number=%d", w2));
      break;
    case 0xAD:
      // These three formats end in '\n', so each of them adds its line plus an empty one, six memo
      // entries in all.
      AddMemoLine(memo, devlib::FormatText("Average erase count=%d\n", w0));
      AddMemoLine(memo, devlib::FormatText("Max. erase count=%d\n", w1));
      AddMemoLine(memo, devlib::FormatText("Min. erase count=%d\n", w2));
      break;
    case 0xAF: AddMemoLine(memo, devlib::FormatText("Bad cluster table count=%d", w0)); break;
    case 0xC0: AddMemoLine(memo, devlib::FormatText("Unexpected power loss count=%d", w0)); break;
    case 0xC2: AddMemoLine(memo, devlib::FormatText("Temperature: Current=%d  Min=%d  Max=%d", w0, w1, w2)); break;
    default: break;
  }
}

}  // namespace

// Input shorter than kSmartDataBytes gives nullopt. Otherwise each of the kSmartEntries slots is
// read and any slot whose id byte is 0 is skipped, so entries holds only the non-zero ids, in slot
// order.
std::optional<SmartData> ParseSmartData(std::span<const std::uint8_t> data) {
  if (data.size() < kSmartDataBytes) return std::nullopt;
  SmartData parsed{.version0 = data[0], .version1 = data[1], .entries = {}};
  for (std::size_t k = 0; k < kSmartEntries; ++k) {
    const std::span<const std::uint8_t> e = data.subspan(kFirstEntryAt + k * kSmartEntryBytes, kSmartEntryBytes);
    if (e[0] == 0) continue;
    SmartAttribute& entry = parsed.entries.emplace_back();
    entry.id = e[0];
    // Byte layout of an entry: id 0, flags 1-2 (little-endian), value 3, worst 4, raw 5-10.
    entry.flags = static_cast<std::uint16_t>(e[1] | e[2] << 8);
    entry.value = e[3];
    entry.worst = e[4];
    std::copy(e.begin() + 5, e.begin() + 11, entry.raw.begin());
  }
  return parsed;
}

std::optional<KnownSmartAttribute> FindSmartAttribute(std::uint8_t id) {
  for (const KnownEntry& known : kKnown) {
    if (known.id == id) return known.attribute;
  }
  return std::nullopt;
}

SmartView FormatSmartView(const SmartData& data) {
  SmartView view;
  // The caption begins and ends with a line break; the versions print in decimal.
  view.caption = devlib::FormatText("\nSMART (v%d.%d) information report :\n", data.version0, data.version1);
  for (const SmartAttribute& entry : data.entries) {
    // An entry with an unknown id gets no row but still goes through AddMemoLines.
    if (const auto known = FindSmartAttribute(entry.id)) view.rows.push_back(RowOf(entry, *known));
    AddMemoLines(view.memo, entry);
  }
  return view;
}

std::vector<std::string> SmartSaveLines(const std::vector<SmartRow>& rows) {
  // Both rules are 80 dashes, one above and one below the column header.
  const std::string rule(80, '-');
  std::vector<std::string> lines{rule, "ID  S.M.A.R.T Attribute           Flags   Value  Worst  Threshold  Raw Value", rule};
  for (const SmartRow& c : rows) {
    // Rows built by RowOf always carry an id, so this skips only rows whose first column is empty.
    if (c[0].empty()) continue;
    // Columns are padded to the header's widths; a longer value pushes the columns after it to the
    // right.
    lines.push_back(devlib::FormatText("%s  %-30s %-7s %-6s %-7s %-7s %-30s", c[0].c_str(), c[1].c_str(), c[2].c_str(),
                                       c[3].c_str(), c[4].c_str(), c[5].c_str(), c[6].c_str()));
  }
  return lines;
}

// With no transport, or with a non-zero usbPath, this gives kEnableFailed and sends nothing.
int SmartEnable(int slot) {
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(slot);
  if (transport == nullptr || transport->usbPath != 0) return kEnableFailed;
  const std::array<std::uint8_t, 12> cdb{0xA1, 0x06, 0x00, 0xD8, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
  // The command carries no data buffer. kPortOk maps to kEnableOk; any other result maps to
  // kEnableFailed.
  return devlib::SendPortCommand(slot, false, cdb, {}, 0) == devlib::kPortOk ? kEnableOk : kEnableFailed;
}

// Gives nullopt on a missing transport, a buffer shorter than kSmartDataBytes, a failed enable or
// read, or a failed parse. Buffer bytes past kSmartDataBytes are left untouched.
std::optional<SmartView> GetSMARTInfo(int slot, std::span<std::uint8_t> buffer) {
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(slot);
  if (transport == nullptr || buffer.size() < kSmartDataBytes) return std::nullopt;
  const std::span<std::uint8_t> data = buffer.first(kSmartDataBytes);
  if (transport->usbPath == 0) {
    // Both reads report success by returning 1; any other return is a failure.
    if (SmartEnable(slot) != kEnableOk || devlib::SmartReadData(slot, data, 1) != 1) return std::nullopt;
  } else if (devlib::SendReadInfoBlock(slot, data, 1) != 1) {
    return std::nullopt;
  }
  const std::optional<SmartData> parsed = ParseSmartData(data);
  if (!parsed) return std::nullopt;
  return FormatSmartView(*parsed);
}

}  // namespace blockprobe
