// The controller's own USB interface (chip type 10): the 12-byte vendor block
// FF 04 ... arrives as a SCSI command and carries its data phase itself. It
// has no ATA behind it and translates no ATA PASS-THROUGH.

#include <algorithm>
#include <variant>

#include "bytes.h"
#include "front_end.h"
#include "wire_entry.h"

namespace drivesim::detail {
namespace {

using bytes::hex;

// Byte 1 of a vendor block must equal this, or vendorBlock answers INVALID FIELD.
constexpr std::uint8_t kUsbBlock = 0x04;

// Holds references to the drive's config, wire log, store and controller, all of which must
// outlive it. Its answers depend on the controller's state at the moment of each call.
class OwnUsbFrontEnd final : public FrontEndDevice {
 public:
  OwnUsbFrontEnd(const DriveConfig& config, WireLog& wire, LbaStore& store, TolvaneController& controller)
      : config_(config), wire_(wire), store_(store), controller_(controller) {}

  // The command faults are not used here. The responsiveness check comes first, so during a
  // restart even INQUIRY answers NOT READY.
  ScsiResult scsi(std::span<const std::uint8_t> cdb, const HostData& host, const CommandFaults&) override {
    // The interface is the controller's own: while it restarts, nothing answers.
    if (!controller_.responsive()) {
      return checkCondition(sense::kNotReady, sense::kNotReadyCause, sense::kBecomingReady, "the controller is restarting");
    }
    switch (cdb[0]) {
      case kInquiry:
        // A drive that re-enumerates after a run-mode switch is not there yet.
        if (controller_.takeReenumerationAttempt()) {
          return checkCondition(sense::kNotReady, sense::kNotReadyCause, sense::kBecomingReady,
                                "INQUIRY while the drive re-enumerates");
        }
        return inquiry(cdb, host, identity());
      // Both capacity answers take the configured sector count, whatever mode the controller is
      // in.
      case kReadCapacity10: return readCapacity10(cdb, host, config_.sectorCount);
      case kServiceActionIn16: return readCapacity16(cdb, host, config_.sectorCount);
      case kRead10:
      case kWrite10:
      case kRead16:
      case kWrite16: return blockTransfer(cdb, host);
      case kVendorBlock: return vendorBlock(cdb, host);
      // Anything else, ATA PASS-THROUGH included, is answered as an invalid opcode.
      default: return invalidOpcode(cdb[0]);
    }
  }

  // Every ATA command is logged to the wire at the ATA layer and then aborted; no ATA device is
  // consulted.
  AtaResult ata(const platform::storage::AtaCommand& command, const CommandFaults&) override {
    recordReceived(wire_, Layer::Ata, taskFileBytes(command), command.direction, command.useDma, command.data,
                   "refused: the controller's USB interface takes no ATA pass-through");
    return ataFailed(command, kErrorAbort);
  }

  // Only READ(10) with data in is marked as reading the medium. The sub-op is byte 2 of a vendor
  // block that has at least three bytes.
  CommandKey classifyScsi(std::span<const std::uint8_t> cdb, const HostData& host) const override {
    CommandKey key;
    key.scsi = true;
    key.dataIn = host.in();
    key.scsiOpcode = cdb[0];
    key.readsMedium = cdb[0] == kRead10 && key.dataIn;
    if (cdb[0] == kVendorBlock && cdb.size() >= 3) key.subOp = cdb[2];
    if (cdb[0] == kVendorBlock) addFlashAddress(key, cdb);
    return key;
  }

  // Only the data-in flag is set; nothing else about an ATA command goes into the key.
  CommandKey classifyAta(const platform::storage::AtaCommand& command) const override {
    CommandKey key;
    key.dataIn = command.direction == platform::storage::Direction::In && !command.data.empty();
    return key;
  }

  bool onUsb() const override { return true; }

 private:
  // The loader answers with its own identity: the first 8 characters of its
  // text are the vendor, the rest the product. Downloaded USB firmware
  // answers from its INQUIRY image.
  InquiryIdentity identity() const {
    // The cases are tried in order. Firmware booted in mode U answers from its INQUIRY image at
    // the standard offsets: vendor from bytes 8 to 15, product from 16 to 31, revision from 32 to
    // 35, and removable from bit 7 of byte 1. Failing that, a controller not running firmware
    // answers with the loader text: 11 characters give 8 of vendor and 3 of product, and 5
    // characters give all 5 as vendor with an empty product. A running firmware answers with the
    // configured identity.
    const BootedFirmware* booted = controller_.booted();
    if (booted != nullptr && booted->mode == 'U') {
      const auto image = booted->inquiryImage();
      const auto text = [&image](std::size_t at, std::size_t length) {
        return std::string(image.begin() + static_cast<std::ptrdiff_t>(at),
                           image.begin() + static_cast<std::ptrdiff_t>(at + length));
      };
      return {text(8, 8), text(16, 16), text(32, 4), config_.bridgeKey, (image[1] & 0x80) != 0};
    }
    if (controller_.runState() != RunState::Firmware) {
      const std::string& text = config_.usbLoaderInquiry;
      return {text.substr(0, std::min<std::size_t>(8, text.size())), text.size() > 8 ? text.substr(8) : "",
              config_.inquiryRevision, config_.bridgeKey, config_.removable};
    }
    return {config_.inquiryVendor, config_.inquiryProduct, config_.inquiryRevision, config_.bridgeKey,
            config_.removable};
  }

  // blockIo either refuses the CDB with a finished answer or yields the decoded transfer. The
  // store reports the position of its first failure, which becomes MEDIUM ERROR sense. A read of
  // zero blocks never touches the store, and any zero-block transfer reports zero bytes moved.
  ScsiResult blockTransfer(std::span<const std::uint8_t> cdb, const HostData& host) {
    const auto checked = blockIo(cdb, host, config_.sectorCount);
    if (const auto* refusal = std::get_if<ScsiResult>(&checked)) return *refusal;
    const BlockIo io = std::get<BlockIo>(checked);
    if (io.write) {
      if (const auto bad = store_.write(io.lba, host.data)) {
        return checkCondition(sense::kMediumError, sense::kWriteError, 0,
                              std::string(io.name) + ": write fault at " + std::to_string(*bad));
      }
    } else if (io.count != 0) {
      if (const auto bad = store_.read(io.lba, host.data)) {
        return checkCondition(sense::kMediumError, sense::kUnrecoveredReadError, 0,
                              std::string(io.name) + ": read error at " + std::to_string(*bad));
      }
    }
    return good(io.count == 0 ? 0 : host.data.size(),
                std::string(io.name) + " " + std::to_string(io.count) + " at " + std::to_string(io.lba));
  }

  // The checks run in this order: block length, byte 1, the refusing configuration, whether the
  // controller serves the sub-op on the USB path, and whether the host's data direction matches
  // the sub-op's phase. A malformed block therefore gets INVALID FIELD even on a drive that
  // refuses vendor mode. A sub-op with no data phase is handed an empty span, and a failed execute
  // becomes ABORTED COMMAND.
  ScsiResult vendorBlock(std::span<const std::uint8_t> cdb, const HostData& host) {
    VendorBlock block{};
    if (!cdbHolds(cdb, block.size())) return invalidField("vendor block of " + std::to_string(cdb.size()) + " bytes");
    if (cdb[1] != kUsbBlock) return invalidField("vendor block byte 1 " + hex(cdb[1]));
    std::copy_n(cdb.begin(), block.size(), block.begin());
    const std::uint8_t subOp = block[2];
    if (config_.refusesVendorMode) return checkCondition(sense::kAbortedCommand, 0, 0, "vendor block refused");
    const auto phase = controller_.dataPhaseOf(subOp, ReplyPath::Usb);
    if (!phase) return invalidField("sub-op " + hex(subOp) + " not served");
    const bool fits = *phase == DataPhase::None ? host.none() : (*phase == DataPhase::In ? host.in() : host.out());
    if (!fits) return invalidField("sub-op " + hex(subOp) + " with the wrong data phase");
    const auto data = *phase == DataPhase::None ? std::span<std::uint8_t>{} : host.data;
    if (!controller_.execute(block, data, ReplyPath::Usb)) {
      return checkCondition(sense::kAbortedCommand, 0, 0, "sub-op " + hex(subOp) + " failed");
    }
    return good(data.size(), "vendor block " + hex(subOp));
  }

  const DriveConfig& config_;
  WireLog& wire_;
  LbaStore& store_;
  TolvaneController& controller_;
};

}  // namespace

// The front end keeps references to all four arguments.
std::unique_ptr<FrontEndDevice> makeOwnUsb(const DriveConfig& config, WireLog& wire, LbaStore& store,
                                           TolvaneController& controller) {
  return std::make_unique<OwnUsbFrontEnd>(config, wire, store, controller);
}

}  // namespace drivesim::detail
