/*
 * Builds ATA pass-through and SCSI command blocks and sends them through the port's transport. The
 * port's route comes from its transport's usbPath flag: nonzero means the USB path, zero the SATA
 * path. A command tied to one route returns a fixed result on the other route without sending
 * anything. LBA reads and writes pick the smallest addressing form that covers the whole range,
 * and on failure they leave a small failure record at the start of the caller's buffer.
 */
#include "devlib/standard_commands.h"

#include <algorithm>
#include <array>
#include <memory>

#include "byte_fields.h"
#include "cdb_bytes.h"
#include "devlib/debug_print.h"
#include "devlib/port_io.h"
#include "devlib/transport.h"
#include "devlib/vendor_protocol.h"

namespace devlib {
namespace {

using Sat12 = std::array<std::uint8_t, 12>;
using Sat16 = std::array<std::uint8_t, 16>;

// SataPath is a port whose usbPath is 0; UsbPath is any nonzero usbPath.
enum class Route { SataPath, UsbPath };

// Highest LBA a 28-bit ATA command can name; 28-bit commands must end their range at or below it.
constexpr std::uint32_t kMax28BitLba = 0x0FFFFFFF;
constexpr std::uint64_t kMax48BitLba = 0xFFFFFFFFFFFFULL;
// Count of LBAs a 32-bit field can address; a SCSI range must end at or below this to use the
// 10-byte form.
constexpr std::uint64_t kLbas32Bit = std::uint64_t{1} << 32;
constexpr std::size_t kMax28BitSectors = 256;  // sent as count 0

// Only kPortOk counts as success; every other port result collapses into kCommandFailed.
int ToCommandResult(int portResult) { return portResult == kPortOk ? kCommandOk : kCommandFailed; }

// Sends the block when the port is on the command's route; otherwise
// nothing is sent and the command's fixed result stands.
int SendOnRoute(int port, Route route, int otherRouteResult, std::span<const std::uint8_t> cdb, bool dataIn,
                std::span<std::uint8_t> buffer, std::size_t byteCount,
                ShortDataIn shortDataIn = ShortDataIn::Fails) {
  // A port with no record has no transport, so the command fails before anything is sent.
  const std::shared_ptr<const PortTransport> transport = PortTransportOf(port);
  if (transport == nullptr) return kCommandFailed;
  const Route portRoute = transport->usbPath != 0 ? Route::UsbPath : Route::SataPath;
  // For example, a no-data SATA command on a USB port returns its otherRouteResult, kCommandOk,
  // without reaching the device.
  if (portRoute != route) return otherRouteResult;
  return ToCommandResult(SendPortCommand(port, dataIn, cdb, buffer, byteCount, shortDataIn));
}

// No-data SATA commands report kCommandOk on a USB port, so callers must not read that result as
// proof the command ran.
int SendSataNoData(int port, std::span<const std::uint8_t> cdb) {
  return SendOnRoute(port, Route::SataPath, kCommandOk, cdb, false, {}, 0);
}

// Keeps the low 8 bits after the shift; ByteOf(0x123456, 8) is 0x34.
std::uint8_t ByteOf(std::uint64_t value, int shift) { return static_cast<std::uint8_t>(value >> shift); }

// Device register of a 28-bit command: LBA mode plus LBA bits 24..27.
std::uint8_t Device28(std::uint32_t lba) { return static_cast<std::uint8_t>(0xE0 | ((lba >> 24) & 0x0F)); }

// SAT ATA PASS-THROUGH for Blockprobe's LBA transfers: READ/WRITE DMA while
// the range fits 28-bit addressing, READ/WRITE DMA EXT with all 48 bits
// beyond it.
std::span<const std::uint8_t> MakeSatDmaCdb(bool read, std::uint64_t lba, std::uint16_t sectors, Sat16& storage) {
  // Cleared first so the unused tail of the 12-byte form stays zero.
  storage = {};
  // Both the count and the end of the range must fit; lba 0x0FFFFF00 with 0x100 sectors sums to
  // 0x10000000 and takes the 48-bit form.
  if (sectors <= kMax28BitSectors && lba + sectors <= kMax28BitLba) {
    const auto lba28 = static_cast<std::uint32_t>(lba);
    storage = {0xA1, static_cast<std::uint8_t>(read ? 0x14 : 0x16), static_cast<std::uint8_t>(read ? 0x0B : 0x03),
               0x00, ByteOf(sectors, 0), ByteOf(lba, 0), ByteOf(lba, 8), ByteOf(lba, 16), Device28(lba28),
               static_cast<std::uint8_t>(read ? 0xC8 : 0xCA)};
    // Only the first 12 bytes are sent in the 28-bit form; a count of 256 lands in its byte as 0.
    return std::span(storage).first(12);
  }
  // The 16-byte form interleaves the LBA bytes as 24/0, 32/8, 40/16 and sends the count's high
  // byte first.
  storage = {0x85, static_cast<std::uint8_t>(read ? 0x15 : 0x17), static_cast<std::uint8_t>(read ? 0x0B : 0x03),
             0x00, 0x00, ByteOf(sectors, 8), ByteOf(sectors, 0), ByteOf(lba, 24), ByteOf(lba, 0), ByteOf(lba, 32),
             ByteOf(lba, 8), ByteOf(lba, 40), ByteOf(lba, 16), 0xE0, static_cast<std::uint8_t>(read ? 0x25 : 0x35),
             0x00};
  return storage;
}

// The SCSI form: READ (10) / WRITE (10) while the range lies below 2^32,
// READ (16) / WRITE (16) beyond.
std::span<const std::uint8_t> MakeScsiCdb(bool read, std::uint64_t lba, std::uint16_t sectors, detail::Cdb16& storage) {
  // Written as a subtraction so lba + sectors cannot wrap; lba 0xFFFFFF00 with 0x100 sectors still
  // uses the 10-byte form.
  if (lba <= kLbas32Bit - sectors) {
    const detail::Cdb10 cdb10 = detail::MakeReadWrite10Cdb(read ? detail::kOpRead10 : detail::kOpWrite10,
                                                           static_cast<std::uint32_t>(lba), sectors);
    std::copy(cdb10.begin(), cdb10.end(), storage.begin());
    // The span covers only the 10 bytes copied, not the whole 16-byte storage.
    return std::span(storage).first(cdb10.size());
  }
  storage = detail::MakeReadWrite16Cdb(read ? detail::kOpRead16 : detail::kOpWrite16, lba, sectors);
  return storage;
}

int TransferLbaSectors(int port, bool read, std::span<std::uint8_t> buffer, std::uint16_t sectors,
                       std::uint64_t lba) {
  const std::shared_ptr<const PortTransport> transport = PortTransportOf(port);
  if (transport == nullptr) return kCommandFailed;
  // The byte count is derived from sectors, not from the buffer's size.
  const std::size_t byteCount = std::size_t{sectors} * kSectorBytes;
  detail::Cdb16 scsi{};
  // USB ports always get the SCSI form; on SATA ports Fleetburn sends the SCSI form through the
  // path command and Blockprobe uses SAT DMA.
  if (transport->usbPath != 0) {
    return ToCommandResult(SendPortCommand(port, read, MakeScsiCdb(read, lba, sectors, scsi), buffer, byteCount));
  }
  if (CurrentProgramKind() == ProgramKind::Fleetburn) {
    return ToCommandResult(SendPathScsiCommand(port, read, MakeScsiCdb(read, lba, sectors, scsi), buffer, byteCount));
  }
  // An ATA count of 0 would mean 256 (or 65 536) sectors with no room for them.
  if (sectors == 0) {
    DebugPrint("LBA %s of 0 sectors refused\n", read ? "read" : "write");
    return kCommandFailed;
  }
  // Requires lba + sectors <= 2^48 without overflowing; with 1 sector the highest LBA allowed is
  // 0xFFFFFFFFFFFF.
  if (lba > kMax48BitLba + 1 - sectors) {
    DebugPrint("LBA %s at %llX refused: the range needs more than 48 bits\n", read ? "read" : "write",
               static_cast<unsigned long long>(lba));
    return kCommandFailed;
  }
  Sat16 storage;
  return ToCommandResult(SendPortCommand(port, read, MakeSatDmaCdb(read, lba, sectors, storage), buffer, byteCount));
}

// The record keeps the LBA's low 32 bits, as its layout has room for.
void LeaveFailureRecord(std::span<std::uint8_t> buffer, std::uint32_t kind, std::uint64_t lba) {
  // A buffer shorter than 8 bytes gets no record and is left as it is.
  if (buffer.size() < 8) return;
  detail::PutLittleEndian32(buffer, 0, kind);
  // Kind at byte 0, LBA low word at byte 4, both little-endian.
  detail::PutLittleEndian32(buffer, 4, static_cast<std::uint32_t>(lba));
}

}  // namespace

int SendIdentifyDevice(int port, std::span<std::uint8_t> buffer, std::uint8_t sectors) {
  const Sat12 cdb{0xA1, 0x08, 0x0B, 0x00, sectors, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0x00, 0x00};
  // The byte count is sectors times kSectorBytes; a USB port fails without sending.
  return SendOnRoute(port, Route::SataPath, kCommandFailed, cdb, true, buffer, std::size_t{sectors} * kSectorBytes);
}

int SendSetFeatures(int port, std::uint8_t feature, std::uint32_t value) {
  // The 32-bit value is spread low byte first over the four bytes after the feature.
  const Sat12 cdb{0xA1, 0x06, 0x00, feature, ByteOf(value, 0), ByteOf(value, 8), ByteOf(value, 16),
                  ByteOf(value, 24), 0xE0, 0xEF, 0x00, 0x00};
  return SendSataNoData(port, cdb);
}

int SmartReadData(int port, std::span<std::uint8_t> buffer, std::size_t sectors) {
  const Sat12 cdb{0xA1, 0x08, 0x0B, 0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
  return SendOnRoute(port, Route::SataPath, kCommandFailed, cdb, true, buffer, sectors * kSectorBytes);
}

int FlushCache(int port) {
  const Sat12 cdb{0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xE7, 0x00, 0x00};
  return SendSataNoData(port, cdb);
}

int SendReadNativeMax(int port) {
  const Sat12 cdb{0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x00};
  return SendSataNoData(port, cdb);
}

int SendReadNativeMaxExt(int port) {
  Sat16 cdb{};
  cdb[0] = 0x85;
  cdb[1] = 0x06;
  cdb[14] = 0x27;
  return SendSataNoData(port, cdb);
}

// The 28-bit limit is checked only on the SATA path; on a USB port the command is not sent and the
// result is kCommandOk.
int SendSetMaxAddress(int port, std::uint32_t lba) {
  const std::shared_ptr<const PortTransport> transport = PortTransportOf(port);
  if (transport != nullptr && transport->usbPath == 0 && lba > kMax28BitLba) {
    DebugPrint("SET MAX ADDRESS refused: LBA %08X needs more than 28 bits\n", lba);
    return kCommandFailed;
  }
  // Bits 24..27 of the LBA travel in the device byte via Device28; 0x0ABCDEF0 gives 0xEA.
  const Sat12 cdb{0xA1, 0x06, 0x00, 0x00, 0x01, ByteOf(lba, 0), ByteOf(lba, 8), ByteOf(lba, 16), Device28(lba),
                  0xF9, 0x00, 0x00};
  return SendSataNoData(port, cdb);
}

int SendSetMaxAddressExt(int port, std::uint64_t lba) {
  const std::shared_ptr<const PortTransport> transport = PortTransportOf(port);
  // The check runs only for SATA ports; a port without a transport fails inside SendSataNoData
  // instead.
  if (transport != nullptr && transport->usbPath == 0 && lba > kMax48BitLba) {
    DebugPrint("SET MAX ADDRESS EXT refused: LBA %llX needs more than 48 bits\n",
               static_cast<unsigned long long>(lba));
    return kCommandFailed;
  }
  const Sat16 cdb{0x85,           0x07,           0x00,           0x00,           0x00, 0x00, 0x01, ByteOf(lba, 24),
                  ByteOf(lba, 0), ByteOf(lba, 32), ByteOf(lba, 8), ByteOf(lba, 40), ByteOf(lba, 16), 0xE0, 0x37, 0x00};
  return SendSataNoData(port, cdb);
}

// READ CAPACITY answers 8 bytes of the sectors asked for, INQUIRY as many of
// its 40 as the device has: a shorter answer is theirs by design.
int SendReadCapacity(int port, std::span<std::uint8_t> buffer, std::size_t sectors) {
  const std::array<std::uint8_t, 10> cdb{0x25};
  return SendOnRoute(port, Route::UsbPath, kCommandFailed, cdb, true, buffer, sectors * kSectorBytes,
                     ShortDataIn::ZeroTail);
}

// The CDB asks for kAnswerBytes, and the transfer is capped at the smaller of that and the buffer;
// a shorter answer has its tail zeroed.
int SendReadCapacity16(int port, std::span<std::uint8_t> buffer) {
  constexpr std::uint8_t kAnswerBytes = 32;
  const std::array<std::uint8_t, 16> cdb{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kAnswerBytes, 0, 0};
  return SendOnRoute(port, Route::UsbPath, kCommandFailed, cdb, true, buffer, std::min<std::size_t>(buffer.size(), kAnswerBytes),
                     ShortDataIn::ZeroTail);
}

int InquiryDevice(int port, std::span<std::uint8_t> buffer) {
  const std::shared_ptr<const PortTransport> transport = PortTransportOf(port);
  // On the SATA path the buffer's first kInquiryLength bytes, or fewer if the buffer is shorter,
  // are zeroed so callers never see stale data.
  if (transport != nullptr && transport->usbPath == 0) {
    std::fill_n(buffer.begin(), std::min(buffer.size(), kInquiryLength), std::uint8_t{0});
    return kCommandFailed;
  }
  const std::array<std::uint8_t, 6> cdb{0x12, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(kInquiryLength), 0x00};
  return SendOnRoute(port, Route::UsbPath, kCommandFailed, cdb, true, buffer, kInquiryLength, ShortDataIn::ZeroTail);
}

int ReadLbaSectors(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  const int result = TransferLbaSectors(port, true, buffer, sectors, lba);
  // On failure the record overwrites the buffer's first 8 bytes, replacing any data read there.
  if (result != kCommandOk) LeaveFailureRecord(buffer, kLbaReadFailureKind, lba);
  return result;
}

int WriteLbaSectors(int port, std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint64_t lba) {
  const int result = TransferLbaSectors(port, false, buffer, sectors, lba);
  // On a failed write the caller's source data loses its first 8 bytes to the failure record.
  if (result != kCommandOk) LeaveFailureRecord(buffer, kLbaWriteFailureKind, lba);
  return result;
}

}  // namespace devlib
