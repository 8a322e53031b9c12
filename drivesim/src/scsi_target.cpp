/*
 * Turns a CDB and the data phase the host offers into a ScsiResult. Every refusal goes through
 * checkCondition, which builds fixed-format sense; invalidOpcode and invalidField are thin
 * wrappers around it. inquiry and the two READ CAPACITY handlers fill a local response array, then
 * copy only as much as the host buffer and any allocation length allow. blockIo moves no data: it
 * checks and decodes a READ or WRITE into a BlockIo for the caller, or returns the refusal.
 */
#include "scsi_target.h"

#include <algorithm>

#include "bytes.h"
#include "lba_store.h"

namespace drivesim::detail {

ScsiResult good(std::size_t transferred, std::string note) {
  ScsiResult result;
  result.transferred = transferred;
  result.note = std::move(note);
  return result;
}

// Byte 7 set to 10 makes the sense 8 + 10 = 18 bytes, which matches senseLength. The key goes in
// byte 2 and ASC/ASCQ in bytes 12 and 13; every other byte stays zero from the ScsiResult
// initialiser.
ScsiResult checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::string note) {
  ScsiResult result;
  result.status = kCheckCondition;
  result.sense[0] = 0x70;  // current error, fixed format
  result.sense[2] = key;
  result.sense[7] = 10;  // additional length
  result.sense[12] = asc;
  result.sense[13] = ascq;
  result.senseLength = 18;
  result.note = "check condition: " + std::move(note);
  return result;
}

ScsiResult invalidOpcode(std::uint8_t opcode) {
  return checkCondition(sense::kIllegalRequest, sense::kInvalidOpcode, 0, "invalid opcode " + bytes::hex(opcode));
}

ScsiResult invalidField(std::string why) {
  return checkCondition(sense::kIllegalRequest, sense::kInvalidField, 0, "invalid field: " + std::move(why));
}

bool cdbHolds(std::span<const std::uint8_t> cdb, std::size_t length) { return cdb.size() >= length; }

ScsiResult inquiry(std::span<const std::uint8_t> cdb, const HostData& host, const InquiryIdentity& identity) {
  if (!cdbHolds(cdb, 6)) return invalidField("INQUIRY CDB of " + std::to_string(cdb.size()) + " bytes");
  // A set EVPD bit (byte 1, bit 0) or a nonzero page code asks for a vital product data page,
  // which is refused; only the standard data is served.
  if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) return invalidField("INQUIRY vital product data");
  // A command with no data phase is accepted and transfers nothing, because length below then
  // becomes zero.
  if (!host.in() && !host.none()) return invalidField("INQUIRY with a data-out phase");
  std::array<std::uint8_t, 40> data{};
  data[1] = identity.removable ? 0x80 : 0x00;
  data[2] = 0x06;  // SPC-4
  data[3] = 0x02;  // response data format
  // Additional length counts the bytes after byte 4: 40 - 5 = 35.
  data[4] = static_cast<std::uint8_t>(data.size() - 5);
  bytes::putPadded(std::span(data).subspan(8, 8), identity.vendor);
  bytes::putPadded(std::span(data).subspan(16, 16), identity.product);
  bytes::putPadded(std::span(data).subspan(32, 4), identity.revision);
  // Only the first four key bytes are used, and a shorter key leaves the rest zero.
  std::copy_n(identity.key.begin(), std::min<std::size_t>(identity.key.size(), 4), data.begin() + 36);

  const std::size_t allocation = bytes::be16(cdb, 3);
  // The smallest of allocation length, 40 and host buffer size wins: allocation 36 with a 96-byte
  // buffer copies 36 bytes.
  const std::size_t length = std::min({allocation, data.size(), host.in() ? host.data.size() : 0});
  std::copy_n(data.begin(), length, host.data.begin());
  return good(length, "INQUIRY");
}

ScsiResult readCapacity10(std::span<const std::uint8_t> cdb, const HostData& host, std::uint64_t sectors) {
  if (!cdbHolds(cdb, 10)) return invalidField("READ CAPACITY CDB of " + std::to_string(cdb.size()) + " bytes");
  if (!host.in()) return invalidField("READ CAPACITY without a data-in phase");
  std::array<std::uint8_t, 8> data{};
  // An empty medium reports last LBA 0, the same as a one-sector medium.
  const std::uint64_t last = sectors == 0 ? 0 : sectors - 1;
  // A last LBA past 32 bits is clamped to 0xffffffff, while the note still shows the full value.
  bytes::putBe32(data, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xffffffff)));
  bytes::putBe32(data, 4, kSectorBytes);
  // No allocation length is read here, so the eight bytes are cut only to the host buffer size.
  const std::size_t length = std::min(data.size(), host.data.size());
  std::copy_n(data.begin(), length, host.data.begin());
  return good(length, "READ CAPACITY (10): last LBA " + std::to_string(last));
}

ScsiResult readCapacity16(std::span<const std::uint8_t> cdb, const HostData& host, std::uint64_t sectors) {
  if (!cdbHolds(cdb, 16)) return invalidField("SERVICE ACTION IN CDB of " + std::to_string(cdb.size()) + " bytes");
  // The service action is the low five bits of byte 1.
  if ((cdb[1] & 0x1f) != kReadCapacity16Action) return invalidField("service action " + std::to_string(cdb[1] & 0x1f));
  if (!host.in()) return invalidField("READ CAPACITY (16) without a data-in phase");
  std::array<std::uint8_t, 32> data{};
  const std::uint64_t last = sectors == 0 ? 0 : sectors - 1;
  bytes::putBe32(data, 0, static_cast<std::uint32_t>(last >> 32));
  bytes::putBe32(data, 4, static_cast<std::uint32_t>(last));
  bytes::putBe32(data, 8, kSectorBytes);
  // Allocation length is bytes 10 to 13, big-endian; 0x00000020 with a 512-byte buffer copies all
  // 32 bytes.
  const std::uint32_t allocation = std::uint32_t{cdb[10]} << 24 | std::uint32_t{cdb[11]} << 16 |
                                   std::uint32_t{cdb[12]} << 8 | cdb[13];
  const std::size_t length = std::min({std::size_t{allocation}, data.size(), host.data.size()});
  std::copy_n(data.begin(), length, host.data.begin());
  return good(length, "READ CAPACITY (16): last LBA " + std::to_string(last));
}

bool isBlockIo(std::uint8_t opcode) {
  return opcode == kRead10 || opcode == kWrite10 || opcode == kRead16 || opcode == kWrite16;
}

std::variant<BlockIo, ScsiResult> blockIo(std::span<const std::uint8_t> cdb, const HostData& host,
                                          std::uint64_t sectors) {
  // The opcode is read before any length check, so the CDB must hold at least one byte.
  const bool sixteen = cdb[0] == kRead16 || cdb[0] == kWrite16;
  const bool write = cdb[0] == kWrite10 || cdb[0] == kWrite16;
  const char* name = sixteen ? (write ? "WRITE (16)" : "READ (16)") : (write ? "WRITE (10)" : "READ (10)");
  // The 16-byte forms need exactly 16 bytes and the 10-byte forms 10 or 12; any other length is
  // refused.
  const bool sized = sixteen ? cdb.size() == 16 : cdb.size() == 10 || cdb.size() == 12;
  if (!sized) return invalidField(std::string(name) + " CDB of " + std::to_string(cdb.size()) + " bytes");
  // The 16-byte forms take a 64-bit LBA from bytes 2 to 9 and a 32-bit count from bytes 10 to 13.
  // The 10-byte forms take a 32-bit LBA from bytes 2 to 5 and a 16-bit count from bytes 7 and 8.
  const BlockIo io = sixteen ? BlockIo{std::uint64_t{bytes::be32(cdb, 2)} << 32 | bytes::be32(cdb, 6),
                                       bytes::be32(cdb, 10), write, name}
                             : BlockIo{bytes::be32(cdb, 2), bytes::be16(cdb, 7), write, name};
  const std::size_t bytes = std::size_t{io.count} * kSectorBytes;
  // A zero count must come with no data phase. Any other count needs the command's direction and
  // exactly count × kSectorBytes bytes, so a buffer of the wrong size is refused rather than cut.
  const bool spanFits = io.count == 0 ? host.none() : (write ? host.out() : host.in()) && host.data.size() == bytes;
  if (!spanFits) {
    return invalidField(std::string(name) + " of " + std::to_string(io.count) + " sectors with " +
                        std::to_string(host.data.size()) + " data bytes");
  }
  // Comparing count against sectors - lba avoids overflowing lba + count. With 100 sectors, LBA 98
  // with count 2 passes and count 3 fails; LBA 100 with count 0 passes.
  if (io.lba > sectors || io.count > sectors - io.lba) {
    return checkCondition(sense::kIllegalRequest, sense::kLbaOutOfRange, 0,
                          std::string(name) + " at " + std::to_string(io.lba) + " beyond the medium");
  }
  return io;
}

}  // namespace drivesim::detail
