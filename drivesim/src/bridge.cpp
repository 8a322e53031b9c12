// A USB-to-SATA bridge of a given chip type: answers INQUIRY with its own
// identity and key, translates ATA PASS-THROUGH and block reads and writes
// onto the drive behind it. Chip type 7 takes its option block FF 04 32 <value>.

#include <variant>

#include "bytes.h"
#include "front_end.h"
#include "sat.h"
#include "wire_entry.h"

namespace drivesim::detail {
namespace {

using bytes::hex;
using platform::storage::Direction;

// Only a bridge configured with this chip type accepts the option block; other chips answer its
// opcode as invalid.
constexpr int kOptionChipType = 7;
constexpr std::uint8_t kOptionSubOp = 0x32;

class BridgeFrontEnd final : public FrontEndDevice {
 public:
  BridgeFrontEnd(const DriveConfig& config, WireLog& wire, AtaDevice& ata) : config_(config), wire_(wire), ata_(ata) {}

  // Dispatches on the opcode byte. INQUIRY answers with the configured identity and bridge key,
  // and capacity comes from the ATA device's current sector count. Block I/O is translated onto
  // the drive, and anything else gets an invalid-opcode answer.
  ScsiResult scsi(std::span<const std::uint8_t> cdb, const HostData& host, const CommandFaults& faults) override {
    switch (cdb[0]) {
      case kInquiry:
        return inquiry(cdb, host, {config_.inquiryVendor, config_.inquiryProduct, config_.inquiryRevision,
                                   config_.bridgeKey, config_.removable});
      case kReadCapacity10: return readCapacity10(cdb, host, ata_.currentSectors());
      case kRead10:
      case kWrite10:
      case kRead16:
      case kWrite16: return translateBlockIo(ata_, cdb, host, faults);
      case kAtaPassThrough12:
      case kAtaPassThrough16: return passThrough(cdb, host, faults);
      case kVendorBlock: return optionBlock(cdb, host);
      default: return invalidOpcode(cdb[0]);
    }
  }

  // The raw task file is logged at the bridge layer before the drive runs it, with the command's
  // ATA error fault.
  AtaResult ata(const platform::storage::AtaCommand& command, const CommandFaults& faults) override {
    recordReceived(wire_, Layer::Bridge, taskFileBytes(command), command.direction, command.useDma, command.data,
                   "task file to the drive");
    return ata_.execute(command, faults.ataError);
  }

  // For vendor blocks the byte at index 2 becomes the sub-op, so option commands are keyed apart
  // from other vendor blocks; the size check covers short CDBs.
  CommandKey classifyScsi(std::span<const std::uint8_t> cdb, const HostData& host) const override {
    CommandKey key = keyOfTranslatedScsi(ata_, cdb, host);
    if (cdb[0] == kVendorBlock && cdb.size() >= 3) key.subOp = cdb[2];
    return key;
  }

  CommandKey classifyAta(const platform::storage::AtaCommand& command) const override {
    return keyOfAtaCommand(ata_, command);
  }

  bool onUsb() const override { return true; }
  std::optional<std::uint8_t> bridgeOption() const override { return option_; }

 private:
  // parseSat yields either a refusal, returned unchanged, or a request. UDMA protocols are refused
  // unless the bridge is configured to carry them. Logging happens only after both checks, so
  // refused commands leave no bridge entry here.
  ScsiResult passThrough(std::span<const std::uint8_t> cdb, const HostData& host, const CommandFaults& faults) {
    const auto parsed = parseSat(cdb, host);
    if (const auto* refusal = std::get_if<ScsiResult>(&parsed)) return *refusal;
    const SatRequest& request = std::get<SatRequest>(parsed);
    const bool udma = request.protocol == protocol::kUdmaIn || request.protocol == protocol::kUdmaOut;
    if (udma && !config_.bridgeCarriesUdma) {
      return invalidField("UDMA protocol " + std::to_string(request.protocol) + " on a bridge without UDMA");
    }
    recordReceived(wire_, Layer::Bridge, {cdb.begin(), cdb.end()}, request.ata.direction, request.ata.useDma,
                   request.ata.data,
                   "ATA " + hex(request.ata.current.command) + ", protocol " + std::to_string(request.protocol));
    // The ATA result is turned into the SCSI answer, whose note is then replaced with the
    // pass-through text.
    ScsiResult answer = satAnswer(request, ata_.execute(request.ata, faults.ataError));
    answer.note = "ATA PASS-THROUGH to " + hex(request.ata.current.command);
    return answer;
  }

  ScsiResult optionBlock(std::span<const std::uint8_t> cdb, const HostData& host) {
    // All conditions must hold: chip type 7, the cdbHolds check for 12, byte 1 = 0x04 and byte 2 =
    // 0x32. For example, FF 04 32 05 stores option 5. Anything else looks like an unknown opcode.
    const bool isOption = config_.bridgeChipType == kOptionChipType && cdbHolds(cdb, 12) && cdb[1] == 0x04 &&
                          cdb[2] == kOptionSubOp;
    if (!isOption) return invalidOpcode(cdb[0]);
    // The option block carries no data; a host data phase is refused with an invalid-field answer.
    if (!host.none()) return invalidField("bridge option with a data phase");
    option_ = cdb[3];
    recordReceived(wire_, Layer::Bridge, {cdb.begin(), cdb.end()}, Direction::None, false, {},
                   "bridge option " + hex(cdb[3]));
    return good(0, "bridge option");
  }

  const DriveConfig& config_;
  WireLog& wire_;
  AtaDevice& ata_;
  // Empty until an accepted option block arrives; each later one replaces it, and bridgeOption
  // reports the current value.
  std::optional<std::uint8_t> option_;
};

}  // namespace

std::unique_ptr<FrontEndDevice> makeBridge(const DriveConfig& config, WireLog& wire, AtaDevice& ata) {
  return std::make_unique<BridgeFrontEnd>(config, wire, ata);
}

}  // namespace drivesim::detail
