/*
 * Emulates the drive's ATA command set. execute records each task file in the wire log, answers an
 * injected error or a restarting controller with an abort, otherwise dispatches by opcode, and
 * then annotates the entry with what happened. In vendor mode, tunnel opcodes go to the
 * TunnelDecoder; medium transfers go to the LbaStore; IDENTIFY, SET FEATURES, SMART and the
 * max-address commands have their own handlers. currentSectors_ bounds every transfer and is moved
 * by SET MAX within nativeSectors_. The identity texts come from downloaded SATA firmware when
 * there is one, else from the configuration.
 */
#include "ata_device.h"

#include <algorithm>
#include <iterator>

#include "ata_data.h"
#include "bytes.h"
#include "wire_entry.h"

namespace drivesim::detail {
namespace {

using bytes::hex;
using platform::storage::AtaCommand;
using platform::storage::Direction;

constexpr std::uint64_t kLba28Max = 0x0fffffff;
constexpr std::uint8_t kLbaMode = 0x40;

// LBA bits 27-24 come from the low nibble of the device register.
std::uint64_t lba28(const AtaCommand& c) {
  const auto& r = c.current;
  return std::uint64_t{r.device & 0x0fu} << 24 | std::uint64_t{r.lbaHigh} << 16 | std::uint64_t{r.lbaMid} << 8 |
         r.lbaLow;
}

// A command sent without the extend flag carries no high-order bytes: they read as zero.
std::uint64_t lba48(const AtaCommand& c) {
  const auto& r = c.current;
  const auto hi = c.extended ? c.previous : platform::storage::AtaRegisters{};
  // The previous bytes sit above the current ones: a previous lbaLow of 0x01 with all current
  // bytes zero gives LBA 0x1000000.
  return std::uint64_t{hi.lbaHigh} << 40 | std::uint64_t{hi.lbaMid} << 32 | std::uint64_t{hi.lbaLow} << 24 |
         std::uint64_t{r.lbaHigh} << 16 | std::uint64_t{r.lbaMid} << 8 | r.lbaLow;
}

std::uint32_t sectors(const AtaCommand& c, bool extended) {
  // A zero count means the largest transfer: 256 sectors for a 28-bit command, 65536 for a 48-bit
  // one.
  if (!extended) return c.current.count == 0 ? 256 : c.current.count;
  // Without the extend flag the high count byte reads as zero, so a count of 0 still means 65536.
  const std::uint32_t count = (c.extended ? std::uint32_t{c.previous.count} << 8 : 0) | c.current.count;
  return count == 0 ? 65536 : count;
}

// A direction with an empty buffer counts as having no data phase.
bool noData(const AtaCommand& c) { return c.direction == Direction::None || c.data.empty(); }
bool dataIn(const AtaCommand& c) { return c.direction == Direction::In && !c.data.empty(); }

// The commands that move user data. Outside vendor mode 0xC4 and 0xC5 are
// READ MULTIPLE and WRITE MULTIPLE.
struct MediumTransfer {
  std::uint8_t command;
  bool write;
  bool extended;
};
// dispatch and readsMedium both read this table, so an opcode added here is both transferred and
// treated as a medium read.
constexpr MediumTransfer kMediumTransfers[] = {
    {0xc8, false, false}, {0xca, true, false}, {0x25, false, true},
    {0x35, true, true},   {0xc4, false, false}, {0xc5, true, false},
};

const MediumTransfer* mediumTransferOf(std::uint8_t command) {
  const auto* found = std::find_if(std::begin(kMediumTransfers), std::end(kMediumTransfers),
                                   [command](const MediumTransfer& t) { return t.command == command; });
  return found == std::end(kMediumTransfers) ? nullptr : found;
}

// Hands the host as much of a 512-byte block as its buffer holds.
std::size_t give(const AtaCommand& c, const DataSector& sector) {
  // A shorter host buffer gets only the first bytes, and the returned length says how many; bytes
  // past 512 in a longer buffer are left as they were.
  const std::size_t length = std::min(c.data.size(), sector.size());
  std::copy_n(sector.begin(), length, c.data.begin());
  return length;
}

}  // namespace

// Both counts start at the configured sector count, so no reduced max is in force at construction.
AtaDevice::AtaDevice(const DriveConfig& config, LbaStore& store, TolvaneController& controller, WireLog& wire)
    : config_(config),
      store_(store),
      controller_(controller),
      wire_(wire),
      tunnel_(controller, wire),
      nativeSectors_(config.sectorCount),
      currentSectors_(config.sectorCount) {}

bool AtaDevice::tunnels(std::uint8_t command) const {
  return controller_.vendorMode() && TunnelDecoder::isTunnelOpcode(command);
}

bool AtaDevice::readsMedium(std::uint8_t command) const {
  const MediumTransfer* transfer = mediumTransferOf(command);
  // A tunnelled opcode is never a medium read, even though it is in the transfer table.
  return transfer != nullptr && !transfer->write && !tunnels(command);
}

AtaResult AtaDevice::execute(const AtaCommand& command, std::optional<std::uint8_t> forcedError) {
  // Recorded before anything runs, so a failing command is logged too; its note is added at the
  // end.
  const auto id =
      recordReceived(wire_, Layer::Ata, taskFileBytes(command), command.direction, command.useDma, command.data);
  Answer answer;
  // An injected error wins over the controller state and the command itself: nothing is
  // dispatched.
  if (forcedError) {
    answer = {ataFailed(command, *forcedError), "fault: ATA error " + hex(*forcedError)};
  } else if (!controller_.responsive()) {
    answer = {ataFailed(command, kErrorAbort), "abort: the controller is restarting"};
  } else {
    answer = dispatch(command);
  }
  wire_.annotate(id, std::move(answer.note));
  return answer.result;
}

AtaDevice::Answer AtaDevice::dispatch(const AtaCommand& c) {
  const std::uint8_t code = c.current.command;
  // Tunnel routing comes before the transfer table, so in vendor mode a tunnel opcode never
  // reaches the medium.
  if (tunnels(code)) return {tunnel_.handle(c), "tunnel " + hex(code) + " tag " + hex(c.current.lbaLow)};
  if (const MediumTransfer* medium = mediumTransferOf(code)) return transfer(c, medium->write, medium->extended);
  switch (code) {
    case 0xec: return identify(c);
    case 0xef: return setFeatures(c);
    case 0xb0: return smart(c);
    case 0xe7:
      // With a data phase, FLUSH CACHE breaks out to the shared data-phase abort below the switch.
      if (!noData(c)) break;
      return {ataDone(c), "flush cache"};
    case 0xf8: return readNativeMax(c, false);
    case 0x27: return readNativeMax(c, true);
    case 0xf9: return setMax(c, false);
    case 0x37: return setMax(c, true);
    case 0x8f: case 0x8a: case 0x88: case 0x86:
      return {ataFailed(c, kErrorAbort), "abort: vendor command " + hex(code) + " with vendor mode off"};
    default:
      return {ataFailed(c, kErrorAbort), "abort: unknown command " + hex(code)};
  }
  return {ataFailed(c, kErrorAbort), "abort: " + hex(code) + " with a data phase"};
}

// Downloaded firmware of the other kind ('U') carries no IDENTIFY image:
// the drive's own identity stands in.
const BootedFirmware* AtaDevice::bootedSata() const {
  const BootedFirmware* booted = controller_.booted();
  // Only firmware booted in mode 'S' counts; any other booted mode falls back to the configured
  // identity.
  return booted != nullptr && booted->mode == 'S' ? booted : nullptr;
}

std::string AtaDevice::modelText() const {
  if (const auto* booted = bootedSata()) return booted->model();
  // With no SATA firmware booted, the model is the configured one while the firmware runs and the
  // loader's model otherwise.
  return controller_.runState() == RunState::Firmware ? config_.model : config_.loaderModel;
}

// A download replaces the built-in firmware: from then on the drive names
// the downloaded identity's serial and revision, also while its loader runs.
std::optional<BootedFirmware> AtaDevice::heldSata() const {
  if (const auto* booted = bootedSata()) return *booted;
  // When a download sits in flash but is not booted, it is booted into a temporary copy only to
  // read its texts; each call does this again.
  if (!downloadPresent(config_, controller_.flash())) return std::nullopt;
  BootOutcome held = bootDownload(config_, controller_.flash(), 2);
  // A download that fails to boot, or is not SATA, leaves the configured texts in force.
  if (!held.firmware || held.firmware->mode != 'S') return std::nullopt;
  return std::move(held.firmware);
}

std::string AtaDevice::firmwareText() const {
  if (const auto held = heldSata()) return held->firmwareRevision();
  return config_.firmwareRevision;
}

std::string AtaDevice::serialText() const {
  if (const auto held = heldSata()) return held->serial();
  return config_.serial;
}

// The downloaded image with the capacity words of the medium (the firmware
// counts its own sectors, and a SET MAX shows there).
DataSector AtaDevice::bootedIdentify(const BootedFirmware& booted) const {
  IdentifyFacts facts;
  // Only the capacity words follow the medium's current state; everything else, model and serial
  // included, comes from the image.
  facts.userSectors = currentSectors_;
  facts.lba28Sectors = config_.identifyLba28Sectors;
  facts.lba48Sectors = config_.identifyLba48Sectors;
  const DataSector capacity = identifyData(facts);
  DataSector image = booted.identifyImage();
  for (const int word : {60, 61, 100, 101, 102, 103}) {
    image[2 * word] = capacity[2 * word];
    image[2 * word + 1] = capacity[2 * word + 1];
  }
  // The checksum is redone only when the image carries the integrity signature; without it, byte
  // 511 keeps its old value although the capacity words changed.
  if (image[510] == 0xa5) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < image.size(); ++i) sum += image[i];
    image[511] = static_cast<std::uint8_t>(0x100 - (sum & 0xff));
  }
  return image;
}

AtaDevice::Answer AtaDevice::identify(const AtaCommand& c) {
  // The data-in check comes first, so a malformed IDENTIFY aborts with that reason even on a drive
  // set to fail IDENTIFY.
  if (!dataIn(c)) return {ataFailed(c, kErrorAbort), "abort: IDENTIFY without a data-in phase"};
  if (config_.identifyFails) return {ataFailed(c, kErrorAbort), "abort: IDENTIFY fails on this drive"};
  if (const auto* booted = bootedSata()) {
    return {ataDone(c, give(c, bootedIdentify(*booted))), "identify (downloaded firmware)"};
  }
  // The revision here is the configured one, while the serial follows a held download through
  // serialText().
  const IdentifyFacts facts{.model = modelText(),
                            .serial = serialText(),
                            .firmwareRevision = config_.firmwareRevision,
                            .userSectors = currentSectors_,
                            .worldWideName = config_.worldWideName,
                            .lba28Sectors = config_.identifyLba28Sectors,
                            .lba48Sectors = config_.identifyLba48Sectors,
                            .rotationRate = config_.rotationRate,
                            .smart = config_.smartSupported};
  return {ataDone(c, give(c, identifyData(facts))), "identify"};
}

AtaDevice::Answer AtaDevice::setFeatures(const AtaCommand& c) {
  if (!noData(c)) return {ataFailed(c, kErrorAbort), "abort: SET FEATURES with a data phase"};
  constexpr std::uint8_t kVendorFeature = 0xdc;
  const auto& r = c.current;
  // A drive that refuses vendor mode aborts the vendor feature whatever its count.
  if (r.features == kVendorFeature && config_.refusesVendorMode) {
    return {ataFailed(c, kErrorAbort), "abort: vendor mode refused"};
  }
  // Only these two counts switch vendor mode; any other feature or count is acknowledged without
  // effect.
  if (r.features == kVendorFeature && r.count == 0x4b) {
    controller_.setVendorMode(true);
    return {ataDone(c), "vendor mode on"};
  }
  if (r.features == kVendorFeature && r.count == 0x57) {
    controller_.setVendorMode(false);
    // Leaving vendor mode also resets the tunnel decoder, dropping whatever it held.
    tunnel_.reset();
    return {ataDone(c), "vendor mode off"};
  }
  return {ataDone(c), "set features " + hex(r.features) + " " + hex(r.count)};
}

AtaDevice::Answer AtaDevice::smart(const AtaCommand& c) {
  const auto& r = c.current;
  // Aborts before the feature is examined when the drive lacks SMART or the mid and high registers
  // are not those values.
  if (!config_.smartSupported || r.lbaMid != 0x4f || r.lbaHigh != 0xc2) {
    return {ataFailed(c, kErrorAbort), "abort: SMART feature " + hex(r.features)};
  }
  if (r.features == 0xd8) {
    if (!noData(c)) return {ataFailed(c, kErrorAbort), "abort: SMART ENABLE OPERATIONS with a data phase"};
    return {ataDone(c), "smart enable operations"};
  }
  if (r.features != 0xd0) return {ataFailed(c, kErrorAbort), "abort: SMART feature " + hex(r.features)};
  if (!dataIn(c)) return {ataFailed(c, kErrorAbort), "abort: SMART READ DATA without a data-in phase"};
  return {ataDone(c, give(c, smartDataOf(config_))), "smart read data"};
}

AtaDevice::Answer AtaDevice::readNativeMax(const AtaCommand& c, bool extended) {
  if (!noData(c)) return {ataFailed(c, kErrorAbort), "abort: READ NATIVE MAX with a data phase"};
  // Reports the highest address, one below the native count: 1000 sectors answer 999, and an empty
  // medium answers 0.
  const std::uint64_t max = nativeSectors_ == 0 ? 0 : nativeSectors_ - 1;
  // The 28-bit form caps the answer at 0x0fffffff.
  const std::uint64_t value = extended ? max : std::min(max, kLba28Max);
  AtaResult result = ataDone(c);
  auto byteOf = [value](int shift) { return static_cast<std::uint8_t>(value >> shift); };
  result.current.lbaLow = byteOf(0);
  result.current.lbaMid = byteOf(8);
  result.current.lbaHigh = byteOf(16);
  if (extended) {
    result.previous.lbaLow = byteOf(24);
    result.previous.lbaMid = byteOf(32);
    result.previous.lbaHigh = byteOf(40);
  } else {
    // Address bits 27-24 go into the low nibble of the device register, and its high nibble is
    // kept as ataDone set it.
    result.current.device = static_cast<std::uint8_t>((result.current.device & 0xf0) | (byteOf(24) & 0x0f));
  }
  return {result, std::string("read native max") + (extended ? " ext" : "") + " = " + std::to_string(value)};
}

AtaDevice::Answer AtaDevice::setMax(const AtaCommand& c, bool extended) {
  if (!noData(c)) return {ataFailed(c, kErrorAbort), "abort: SET MAX with a data phase"};
  const std::uint64_t max = extended ? lba48(c) : lba28(c);
  // The requested max must be below the native count: with 1000 native sectors, 999 is accepted
  // and 1000 fails with IDNF.
  if (max >= nativeSectors_) {
    return {ataFailed(c, kErrorIdNotFound), "IDNF: max address " + std::to_string(max) + " beyond the medium"};
  }
  // Stores one above the address, so SET MAX 499 leaves 500 sectors; a later SET MAX can raise the
  // count again up to the native size.
  currentSectors_ = max + 1;
  return {ataDone(c), std::string("set max address") + (extended ? " ext" : "") + " = " + std::to_string(max)};
}

AtaDevice::Answer AtaDevice::transfer(const AtaCommand& c, bool write, bool extended) {
  const std::uint8_t code = c.current.command;
  // Only 28-bit commands are checked for the LBA flag; 48-bit ones are always read as LBA.
  if (!extended && (c.current.device & kLbaMode) == 0) {
    return {ataFailed(c, kErrorAbort), "abort: " + hex(code) + " with CHS addressing"};
  }
  const std::uint64_t lba = extended ? lba48(c) : lba28(c);
  const std::uint32_t count = sectors(c, extended);
  const std::string what = hex(code) + (write ? " write " : " read ") + std::to_string(count) + " at " +
                           std::to_string(lba);
  // The buffer must match the count exactly: an 8-sector read needs a data-in buffer of 8 *
  // kSectorBytes, or the command aborts before the store is touched.
  if (c.direction != (write ? Direction::Out : Direction::In) || c.data.size() != std::size_t{count} * kSectorBytes) {
    return {ataFailed(c, kErrorAbort), "abort: " + what + " with " + std::to_string(c.data.size()) + " data bytes"};
  }
  // Bounded by the current max: with currentSectors_ at 500, 8 sectors at 492 pass and 8 at 493
  // are refused.
  if (lba + count > currentSectors_) return {ataFailed(c, kErrorIdNotFound), "IDNF: " + what};
  if (write) {
    // A failing write aborts, while a failing read reports an uncorrectable error, which
    // translateBlockIo turns into a medium error.
    if (const auto bad = store_.write(lba, c.data)) {
      return {ataFailed(c, kErrorAbort), "ABRT: " + what + ", write fault at " + std::to_string(*bad)};
    }
  } else if (const auto bad = store_.read(lba, c.data)) {
    return {ataFailed(c, kErrorUncorrectable), "UNC: " + what + ", read error at " + std::to_string(*bad)};
  }
  return {ataDone(c, c.data.size()), what};
}

}  // namespace drivesim::detail
