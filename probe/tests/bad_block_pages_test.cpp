// The bad-block pages: the walk over hand-made tables (each kind of entry,
// each kind of damage, in buffers of exactly the size read so that a read
// past them shows under AddressSanitizer), then the pages of emulated drives
// of 1, 4 and 8 channels x 8 banks byte for byte, and the saves.

#include "probe/bad_block_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devlib/bad_block_tables.h"
#include "devlib/drive_state.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/line.h"
#include "drivesim/scenario.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "probe/drive_list.h"
#include "probe/memo_save.h"

namespace blockprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Bytes in one channel's part of a table page, matching layout.partBytes below.
constexpr std::size_t kPart = 512;

// Stores v little-endian. .at throws std::out_of_range, so a helper that writes past its buffer
// fails the test instead of overwriting memory.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// One channel's part: its kind's signature, then u16 words from 16.
Bytes Part(devlib::TableKind kind, const std::vector<std::uint16_t>& words, std::size_t bytes = kPart) {
  // The part is zero-filled, starts with its kind's signature, and holds word k at byte 16 + 2k. A
  // caller may pass fewer bytes to cut the part short.
  Bytes part(bytes, 0);
  const devlib::TableSignature& s = devlib::SignatureOf(kind);
  std::copy(s.begin(), s.end(), part.begin());
  for (std::size_t k = 0; k < words.size(); ++k) Put16(part, 16 + 2 * k, words[k]);
  return part;
}

// The count word sits at byte 16. Entry k takes 4 bytes from 32 + 4k: the block as a u16, then the
// kind byte at +2, with +3 left at zero. The count is passed apart from the entries so that a case
// can make them disagree.
Bytes LaterPart(const std::vector<std::pair<std::uint16_t, std::uint8_t>>& entries, std::uint16_t count) {
  Bytes part = Part(devlib::TableKind::Later, {});
  Put16(part, 16, count);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    Put16(part, 32 + 4 * k, entries[k].first);
    part.at(32 + 4 * k + 2) = entries[k].second;
  }
  return part;
}

// The count sits at byte 4 and block k at 8 + 4k. With bytes = 12 only one block fits (bytes
// 8-11), as the "list count past the reply" case uses.
Bytes List(const std::vector<std::uint16_t>& blocks, std::size_t bytes = 32 * 1024) {
  Bytes list(bytes, 0);
  Put16(list, 4, static_cast<std::uint16_t>(blocks.size()));
  for (std::size_t k = 0; k < blocks.size(); ++k) Put16(list, 8 + 4 * k, blocks[k]);
  return list;
}

// The later_bad column is the sum of the four kinds: Row(h, 2, 0, 0, 0, 0) prints 2 early and 0
// later.
std::string Row(const char* head, int early, int over, int prog, int erase, int eccFail) {
  char line[120];
  std::snprintf(line, sizeof line, "%s%4d       %4d       %4d       %4d       %4d       %4d", head, early,
                over + prog + erase + eccFail, over, prog, erase, eccFail);
  return line;
}

// One channel (0) of a drive with 4 banks and 2 planes (CE indices 0..7) and
// 0x100 blocks per half plane; the tables hold channel 0's parts only.
struct Tables {
  BadBlockLayout layout{.channels = 1, .banks = 4, .planes = 2, .partBytes = kPart, .halfPlaneBlocks = 0x100,
                        .remapEnable = true};
  Bytes early = Part(devlib::TableKind::EarlyBad, {0xFB05, 0x0020, 0xFB01, 0x8021, 0xFE00});
  // Eight CE slots of 0x40000 bytes, plus 0x20000 to cover the per-plane offset that PutLater
  // adds.
  Bytes later = Bytes(8 * 0x40000 + 0x20000, 0);
  Bytes remap = Part(devlib::TableKind::Remap, {0xEBA0, 5, 0xEDE0, 0, 0x0040, 0x0FFF, 0xEED1, 0});
  // Read as the list of channel 0 only; any other channel gets the empty list.
  std::map<unsigned, Bytes> lists;  // by CE; the others answer an empty list
  std::set<unsigned> unanswered;    // CEs whose list read fails

  void PutLater(unsigned ce, const Bytes& part) {
    // Slot offset is ce * 0x40000 plus 0x10000 for each full bank group: with 4 banks, CE 5 lands
    // at 5 * 0x40000 + 0x10000 = 0x150000.
    const std::size_t at = ce * 0x40000 + (ce / layout.banks) * 0x10000;
    std::copy(part.begin(), part.end(), later.begin() + static_cast<std::ptrdiff_t>(at));
  }
  BadBlockInfo Collect() {
    // Static, so the span the callback returns for it stays valid after the callback returns.
    static const Bytes kEmptyList = List({});
    // An unanswered CE gets an empty span, which stands for a failed list read. Channel 0 gets its
    // CE's stored list if it has one, and everything else gets kEmptyList.
    return CollectBadBlockInfo(layout, {early, later, remap}, [this](unsigned channel, unsigned ce) {
      if (unanswered.contains(ce)) return std::span<const std::uint8_t>{};
      const auto found = lists.find(ce);
      return channel == 0 && found != lists.end() ? std::span<const std::uint8_t>(found->second)
                                                  : std::span<const std::uint8_t>(kEmptyList);
    }, true);
  }
};

constexpr const char* kLegendText =
    "ErrType 1 (Ecc Over)\r\nErrType 3 (Prog Fail)\r\nErrType 4 (Erase Fail)\r\nErrType 5 (Ecc Fail)\r\n";

// Each case puts one block in CE ce's list. The column index maps to the error type as the cases
// show: 0 early bad, 1 ErrType 4, 2 ErrType 3, 3 ErrType 5, 4 ErrType 1. The printed BlockU adds
// 0x100 for each bank group, so block 0x40 of CE 5 or CE 4 prints as 0x0140, while block 0x42 of
// CE 2 stays 0x0042.
TEST(BadBlockWalk, EachKindOfEntryIsCountedAndDescribed) {
  const struct {
    const char* what;
    unsigned ce;
    std::uint16_t block;
    Bytes laterPart;
    bool remapEnable;
    int column;  // -1: not counted
    const char* line;
  } cases[] = {
      {"early bad, CE 5", 5, 0x20, LaterPart({{0x20, 4}}, 1), true, 0, ""},
      {"early bad with bit 15, CE 1", 1, 0x21, {}, true, 0, ""},
      {"remapped Erase Fail prints CE i", 5, 0x40, LaterPart({{0x40, 4}}, 1), true, 1,
       "CH=0  CE=5  BlockU=0x0140  ErrType=4  RemapTo=0x0fff\r\n"},
      {"unremapped Prog Fail prints CE i mod banks", 5, 0x41, LaterPart({{0x41, 3}}, 1), true, 2,
       "CH=0  CE=1  BlockU=0x0141  ErrType=3\r\n"},
      {"first later entry wins", 2, 0x42, LaterPart({{0x42, 5}, {0x42, 1}}, 2), true, 3,
       "CH=0  CE=2  BlockU=0x0042  ErrType=5\r\n"},
      {"Ecc Over without remap tables", 5, 0x40, LaterPart({{0x40, 1}}, 1), false, 4,
       "CH=0  CE=1  BlockU=0x0140  ErrType=1\r\n"},
      {"in no table", 3, 0x43, {}, true, -1, "CH=0  CE=3  BlockU=0x0043  InvalidType=99\r\n"},
      {"unknown kind, remapped", 5, 0x40, LaterPart({{0x40, 7}}, 1), true, -1,
       "CH=0  CE=5  BlockU=0x0140  InvalidType=7  RemapTo=0x0fff\r\n"},
      {"remap of another CE", 4, 0x40, LaterPart({{0x40, 4}}, 1), true, 1, "CH=0  CE=0  BlockU=0x0140  ErrType=4\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Tables for each case, so one case's later part or list never carries into the next.
    Tables t;
    t.layout.remapEnable = c.remapEnable;
    if (!c.laterPart.empty()) t.PutLater(c.ce, c.laterPart);
    t.lists[c.ce] = List({c.block});
    const BadBlockInfo info = t.Collect();
    // gtest builds the streamed message only on failure, so front() is reached only when errors
    // holds an entry.
    EXPECT_TRUE(info.errors.empty()) << info.errors.front();
    EXPECT_TRUE(info.complete);
    // One counter row per bank of the single channel. CE 5 and CE 1 both fall in row 1 (ce % 4).
    ASSERT_EQ(info.counters.size(), 4u);
    BadBlockCounters expected{};
    if (c.column >= 0) expected[static_cast<std::size_t>(c.column)] = 1;
    EXPECT_EQ(info.counters[c.ce % 4], expected);
    EXPECT_EQ(info.totals, expected);
    EXPECT_EQ(info.detail, std::string(kLegendText) + c.line);
  }
}

// Blocks passed over for a table or list that was not read, or not found,
// leave the count incomplete; a table cut short still counts what it holds.
TEST(BadBlockWalk, DamagedTablesAreNamedAndNeverReadPast) {
  // Every case starts from tables that count two blocks: 0x40 through CE 5's later part and 0x20
  // as early bad. Each case then spoils one thing.
  const struct {
    const char* what;
    std::function<void(Tables&)> spoil;
    const char* error;
    int counted;  // blocks counted out of the list of 0x40 (remapped) and 0x20 (early)
    bool complete;
  } cases[] = {
      {"early list without end mark", [](Tables& t) {
         // 248 words fill bytes 16 to 511 exactly (16 + 2 * 248 = 512), so no end mark fits in the
         // part.
         std::vector<std::uint16_t> words(248, 0x20);
         words[0] = 0xFB05;
         t.early = Part(devlib::TableKind::EarlyBad, words);
       },
       "Early-bad list of channel 0 has no end mark", 2, true},
      {"early list without signature", [](Tables& t) { t.early[0] ^= 0xFF; },
       "Early-bad list of channel 0 has no signature; its blocks are not counted", 0, false},
      {"remap table without end mark",
       [](Tables& t) { t.remap = Part(devlib::TableKind::Remap, std::vector<std::uint16_t>(248, 0x0123)); },
       "Remap table of channel 0 has no end mark", 2, true},
      {"remap table without signature", [](Tables& t) { t.remap[1] ^= 0xFF; },
       "Remap table of channel 0 has no signature; its blocks other than early bad are not counted", 1, false},
      {"later count past its part", [](Tables& t) { t.PutLater(5, LaterPart({{0x40, 4}}, 0xFFFF)); },
       "Later table of channel 0 CE 5 counts 65535 entries, its part holds 120", 2, true},
      {"list count past the reply", [](Tables& t) { t.lists[5] = List({0x40}, 12); Put16(t.lists[5], 4, 0xFFFF); },
       "Bad-block list of channel 0 CE 5 counts 65535 entries, the reply holds 1", 1, true},
      {"list that did not answer", [](Tables& t) { t.unanswered.insert(5); },
       "Bad-block list of channel 0 CE 5 did not answer; its blocks are not counted", 0, false},
      {"later slot beyond the buffer", [](Tables& t) { t.later.resize(5 * 0x40000); },
       "Later table of CE 5 lies beyond the table buffer; not consulted", 1, false},
      {"parts beyond the pages", [](Tables& t) { t.early.resize(100); },
       "Early-bad list of channel 0 has no signature; its blocks are not counted", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t;
    t.PutLater(5, LaterPart({{0x40, 4}}, 1));
    t.lists[5] = List({0x40, 0x20});
    c.spoil(t);
    const BadBlockInfo info = t.Collect();
    // An ASSERT, because each case must yield exactly its one error before the summary is checked
    // against it.
    ASSERT_EQ(info.errors, std::vector<std::string>{c.error});
    int counted = 0;
    for (int k : info.totals) counted += k;
    EXPECT_EQ(counted, c.counted);
    // The tables were walked even when some blocks were passed over; only complete says whether
    // all of them were counted.
    EXPECT_TRUE(info.counted);
    EXPECT_EQ(info.complete, c.complete);
    const std::vector<std::string> summary = FormatBadBlockSummary(info);
    // The summary ends by repeating the error.
    EXPECT_EQ(summary.back(), c.error);
  }
}

// Eight channels of nine banks exceed the counter table, so nothing is counted and the summary
// carries no SUM line.
TEST(BadBlockWalk, GeometryBeyondTheCounterTableIsRefused) {
  Tables t;
  t.layout.channels = 8;
  t.layout.banks = 9;
  const BadBlockInfo info = t.Collect();
  EXPECT_TRUE(info.counters.empty());
  EXPECT_EQ(info.errors, std::vector<std::string>{"Bad-block tables not counted: 8 channels x 9 banks, 512-byte parts"});
  const std::vector<std::string> summary = FormatBadBlockSummary(info);
  EXPECT_EQ(std::count_if(summary.begin(), summary.end(), [](const std::string& l) { return l.starts_with("SUM"); }), 0)
      << "no sums of nothing counted";
}

// The serial is trimmed of spaces. '/', '\\', tab and NUL become '_', while dots stay, so
// "../up/x" cannot leave the folder. An empty or all-blank serial gives NoSerial.txt.
TEST(BadBlockText, SerialFileNamesStayInTheFolder) {
  const struct {
    std::string serial;
    const char* name;
  } cases[] = {{"TV0000000101", "TV0000000101.txt"}, {"  S1   ", "S1.txt"},       {"../up/x", ".._up_x.txt"},
               {"a\\b\tc", "a_b_c.txt"},              {"", "NoSerial.txt"},       {"    ", "NoSerial.txt"},
               {std::string("A\0B", 3), "A_B.txt"}};
  for (const auto& c : cases) EXPECT_EQ(SerialFileName(c.serial), c.name) << c.serial;
}

// The drives of badblocks.ini on the device slots, their pages read as the window reads them.
class BadBlockDrives : public ::testing::Test {
 protected:
  // The prompt is installed and the port table set up before the line is loaded; the scenario must
  // show three drives.
  void SetUp() override {
    platform::prompt::installPrompt(prompt_);
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    const drivesim::ScenarioLoad load =
        drivesim::loadScenario(std::filesystem::path(TOLVANE_SCENARIO_DIR) / "badblocks.ini");
    ASSERT_TRUE(load.line) << load.error;
    line_ = load.line;
    drivesim::installLine(line_);
    ASSERT_EQ(GetTolvaneDevice().size(), 3u);
  }
  // Undoes each install, so the next test starts with no storage backend, device tree or prompt.
  void TearDown() override {
    devlib::FreePortBuffers();
    platform::storage::installBackend(nullptr);
    platform::devices::installDeviceTree(nullptr);
    platform::prompt::installPrompt(nullptr);
  }
  BadBlockPages Pages(int slot) {
    // Vendor mode is switched on for the slot before its pages are read.
    devlib::SwitchVendorMode(slot, true);
    return ProcessBadBlockInfo(slot);
  }

  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt_ = std::make_shared<platform::prompt::ScriptedPrompt>();
  std::shared_ptr<drivesim::Line> line_;
};

// Per drive: the rows that are not zero (bank x channels + channel) and the detail lines.
struct DriveCase {
  int slot;
  unsigned channels;
  std::map<unsigned, std::array<int, 5>> rows;  // early, Ecc Over, Prog Fail, Erase Fail, Ecc Fail
  std::vector<std::string> detail;
};

// The expected summary is two header lines, channels * 8 rows, a rule, the SUM row and five footer
// lines. With 4 channels, r = 9 heads its row "CH=01 CE=02  ".
std::vector<std::string> ExpectedSummary(const DriveCase& c) {
  std::vector<std::string> lines{"(BlockU)    early_bad  later_bad  Ecc Over  Prog Fail  Erase Fail  Ecc Fail",
                                 std::string(78, '-')};
  std::array<int, 5> sum{};
  for (unsigned r = 0; r < c.channels * 8; ++r) {
    char head[32];
    std::snprintf(head, sizeof head, "CH=%02u CE=%02u  ", r % c.channels, r / c.channels);
    const auto found = c.rows.find(r);
    const std::array<int, 5> v = found == c.rows.end() ? std::array<int, 5>{} : found->second;
    for (std::size_t k = 0; k < 5; ++k) sum[k] += v[k];
    lines.push_back(Row(head, v[0], v[1], v[2], v[3], v[4]));
  }
  lines.push_back(std::string(78, '-'));
  lines.push_back(Row("SUM          ", sum[0], sum[1], sum[2], sum[3], sum[4]));
  for (const char* l : {"(One BlockU equal to two NAND flash blocks)", "ErrType 1 (Ecc Over)", "ErrType 3 (Prog Fail)",
                        "ErrType 4 (Erase Fail)", "ErrType 5 (Ecc Fail)"}) {
    lines.emplace_back(l);
  }
  return lines;
}

// Slot 0 has 1 channel (8 rows), slot 1 has 4 (32 rows) and slot 2 has 8 (64 rows). Detail lines
// follow the legend in the order the walk meets the blocks.
TEST_F(BadBlockDrives, PagesOfOneFourAndEightChannelsByteForByte) {
  const DriveCase cases[] = {
      {0,
       1,
       {{0, {1, 0, 0, 0, 0}}, {1, {1, 0, 0, 1, 0}}, {4, {0, 1, 0, 0, 1}}, {5, {0, 0, 1, 0, 0}}},
       {"CH=0  CE=1  BlockU=0x012c  ErrType=4  RemapTo=0x0fff", "CH=0  CE=5  BlockU=0x012d  ErrType=3  RemapTo=0x0fff",
        "CH=0  CE=12  BlockU=0x052e  ErrType=1  RemapTo=0x0fff",
        "CH=0  CE=12  BlockU=0x052f  ErrType=5  RemapTo=0x0ffe"}},
      {1,
       4,
       {{0, {1, 0, 1, 0, 0}}, {9, {0, 0, 0, 0, 1}}, {10, {0, 0, 0, 1, 0}}, {27, {0, 1, 0, 0, 0}},
        {30, {1, 0, 0, 0, 0}}, {31, {1, 0, 0, 0, 0}}},
       {"CH=0  CE=0  BlockU=0x0193  ErrType=3", "CH=1  CE=2  BlockU=0x0190  ErrType=5",
        "CH=3  CE=6  BlockU=0x0191  ErrType=1", "CH=2  CE=2  BlockU=0x0592  ErrType=4"}},
      {2,
       8,
       {{5, {0, 1, 0, 1, 0}}, {6, {0, 0, 0, 0, 1}}, {28, {1, 0, 0, 0, 0}}, {63, {1, 0, 1, 0, 0}}},
       {"CH=5  CE=0  BlockU=0x01f6  ErrType=4  RemapTo=0x0fff", "CH=5  CE=0  BlockU=0x01f7  ErrType=1  RemapTo=0x0ffe",
        "CH=6  CE=8  BlockU=0x05f5  ErrType=5  RemapTo=0x0fff", "CH=7  CE=15  BlockU=0x05f4  ErrType=3  RemapTo=0x0fff"}},
  };
  for (const DriveCase& c : cases) {
    SCOPED_TRACE(c.slot);
    const BadBlockPages pages = Pages(c.slot);
    const std::vector<std::string> expected = ExpectedSummary(c);
    // The sizes are checked first, so the line-by-line loop never indexes past either vector.
    ASSERT_EQ(pages.summary.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(pages.summary[k], expected[k]) << k;
    std::string detail = kLegendText;
    for (const std::string& line : c.detail) detail += line + "\r\n";
    EXPECT_EQ(pages.detail, detail);
  }
}

TEST_F(BadBlockDrives, ASpoiltRemapTableLeavesOnlyEarlyBlocksCounted) {
  // The new drive is a copy of drive 0's configuration on a SATA port, with channel 0's remap page
  // damaged; it becomes slot 3.
  drivesim::DriveConfig config = line_->drives()[0]->config();
  config.path = "/dev/sdh";
  config.frontEnd = drivesim::FrontEnd::SataPort;
  config.serial = "TV0000000119";
  config.damagedTables.push_back({.page = drivesim::TablePage::Remap, .channel = 0});
  line_->addDrive(config);
  ASSERT_EQ(GetTolvaneDevice().size(), 4u);
  const BadBlockPages pages = Pages(3);
  EXPECT_EQ(pages.summary.back(),
            "Remap table of channel 0 has no signature; its blocks other than early bad are not counted");
  // With one channel, the two header lines and 8 rows take indices 0-9 and the rule takes 10, so
  // the SUM row is at 11. Only its 2 early-bad blocks are counted.
  EXPECT_EQ(pages.summary[11], Row("SUM          ", 2, 0, 0, 0, 0));
  EXPECT_EQ(pages.detail, kLegendText);
}

// The first save goes to a chosen path, the second is cancelled, and the third targets a folder
// that does not exist, so it fails with a message. The second ask starts in the folder of the last
// save.
TEST_F(BadBlockDrives, SavesWriteThePagesLinesWithCrLf) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "probe_bad_block_saves";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "chosen");
  const BadBlockPages pages = Pages(0);
  MemoSaveDialog dialog(dir);
  ScriptedFileChooser chooser;
  chooser.answer(dir / "chosen" / "bb.txt");
  EXPECT_EQ(dialog.save(chooser, kBadBlockSaveName, pages.summary), MemoSaveResult::Saved);
  chooser.answer(std::nullopt);
  EXPECT_EQ(dialog.save(chooser, kBadBlockDetailSaveName, DetailLines(pages.detail)), MemoSaveResult::Cancelled);
  chooser.answer(dir / "missing" / "x.txt");
  EXPECT_EQ(dialog.save(chooser, kBadBlockDetailSaveName, DetailLines(pages.detail)), MemoSaveResult::Failed);
  // The failed write is reported through the installed prompt, with the full path.
  EXPECT_EQ(prompt_->takeMessages(), std::vector<std::string>{"Cannot write " + (dir / "missing" / "x.txt").string()});

  ASSERT_EQ(chooser.asked.size(), 3u);
  EXPECT_EQ(chooser.asked[0].fileName, "BadBlock");
  EXPECT_EQ(chooser.asked[0].defaultExtension, "txt");
  EXPECT_EQ(chooser.asked[0].filter, "*.txt");
  EXPECT_EQ(chooser.asked[0].initialDirectory, dir);
  EXPECT_EQ(chooser.asked[1].fileName, "BadBlockDetail");
  EXPECT_EQ(chooser.asked[1].initialDirectory, dir / "chosen");

  std::ifstream in(dir / "chosen" / "bb.txt", std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), {}};
  std::string expected;
  // The saved file is each summary line followed by CRLF.
  for (const std::string& line : pages.summary) expected += line + "\r\n";
  EXPECT_EQ(saved, expected);
  // Splitting the detail text into lines and joining them back must return it unchanged.
  EXPECT_EQ(MemoFileText(DetailLines(pages.detail)), pages.detail);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace blockprobe
