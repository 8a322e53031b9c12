/*
 * Downloads firmware files into a drive's loader blocks over a port. A download list gives each
 * file a run of pages that follows the previous file's. Publishing the list copies its page ranges
 * into the flash parameters. DownloadFirmware checks every file first, then switches the drive to
 * loader run mode, loads RAM code and reads the table pages from loader block 2 into a store of
 * fixed-size slots. It checks their signatures, derives layout words, re-initialises the RAM code
 * and writes the header page, the table pages and each firmware page to every loader block. One
 * caller buffer is reused for every step: channel 0's page is built at its start and then copied
 * into each other channel's part before a write.
 */
#include "devlib/firmware_download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "byte_fields.h"
#include "devlib/bad_block_tables.h"
#include "devlib/controller_access.h"
#include "devlib/debug_print.h"
#include "devlib/device_config.h"
#include "devlib/firmware_page.h"
#include "devlib/flash_geometry.h"
#include "devlib/port_io.h"
#include "devlib/ram_code.h"
#include "devlib/raw_dump.h"
#include "devlib/table_text.h"
#include "devlib/vendor_commands.h"
#include "devlib/vendor_protocol.h"
#include "platform/paths.h"

namespace devlib {
namespace {

using detail::GetLittleEndian16;
using detail::PutLittleEndian16;
using detail::PutLittleEndian32;
using detail::PutText;

// Page sizes and the sector counts passed to reads and writes derive from this; for example, 8
// sectors per page give 4096-byte pages and a two-channel write of 16 sectors.
constexpr std::size_t kSectorBytes = 512;
// A firmware page is classed by the text found at this offset ("INT" or "KWSS"); for "KWSS" pages
// the byte at kModeAt picks the side.
constexpr std::size_t kKindAt = 0x300;
constexpr std::size_t kModeAt = 0x30D;
// The parameter block and the firmware tail end here; a page must reach it.
constexpr std::size_t kMinFirmwarePageBytes = kParamBlockAt + kParamBlockSize;
// OR-ed into the option byte that LoadRamCode returns when ReinitRamCode runs operation 1.
constexpr std::uint8_t kInitOption = 0x10;
// Written as the second word of every 4-byte entry in the header's loader block list.
constexpr std::uint8_t kLoaderBlockFlags = 7;
// Table pages are read from the loader block at this index, so a download needs more known loader
// blocks than this.
constexpr std::size_t kTableReadBlockIndex = 2;

// Loader header layout.
constexpr char kBlocksText[] = "LDBK BLOCKS V30";
// Put at offset 16, after the 16 bytes reserved for kBlocksText.
constexpr char kControllerText[] = "A4X V2 ";
constexpr char kConfigText[] = "LDBK CONFIG V30";
// The channel byte is the only byte that differs between the channels' copies of the header;
// BuildLoaderHeader sets it after replication.
constexpr std::size_t kChannelAt = 24;
constexpr std::size_t kSectorsPerPageAt = 25;
constexpr std::size_t kPagesPerBlockAt = 26;
// Each block list entry takes 4 bytes: the block number, then kLoaderBlockFlags.
constexpr std::size_t kBlockListAt = 32;
constexpr std::size_t kConfigAt = 512;
// Holds the sequence passed to BuildLoaderHeader, which DownloadFirmware sets one above the
// controller's word.
constexpr std::size_t kSequenceAt = 528;
// These two words store offsets within the page: one to the file count area and one to the
// register count.
constexpr std::size_t kFileAreaPointerAt = 536;
constexpr std::size_t kRegisterAreaPointerAt = 540;
// The first and last page numbers of the whole firmware run, across all files.
constexpr std::size_t kFirstPageAt = 564;
constexpr std::size_t kLastPageAt = 566;
constexpr std::size_t kRegisterCountAt = 640;
constexpr std::size_t kRegisterTableAt = 644;
// Twelve registers, written as three groups of four addresses counted up from kRegisterBase.
constexpr std::uint16_t kRegisterCount = 12;
constexpr std::uint32_t kRegisterBase = 0xB0004920;
// Each group takes 20 bytes (four 32-bit addresses, then four index bytes), so three groups end 60
// bytes past the table; pages shorter than this are refused.
constexpr std::size_t kHeaderEnd = kRegisterTableAt + 60;

// System page words.
constexpr std::size_t kSystemGroup0At = 16;
// Read only when the part has more than one bank-plane unit.
constexpr std::size_t kSystemOthersAt = 20;
// When the word here equals kSystemMark, the first layout word is based on the word at
// kSystemAlternateAt instead of group 0.
constexpr std::size_t kSystemMarkAt = 1024;
constexpr std::size_t kSystemAlternateAt = 1026;
constexpr std::uint16_t kSystemMark = 0x5451;

// Offset of the sequence word within the controller info read at the start of a download.
constexpr std::size_t kControllerSequenceAt = 44;

// Guards publishedList; readers copy the shared pointer under the lock, so a list they hold stays
// alive even if a new one is published.
std::mutex listMutex;
std::shared_ptr<const DownloadFileList> publishedList;

bool Succeeded(int result) { return result == kCommandOk; }

// Zeroes bytes [from, to); the caller must keep `to` within the span.
void Clear(std::span<std::uint8_t> bytes, std::size_t from, std::size_t to) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
            std::uint8_t{0});
}

// Compares the text's bytes without any terminator and returns false when the page is too short;
// for example, "INT" at 0x300 needs at least 0x303 bytes.
bool HasText(std::span<const std::uint8_t> page, std::size_t at, std::string_view text) {
  if (page.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (page[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

std::size_t PageBytes(const FlashParams& params) { return std::size_t{params.geometry.sectorsPerPage} * kSectorBytes; }
std::size_t Channels(const FlashParams& params) { return params.setting.channels; }
bool RemapEnabled(const FlashParams& params) { return params.firmwareOptions[kFirmwareOptionRemap] != 0; }
// Only table-page reads and writes pass this flag; the header and firmware pages are always
// written with it false.
bool Ecc24(const FlashParams& params) { return params.setting.eccMode == 2; }

// Each page holds sectorsPerPage/2 KiB, and the count is rounded up and capped at 0xFFFF. For
// example, with 8 sectors per page, 100 KiB needs 25 pages and 101 KiB needs 26. Callers must pass
// at least 2 sectors per page, as BuildDownloadFileList requires.
std::uint16_t PagesFor(std::uint64_t sizeKB, std::uint8_t sectorsPerPage) {
  const std::uint64_t perPage = sectorsPerPage / 2;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>((sizeKB + perPage - 1) / perPage, 0xFFFF));
}

// The page geometry a download works with; refused with a debug line when the
// firmware tail would not fit a page or the channels' pages a 64 KiB slot.
bool UsableGeometry(const FlashParams& params, int port) {
  const std::size_t pageBytes = PageBytes(params);
  const std::size_t channels = Channels(params);
  if (pageBytes < kMinFirmwarePageBytes) {
    DebugPrint("Download on port %d refused: a page of %zu bytes cannot hold the firmware parameters\n", port,
               pageBytes);
    return false;
  }
  // Every channel's page of one table goes into a single store slot, so channels times page bytes
  // must fit kTableStoreSlot.
  if (channels == 0 || channels > static_cast<std::size_t>(kMaxChannels) || channels * pageBytes > kTableStoreSlot) {
    DebugPrint("Download on port %d refused: %zu channels of %zu-byte pages\n", port, channels, pageBytes);
    return false;
  }
  return true;
}

// Words of an early-bad list part that name blocks, up to its end word; a
// part without an end word is counted to its end.
std::uint32_t CountEarlyBadBlocks(std::span<const std::uint8_t> part) {
  // Counts 2-byte words after the signature, judged by their high byte: 0xFE ends the count and
  // 0xFB words are skipped. For example, high bytes 01, FB, 03, FE, 05 count 2.
  std::uint32_t count = 0;
  for (std::size_t at = kTableSignatureSize; at + 2 <= part.size(); at += 2) {
    const std::uint8_t high = part[at + 1];
    if (high == 0xFE) break;
    if (high != 0xFB) ++count;
  }
  return count;
}

// Records the failure code, the channel and the failing page in the buffer's first bytes when they
// fit. It always returns false, so callers can return its result directly.
bool SignatureFailure(std::span<std::uint8_t> buffer, std::uint8_t code, std::size_t channel,
                      std::span<const std::uint8_t> part) {
  if (buffer.size() >= 2 + part.size()) {
    buffer[0] = code;
    buffer[1] = static_cast<std::uint8_t>(channel);
    std::copy(part.begin(), part.end(), buffer.begin() + 2);
  }
  return false;
}

}  // namespace

// The order fixes the store slots: defect table in 0, early-bad list in 1, remap table in 2 when
// enabled, and the system page last; CheckTableStore reads slots by this order.
std::vector<std::uint16_t> LoaderTablePages(bool remapEnabled) {
  if (remapEnabled) return {kDefectTablePage, kEarlyBadPage, kRemapTablePage, kSystemPage};
  return {kDefectTablePage, kEarlyBadPage, kSystemPage};
}

std::optional<DownloadFileList> BuildDownloadFileList(std::vector<std::filesystem::path> names,
                                                      std::uint8_t sectorsPerPage) {
  // Checks the count before any file is looked at.
  if (names.size() < kMinDownloadFiles || names.size() > kMaxDownloadFiles) {
    DebugPrint("Download list of %zu files refused: Init.bin and one or two bin files\n", names.size());
    return std::nullopt;
  }
  if (sectorsPerPage < 2) {
    DebugPrint("Download list refused: %u sectors per page\n", sectorsPerPage);
    return std::nullopt;
  }
  DownloadFileList list;
  list.sectorsPerPage = sectorsPerPage;
  // Files are laid out back to back from kFirstFirmwarePage. The running page number is 32-bit, so
  // a list that runs past 0xFFFF is caught and refused rather than wrapping.
  std::uint32_t next = kFirstFirmwarePage;
  for (const std::filesystem::path& name : names) {
    DownloadFile file;
    // The resolved path and the sizes recorded here are what OpenDownloadFiles later compares the
    // file against.
    file.name = platform::paths::resolve(name.string());
    std::error_code error;
    if (!std::filesystem::is_regular_file(file.name, error)) {
      DebugPrint("Can't open: %s\n", file.name.c_str());
      return std::nullopt;
    }
    file.sizeBytes = GetFileSize(file.name);
    // OpenDownloadFiles recomputes the KiB count as bytes rounded up to 1024 and refuses the file
    // if the page count no longer matches.
    file.sizeKB = static_cast<std::uint32_t>(GetFileSizeKB(file.name));
    file.pageCount = PagesFor(file.sizeKB, sectorsPerPage);
    file.startPage = static_cast<std::uint16_t>(next);
    next += file.pageCount;
    if (next > 0xFFFF) {
      DebugPrint("Download list refused: %s ends beyond page 0xFFFF\n", file.name.c_str());
      return std::nullopt;
    }
    list.files.push_back(std::move(file));
  }
  return list;
}

void PublishDownloadFileList(std::shared_ptr<const DownloadFileList> list) {
  // A null list only clears the published list and leaves the flash parameters' loader file table
  // as it was.
  if (list) {
    // The parameter blocks name the first file's start page from here.
    FlashParams params = *CurrentFlashParams();
    params.loaderFileTable = LoaderFileTableOf(*list);
    PublishFlashParams(std::move(params));
  }
  const std::lock_guard lock(listMutex);
  publishedList = std::move(list);
}

std::shared_ptr<const DownloadFileList> CurrentDownloadFileList() {
  const std::lock_guard lock(listMutex);
  return publishedList;
}

// Only the first kLoaderFileSlots files fit; any further files are left out of the table.
LoaderFileTable LoaderFileTableOf(const DownloadFileList& list) {
  LoaderFileTable table;
  const std::size_t count = std::min(list.files.size(), kLoaderFileSlots);
  table.fileCount = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) table.files[i] = {list.files[i].startPage, list.files[i].pageCount};
  return table;
}

// Reads each table page from loader block 2 across all channels into consecutive store slots. Each
// slot gets channels times page bytes at its start, and the rest of the slot is left untouched.
// Every page read is also dumped under a name that carries the page number.
bool ReadTablePages(int port, std::span<std::uint8_t> store) {
  const PortIoRecord* record = PortIo(port);
  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  if (record == nullptr || store.size() < kTableStoreSize || !UsableGeometry(*params, port)) return false;
  if (record->loaderBlockCount <= kTableReadBlockIndex) {
    DebugPrint("Table read on port %d: only %u loader blocks known\n", port, record->loaderBlockCount);
    return false;
  }
  const std::size_t bytes = Channels(*params) * PageBytes(*params);
  const std::uint16_t block = record->loaderBlocks[kTableReadBlockIndex];
  std::size_t slot = 0;
  for (const std::uint16_t page : LoaderTablePages(RemapEnabled(*params))) {
    const std::span<std::uint8_t> part = store.subspan(slot * kTableStoreSlot, bytes);
    // The sector count covers all channels; for example, 2 channels of 4096-byte pages read 16
    // sectors.
    if (!Succeeded(SendReadFlashPages(port, AllChannelsPage(0, block, page, Ecc24(*params)), part, bytes / kSectorBytes))) {
      DebugPrint("Table page %u of block %u cannot be read on port %d\n", page, block, port);
      return false;
    }
    WriteDebugDumpNamed(port, part, "10_TP%02X.raw", page);
    ++slot;
  }
  return true;
}

// Writes the store back in the same page order, copying each slot's used bytes into the buffer
// first. It stops at the first failure, so earlier pages may already be written.
bool WriteTablePages(int port, std::span<std::uint8_t> buffer, std::span<const std::uint8_t> store) {
  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  if (PortIo(port) == nullptr || store.size() < kTableStoreSize || !UsableGeometry(*params, port)) return false;
  const std::size_t bytes = Channels(*params) * PageBytes(*params);
  if (buffer.size() < bytes) return false;
  std::size_t slot = 0;
  for (const std::uint16_t page : LoaderTablePages(RemapEnabled(*params))) {
    const std::span<const std::uint8_t> part = store.subspan(slot * kTableStoreSlot, bytes);
    std::copy(part.begin(), part.end(), buffer.begin());
    WriteDebugDumpNamed(port, buffer.first(bytes), "10_WT%02X.raw", page);
    if (!WriteAllLoaderBlocks(port, page, Ecc24(*params), 0, buffer, bytes / kSectorBytes)) return false;
    ++slot;
  }
  return true;
}

// Checks each channel's table pages in a fixed order (defect, early-bad, remap if enabled) and
// fails on the first missing signature, with the code left in the buffer. It then derives the port
// record's layout words from the system page and its layout value from the early-bad lists.
bool CheckTableStore(int port, std::span<std::uint8_t> buffer, std::span<const std::uint8_t> store,
                     const DefectTextSink& saveDefectText, int versionCode) {
  PortIoRecord* record = PortIo(port);
  const std::shared_ptr<const FlashParams> snapshot = ParamsOfPort(port);
  const FlashParams& params = *snapshot;
  if (record == nullptr || store.size() < kTableStoreSize || !UsableGeometry(params, port)) return false;
  const std::size_t pageBytes = PageBytes(params);
  const bool remap = RemapEnabled(params);
  const auto slot = [&](std::size_t index) { return store.subspan(index * kTableStoreSlot, kTableStoreSlot); };
  const std::size_t systemSlot = remap ? 3 : 2;
  // A planes value of 0 counts as 1, so a part is treated as several units only when banks times
  // planes exceeds 1.
  const bool severalUnits = params.setting.banks * std::max<unsigned>(params.geometry.planes, 1) > 1;

  std::optional<std::array<std::uint16_t, 4>> layoutWords;
  for (std::size_t channel = 0; channel < Channels(params); ++channel) {
    const auto part = [&](std::size_t index) { return slot(index).subspan(channel * pageBytes, pageBytes); };
    if (!HasTableSignature(part(0), TableKind::Defect)) {
      return SignatureFailure(buffer, kDefectSignatureFailed, channel, part(0));
    }
    // The defect report holds every channel's table, not channel 0's alone,
    // so that it tells the whole drive and can be put back.
    if (channel == 0 && params.enSaveDefectTable != 0) {
      // The text spans all channels' defect pages, and its sector count is channels times sectors
      // per page.
      const std::optional<std::string> text = FormatTableText(
          slot(0).first(Channels(params) * pageBytes), Channels(params) * params.geometry.sectorsPerPage, versionCode,
          params);
      // A missing sink, a formatting failure or a refused save is only logged; the check goes on.
      if (!text || !saveDefectText || !saveDefectText(*text)) {
        DebugPrint("Defect table text cannot be kept on port %d\n", port);
      }
    }
    if (!HasTableSignature(part(1), TableKind::EarlyBad)) {
      return SignatureFailure(buffer, kEarlyBadSignatureFailed, channel, part(1));
    }
    if (remap && !HasTableSignature(part(2), TableKind::Remap)) {
      return SignatureFailure(buffer, kRemapSignatureFailed, channel, part(2));
    }
    const std::span<const std::uint8_t> system = part(systemSlot);
    // Each channel with a system signature overwrites the words, so the last such channel decides
    // them.
    if (HasTableSignature(system, TableKind::System)) {
      const std::uint16_t group0 = GetLittleEndian16(system, kSystemGroup0At);
      const std::uint16_t first = GetLittleEndian16(system, kSystemMarkAt) == kSystemMark
                                      ? GetLittleEndian16(system, kSystemAlternateAt)
                                      : group0;
      // For example, with group0 0x0040 and no mark, the words are {0x0041, 1, 0x0040, 0}. With
      // several units and a word of 5 at kSystemOthersAt, word 3 becomes 5 and word 1 becomes 6.
      std::array<std::uint16_t, 4> words{static_cast<std::uint16_t>(first + 1), 1, group0, 0};
      if (severalUnits) {
        words[3] = GetLittleEndian16(system, kSystemOthersAt);
        words[1] = static_cast<std::uint16_t>(words[3] + 1);
      }
      layoutWords = words;
    }
  }
  if (!layoutWords) DebugPrint("No system page signature on port %d: layout words set to 0\n", port);
  // With no system signature on any channel, all four words are zero.
  record->layoutWords = layoutWords.value_or(std::array<std::uint16_t, 4>{});
  std::uint32_t layoutValue = 0;
  // The value is the total number of named blocks across every channel's early-bad list that has a
  // signature.
  for (std::size_t channel = 0; channel < Channels(params); ++channel) {
    const std::span<const std::uint8_t> part = slot(1).subspan(channel * pageBytes, pageBytes);
    if (HasTableSignature(part, TableKind::EarlyBad)) layoutValue += CountEarlyBadBlocks(part);
  }
  record->layoutValue = layoutValue;
  return true;
}

// Reloads the RAM code, then runs operation 1 with the init bit added. Only the status
// kStatusOperation1Done counts as success.
bool ReinitRamCode(int port, std::span<std::uint8_t> buffer, std::uint32_t ramAddress) {
  std::uint8_t option = 0;
  if (!LoadRamCode(port, buffer, option, ramAddress)) return false;
  std::uint8_t status = 0;
  if (!RunOperationAndWait(port, 1, static_cast<std::uint8_t>(option | kInitOption), status, false)) return false;
  if (status != kStatusOperation1Done) {
    DebugPrint("RAM code re-initialisation on port %d ended with status %u\n", port, status);
    return false;
  }
  return true;
}

// Checks every listed file before the drive is touched. The list must have an allowed number of
// files and be built for the part's sectors per page. Each file must open, be no shorter than when
// listed, still need the same page count and carry the right header text. All pages together must
// fit one loader block.
std::optional<std::vector<OpenedDownloadFile>> OpenDownloadFiles(const DownloadFileList& list,
                                                                 const FlashParams& params) {
  if (list.files.size() < kMinDownloadFiles || list.files.size() > kMaxDownloadFiles) {
    DebugPrint("Download list of %zu files refused\n", list.files.size());
    return std::nullopt;
  }
  if (list.sectorsPerPage != params.geometry.sectorsPerPage) {
    DebugPrint("Download list was built for %u sectors per page, the part has %u\n", list.sectorsPerPage,
               params.geometry.sectorsPerPage);
    return std::nullopt;
  }
  const std::size_t pageBytes = PageBytes(params);
  std::uint32_t pages = kFirstFirmwarePage;
  std::vector<OpenedDownloadFile> opened;
  for (std::size_t k = 0; k < list.files.size(); ++k) {
    const DownloadFile& entry = list.files[k];
    const char* name = entry.name.c_str();
    OpenedDownloadFile file{entry, std::ifstream(entry.name, std::ios::binary)};
    if (!file.stream) {
      DebugPrint("open %d-th bin file '%s' fail\n", static_cast<int>(k), name);
      return std::nullopt;
    }
    file.stream.seekg(0, std::ios::end);
    // A failed tellg gives -1, which is clamped to 0, so the truncation check refuses the file
    // unless it was listed as empty.
    const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(file.stream.tellg(), 0));
    file.stream.seekg(0);
    if (size < entry.sizeBytes) {
      DebugPrint("Bin file '%s' is truncated: %llu bytes, %llu when the download list was built\n", name,
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(entry.sizeBytes));
      return std::nullopt;
    }
    // Rounded up: for example, 1025 bytes count as 2 KiB.
    const std::uint64_t sizeKB = (size + 1023) / 1024;
    if (PagesFor(sizeKB, list.sectorsPerPage) != entry.pageCount) {
      DebugPrint("Bin file '%s' has changed: %llu bytes, no longer %u pages\n", name,
                 static_cast<unsigned long long>(size), entry.pageCount);
      return std::nullopt;
    }
    // The page is padded with 0xFF so a file shorter than a page is still checked at 0x300.
    // Clearing the stream state lets the file be read again from the start.
    std::vector<std::uint8_t> first(pageBytes, 0xFF);
    file.stream.read(reinterpret_cast<char*>(first.data()), static_cast<std::streamsize>(pageBytes));
    file.stream.clear();
    file.stream.seekg(0);
    // The first file must carry "INT" and every later file "KWSS".
    const std::string_view header = k == 0 ? "INT" : "KWSS";
    if (!HasText(first, kKindAt, header)) {
      DebugPrint("Bin file '%s' has a wrong header: no \"%.*s\" at 0x300\n", name, static_cast<int>(header.size()),
                 header.data());
      return std::nullopt;
    }
    pages += entry.pageCount;
    opened.push_back(std::move(file));
  }
  // `pages` is one past the last firmware page, so it may equal pagesPerBlock but not exceed it.
  if (pages > params.geometry.pagesPerBlock) {
    DebugPrint("Download files need pages 8..%u, a loader block holds %u pages\n", pages - 1,
               params.geometry.pagesPerBlock);
    return std::nullopt;
  }
  return opened;
}

// Builds the header in channel 0's page from the port record, the flash parameters and the
// currently published list. With no list published, the file table is empty. The result is then
// copied to every channel with its own channel byte.
bool BuildLoaderHeader(int port, std::span<std::uint8_t> page, std::uint16_t sequence) {
  const PortIoRecord* record = PortIo(port);
  const std::shared_ptr<const FlashParams> snapshot = ParamsOfPort(port);
  const FlashParams& params = *snapshot;
  const std::size_t pageBytes = PageBytes(params);
  const std::size_t channels = Channels(params);
  if (record == nullptr || pageBytes < kHeaderEnd || channels == 0 || channels > kChannelSlots ||
      page.size() < channels * pageBytes) {
    return false;
  }
  const std::shared_ptr<const DownloadFileList> list = CurrentDownloadFileList();
  const LoaderFileTable table = list ? LoaderFileTableOf(*list) : LoaderFileTable{};

  Clear(page, 0, 48);
  PutText(page, 0, kBlocksText);
  PutText(page, 16, kControllerText);
  page[kSectorsPerPageAt] = params.geometry.sectorsPerPage;
  // The pages-per-block word comes from decoding the type word, not from the geometry field.
  PutLittleEndian16(page, kPagesPerBlockAt, DecodeFlashTypeWord(params.setting.typeWord).pagesPerBlock);
  // The block count is capped at the array's size.
  const std::size_t blocks = std::min<std::size_t>(record->loaderBlockCount, record->loaderBlocks.size());
  for (std::size_t i = 0; i < blocks; ++i) {
    PutLittleEndian16(page, kBlockListAt + 4 * i, record->loaderBlocks[i]);
    PutLittleEndian16(page, kBlockListAt + 4 * i + 2, kLoaderBlockFlags);
  }

  Clear(page, kConfigAt, kConfigAt + 32);
  PutText(page, kConfigAt, kConfigText);
  PutLittleEndian16(page, kSequenceAt, sequence);
  PutLittleEndian32(page, kFileAreaPointerAt, kLoaderFileCountOffset);
  PutLittleEndian32(page, kRegisterAreaPointerAt, kRegisterCountAt);

  Clear(page, kLoaderFileCountOffset, kLoaderFileCountOffset + 40);
  page[kLoaderFileCountOffset] = table.fileCount;
  // Sums the files' pages for the last-page word; for example, files of 10 and 5 pages give a last
  // page of kFirstFirmwarePage + 14.
  std::uint32_t pages = 0;
  for (std::size_t i = 0; i < table.fileCount; ++i) {
    PutLittleEndian16(page, kLoaderFileTableOffset + 4 * i, table.files[i].startPage);
    PutLittleEndian16(page, kLoaderFileTableOffset + 4 * i + 2, table.files[i].pageCount);
    pages += table.files[i].pageCount;
  }
  PutLittleEndian16(page, kFirstPageAt, kFirstFirmwarePage);
  PutLittleEndian16(page, kLastPageAt, static_cast<std::uint16_t>(kFirstFirmwarePage + pages - 1));

  Clear(page, kLoaderPartNameOffset, kLoaderPartNameOffset + kLoaderPartNameBytes);
  PutText(page, kLoaderPartNameOffset, params.setting.partName.view());
  PutLittleEndian16(page, kRegisterCountAt, kRegisterCount);
  // Group g starts 20 bytes after group g-1. For g = 1, the addresses kRegisterBase+4 to +7 go at
  // 664–679 and the index bytes 5 to 8 at 680–683.
  for (std::uint32_t g = 0; g < 3; ++g) {
    const std::size_t at = kRegisterTableAt + 20 * g;
    for (std::uint32_t k = 0; k < 4; ++k) PutLittleEndian32(page, at + 4 * k, kRegisterBase + 4 * g + k);
    for (std::uint32_t k = 0; k < 4; ++k) page[at + 16 + k] = static_cast<std::uint8_t>(4 * g + k + 1);
  }

  // Replication must come before the channel bytes are set, or every copy would carry channel 0.
  ReplicatePage(page, pageBytes, channels);
  for (std::size_t channel = 0; channel < channels; ++channel) {
    page[channel * pageBytes + kChannelAt] = static_cast<std::uint8_t>(channel);
  }
  return true;
}

// Writes the same buffer to one page number in every known loader block, with `extra` put in each
// address. It stops at the first failing block.
bool WriteAllLoaderBlocks(int port, std::uint16_t page, bool ecc24, std::uint8_t extra, std::span<std::uint8_t> buffer,
                          std::size_t sectors) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr || buffer.size() < sectors * kSectorBytes) return false;
  const std::size_t blocks = std::min<std::size_t>(record->loaderBlockCount, record->loaderBlocks.size());
  if (blocks == 0) {
    DebugPrint("Page %u not written on port %d: no loader blocks known\n", page, port);
    return false;
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    FlashPageAddress address = AllChannelsPage(0, record->loaderBlocks[i], page, ecc24);
    address.extra = extra;
    if (!WritePages(port, address, buffer, sectors)) {
      DebugPrint("Page %u of loader block %u cannot be written on port %d\n", page, record->loaderBlocks[i], port);
      return false;
    }
  }
  return true;
}

void ReplicatePage(std::span<std::uint8_t> page, std::size_t pageBytes, std::size_t channels) {
  // Channel 0's page is the source; copying stops early when the span cannot hold the next
  // channel's page.
  for (std::size_t channel = 1; channel < channels && (channel + 1) * pageBytes <= page.size(); ++channel) {
    std::copy_n(page.begin(), pageBytes, page.begin() + static_cast<std::ptrdiff_t>(channel * pageBytes));
  }
}

// Reads the next page of the file into channel 0's page, padded with 0xFF past a short read. It
// patches pages by kind, adds the file-end marker to the last page, replicates the page to all
// channels and writes it to every loader block. The stream is cleared after each read, so a read
// at end of file just yields a padded page.
bool WriteFirmwarePage(int port, std::span<std::uint8_t> buffer, std::istream& file, std::uint16_t page, bool last,
                       const DriveIdentity& identity) {
  PortIoRecord* record = PortIo(port);
  const std::shared_ptr<const FlashParams> snapshot = ParamsOfPort(port);
  if (record == nullptr || !UsableGeometry(*snapshot, port)) return false;
  const std::size_t pageBytes = PageBytes(*snapshot);
  const std::size_t bytes = Channels(*snapshot) * pageBytes;
  if (buffer.size() < bytes) return false;
  const std::span<std::uint8_t> part = buffer.first(pageBytes);

  std::fill(part.begin(), part.end(), std::uint8_t{0xFF});
  file.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(pageBytes));
  if (file.bad()) return false;
  file.clear();

  std::optional<FirmwarePageSide> side;
  bool patch = false;
  // A "KWSS" page with a mode byte other than 'S' or 'U' is written unpatched. An "INT" page gets
  // the parameter and geometry patches but no side customisation.
  if (HasText(part, kKindAt, "KWSS")) {
    const char mode = static_cast<char>(part[kModeAt]);
    if (mode == 'S') {
      // The record's mode byte is updated as a side effect of meeting the mode page.
      record->modeByte = snapshot->firmwareModeByte;
      side = FirmwarePageSide::Sata;
    } else if (mode == 'U') {
      // Keeps the high nibble and sets the low nibble to 1; for example, 0x52 becomes 0x51.
      record->modeByte = static_cast<std::uint8_t>((snapshot->firmwareModeByte & 0xF0) | 1);
      side = FirmwarePageSide::Usb;
    }
    patch = side.has_value();
  } else if (HasText(part, kKindAt, "INT")) {
    patch = true;
  }
  if (patch && !(FillFirmwareParams(port, part) && FillFirmwareGeometry(port, part))) return false;
  if (side) {
    // A copy is patched, so a given model name changes only this page and not the published
    // parameters.
    FlashParams params = *snapshot;
    if (!identity.model.empty()) params.modelNum.assignTruncated(identity.model);
    if (!CustomiseFirmwarePage(part, *side, identity.serialNumber, identity.worldWideName, params)) return false;
  }
  // The marker overwrites the final bytes of the file's last page.
  if (last) std::copy(kFileEndMarker.begin(), kFileEndMarker.end(), part.end() - kFileEndMarker.size());

  ReplicatePage(buffer, pageBytes, Channels(*snapshot));
  return WriteAllLoaderBlocks(port, page, false, 0, buffer, bytes / kSectorBytes);
}

// Rewinds each opened file and writes its pages in order to startPage + i. It stops at the first
// failure.
bool WriteFirmwareFiles(int port, std::span<std::uint8_t> buffer, const DriveIdentity& identity,
                        std::vector<OpenedDownloadFile>& files) {
  for (OpenedDownloadFile& file : files) {
    file.stream.clear();
    file.stream.seekg(0);
    const DownloadFile& entry = file.entry;
    for (std::uint16_t i = 0; i < entry.pageCount; ++i) {
      const bool last = i + 1 == entry.pageCount;
      if (!WriteFirmwarePage(port, buffer, file.stream, static_cast<std::uint16_t>(entry.startPage + i), last,
                             identity)) {
        return false;
      }
    }
  }
  return true;
}

// The header goes to page 0 of every loader block, then the table pages, then the firmware. The
// buffer is rebuilt by each step, so the order only matters for what reaches flash first.
bool WriteLoaderArea(int port, std::span<std::uint8_t> buffer, std::uint16_t sequence, const DriveIdentity& identity,
                     std::span<const std::uint8_t> store, std::vector<OpenedDownloadFile>& files) {
  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  if (!UsableGeometry(*params, port)) return false;
  const std::size_t bytes = Channels(*params) * PageBytes(*params);
  if (!BuildLoaderHeader(port, buffer, sequence)) return false;
  if (!WriteAllLoaderBlocks(port, 0, false, 0, buffer, bytes / kSectorBytes)) return false;
  if (!WriteTablePages(port, buffer, store)) return false;
  return WriteFirmwareFiles(port, buffer, identity, files);
}

// Reads each file's pages back from the first loader block. It keeps only channel 0's part of each
// page and dumps one file per entry.
bool ReadBackFirmware(int port, std::span<std::uint8_t> buffer, const DownloadFileList& list) {
  const PortIoRecord* record = PortIo(port);
  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  if (record == nullptr || !UsableGeometry(*params, port) || record->loaderBlockCount == 0) return false;
  const std::size_t pageBytes = PageBytes(*params);
  const std::size_t readBytes = pageBytes * kChannelSlots;
  if (buffer.size() < readBytes) return false;
  if (!SwitchRunMode(port, kLoaderRunMode, 0)) return false;
  const std::uint16_t block = record->loaderBlocks[0];
  for (std::size_t k = 0; k < list.files.size(); ++k) {
    const DownloadFile& entry = list.files[k];
    std::vector<std::uint8_t> data;
    data.reserve(std::size_t{entry.pageCount} * pageBytes);
    for (std::uint16_t i = 0; i < entry.pageCount; ++i) {
      const auto page = static_cast<std::uint16_t>(entry.startPage + i);
      if (!Succeeded(SendReadFlashPages(port, AllChannelsPage(0, block, page, false), buffer.first(readBytes),
                                        readBytes / kSectorBytes))) {
        DebugPrint("Firmware page %u of block %u cannot be read back on port %d\n", page, block, port);
        return false;
      }
      data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pageBytes));
    }
    char name[40];
    // For example, file 1 in block 0x12 gives "UP011200.raw"; blocks above 0xFF print more digits.
    std::snprintf(name, sizeof name, "UP%02X%02X%02X.raw", static_cast<unsigned>(k), block, 0u);
    if (!WriteDebugDump(port, name, data)) {
      DebugPrint("Read-back dump %s cannot be written on port %d\n", name, port);
      return false;
    }
  }
  return true;
}

// Runs the whole download in this order: checks, loader run mode, controller sequence, RAM code
// load, table read and check, RAM code re-init, opcode set choice, loader area write, and an
// optional read-back. Any failing step ends it with false.
bool DownloadFirmware(int port, std::span<std::uint8_t> buffer, const DriveIdentity& identity,
                      std::uint32_t ramAddress, const DefectTextSink& saveDefectText, int versionCode) {
  PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  if (!UsableGeometry(*params, port)) return false;
  const std::size_t pageBytes = PageBytes(*params);
  // pageBytes + 2 leaves room for the code, channel and page that SignatureFailure copies into the
  // buffer.
  const std::size_t needed = std::max({kRamCodeImageSize, pageBytes * kChannelSlots, pageBytes + 2});
  if (buffer.size() < needed) {
    DebugPrint("Download on port %d refused: a buffer of %zu bytes, %zu needed\n", port, buffer.size(), needed);
    return false;
  }
  if (record->loaderBlockCount <= kTableReadBlockIndex) {
    DebugPrint("Download on port %d refused: %u loader blocks known\n", port, record->loaderBlockCount);
    return false;
  }
  const std::shared_ptr<const DownloadFileList> list = CurrentDownloadFileList();
  if (!list) {
    DebugPrint("Download on port %d refused: no download list\n", port);
    return false;
  }
  // Every file is checked before the drive is touched.
  std::optional<std::vector<OpenedDownloadFile>> files = OpenDownloadFiles(*list, *params);
  if (!files) return false;

  // The layout results are reset before the tables are read, so a failed download leaves them zero
  // unless CheckTableStore has already set them.
  record->layoutWords = {};
  record->layoutValue = 0;
  std::vector<std::uint8_t> store(kTableStoreSize, 0);

  if (!SwitchRunMode(port, kLoaderRunMode, 0)) return false;
  ControllerInfo info{};
  if (!ReadControllerInfo(port, info)) return false;
  // The header gets this sequence plus one; for example, 0x0007 becomes 0x0008, and 0xFFFF wraps
  // to 0.
  const std::uint16_t sequence = GetLittleEndian16(info, kControllerSequenceAt);

  std::uint8_t option = 0;
  if (!LoadRamCode(port, buffer, option, ramAddress)) return false;
  if (!ReadTablePages(port, store)) return false;
  WriteDebugDump(port, "01_CP.raw", store);
  if (!CheckTableStore(port, buffer, store, saveDefectText, versionCode)) return false;

  if (!ReinitRamCode(port, buffer, ramAddress)) return false;
  // After re-init, opcode set 1 is moved to 2 unless the force flag puts it back to 1.
  if (record->opcodeSet.load() == 1) record->opcodeSet.store(2);
  if (record->forceOpcodeSet1.load()) record->opcodeSet.store(1);

  if (!WriteLoaderArea(port, buffer, static_cast<std::uint16_t>(sequence + 1), identity, store, *files)) return false;
  // Read-back runs only when debug dumps are enabled, and its result then decides the download's
  // result.
  if (params->dumpDebugFile != 0) return ReadBackFirmware(port, buffer, *list);
  return true;
}

}  // namespace devlib
