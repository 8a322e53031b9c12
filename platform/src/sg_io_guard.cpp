#include "sg_io_guard.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "sg_io_ata.h"

namespace platform::storage::sgio {
namespace {

constexpr std::uint8_t kServiceActionIn16 = 0x9E;
constexpr std::uint8_t kReadCapacity16Action = 0x10;
constexpr std::uint8_t kServiceActionMask = 0x1F;

constexpr std::uint8_t kAtaPassThrough12 = 0xA1;
constexpr std::size_t kAtaPassThrough12Bytes = 12;
constexpr std::uint8_t kAtaPassThrough16 = 0x85;
constexpr std::size_t kAtaPassThrough16Bytes = 16;

constexpr std::uint8_t kAtaSmart = 0xB0;

// SCSI commands that only read: TEST UNIT READY, REQUEST SENSE, READ (6),
// INQUIRY, MODE SENSE (6), READ FORMAT CAPACITIES, READ CAPACITY (10),
// READ (10), LOG SENSE, MODE SENSE (10), READ (16), REPORT LUNS, READ (12).
constexpr std::array<std::uint8_t, 13> kReadingScsi = {0x00, 0x03, 0x08, 0x12, 0x1A, 0x23, 0x25,
                                                       0x28, 0x4D, 0x5A, 0x88, 0xA0, 0xA8};

// ATA commands that only read: READ SECTOR(S) and its EXT, READ DMA EXT,
// READ NATIVE MAX ADDRESS EXT, READ LOG EXT, READ VERIFY SECTOR(S) and its
// EXT, IDENTIFY PACKET DEVICE, READ DMA, CHECK POWER MODE, IDENTIFY DEVICE,
// READ NATIVE MAX ADDRESS. Not READ MULTIPLE: the vendor tunnel reads with it.
constexpr std::array<std::uint8_t, 12> kReadingAta = {0x20, 0x24, 0x25, 0x27, 0x2F, 0x40,
                                                      0x42, 0xA1, 0xC8, 0xE5, 0xEC, 0xF8};

// S.M.A.R.T. READ DATA, READ THRESHOLDS, READ LOG, ENABLE OPERATIONS (which
// the S.M.A.R.T. page sends before reading; it changes no data) and RETURN STATUS.
constexpr std::array<std::uint8_t, 5> kReadingSmart = {0xD0, 0xD1, 0xD5, 0xD8, 0xDA};

// The pass-through's PROTOCOL field: non-data, PIO data-in, DMA, UDMA
// data-in. The reset protocols (0 and 1) reset the device whatever the command.
constexpr std::array<std::uint8_t, 4> kReadingProtocols = {3, 4, 6, 10};

template <std::size_t N>
bool among(const std::array<std::uint8_t, N>& set, std::uint8_t value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

struct AtaFields {
  std::uint8_t protocol;
  std::uint8_t features;
  std::uint8_t command;
};

// The task file an ATA PASS-THROUGH block carries; none for any other block.
std::optional<AtaFields> ataFieldsOf(std::span<const std::uint8_t> cdb) {
  const auto protocol = static_cast<std::uint8_t>((cdb[1] >> 1) & 0x0F);
  if (cdb[0] == kAtaPassThrough12 && cdb.size() == kAtaPassThrough12Bytes) return AtaFields{protocol, cdb[3], cdb[9]};
  if (cdb[0] == kAtaPassThrough16 && cdb.size() == kAtaPassThrough16Bytes) return AtaFields{protocol, cdb[4], cdb[14]};
  return std::nullopt;
}

bool ataOnlyReads(const AtaFields& ata) {
  if (!among(kReadingProtocols, ata.protocol)) return false;
  if (ata.command == kAtaSmart) return among(kReadingSmart, ata.features);
  return among(kReadingAta, ata.command);
}

// "SCSI command 2A", or "ATA command CA" for one carried in a pass-through.
std::string commandName(std::span<const std::uint8_t> cdb) {
  char text[32];
  if (const auto ata = cdb.size() > 1 ? ataFieldsOf(cdb) : std::nullopt) {
    std::snprintf(text, sizeof text, "ATA command %02X", ata->command);
  } else {
    std::snprintf(text, sizeof text, "SCSI command %02X", cdb.empty() ? 0u : cdb[0]);
  }
  return text;
}

}  // namespace

bool onlyReads(std::span<const std::uint8_t> cdb, bool dataOut) {
  if (dataOut || cdb.size() < 2) return false;
  if (const auto ata = ataFieldsOf(cdb)) return ataOnlyReads(*ata);
  if (cdb[0] == kServiceActionIn16) return (cdb[1] & kServiceActionMask) == kReadCapacity16Action;
  return among(kReadingScsi, cdb[0]);
}

bool onlyReads(const AtaCommand& command) {
  return onlyReads(ataPassThroughCdb(command),
                   command.direction == Direction::Out && movesData(command.direction, command.data));
}

WriteGuard::WriteGuard(block::sys::SystemView view, std::shared_ptr<block::sys::LaidOutDisks> laidOut,
                       std::string path, std::optional<block::sys::DeviceNumber> disk)
    : view_(std::move(view)), laidOut_(std::move(laidOut)), path_(std::move(path)), disk_(disk) {}

std::string WriteGuard::refusal(std::span<const std::uint8_t> cdb, bool dataOut) const {
  if (onlyReads(cdb, dataOut)) return {};
  const std::string why = writeRefusal();
  if (why.empty()) return {};
  return commandName(cdb) + " refused: " + why;
}

std::string WriteGuard::writeRefusal() const {
  if (!disk_) return {};
  return block::sys::writeRefusal(view_, path_, *disk_, *laidOut_);
}

}  // namespace platform::storage::sgio
