/*
 * Turns the port's command senders into bool or value results and builds multi-step controller
 * procedures on them: loading and running RAM code, starting operations and polling their status,
 * merging physical page reads from two replies, writing and checking LBA patterns, and reading the
 * capacity. Most wrappers succeed only when the sender returns kCommandOk. Waits go through the
 * platform clock with the port's stop request, so a stop during any pause ends the procedure with
 * false. Buffer sizes are checked before a command is sent, and each refusal is logged.
 */
#include "devlib/controller_access.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "byte_fields.h"
#include "devlib/debug_print.h"
#include "devlib/flash_params.h"
#include "devlib/port_io.h"
#include "devlib/raw_dump.h"
#include "devlib/standard_commands.h"
#include "devlib/transport.h"
#include "devlib/vendor_protocol.h"
#include "platform/clock.h"

namespace devlib {
namespace {

// Feature and values SetVendorMode sends to turn the vendor mode on or off.
constexpr std::uint8_t kVendorModeFeature = 0xDC;
constexpr std::uint32_t kVendorModeOn = 0x4B;
constexpr std::uint32_t kVendorModeOff = 0x57;
// Memory block parameter of the RAM code transfers.
constexpr std::uint8_t kRamCodeParam = 3;

// The physical page reply repeats its layout every 16 KiB.
constexpr std::size_t kPhysicalPageStep = 16 * 1024;
// Channel selectors newer firmware takes for the first and the second half of a physical page.
constexpr std::uint8_t kNewerFirmwareSelector = 15;
constexpr std::uint8_t kNewerFirmwareSecondHalf = 0xF0;
// Older firmware serves the second half through this memory window instead.
constexpr std::uint8_t kMemoryWindowParam = 3;
constexpr std::uint32_t kMemoryWindowAddress = 0xB0030000;
// Firmware of these date codes serves the second half of a physical page
// through the memory window; every other firmware through selector 0xF0.
constexpr std::string_view kOlderFirmwareDateCodes[] = {"100811", "110222", "110224", "110225"};

// ReadLoaderHeaderInfo looks for the header in blocks 0 to 3.
constexpr int kLoaderHeaderBlocks = 4;
constexpr char kLoaderHeaderText[] = "LDBK BLOCKS V30";  // compared with its terminator: 16 bytes

// A 28-bit identify count of all ones sends the reader on to the 48-bit count; an all-ones low
// part of that count can mean no count.
constexpr std::uint32_t kIdentify28BitCountMax = 0x0FFFFFFF;
constexpr std::uint32_t kIdentifyNoCount = 0xFFFFFFFF;

// 256 words per sector.
constexpr std::size_t kSectorWords = kSectorBytes / 2;

bool Succeeded(int result) { return result == kCommandOk; }

// Waits on the platform clock; false when the port's stop was requested.
bool Pause(const PortIoRecord& record, std::uint64_t ms) { return platform::clock::sleepMs(ms, record.Stop()); }

void Zero(std::span<std::uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

// Reads the status until it is final. Each busy answer either ends the wait
// (no `wait`) or runs `betweenPolls`, whose false (a stop) ends it too.
template <typename BetweenPolls>
bool PollUntilFinal(int port, std::uint8_t& status, bool wait, BetweenPolls betweenPolls) {
  // Returns true only on a non-busy status, which is left in `status`. A failed send, a busy
  // answer without `wait`, or a stop returns false; the last two leave the busy value in `status`.
  for (;;) {
    std::uint8_t value = 0;
    if (!Succeeded(SendReadStatus(port, value))) return false;
    status = value;
    if (value != kStatusBusy) return true;
    if (!wait || !betweenPolls()) return false;
  }
}

// Logs and returns false.
bool RefuseBuffer(const char* operation, std::size_t needed, std::size_t available) {
  DebugPrint("%s refused: needs %zu bytes, the buffer holds %zu\n", operation, needed, available);
  return false;
}

std::optional<std::size_t> SectorsPerPage(const FlashParams& params, const char* operation) {
  const std::size_t sectorsPerPage = params.geometry.sectorsPerPage;
  // A zero would make every page zero bytes long, so it is refused.
  if (sectorsPerPage == 0) {
    DebugPrint("%s refused: the flash geometry has no sectors per page\n", operation);
    return std::nullopt;
  }
  return sectorsPerPage;
}

bool IsOlderFirmware(std::string_view dateCode) {
  // Only an exact match of the date code counts as older; any other code is treated as newer.
  return std::find(std::begin(kOlderFirmwareDateCodes), std::end(kOlderFirmwareDateCodes), dateCode) !=
         std::end(kOlderFirmwareDateCodes);
}

// Appends, for each 16 KiB step of a reply of `replyBytes`, the page bytes of
// the chosen plane to the scratch at `filled`.
void CollectPlanePages(std::span<const std::uint8_t> reply, std::size_t replyBytes, std::size_t pageBytes,
                       std::size_t planeOffset, std::span<std::uint8_t> scratch, std::size_t& filled) {
  // With a 32 KiB reply, 8 KiB pages and the second plane, steps start at 0 and 16384, so bytes
  // 8192 to 16383 and 24576 to 32767 are appended and filled grows by 16384.
  for (std::size_t step = 0; step < replyBytes; step += kPhysicalPageStep) {
    const auto from = reply.subspan(step + planeOffset, pageBytes);
    std::copy(from.begin(), from.end(), scratch.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += pageBytes;
  }
}

// READ CAPACITY (10) answers FFFFFFFFh for a drive of 2^32 sectors or more:
// READ CAPACITY (16) then tells the size, where the drive knows it.
std::optional<std::uint64_t> ReadLastLba(int port) {
  // Returns the last LBA, not a count; nullopt only when READ CAPACITY (10) fails.
  std::array<std::uint8_t, kSectorBytes> reply{};
  if (!Succeeded(SendReadCapacity(port, reply, 1))) return std::nullopt;
  const std::uint32_t last32 = detail::GetBigEndian32(reply, 0);
  if (last32 != 0xFFFFFFFF) return last32;
  reply.fill(0);
  // When the 16-byte form fails, the all-ones value is returned as it stands.
  if (!Succeeded(SendReadCapacity16(port, reply))) return last32;
  const std::uint64_t last64 = std::uint64_t{detail::GetBigEndian32(reply, 0)} << 32 | detail::GetBigEndian32(reply, 4);
  // The larger of both answers is kept, so a smaller READ CAPACITY (16) value never lowers it.
  return std::max<std::uint64_t>(last64, last32);
}

// Refuses before filling, so the fill never writes past the buffer, and data is written only when
// the whole transfer fits.
bool WriteFilled(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba,
                 const char* operation, void (*fill)(std::span<std::uint8_t>, std::size_t, std::uint64_t)) {
  const std::size_t bytes = std::size_t{sectors} * kSectorBytes;
  if (bytes > buffer.size()) return RefuseBuffer(operation, bytes, buffer.size());
  fill(buffer, sectors, lba);
  return Succeeded(WriteLbaSectors(port, buffer, sectors, lba));
}

// Word i of the LBA pattern.
std::uint16_t PatternWord(std::uint64_t lba, std::size_t i) { return static_cast<std::uint16_t>(lba * 256 + i); }

// One sector of the LBA pattern from word `first`, a multiple of 256. Its
// words' low bytes count 0 to 255 and their high bytes stand still, which
// the compiler turns into whole vectors rather than word-by-word stores.
void PutPatternSector(std::span<std::uint8_t> sector, std::uint64_t lba, std::size_t first) {
  // For lba 3 and first 256 the high byte is 4 in every word of the sector.
  const auto high = static_cast<std::uint8_t>(PatternWord(lba, first) >> 8);
  std::uint8_t low = 0;
  for (std::size_t j = 0; j < kSectorWords; ++j) {
    sector[2 * j] = low++;
    sector[2 * j + 1] = high;
  }
}

// The LBA is ignored.
void FillOnes(std::span<std::uint8_t> buffer, std::size_t sectors, std::uint64_t) {
  std::fill_n(buffer.begin(), sectors * kSectorBytes, std::uint8_t{0xFF});
}

}  // namespace

bool SetVendorMode(int port, bool on) {
  // Only the sender's result is returned.
  return Succeeded(SendSetFeatures(port, kVendorModeFeature, on ? kVendorModeOn : kVendorModeOff));
}

// Starts a session, sets the run mode, waits for the new code to settle and re-enables vendor
// mode; returns false if either command fails or the wait is stopped.
bool SwitchRunMode(int port, std::uint8_t mode, std::uint8_t argument) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  if (!Succeeded(SendSessionStart(port, argument)) || !Succeeded(SendSetRunMode(port, mode))) return false;
  if (!Pause(*record, kModeSwitchSettleMs)) return false;
  SetVendorMode(port, true);  // the new code may not take it yet; the next command tells
  return true;
}

// After starting the RAM code, takes the same settle wait and vendor-mode step as SwitchRunMode.
bool RunRamCode(int port) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  if (!Succeeded(SendRunRamCode(port))) return false;
  if (!Pause(*record, kModeSwitchSettleMs)) return false;
  SetVendorMode(port, true);
  return true;
}

bool WriteRamCode(int port, std::span<std::uint8_t> buffer, std::size_t sectors, std::uint32_t address) {
  // The address is ORed with the RAM code window; the dump is written only after a successful
  // transfer.
  if (!Succeeded(WriteMemoryBlock(port, kRamCodeParam, address | kRamCodeWindow, buffer, sectors))) return false;
  WriteDebugDump(port, "11_RCO.raw", buffer.first(sectors * kSectorBytes));
  return true;
}

bool ReadRamCode(int port, std::span<std::uint8_t> buffer, std::size_t sectors, std::uint32_t address) {
  if (!Succeeded(ReadMemoryBlock(port, kRamCodeParam, address | kRamCodeWindow, buffer, sectors))) return false;
  WriteDebugDump(port, "12_RCI.raw", buffer.first(sectors * kSectorBytes));
  return true;
}

// Operation n uses the nth start command, so 3 starts SendStartOperation3, and numbers outside 1
// to 4 fail at once. After the first poll delay the status is polled every kOperationPollMs while
// `wait` holds, and the result is true only for a final status.
bool RunOperationAndWait(int port, int operation, std::uint8_t options, std::uint8_t& status, bool wait) {
  using StartOperation = int (*)(int, std::uint8_t);
  static constexpr StartOperation kStarts[] = {SendStartOperation1, SendStartOperation2, SendStartOperation3,
                                               SendStartOperation4};
  if (operation < 1 || operation > 4) return false;
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  if (!Succeeded(kStarts[operation - 1](port, options))) return false;
  if (!Pause(*record, kOperationFirstPollMs)) return false;
  return PollUntilFinal(port, status, wait, [&] { return Pause(*record, kOperationPollMs); });
}

bool ReadRegister(int port, std::uint32_t address, std::uint8_t& value) {
  return Succeeded(SendReadRegister(port, address, value));
}

bool WriteRegister(int port, std::uint32_t address, std::uint8_t value) {
  return Succeeded(SendWriteRegister(port, address, value));
}

// In all-channels mode each channel slot is read into its own page at channel x pageBytes. A
// single channel c still lands at c x pageBytes, so channel 2 with 8 KiB pages needs 24576 bytes.
// The first failed channel ends the read, leaving earlier pages filled.
bool ReadBlockPages(int port, const FlashPageAddress& address, std::span<std::uint8_t> buffer) {
  if (PortIo(port) == nullptr) return false;
  const std::optional<std::size_t> sectorsPerPage = SectorsPerPage(*ParamsOfPort(port), "Block page read");
  if (!sectorsPerPage) return false;
  const std::size_t pageBytes = *sectorsPerPage * kSectorBytes;
  const bool allChannels = address.channel == kAllChannels;
  const std::size_t first = allChannels ? 0 : address.channel;
  const std::size_t last = allChannels ? kChannelSlots - 1 : address.channel;
  const std::size_t needed = (last + 1) * pageBytes;
  if (needed > buffer.size()) return RefuseBuffer("Block page read", needed, buffer.size());

  for (std::size_t channel = first; channel <= last; ++channel) {
    FlashPageAddress one = address;
    one.channel = static_cast<std::uint8_t>(channel);
    if (!Succeeded(SendReadFlashPages(port, one, buffer.subspan(channel * pageBytes, pageBytes), *sectorsPerPage))) {
      return false;
    }
  }
  return true;
}

bool WritePages(int port, const FlashPageAddress& address, std::span<std::uint8_t> buffer, std::size_t sectors) {
  return Succeeded(SendWriteFlashPages(port, address, buffer, sectors));
}

bool ReadInfoBlock(int port, std::span<std::uint8_t> buffer, std::size_t sectors) {
  return Succeeded(SendReadInfoBlock(port, buffer, sectors));
}

bool ReadFlashId(int port, std::uint8_t channel, std::uint8_t chipEnable, std::span<std::uint8_t> buffer,
                 std::size_t sectors) {
  return Succeeded(SendReadFlashId(port, channel, chipEnable, buffer, sectors));
}

bool ReadLoaderList(int port, std::span<std::uint8_t> buffer, std::size_t sectors) {
  return Succeeded(SendReadLoaderList(port, buffer, sectors));
}

bool ReadControllerInfo(int port, ControllerInfo& info) {
  std::array<std::uint8_t, kSectorBytes> sector{};
  if (!Succeeded(SendReadControllerInfo(port, sector))) return false;
  // Only the first info.size() bytes of the 512-byte reply are kept.
  std::copy_n(sector.begin(), info.size(), info.begin());
  return true;
}

bool EraseBlock(int port, std::uint8_t channelSelector, std::uint8_t chipEnable, std::uint16_t block) {
  return Succeeded(SendEraseBlock(port, channelSelector, chipEnable, block));
}

bool ReadFailureReport(int port, std::span<std::uint8_t> buffer) {
  // The first byte is cleared before the request, so it reads 0 unless the reply overwrites it.
  if (!buffer.empty()) buffer[0] = 0;
  return Succeeded(SendReadFailureReport(port, buffer));
}

bool ReadTestResult(int port, std::span<std::uint8_t> sector) { return Succeeded(SendReadTestResult(port, sector)); }

bool RunFlashTestStep(int port, std::uint8_t step, std::uint16_t block, std::uint8_t& result) {
  // Succeeds only when the command goes through and the step reports 0xFF; `result` keeps whatever
  // the sender set.
  return Succeeded(SendFlashTestStep(port, step, block, result)) && result == 0xFF;
}

bool RunDramCheck(int port, std::span<std::uint8_t> sector, std::uint32_t address, std::uint32_t length) {
  return Succeeded(SendDramCheck(port, sector, address, length));
}

// Between polls the vendor mode is turned off and on again, with both results ignored.
bool WaitDramStatus(int port, std::uint8_t& status, bool wait) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  return PollUntilFinal(port, status, wait, [&] {
    if (!Pause(*record, kDramPollMs)) return false;
    SetVendorMode(port, false);
    SetVendorMode(port, true);
    return true;
  });
}

bool WriteEraseCounts(int port, std::span<std::uint8_t> buffer, std::size_t sectors, std::uint8_t channel,
                      std::uint8_t bank) {
  return Succeeded(SendWriteEraseCounts(port, channel, bank, buffer, sectors));
}

bool ReadEraseCounts(int port, std::span<std::uint8_t> buffer, std::size_t sectors, std::uint8_t channel,
                     std::uint8_t bank) {
  return Succeeded(SendReadEraseCounts(port, channel, bank, buffer, sectors));
}

bool ReadBadBlockList(int port, std::span<std::uint8_t> buffer, std::size_t sectors, std::uint8_t channel,
                      std::uint8_t chipEnable) {
  return Succeeded(SendReadBadBlockList(port, channel, chipEnable, buffer, sectors));
}

// Each pass writes ascending words starting at 4096 + 11 x pass, so pass 2 starts at 4118. It
// reads them back into a zeroed area and fails, with a log line, at the first word that differs.
bool BusTestRound(int port, std::span<std::uint8_t> buffer, std::uint8_t param) {
  if (buffer.size() < kBusTestBytes) return RefuseBuffer("Bus test", kBusTestBytes, buffer.size());
  const std::span<std::uint8_t> area = buffer.first(kBusTestBytes);
  constexpr std::size_t kWords = kBusTestBytes / 2;
  for (int pass = 0; pass < kBusTestPasses; ++pass) {
    const unsigned start = 4096 + 11 * static_cast<unsigned>(pass);
    for (std::size_t k = 0; k < kWords; ++k) {
      detail::PutLittleEndian16(area, 2 * k, static_cast<std::uint16_t>(start + k));
    }
    if (!Succeeded(SendWriteTestMemory(port, param, kBusTestAddress, area, kBusTestSectors))) return false;
    // Zeroed so a read that leaves the area untouched cannot pass.
    Zero(area);
    if (!Succeeded(SendReadTestMemory(port, param, kBusTestAddress, area, kBusTestSectors))) return false;
    for (std::size_t k = 0; k < kWords; ++k) {
      const auto expected = static_cast<std::uint16_t>(start + k);
      const std::uint16_t found = detail::GetLittleEndian16(area, 2 * k);
      if (found != expected) {
        DebugPrint("Bus test pass %d: word %zu reads %04X, expected %04X\n", pass, k, found, expected);
        return false;
      }
    }
  }
  return true;
}

bool ReadIdentifyData(int port, std::span<std::uint8_t> buffer, std::uint8_t sectors) {
  return Succeeded(SendIdentifyDevice(port, buffer, sectors));
}

// Returns the identify sector count, or 0 when the command fails or gives no count.
std::uint64_t ReadMaxLbaFromIdentify(int port) {
  std::array<std::uint8_t, kSectorBytes> identify{};
  if (!Succeeded(SendIdentifyDevice(port, identify, 1))) return 0;
  // Word n of the identify data is at byte 2n; a count's low word comes first.
  const std::uint32_t count28 = detail::GetLittleEndian32(identify, 2 * 60);
  // Any value other than the 28-bit all-ones is the count itself.
  if (count28 != kIdentify28BitCountMax) return count28;
  const std::uint32_t count48Low = detail::GetLittleEndian32(identify, 2 * 100);
  const std::uint16_t count48High = detail::GetLittleEndian16(identify, 2 * 102);
  // All ones in words 100-101 mean no count only with word 102 clear or all
  // ones too; under another high word they are part of a real count.
  if (count48Low == kIdentifyNoCount && (count48High == 0 || count48High == 0xFFFF)) return 0;
  // Words 100 to 102 give 48 bits; word 103 is not read.
  return count48Low | std::uint64_t{count48High} << 32;
}

std::uint64_t ReadMaxLbaFromCapacity(int port) { return ReadLastLba(port).value_or(0); }

// USB paths ask READ CAPACITY for the last LBA; other paths use the identify count.
std::uint64_t ReadMaxLba(int port) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return 0;
  return record->Transport()->usbPath != 0 ? ReadMaxLbaFromCapacity(port) : ReadMaxLbaFromIdentify(port);
}

// Over USB this is the last LBA plus one, otherwise the identify count as it stands; 0 on any
// failure.
std::uint64_t ReadSectorCount(int port) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return 0;
  if (record->Transport()->usbPath == 0) return ReadMaxLbaFromIdentify(port);
  const std::optional<std::uint64_t> lastLba = ReadLastLba(port);
  return lastLba ? std::uint64_t{*lastLba} + 1 : 0;
}

void FillLbaPattern(std::span<std::uint8_t> buffer, std::size_t sectors, std::uint64_t lba) {
  // Bounded by both the sector count and the buffer: with 2 sectors in a 1000-byte buffer, 500
  // words are filled, one whole sector and then 244 words one by one.
  const std::size_t words = std::min(sectors * kSectorBytes, buffer.size()) / 2;
  std::size_t i = 0;
  for (; i + kSectorWords <= words; i += kSectorWords) PutPatternSector(buffer.subspan(2 * i, kSectorBytes), lba, i);
  for (; i < words; ++i) detail::PutLittleEndian16(buffer, 2 * i, PatternWord(lba, i));
}

// On a mismatch the first 20 bytes are overwritten with five little-endian 32-bit values: the
// kind, the LBA's low 32 bits, the expected word, the found word and the word index.
bool VerifyLbaPattern(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  const std::size_t bytes = std::size_t{sectors} * kSectorBytes;
  if (bytes > buffer.size()) return RefuseBuffer("LBA pattern check", bytes, buffer.size());
  // Cleared first so a short read cannot match stale pattern bytes.
  Zero(buffer.first(bytes));
  if (!Succeeded(ReadLbaSectors(port, buffer, sectors, lba))) return false;
  // Whole sectors are compared at once; the one that differs is then searched word by word.
  std::size_t from = 0;
  std::array<std::uint8_t, kSectorBytes> expectedSector{};
  // Stops at the first sector that differs; the word loop then starts there and finds the exact
  // word.
  for (; from + kSectorBytes <= bytes; from += kSectorBytes) {
    PutPatternSector(expectedSector, lba, from / 2);
    if (std::memcmp(buffer.data() + from, expectedSector.data(), kSectorBytes) != 0) break;
  }
  for (std::size_t i = from / 2; i < bytes / 2; ++i) {
    const std::uint16_t expected = PatternWord(lba, i);
    const std::uint16_t found = detail::GetLittleEndian16(buffer, 2 * i);
    if (found != expected) {
      detail::PutLittleEndian32(buffer, 0, kLbaMismatchKind);
      detail::PutLittleEndian32(buffer, 4, static_cast<std::uint32_t>(lba));
      detail::PutLittleEndian32(buffer, 8, expected);
      detail::PutLittleEndian32(buffer, 12, found);
      detail::PutLittleEndian32(buffer, 16, static_cast<std::uint32_t>(i));
      return false;
    }
  }
  return true;
}

// Writes the pattern, flushes the drive cache and waits kFlushSettleMs before reading it back.
bool WriteVerifyLbaPattern(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  if (!WriteLbaPattern(port, buffer, sectors, lba)) return false;
  Zero(buffer.first(std::size_t{sectors} * kSectorBytes));
  if (!Succeeded(FlushCache(port))) return false;
  if (!Pause(*record, kFlushSettleMs)) return false;
  return VerifyLbaPattern(port, buffer, sectors, lba);
}

bool WriteLbaPattern(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  return WriteFilled(port, buffer, sectors, lba, "LBA pattern write", &FillLbaPattern);
}

bool WriteLbaOnes(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  return WriteFilled(port, buffer, sectors, lba, "LBA ones write", &FillOnes);
}

bool WriteLbaBuffer(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  return Succeeded(WriteLbaSectors(port, buffer, sectors, lba));
}

bool ReadFlashPage(int port, const FlashPageAddress& address, std::uint16_t planeSelector,
                   std::span<std::uint8_t> buffer, std::size_t sectors) {
  // Uses the port's current flash parameters.
  return ReadFlashPage(port, *ParamsOfPort(port), address, planeSelector, buffer, sectors);
}

// Reads a physical page in two replies and gathers, from each 16 KiB step, the page of the plane
// that `planeSelector`'s low bit picks. The gathered pages replace the start of the 64 KiB reply
// and the rest is zero. Newer firmware serves both halves through physical page reads with
// selectors 15 and 0xF0. The older, date-coded firmware serves the first half with the address as
// given and the second through the memory window.
bool ReadFlashPage(int port, const FlashParams& params, const FlashPageAddress& address, std::uint16_t planeSelector,
                   std::span<std::uint8_t> buffer, std::size_t sectors) {
  if (PortIo(port) == nullptr) return false;
  const std::optional<std::size_t> sectorsPerPage = SectorsPerPage(params, "Physical page read");
  if (!sectorsPerPage) return false;
  if (buffer.size() < kPhysicalPageBufferSize) {
    return RefuseBuffer("Physical page read", kPhysicalPageBufferSize, buffer.size());
  }
  const std::size_t pageBytes = *sectorsPerPage * kSectorBytes;
  const std::size_t replyBytes = sectors * kSectorBytes;
  // An odd selector takes each step's second page.
  const std::size_t planeOffset = (planeSelector & 1) != 0 ? pageBytes : 0;
  // Steps are rounded up: 64 sectors of 8 KiB pages give 32768 bytes, 2 steps and 2 x 2 x 8192 =
  // 32768 gathered bytes.
  const std::size_t steps = (replyBytes + kPhysicalPageStep - 1) / kPhysicalPageStep;
  // Each read fills at most the 64 KiB buffer, and the pages gathered from
  // both reads at most the 64 KiB scratch; the latter also keeps every plane
  // copy inside the reply.
  const bool fits = sectors > 0 && replyBytes <= kPhysicalPageBufferSize &&
                    2 * steps * pageBytes <= kPhysicalPageBufferSize;
  if (!fits) {
    DebugPrint("Physical page read refused: %zu sectors of %zu-byte pages do not fit %zu bytes\n", sectors,
               pageBytes, kPhysicalPageBufferSize);
    return false;
  }

  // Allocated per call, zero-filled and without throwing; a failed allocation ends the read before
  // any command is sent.
  const std::unique_ptr<std::uint8_t[]> scratchStorage(new (std::nothrow) std::uint8_t[kPhysicalPageBufferSize]());
  if (!scratchStorage) return false;
  const std::span<std::uint8_t> scratch(scratchStorage.get(), kPhysicalPageBufferSize);
  const std::span<std::uint8_t> reply = buffer.first(kPhysicalPageBufferSize);
  Zero(reply);

  const bool newer = !IsOlderFirmware(params.firmwareDateCode.view());
  FlashPageAddress firstHalf = address;
  if (newer) firstHalf.channel = kNewerFirmwareSelector;
  std::size_t filled = 0;
  // A failed read leaves the reply zeroed.
  if (!Succeeded(SendReadPhysicalPage(port, firstHalf, reply, sectors))) {
    Zero(reply);
    return false;
  }
  CollectPlanePages(reply, replyBytes, pageBytes, planeOffset, scratch, filled);

  // Cleared between reads so bytes the second reply does not fill cannot carry the first reply's
  // data.
  Zero(reply);
  int secondRead = kCommandFailed;
  if (newer) {
    FlashPageAddress secondHalf = address;
    secondHalf.channel = kNewerFirmwareSecondHalf;
    secondRead = SendReadPhysicalPage(port, secondHalf, reply, sectors);
  } else {
    secondRead = SendReadMemoryWindow(port, kMemoryWindowParam, kMemoryWindowAddress, reply, sectors);
  }
  if (!Succeeded(secondRead)) {
    Zero(reply);
    return false;
  }
  CollectPlanePages(reply, replyBytes, pageBytes, planeOffset, scratch, filled);
  // Copies the whole scratch, so bytes past the gathered pages come back as zero.
  std::copy(scratch.begin(), scratch.end(), reply.begin());
  return true;
}

// Reads blocks 0 to 3 on all channels at chip enable 0 and stops at the first whose start matches
// the header text. Its table is copied from kLoaderHeaderTableOffset, and the table's first byte
// is the file count. Returns false when no block matches.
bool ReadLoaderHeaderInfo(int port, std::span<std::uint8_t> buffer, LoaderHeaderTable& table,
                          std::uint8_t& fileCount) {
  for (int block = 0; block < kLoaderHeaderBlocks; ++block) {
    const FlashPageAddress page{.channel = kAllChannels, .chipEnable = 0, .block = static_cast<std::uint16_t>(block)};
    // A block that cannot be read holds no header we could trust.
    if (!ReadBlockPages(port, page, buffer)) continue;
    if (std::memcmp(buffer.data(), kLoaderHeaderText, sizeof kLoaderHeaderText) != 0) continue;
    std::copy_n(buffer.begin() + kLoaderHeaderTableOffset, table.size(), table.begin());
    fileCount = table[0];
    return true;
  }
  return false;
}

}  // namespace devlib
