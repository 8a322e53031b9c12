/*
 * Drive-level operations on a numbered port: capacity reads, loader detection and bringing the
 * firmware back, a sampled write-verify test, a full-drive fill, saving erase-count tables,
 * temperature and max-LBA commands, and an MBR check. Several operations first call
 * EnsureFirmwareRunning. It asks whether the drive answers as a loader (INQUIRY text on the USB
 * path, IDENTIFY model on the SATA path). If it does, it switches the run mode and polls until the
 * firmware responds. SaveEraseCounts records which table slots it filled in a mutex-guarded map
 * keyed by port, and TakeSavedEraseCountSlots hands that record out once and removes it.
 */
#include "devlib/drive_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "byte_fields.h"
#include "devlib/controller_access.h"
#include "devlib/debug_print.h"
#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "devlib/ram_code.h"
#include "devlib/standard_commands.h"
#include "devlib/transport.h"
#include "devlib/vendor_protocol.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace devlib {
namespace {

// Ceiling used by Clamp32, so the 32-bit getters report larger counts as this value instead of
// wrapping.
constexpr std::uint32_t kMaxSectors32 = 0xFFFFFFFF;

// Loader identities.
// The loader INQUIRY text each program looks for on the USB path.
constexpr std::string_view kUsbLoaderText = "Generic ZIR USB Loader ";
constexpr std::string_view kProbeUsbLoaderText = "Tolvane Flash CR Loader";
// Byte 8 is where the SCSI INQUIRY vendor and product identification begins; the loader text is
// matched from there.
constexpr std::size_t kInquiryIdentityOffset = 8;
constexpr std::string_view kSataLoaderTexts[] = {"Generic ZIR SATA Loader Loader Device",
                                                 "Tolvane KWFA4X SATA SSD Loader Device"};
// Both SATA loader texts are matched on their first 36 bytes only.
constexpr std::size_t kSataLoaderCompareLength = 36;
// The model number sits at IDENTIFY byte 54 (words 27 to 46): 40 bytes whose two bytes per 16-bit
// word come swapped, which SataLoaderAnswers undoes before comparing.
constexpr std::size_t kIdentifyModelOffset = 54;
constexpr std::size_t kIdentifyModelLength = 40;

// Bringing the firmware back.
constexpr std::uint8_t kLoaderModeValue3 = 3;
constexpr std::uint8_t kUsbRunModeArgument = 0;
constexpr std::uint8_t kSataRunMode = 2;
constexpr std::uint8_t kSataRunModeArgument = 1;
// Both paths poll eleven times, one second apart; the SATA path first waits ten seconds for the
// firmware to start.
constexpr int kComeBackAttempts = 11;
constexpr std::uint64_t kComeBackRetryMs = 1000;
constexpr std::uint64_t kSataFirmwareStartMs = 10000;
constexpr std::uint8_t kSignatureTag = 0xFF;
constexpr std::uint8_t kFirmwareSignature[] = {0xE5, 0x4B, 0x57};

// The partial read/write test.
struct Probe {
  std::uint16_t sectors;
  std::uint32_t offset;
};
// Twenty write-verify probes run at each sampled GiB base; each pair is a sector count and an
// offset in sectors from that base.
constexpr Probe kProbes[] = {
    {128, 0},    {128, 0},     {128, 128},    {128, 128},  {128, 256},    {128, 256},  {1, 150},
    {1, 150},    {1, 180000},  {5, 100033},   {4, 80058},  {26, 5000},    {5, 100033}, {1, 180000},
    {26, 5000},  {126, 15000}, {33, 154900},  {4, 80058},  {126, 15000},  {33, 154900},
};
// 2^21 sectors, the GiB unit that RWTestPartial steps by.
constexpr std::uint64_t kSectorsPerGiB = 2097152;

// Erase.
constexpr std::uint16_t kEraseChunkSectors = 128;

// Erase-count tables: u16 entry count at byte 4, an 8-byte header, 4 bytes per block.
constexpr std::size_t kEraseCountHeader = 8;
constexpr std::size_t kEraseCountEntryBytes = 4;
// Number of table slots the fourth work buffer holds; a slot index at or past this is refused.
constexpr std::size_t kEraseCountSlots = kWorkBuffer4Size / kEraseCountSlotSize;

// S.M.A.R.T. attribute table.
constexpr std::size_t kSmartFirstAttribute = 2;
// The S.M.A.R.T. data sector is read as 30 attributes of 12 bytes starting at byte 2. Byte 0 of
// each is its id, and byte 5 is the raw byte read as the temperature for id 0xC2.
constexpr std::size_t kSmartAttributeBytes = 12;
constexpr int kSmartAttributes = 30;
constexpr std::uint8_t kTemperatureAttribute = 0xC2;
constexpr std::size_t kSmartRawValue = 5;

// Maximum LBA.
constexpr std::uint32_t kLargest28BitCount = 0x0FFFFFFE;

// Master boot record.
constexpr std::size_t kBootMarkOffset = 510;
// Type byte of each of the four 16-byte MBR partition entries: 446 plus 4, then every 16 bytes.
constexpr std::size_t kPartitionTypeOffsets[] = {450, 466, 482, 498};
constexpr std::uint8_t kNtfsPartitionType = 7;

// The RAM code erase.
constexpr int kEraseOperation = 1;
constexpr std::uint8_t kEraseOptionBit = 0x01;

bool Succeeded(int result) { return result == kCommandOk; }

// Given the port's stop token; a false return makes every caller's wait loop end early.
bool Pause(const PortIoRecord& record, std::uint64_t ms) { return platform::clock::sleepMs(ms, record.Stop()); }

// For example, 0x100000000 becomes 0xFFFFFFFF; smaller values pass unchanged.
std::uint32_t Clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxSectors32));
}

// False when either the bytes or the text is shorter than length, so a short reply never matches.
bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view text, std::size_t length) {
  return bytes.size() >= length && text.size() >= length && std::memcmp(bytes.data(), text.data(), length) == 0;
}

// The Blockprobe program looks for its own loader text; the whole text must match from the
// identity offset.
bool UsbLoaderAnswers(int port) {
  std::array<std::uint8_t, kInquiryLength> inquiry{};
  if (!Succeeded(InquiryDevice(port, inquiry))) return false;
  const std::string_view loader =
      CurrentProgramKind() == ProgramKind::Blockprobe ? kProbeUsbLoaderText : kUsbLoaderText;
  return StartsWith(std::span(inquiry).subspan(kInquiryIdentityOffset), loader, loader.size());
}

// Reads one IDENTIFY sector; a failed read counts as not a loader.
bool SataLoaderAnswers(int port) {
  std::array<std::uint8_t, kSectorBytes> identify{};
  if (!ReadIdentifyData(port, identify, 1)) return false;
  std::array<std::uint8_t, kIdentifyModelLength> model{};
  std::copy_n(identify.begin() + kIdentifyModelOffset, model.size(), model.begin());
  SwapBytePairs(model, model.size());
  return std::any_of(std::begin(kSataLoaderTexts), std::end(kSataLoaderTexts), [&](std::string_view text) {
    return StartsWith(model, text, kSataLoaderCompareLength);
  });
}

// The loader header's first table byte tells the run mode to come back in.
std::uint8_t LoaderModeValue(int port, std::span<std::uint8_t> buffer) {
  // BringBackOnUsb turns 3 into run mode 3 and any other value, including this 0 on a failed read,
  // into run mode 2.
  LoaderHeaderTable table{};
  std::uint8_t value = 0;
  if (!ReadLoaderHeaderInfo(port, buffer, table, value)) return 0;  // no header: the usual mode 2
  return value;
}

// Up to 11 INQUIRY polls one second apart, returning on the first answer. Running out of tries or
// a stop request also just returns, so callers get no sign of whether the firmware came back.
void BringBackOnUsb(int port, const PortIoRecord& record, std::uint8_t modeValue) {
  SwitchRunMode(port, modeValue == kLoaderModeValue3 ? 3 : 2, kUsbRunModeArgument);
  for (int attempt = 0; attempt < kComeBackAttempts; ++attempt) {
    std::array<std::uint8_t, kInquiryLength> inquiry{};
    if (Succeeded(InquiryDevice(port, inquiry))) return;
    if (!Pause(record, kComeBackRetryMs)) return;
  }
}

// Tunnel-reads one sector by the signature tag and compares its first three bytes; a failed read
// gives false.
bool FirmwareSignatureReads(int port) {
  std::array<std::uint8_t, kSectorBytes> sector{};
  return TunnelRead(port, sector, 1, kSignatureTag) &&
         std::equal(std::begin(kFirmwareSignature), std::end(kFirmwareSignature), sector.begin());
}

// After the ten-second start wait, each round re-enables vendor mode before trying the signature
// read. The worst case is therefore about 21 seconds.
void BringBackOnSata(int port, const PortIoRecord& record) {
  SwitchRunMode(port, kSataRunMode, kSataRunModeArgument);
  if (!Pause(record, kSataFirmwareStartMs)) return;
  for (int round = 0; round < kComeBackAttempts; ++round) {
    SetVendorMode(port, true);
    if (FirmwareSignatureReads(port)) return;
    if (!Pause(record, kComeBackRetryMs)) return;
  }
}

// Copies the 64 KiB of `table` into slot `slot` of the erase-count buffer.
// Slots hold 16 bank indices per channel; an index beyond them would land in
// the next channel's slots, or beyond the buffer. False when not kept.
bool KeepEraseCountSlot(std::span<std::uint8_t> counts, unsigned bankIndex, unsigned channel, unsigned slot,
                        std::span<const std::uint8_t> table) {
  // A refused slot leaves the counts buffer untouched.
  if (bankIndex >= static_cast<unsigned>(kEraseCountSlotsPerChannel) || slot >= kEraseCountSlots) {
    DebugPrint("Erase counts of bank index %u, channel %u not kept: slot %u lies outside the buffer layout\n",
               bankIndex, channel, slot);
    return false;
  }
  // Slot n starts n * kEraseCountSlotSize bytes in; table must hold at least one slot's bytes.
  const auto to = counts.begin() + static_cast<std::ptrdiff_t>(slot * kEraseCountSlotSize);
  std::copy_n(table.begin(), kEraseCountSlotSize, to);
  return true;
}

// Which slots each port's last save filled, by port index.
struct SavedSlots {
  std::mutex mutex;
  std::map<int, EraseCountSlots> ports;
};
// A function-local static built on first use, shared by all ports and guarded by its mutex.
SavedSlots& Saved() {
  static SavedSlots saved;
  return saved;
}
// Replaces the port's record; passing an empty set clears it.
void SetSavedSlots(int port, const EraseCountSlots& slots) {
  std::lock_guard lock(Saved().mutex);
  Saved().ports[port] = slots;
}

// The A2B form of a table: the 4q bytes of the second half of its entries
// moved to the front, cut where the table buffer ends.
void MoveSecondHalfToFront(std::span<std::uint8_t> table, std::size_t halfPlaneBlocks) {
  // With halfPlaneBlocks 1024, half is 4096 bytes: bytes 4104 to 8199 move to byte 8, the header
  // stays, and the bytes after the moved range keep their old contents.
  const std::size_t half = kEraseCountEntryBytes * halfPlaneBlocks;
  const std::size_t from = kEraseCountHeader + half;
  // Nothing moves when the second half would start at or past the buffer end.
  if (from >= table.size()) return;
  const std::size_t length = std::min(half, table.size() - from);
  std::memmove(table.data() + kEraseCountHeader, table.data() + from, length);
}

}  // namespace

// Hands the record out once. It is erased here, so a second call for the same port returns an
// empty set until the next save.
EraseCountSlots TakeSavedEraseCountSlots(int port) {
  std::lock_guard lock(Saved().mutex);
  const auto found = Saved().ports.find(port);
  if (found == Saved().ports.end()) return {};
  const EraseCountSlots slots = found->second;
  Saved().ports.erase(found);
  return slots;
}

bool GetIdentifyData(int port, std::span<std::uint8_t> buffer, std::uint8_t sectors) {
  return ReadIdentifyData(port, buffer, sectors);
}

std::uint32_t GetLbaCapacity(int port) { return Clamp32(ReadMaxLba(port)); }

std::uint32_t GetLbaSectorCount(int port) { return Clamp32(ReadSectorCount(port)); }

// The shift divides by 2048, so with 512-byte sectors 4,194,304 sectors give 2048 MiB; the clamp
// applies after the shift.
std::uint32_t GetCapacityMB(int port) { return Clamp32(ReadMaxLba(port) >> 11); }

std::uint64_t GetCapacityBytes(int port) { return ReadMaxLba(port) * kSectorBytes; }

bool SwitchVendorMode(int port, bool on) { return SetVendorMode(port, on); }

bool JumpToLoader(int port, std::uint8_t mode, std::uint8_t argument) { return SwitchRunMode(port, mode, argument); }

// No port record means false; usbPath chooses which identity check is asked.
bool IsLoaderDevice(int port) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  return record->Transport()->usbPath != 0 ? UsbLoaderAnswers(port) : SataLoaderAnswers(port);
}

// Does nothing unless the drive answers as a loader; buffer is only used to read the loader header
// for the mode value.
void EnsureFirmwareRunning(int port, std::span<std::uint8_t> buffer) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr || !IsLoaderDevice(port)) return;
  const std::uint8_t modeValue = LoaderModeValue(port, buffer);
  if (record->Transport()->usbPath != 0) {
    BringBackOnUsb(port, *record, modeValue);
  } else {
    BringBackOnSata(port, *record);
  }
}

// Empty when the port has no transport or device path, or when the shared open fails; otherwise
// the opened device's own refusal text.
std::string WriteRefusal(int port) {
  const std::shared_ptr<const PortTransport> transport = PortTransportOf(port);
  if (transport == nullptr || transport->devicePath.empty()) return {};
  const platform::storage::OpenOutcome opened =
      platform::storage::open(transport->devicePath, platform::storage::Sharing::Shared);
  return opened.device ? opened.device->writeRefusal() : std::string();
}

bool RWTestPartial(int port, std::span<std::uint8_t> buffer) {
  if (PortIo(port) == nullptr) return false;
  EnsureFirmwareRunning(port, buffer);
  // The whole count: a 32-bit one would stop short of a drive of 2 TiB and
  // more, and a step of 8 bits would wrap to 0 from 4 TiB on.
  const std::uint64_t sectors = ReadSectorCount(port);
  // Zero or the placeholder count means the size is unknown, and the test is refused before
  // anything is written.
  if (sectors == 0 || sectors == kPlaceholderSectorCount) return false;

  const std::uint64_t gib = sectors / kSectorsPerGiB;
  // gib 1000 gives step 63, so bases 0, 63, … 945 (16 of them); gib 10 gives step 1 and 10 bases;
  // gib 0 skips the loop and runs only the two checks below.
  const std::uint64_t step = gib / 16 + 1;
  for (std::uint64_t i = 0; i < gib; i += step) {
    const std::uint64_t base = i * kSectorsPerGiB;
    for (const Probe& probe : kProbes) {
      if (!WriteVerifyLbaPattern(port, buffer, probe.sectors, base + probe.offset)) return false;
    }
  }
  // LBA 0 is written with ones, then the last LBA (sectors - 1, valid since sectors is at least 1)
  // gets a pattern check. The result of the cache flush decides the outcome.
  if (!WriteLbaOnes(port, buffer, 1, 0)) return false;
  if (!WriteVerifyLbaPattern(port, buffer, 1, sectors - 1)) return false;
  return Succeeded(FlushCache(port));
}

bool EraseAllData(int port) {
  // Uses the 32-bit clamped count, so at most 0xFFFFFFFF sectors are filled.
  const std::uint32_t sectors = GetLbaSectorCount(port);
  if (sectors == 0) {
    DebugPrint("Erase refused on port %d: the drive's size cannot be read\n", port);
    return false;
  }
  // 0xFF bytes, 128 sectors' worth, reused for every chunk.
  std::vector<std::uint8_t> ones(std::size_t{kEraseChunkSectors} * kSectorBytes, 0xFF);
  for (std::uint32_t lba = 0; lba < sectors;) {
    // 300 sectors go as 128, 128 and 44; the first failed write stops the fill and leaves the rest
    // as it was.
    const auto count = static_cast<std::uint16_t>(std::min<std::uint32_t>(kEraseChunkSectors, sectors - lba));
    if (!Succeeded(WriteLbaSectors(port, ones, count, lba))) return false;
    lba += count;
  }
  return true;
}

bool SaveEraseCounts(int port, std::span<std::uint8_t> buffer, bool a2b) {
  if (PortIo(port) == nullptr) return false;
  // Only a table the drive answered marks its slot as this drive's.
  SetSavedSlots(port, {});
  // table is the first slot's worth of buffer, so the buffer must hold one full slot.
  if (buffer.size() < kEraseCountSlotSize) {
    DebugPrint("Erase count save refused: the buffer holds %zu bytes, a table slot %zu\n", buffer.size(),
               kEraseCountSlotSize);
    return false;
  }
  const std::shared_ptr<PortBuffers> buffers = PortBuffersOf(port);
  if (!buffers) return false;
  const std::span<std::uint8_t> table = buffer.first(kEraseCountSlotSize);
  const std::span<std::uint8_t> counts = buffers->workBuffer4();
  // Runs before the first table read because it may use the same buffer that table views.
  EnsureFirmwareRunning(port, buffer);

  const std::shared_ptr<const FlashParams> params = ParamsOfPort(port);
  const unsigned banks = params->setting.banks;
  const unsigned channels = params->setting.channels;
  // Without A2B each plane of each bank gets its own index: 4 banks and 2 planes give 8. With A2B
  // there is one index per bank, and each table's copy goes to index banks + i.
  const unsigned bankIndices = a2b ? banks : banks * params->geometry.planes;

  // The entry count of the first table sizes every read; a failed read leaves
  // it 0 and the reads one sector long.
  std::fill_n(table.begin(), kSectorBytes, std::uint8_t{0});
  ReadEraseCounts(port, table, 1, 0, 0);
  // The entry count is a little-endian u16 at byte 4 of the first table.
  const std::size_t entries = detail::GetLittleEndian16(table, 4);
  // Rounds up to whole sectors, capped at one slot. With 512-byte sectors, 1000 entries are 4008
  // bytes and 8 sectors, and 0 entries give 1 sector.
  const std::size_t sectors =
      std::min((kEraseCountEntryBytes * entries + kEraseCountHeader + kSectorBytes - 1) / kSectorBytes,
               kEraseCountSlotSize / kSectorBytes);

  EraseCountSlots saved;
  for (unsigned i = 0; i < bankIndices; ++i) {
    for (unsigned j = 0; j < channels; ++j) {
      const bool read =
          ReadEraseCounts(port, table, sectors, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
      // With 16 slots per channel, index 2 on channel 1 lands in slot 18.
      const unsigned slot = i + kEraseCountSlotsPerChannel * j;
      // The table is copied even when its read failed; only a successful read marks the slot as
      // saved.
      if (KeepEraseCountSlot(counts, i, j, slot, table) && read) saved.set(slot);
      if (!a2b) continue;
      // The copy is labelled with its own bank index in byte 0 before its entries move. This edits
      // table in place, and the next read overwrites it.
      table[0] = static_cast<std::uint8_t>(i + banks);
      MoveSecondHalfToFront(table, params->geometry.halfPlaneBlocks);
      const unsigned copy = banks + i + kEraseCountSlotsPerChannel * j;
      if (KeepEraseCountSlot(counts, banks + i, j, copy, table) && read) saved.set(copy);
    }
  }
  // Returns true even when some or all reads failed; the saved slots tell which tables are real.
  SetSavedSlots(port, saved);
  return true;
}

// LoadRamCode supplies the option byte, and bit 0 is set on top of it. Success needs both calls to
// succeed and the final status to equal the operation-1-done value.
bool RunEraseOperation(int port, std::span<std::uint8_t> buffer, std::uint32_t ramAddress) {
  std::uint8_t optionByte = 0;
  if (!LoadRamCode(port, buffer, optionByte, ramAddress)) return false;
  std::uint8_t status = 0;
  if (!RunOperationAndWait(port, kEraseOperation, optionByte | kEraseOptionBit, status, false)) return false;
  return status == kStatusOperation1Done;
}

// temperature stays 0 unless the attribute is found. The result is false for no port, a short
// buffer or a failed read, and true when none of the 30 attributes has the temperature id.
bool CheckTemperature(int port, std::span<std::uint8_t> buffer, std::uint8_t limit, std::int8_t& temperature) {
  temperature = 0;
  if (PortIo(port) == nullptr) return false;
  EnsureFirmwareRunning(port, buffer);
  if (buffer.size() < kSectorBytes) {
    DebugPrint("Temperature check refused: the buffer holds %zu bytes\n", buffer.size());
    return false;
  }
  // No temperature read is no temperature checked.
  if (!Succeeded(SmartReadData(port, buffer, 1))) return false;
  for (int k = 0; k < kSmartAttributes; ++k) {
    const std::size_t entry = kSmartFirstAttribute + static_cast<std::size_t>(k) * kSmartAttributeBytes;
    if (buffer[entry] != kTemperatureAttribute) continue;
    // The raw byte is read as signed 8-bit: 0x2D is 45, which passes a limit of 50.
    temperature = static_cast<std::int8_t>(buffer[entry + kSmartRawValue]);
    return temperature <= static_cast<int>(limit);
  }
  return true;
}

// low and high are the two 32-bit halves of a sector count, not of the last LBA; the drive is sent
// count - 1 as its max address.
bool SetMaxLba(int port, std::span<std::uint8_t> buffer, std::uint32_t low, std::uint32_t high) {
  const PortIoRecord* record = PortIo(port);
  if (record == nullptr) return false;
  const std::uint64_t count = std::uint64_t{high} << 32 | low;
  // Zero is refused on SATA before any command, since count - 1 would wrap.
  if (record->Transport()->usbPath == 0 && count == 0) {
    DebugPrint("Set max LBA refused on port %d: a drive of 0 sectors\n", port);
    return false;
  }
  EnsureFirmwareRunning(port, buffer);
  // The USB path reports success without sending anything, after the firmware check.
  if (record->Transport()->usbPath != 0) {
    DebugPrint("Set max LBA: port %d is on the USB path, nothing sent\n", port);
    return true;
  }
  // A high half or a count above 0x0FFFFFFE needs the 48-bit EXT commands; low 0x10000000 goes EXT
  // with max 0x0FFFFFFF. Each SET MAX follows the matching READ NATIVE MAX, as ATA requires.
  if (high != 0 || low > kLargest28BitCount) {
    return Succeeded(SendReadNativeMaxExt(port)) && Succeeded(SendSetMaxAddressExt(port, count - 1));
  }
  return Succeeded(SendReadNativeMax(port)) && Succeeded(SendSetMaxAddress(port, low - 1));
}

// Reads LBA 0. False on a failed read or a missing 0x55 0xAA mark; true when any of the four
// primary entries has type 7.
bool HasNtfsPartition(int port) {
  std::array<std::uint8_t, kSectorBytes> sector{};
  if (!Succeeded(ReadLbaSectors(port, sector, 1, 0))) return false;
  if (detail::GetLittleEndian16(sector, kBootMarkOffset) != 0xAA55) return false;
  return std::any_of(std::begin(kPartitionTypeOffsets), std::end(kPartitionTypeOffsets),
                     [&](std::size_t offset) { return sector[offset] == kNtfsPartitionType; });
}

// The length is cut to the buffer and rounded down to even, so length 5 swaps bytes 0–1 and 2–3
// only. ATA IDENTIFY strings store each word's two characters swapped.
void SwapBytePairs(std::span<std::uint8_t> buffer, std::size_t length) {
  const std::size_t bytes = std::min(length, buffer.size()) & ~std::size_t{1};
  for (std::size_t i = 0; i < bytes; i += 2) std::swap(buffer[i], buffer[i + 1]);
}

}  // namespace devlib
