/*
 * Reads, checks and tallies the firmware's bad-block tables, and runs the preformat operation.
 * ReadBadBlockTables finds the loader block and keeps its early-bad page in port work buffer 2 and
 * its remap page in the extra buffer. It then follows the system page to the later tables of each
 * bank index and plane, storing them in 64 KiB slots of work buffer 3. CountBadBlocks calls it,
 * then sorts each entry of the firmware's bad-block list, read per bank index and channel, through
 * those buffers. CheckTables only tests table signatures, and Preformat writes back erase counts
 * kept in work buffer 4 before starting operation 3.
 */
#include "devlib/bad_block_tables.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "byte_fields.h"
#include "devlib/controller_access.h"
#include "devlib/debug_print.h"
#include "devlib/device_config.h"
#include "devlib/drive_state.h"
#include "devlib/flash_geometry.h"
#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "devlib/ram_code.h"
#include "devlib/raw_dump.h"

namespace devlib {
namespace {

constexpr std::size_t kSectorBytes = 512;
// Sectors that fill one table buffer; each table page is read with this count.
constexpr std::size_t kTableSectors = kTableBufferSize / kSectorBytes;
// ReadBadBlockTables probes units 0 to 3 for a loader header, and loaderBlocks is indexed by the
// slot where it is found.
constexpr std::size_t kLoaderSlots = 4;
constexpr std::size_t kLoaderHeaderSectors = 8;

// The firmware hands a physical page over one channel per 16 KiB step, in
// two reads of the same length.
constexpr std::size_t kPhysicalStep = 16 * 1024;

// Limits of the port buffers' layouts.
constexpr unsigned kMaxBankIndices = 16;  // slots of 16 bank groups in the later tables and erase counts
// Each bank index reserves four 64 KiB plane slots in work buffer 3, whatever the plane count, so
// slot = bank index x 4 + plane.
constexpr unsigned kMaxPlanes = 4;        // planes per bank group slot
constexpr std::size_t kLaterSlotBytes = 64 * 1024;
// One bank index's four slots: 256 KiB.
constexpr std::size_t kLaterGroupBytes = 4 * kLaterSlotBytes;

// Numbers RunOperationAndWait maps to its start commands: 1 to the first, 3 to the third.
constexpr int kEraseOperation = 1;
constexpr int kPreformatOperation = 3;
// ORed into the RAM code's load option for the erase only.
constexpr std::uint8_t kEraseOptionBit = 0x01;

// Table layouts.
constexpr std::size_t kSystemUnit0 = 16;
// Offsets of two little-endian unit numbers in the system page: the unit of the first later table
// and the unit of all the others.
constexpr std::size_t kSystemUnits = 20;
// In a later table part, the entry count sits at 16 and 4-byte entries start at 32, each a 16-bit
// block followed by a type byte.
constexpr std::size_t kLaterCount = 16;
constexpr std::size_t kLaterEntries = 32;
constexpr std::size_t kEntryBytes = 4;
// In the early list, a word whose high byte matches the CE mark selects the CE named by its low
// byte, the end mark stops the walk, and any other word is a block number with its top bit
// dropped.
constexpr std::uint16_t kEarlyCeMark = 0xFB00;
constexpr std::uint16_t kEarlyEndMark = 0xFE00;
constexpr std::uint16_t kMarkMask = 0xFF00;
constexpr std::uint16_t kBlockMask = 0x7FFF;

// The firmware's bad-block list: 64 sectors, count at 4, entries from 8.
constexpr std::size_t kListSectors = 64;
// 64 x 512 = 32768 bytes, so at most (32768 - 8) / 4 = 8190 entries fit after the 8-byte head.
constexpr std::size_t kListBytes = kListSectors * kSectorBytes;
constexpr std::size_t kListCount = 4;
constexpr std::size_t kListEntries = 8;
constexpr std::size_t kListMostEntries = (kListBytes - kListEntries) / kEntryBytes;

// Type given to a block the early list names, whatever a later table says; the unknown type marks
// a block no later table lists and has no column.
constexpr int kEarlyBadType = 9;
constexpr int kUnknownType = 99;

// Appended to the caller's legend string by CountBadBlocks when one is passed.
constexpr const char* kLegend[] = {"ErrType 1 (Ecc Over)\r\n", "ErrType 3 (Prog Fail)\r\n",
                                   "ErrType 4 (Erase Fail)\r\n", "ErrType 5 (Ecc Fail)\r\n"};

// The four kind bytes come first and the shared tail, terminator included, fills the next twelve,
// so signatures of different kinds differ only in their first four bytes.
TableSignature Signature(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  TableSignature s{a, b, c, d};
  constexpr char kTail[] = "KWFA3X-V001";  // and its 0 byte
  std::memcpy(s.data() + 4, kTail, sizeof kTail);
  return s;
}

void Zero(std::span<std::uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

// Logs and returns false, which reads as 0 where the caller returns an int.
bool Refuse(const char* what, std::size_t needed, std::size_t held) {
  DebugPrint("%s refused: needs a buffer of %zu bytes, it holds %zu\n", what, needed, held);
  return false;
}

// The figures the table loops index by; bankIndices counts each bank's planes separately, so 4
// banks of 2 planes give 8.
struct TableGeometry {
  unsigned channels = 0;
  unsigned banks = 0;
  unsigned planes = 0;
  unsigned bankIndices = 0;  // banks x planes
  std::size_t pageBytes = 0;
  unsigned pagesPerBlock = 0;
};

// Refuses a geometry that would index past the port buffers: with 2 channels and 16 sectors per
// page, pageBytes is 8192 and the two channels' parts need 16384 bytes of the table buffer, while
// more than 4 planes or 16 bank indices would run past the later-table slots. The log names the
// caller through `what`.
std::optional<TableGeometry> TableGeometryOf(const FlashParams& params, const char* what) {
  TableGeometry g{.channels = params.setting.channels,
                  .banks = params.setting.banks,
                  .planes = params.geometry.planes,
                  .bankIndices = 0u + params.setting.banks * params.geometry.planes,
                  .pageBytes = std::size_t{params.geometry.sectorsPerPage} * kSectorBytes,
                  .pagesPerBlock = params.geometry.pagesPerBlock};
  const bool fits = g.channels >= 1 && g.channels <= static_cast<unsigned>(kMaxChannels) && g.banks >= 1 &&
                    g.planes >= 1 && g.planes <= kMaxPlanes && g.bankIndices <= kMaxBankIndices && g.pageBytes > 0 &&
                    g.channels * g.pageBytes <= kTableBufferSize && g.pagesPerBlock >= 1;
  if (!fits) {
    DebugPrint("%s refused: %u channels, %u banks, %u planes, %zu-byte pages do not fit the table buffers\n", what,
               g.channels, g.banks, g.planes, g.pageBytes);
    return std::nullopt;
  }
  return g;
}

FlashPageAddress PageOf(std::uint16_t unit, std::uint8_t bank, std::uint16_t page, bool bch24) {
  return AllChannelsPage(bank, unit, page, bch24);
}

// An ECC mode of 2 selects the bch24 form of the all-channels address.
FlashPageAddress PageOf(std::uint16_t unit, std::uint8_t bank, std::uint16_t page, const FlashParams& params) {
  return PageOf(unit, bank, page, params.setting.eccMode == 2);
}

// How many channels' parts a physical page read of `sectors` carries.
unsigned PartsCarried(std::size_t sectors, std::size_t pageBytes, unsigned channels) {
  // Each 16 KiB step gives one page per read and the firmware reads twice, hence two parts per
  // step; the buffer's page capacity and the channel count cap it further. With 8 KiB pages and 2
  // channels, a 128-sector read spans 4 steps, allowing 8 parts, and the channel cap leaves 2.
  const std::size_t steps = (sectors * kSectorBytes + kPhysicalStep - 1) / kPhysicalStep;
  return static_cast<unsigned>(std::min<std::size_t>({2 * steps, kTableBufferSize / pageBytes, channels}));
}

// The unit a table block is read by: the block itself on a loader device.
std::uint16_t UnitOf(std::uint16_t block, bool loader, const FlashParams& params) {
  // On other devices the block is turned into its unit through the setting and geometry.
  return loader ? block : BlockToUnit(block, params.setting, params.geometry);
}

}  // namespace

// Each signature is built once, on the first call; a value outside the enum falls back to the
// defect signature.
const TableSignature& SignatureOf(TableKind kind) {
  static const TableSignature kDefect = Signature(0xE9, 0x86, 0xAA, 0x55);
  static const TableSignature kEarly = Signature(0x45, 0x79, 0xAA, 0x55);
  static const TableSignature kRemap = Signature(0x9E, 0x68, 0x55, 0xAA);
  static const TableSignature kLater = Signature(0xE8, 0xDC, 0x55, 0xAA);
  static const TableSignature kSystem = Signature('S', 'Y', 'S', 'P');
  switch (kind) {
    case TableKind::Defect: return kDefect;
    case TableKind::EarlyBad: return kEarly;
    case TableKind::Remap: return kRemap;
    case TableKind::Later: return kLater;
    case TableKind::System: return kSystem;
  }
  return kDefect;
}

bool HasTableSignature(std::span<const std::uint8_t> part, TableKind kind) {
  const TableSignature& signature = SignatureOf(kind);
  // Only the signature's length is compared, so the part's remaining bytes are free; a part
  // shorter than the signature never matches.
  return part.size() >= signature.size() && std::equal(signature.begin(), signature.end(), part.begin());
}

std::uint8_t PreformatOptionBits(std::uint8_t loadOption, const PreformatFlags& flags) {
  // The always bit is set on every preformat, on top of whatever option LoadRamCode returned.
  std::uint8_t bits = loadOption | kPreformatAlways;
  if (flags.erase) bits |= kPreformatErase;
  if (flags.later) bits |= kPreformatLater;
  if (flags.repair) bits |= kPreformatRepair;
  if (flags.keepEraseCount) bits |= kPreformatKeepEraseCount;
  return bits;
}

// When erase counts are to be kept, any slot of this drive left unsaved refuses the preformat
// before the drive is touched, so no erase runs without them. The steps then run in order: load
// RAM code, optional erase, erase-count write-back, operation 3. Returns true only when operation
// 3 ends with kStatusPreformatDone.
bool Preformat(int port, std::span<std::uint8_t> buffer, const PreformatFlags& flags, std::uint32_t ramAddress) {
  if (PortIo(port) == nullptr) return false;
  if (buffer.size() < kTableBufferSize) return Refuse("Preformat", kTableBufferSize, buffer.size());

  // The erase-count tables to write back must be this drive's, all of them:
  // a slot SaveEraseCounts did not fill for it holds nothing, or another drive's.
  std::shared_ptr<PortBuffers> buffers;
  std::optional<TableGeometry> geometry;
  if (flags.keepEraseCount) {
    buffers = PortBuffersOf(port);
    geometry = TableGeometryOf(*ParamsOfPort(port), "Erase count write-back");
    // Each bit of the saved set stands for bank index i and channel j at i +
    // kEraseCountSlotsPerChannel x j, the same slot the write-back copies from.
    const EraseCountSlots saved = TakeSavedEraseCountSlots(port);
    bool complete = buffers != nullptr && geometry.has_value();
    for (unsigned i = 0; complete && i < geometry->bankIndices; ++i) {
      for (unsigned j = 0; complete && j < geometry->channels; ++j) {
        complete = saved.test(i + kEraseCountSlotsPerChannel * j);
      }
    }
    if (!complete) {
      DebugPrint("Preformat refused: the erase counts of this drive were not all saved\n");
      // Leaves 0 in the first byte instead of a failure report, as the write-back failure below
      // does.
      buffer[0] = 0;
      return false;
    }
  }

  std::uint8_t loadOption = 0;
  // loadOption comes from the loaded RAM code and is passed to both operations.
  if (!LoadRamCode(port, buffer, loadOption, ramAddress)) return false;

  if (flags.erase) {
    std::uint8_t status = 0;
    // Without waiting, a status still busy at the first poll ends the erase as a failure; the
    // logged status is then the busy value.
    const bool ended = RunOperationAndWait(port, kEraseOperation, loadOption | kEraseOptionBit, status, false);
    if (!ended || status != kStatusOperation1Done) {
      DebugPrint("Preformat: the erase ended with status 0x%02X\n", status);
      return false;
    }
  }

  if (flags.keepEraseCount) {
    // The counts saved in work buffer 4 are staged one slot at a time in the front of the caller's
    // buffer, after LoadRamCode has used it.
    const std::span<std::uint8_t> counts = buffers->workBuffer4();
    const std::span<std::uint8_t> table = buffer.first(kEraseCountSlotSize);
    for (unsigned i = 0; i < geometry->bankIndices; ++i) {
      for (unsigned j = 0; j < geometry->channels; ++j) {
        const std::size_t slot = i + kEraseCountSlotsPerChannel * j;
        std::copy_n(counts.begin() + static_cast<std::ptrdiff_t>(slot * kEraseCountSlotSize), kEraseCountSlotSize,
                    table.begin());
        WriteDebugDumpNamed(port, table, "99_%2.2x_%2.2x.raw", i, j);
        // Sent as slot size / 512 sectors, with channel j and bank index i.
        if (!WriteEraseCounts(port, table, kEraseCountSlotSize / kSectorBytes, static_cast<std::uint8_t>(j),
                              static_cast<std::uint8_t>(i))) {
          // Operation 3 would take the counts it holds for this die as the drive's.
          DebugPrint("Preformat: the erase counts of bank index %u, channel %u could not be written back\n", i, j);
          buffer[0] = 0;
          return false;
        }
      }
    }
  }

  std::uint8_t status = 0;
  // Waits through busy answers until a final status or a stop.
  const bool ended = RunOperationAndWait(port, kPreformatOperation, PreformatOptionBits(loadOption, flags), status, true);
  if (ended && status == kStatusPreformatDone) return true;
  // Any other end reads the failure report into the buffer, whose first byte is cleared first.
  ReadFailureReport(port, buffer);
  return false;
}

// Returns true only when every required table page of the first loader block carries its signature
// in each part the read delivers; otherwise buffer[0] holds the code of the first missing table.
// The remap table is required only when the firmware option enables it.
bool CheckTables(int port, std::span<std::uint8_t> buffer) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  if (buffer.size() < kTableBufferSize) return Refuse("Table check", kTableBufferSize, buffer.size());
  EnsureFirmwareRunning(port, buffer);
  // Without this drive's configuration the loader block and the geometry
  // would be another drive's: nothing could be checked.
  if (!LoadDeviceConfig(port, buffer, 0)) {
    buffer[0] = kDefectTableMissing;
    return false;
  }
  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  const std::optional<TableGeometry> geometry = TableGeometryOf(*params, "Table check");
  if (!geometry) {
    buffer[0] = kDefectTableMissing;
    return false;
  }

  struct Page {
    std::uint16_t number;
    TableKind kind;
    std::uint8_t code;
  };
  std::vector<Page> pages = {{kDefectTablePage, TableKind::Defect, kDefectTableMissing},
                             {kEarlyBadPage, TableKind::EarlyBad, kEarlyBadListMissing}};
  if (params->firmwareOptions[kFirmwareOptionRemap] != 0) {
    pages.push_back({kRemapTablePage, TableKind::Remap, kRemapTableMissing});
  }

  // Only the first loader block is checked.
  const std::uint16_t block = record->loaderBlocks[0];
  const std::uint16_t unit = UnitOf(block, IsLoaderDevice(port), *params);
  // Eight pages' worth of sectors per read; PartsCarried tells how many channel parts of that
  // reply come back.
  const std::size_t sectors = std::size_t{params->geometry.sectorsPerPage} * 8;
  const unsigned parts = PartsCarried(sectors, geometry->pageBytes, geometry->channels);
  // A download file count of 0 still checks the tables once.
  const unsigned rounds = std::max<unsigned>(params->loaderFileTable.fileCount, 1);
  // Every round reads the same pages, and a round fails at the first page whose read or part check
  // fails.
  for (unsigned round = 0; round < rounds; ++round) {
    for (const Page& page : pages) {
      // A failed read counts as a missing table. The block also serves as plane selector: an odd
      // block takes each step's second page.
      bool present = ReadFlashPage(port, *params, PageOf(unit, 0, page.number, *params), block, buffer, sectors);
      for (unsigned c = 0; present && c < parts; ++c) {
        // Part c lies at c x pageBytes of the gathered reply; channels past `parts` are not
        // checked.
        present = HasTableSignature(buffer.subspan(c * geometry->pageBytes, geometry->pageBytes), page.kind);
      }
      if (!present) {
        buffer[0] = page.code;
        return false;
      }
    }
  }
  return true;
}

// Returns 1 once a loader header is found, even when the system page is unreadable and the later
// tables stay zero. Returns 0 when no header is found or any later-table page read fails, leaving
// the slots filled so far in place. The three port buffers are zeroed first, so data from an
// earlier call never survives.
int ReadBadBlockTables(int port, std::span<std::uint8_t> buffer) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return 0;
  if (buffer.size() < kTableBufferSize) return Refuse("Bad-block table read", kTableBufferSize, buffer.size());
  const std::shared_ptr<PortBuffers> buffers = PortBuffersOf(port);
  if (!buffers) return 0;
  const std::span<std::uint8_t> earlyPage = buffers->workBuffer2();
  const std::span<std::uint8_t> laterTables = buffers->workBuffer3();
  const std::span<std::uint8_t> remapPage = buffers->extraBuffer();  // Blockprobe's only
  Zero(earlyPage);
  Zero(laterTables);
  Zero(remapPage);

  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  const std::optional<TableGeometry> geometry = TableGeometryOf(*params, "Bad-block table read");
  if (!geometry) return 0;
  const std::span<std::uint8_t> page = buffer.first(kTableBufferSize);

  std::optional<std::size_t> found;
  // A probe read that fails ends the search with 0 rather than trying the next slot. Probes use
  // non-bch24 addresses and the unit number as plane selector.
  for (std::size_t i = 0; i < kLoaderSlots && !found; ++i) {
    const auto probe = static_cast<std::uint16_t>(i);
    if (!ReadFlashPage(port, *params, PageOf(probe, 0, 0, false), probe, page, kLoaderHeaderSectors)) return 0;
    if (IsLoaderHeader(page)) found = i;
  }
  if (!found) return 0;

  const bool loader = IsLoaderDevice(port);
  const std::uint16_t block = record->loaderBlocks[*found];
  const std::uint16_t unit = UnitOf(block, loader, *params);
  std::vector<std::uint8_t> result(kLaterSlotBytes);

  // A failed read leaves the early page zero, which CountBadBlocks then treats as a channel
  // without an early list.
  if (ReadFlashPage(port, *params, PageOf(unit, 0, kEarlyBadPage, *params), block, page, kTableSectors)) {
    std::copy(page.begin(), page.end(), earlyPage.begin());
  }
  // The remap page is kept only when the extra buffer can hold a whole table page and the firmware
  // enables remapping.
  if (remapPage.size() >= page.size() && params->firmwareOptions[kFirmwareOptionRemap] != 0 &&
      ReadFlashPage(port, *params, PageOf(unit, 0, kRemapTablePage, *params), block, page, kTableSectors)) {
    std::copy(page.begin(), page.end(), remapPage.begin());
  }
  if (!ReadFlashPage(port, *params, PageOf(unit, 0, kSystemPage, *params), block, page, kTableSectors) ||
      !HasTableSignature(page, TableKind::System)) {
    return 1;
  }
  // Slot 0 of bank index 0 reads its later tables from the first unit; every other slot reads from
  // the other unit, addressed at its own bank index.
  const std::uint16_t firstUnit = detail::GetLittleEndian16(page, kSystemUnit0);
  const std::uint16_t otherUnits = detail::GetLittleEndian16(page, kSystemUnits);

  for (unsigned g = 0; g < geometry->bankIndices; ++g) {
    for (unsigned k = 0; k < geometry->planes; ++k) {
      Zero(result);
      const std::uint16_t base = g == 0 && k == 0 ? firstUnit : otherUnits;
      // The unit is turned into a block and back, so a loader device addresses the block itself.
      const std::uint16_t tableBlock = UnitToBlock(base, params->setting, params->geometry);
      const std::uint16_t tableUnit = UnitOf(tableBlock, loader, *params);
      // Page 0 is skipped, so the dumps count from 0 at page 1.
      for (unsigned p = 1; p < geometry->pagesPerBlock; ++p) {
        const FlashPageAddress at = PageOf(tableUnit, static_cast<std::uint8_t>(g), static_cast<std::uint16_t>(p), *params);
        // Any failed page read aborts the whole walk with 0.
        if (!ReadFlashPage(port, *params, at, tableBlock, page, kTableSectors)) return 0;
        WriteDebugDumpNamed(port, page, "LB_%2.2d%2.2d%3.3d.raw", g, k, p - 1);
        bool any = false;
        for (unsigned c = 0; c < geometry->channels; ++c) {
          const std::size_t offset = c * geometry->pageBytes;
          const auto part = page.subspan(offset, geometry->pageBytes);
          // Parts without the later signature are skipped, so each channel's region of the slot
          // keeps the last signed part read for it, or zeros.
          if (!HasTableSignature(part, TableKind::Later)) continue;
          std::copy(part.begin(), part.end(), result.begin() + static_cast<std::ptrdiff_t>(offset));
          any = true;
        }
        // The walk of a block stops at the first page with no signed part.
        if (!any) break;
      }
      // For bank index 2, plane 1 the slot is 9, at 9 x 64 KiB in work buffer 3.
      const std::size_t slot = std::size_t{g} * kMaxPlanes + k;
      std::copy(result.begin(), result.end(), laterTables.begin() + static_cast<std::ptrdiff_t>(slot * kLaterSlotBytes));
    }
  }
  return 1;
}

namespace {

// The blocks an early-bad list part names for CE `ce`, walked no further
// than its part. False when the walk found no end word.
bool EarlyBlocksOf(std::span<const std::uint8_t> part, unsigned ce, std::vector<std::uint16_t>& blocks) {
  // Words before any CE mark belong to CE 0.
  unsigned current = 0;
  // The walk starts after the signature and ignores a trailing odd byte.
  for (std::size_t at = kTableSignatureSize; at + 2 <= part.size(); at += 2) {
    const std::uint16_t w = detail::GetLittleEndian16(part, at);
    if ((w & kMarkMask) == kEarlyCeMark) {
      current = w & 0xFFu;
    } else if ((w & kMarkMask) == kEarlyEndMark) {
      // For ce 1, the words FB01, 0123, FE00 yield block 0x0123 and true.
      return true;
    } else if (current == ce) {
      blocks.push_back(static_cast<std::uint16_t>(w & kBlockMask));
    }
  }
  return false;
}

// Column 0 holds early-bad blocks and columns 1 to 4 hold types 4, 3, 5 and 1; any other type, the
// unknown one included, has no column.
std::optional<int> ColumnOf(int type) {
  switch (type) {
    case kEarlyBadType: return 0;
    case 4: return 1;
    case 3: return 2;
    case 5: return 3;
    case 1: return 4;
    default: return std::nullopt;
  }
}

}  // namespace

// Adds to the caller's counter rows rather than clearing them, then rebuilds totals over the first
// channels x banks rows; count.rows is set only when the whole walk ran. The config load and table
// read results are ignored: ReadBadBlockTables zeroes its buffers once it gets that far, so tables
// it failed to read show as missing signatures.
BadBlockCount CountBadBlocks(int port, std::span<std::uint8_t> buffer, std::span<BadBlockCounterRow> counters,
                             BadBlockCounterRow& totals, std::string* legend) {
  BadBlockCount count;
  if (PortIo(port) == nullptr) return count;
  if (buffer.size() < kTableBufferSize) {
    Refuse("Bad-block count", kTableBufferSize, buffer.size());
    return count;
  }
  const std::shared_ptr<PortBuffers> buffers = PortBuffersOf(port);
  if (!buffers) return count;
  LoadDeviceConfig(port, buffer, 0);
  ReadBadBlockTables(port, buffer);

  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  const std::optional<TableGeometry> geometry = TableGeometryOf(*params, "Bad-block count");
  if (!geometry) return count;
  const unsigned rows = geometry->channels * geometry->banks;
  if (rows > counters.size()) {
    DebugPrint("Bad-block count refused: %u rows, the counter table holds %zu\n", rows, counters.size());
    return count;
  }
  if (legend != nullptr) {
    for (const char* line : kLegend) legend->append(line);
  }

  const std::span<const std::uint8_t> earlyPage = buffers->workBuffer2();
  const std::span<const std::uint8_t> laterTables = buffers->workBuffer3();
  const std::size_t p = geometry->pageBytes;
  // The list is read into the front of the caller's buffer, reused for each bank index and
  // channel.
  const std::span<std::uint8_t> list = buffer.first(kTableBufferSize);
  for (unsigned i = 0; i < geometry->bankIndices; ++i) {
    for (unsigned j = 0; j < geometry->channels; ++j) {
      // A failed read counts no entries, never the bytes an earlier read left.
      Zero(list);
      if (!ReadBadBlockList(port, list, kListSectors, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i))) {
        ++count.unreadLists;
        // A failed read may leave part of a list, so the buffer is cleared again.
        Zero(list);
      }
      WriteDebugDumpNamed(port, list, "SB_%2.2d%2.2d.raw", j, i);

      // Channel j's part of the early page sits at j x pageBytes.
      const auto early = earlyPage.subspan(j * p, p);
      if (!HasTableSignature(early, TableKind::EarlyBad)) {
        // Nothing is counted for this bank index and channel without an early list.
        count.channelsWithoutEarlyList |= static_cast<std::uint8_t>(1u << j);
        continue;
      }
      std::vector<std::uint16_t> earlyBlocks;
      // The bank index serves as the CE the early list is searched for; a list with no end word
      // marks the count malformed, but its blocks still count.
      if (!EarlyBlocksOf(early, i, earlyBlocks)) count.malformed = true;

      // This is slot 4i + i / banks of work buffer 3, read as bank index i and plane i / banks in
      // ReadBadBlockTables' layout, plus channel j's part: with 2 banks, i = 3 lands in slot 13.
      const std::size_t laterAt = std::size_t{i} * kLaterGroupBytes + (i / geometry->banks) * kLaterSlotBytes + j * p;
      const auto later = laterTables.subspan(laterAt, p);
      const bool hasLater = HasTableSignature(later, TableKind::Later);
      std::size_t laterEntries = hasLater ? detail::GetLittleEndian16(later, kLaterCount) : 0;
      // The entries must end within the part: with 8 KiB pages, at most (8192 - 32) / 4 = 2040.
      if (laterEntries > (p - kLaterEntries) / kEntryBytes) {
        laterEntries = (p - kLaterEntries) / kEntryBytes;
        count.malformed = true;
      }

      std::size_t entries = detail::GetLittleEndian16(list, kListCount);
      if (entries > kListMostEntries) {
        entries = kListMostEntries;
        count.malformed = true;
      }
      for (std::size_t e = 0; e < entries; ++e) {
        const std::uint16_t b = detail::GetLittleEndian16(list, kListEntries + kEntryBytes * e);
        int type = kUnknownType;
        // The first later entry naming the block gives its type; a block listed nowhere stays
        // unknown.
        for (std::size_t k = 0; k < laterEntries; ++k) {
          const std::size_t at = kLaterEntries + kEntryBytes * k;
          if (detail::GetLittleEndian16(later, at) != b) continue;
          type = later[at + 2];
          break;
        }
        // The early list wins over any later type.
        if (std::find(earlyBlocks.begin(), earlyBlocks.end(), b) != earlyBlocks.end()) type = kEarlyBadType;
        const std::optional<int> column = ColumnOf(type);
        if (!column) {
          // Unknown or unmapped types are logged and left out of every column.
          DebugPrint("err bad block type=%d\n", type);
          continue;
        }
        // Rows are bank-major: with 4 banks and 2 channels, bank index 5 and channel 1 go to row
        // (5 % 4) x 2 + 1 = 3, so bank indices past the bank count fold onto the same rows.
        counters[(i % geometry->banks) * geometry->channels + j][static_cast<std::size_t>(*column)] += 1;
      }
    }
  }

  // Totals are rebuilt from the counter rows, whatever those held before this call.
  totals.fill(0);
  for (unsigned r = 0; r < rows; ++r) {
    for (int c = 0; c < kBadBlockColumns; ++c) totals[static_cast<std::size_t>(c)] += counters[r][static_cast<std::size_t>(c)];
  }
  count.rows = static_cast<int>(rows);
  return count;
}

}  // namespace devlib
