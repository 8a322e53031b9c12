#pragma once
// A drive of the line as a USB mass-storage device on the wire: the
// descriptors and control requests a host's USB stack enumerates it by, and
// Bulk-Only Transport (a command block wrapper on the bulk OUT endpoint, the
// data phase, a command status wrapper on the bulk IN endpoint) carrying SCSI
// commands to the drive's front end. A program that puts it on a bus a
// kernel sees (drivesim_usb) moves the packets; this part decides them.
//
// The device is full speed (64-byte packets), so that it enumerates behind
// full-speed hubs too. It answers REQUEST SENSE itself from the last command
// that ended in CHECK CONDITION, as the host's automatic sense expects, and
// the Bulk-Only class requests GET MAX LUN (one LUN) and the reset.
//
// A command the drive does not answer (a hang, a time-out) leaves the bulk IN
// endpoint without a reply until the host gives up: it cancels and resets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "drivesim/drive.h"
#include "drivesim/line.h"
#include "drivesim/usb_topology.h"
#include "platform/storage.h"

namespace drivesim {

// A drive of the line's USB tree, the port it sits on and what its device
// descriptor and strings report there (what the emulated device tree gives).
struct UsbDriveOnPort {
  PortRef at;
  Drive* drive = nullptr;
  UsbIdentity identity;
  std::vector<std::uint16_t> languages;  // string descriptor 0; empty: no strings
};

// In the order the ports were described.
std::vector<UsbDriveOnPort> usbDrivesOf(Line& line);

// A setup packet of the control endpoint.
struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  bool in() const { return (requestType & 0x80) != 0; }
};

// What an endpoint answers one transfer.
struct EndpointReply {
  enum class Status { Done, Stall, IoError, Pending };
  Status status = Status::Done;
  std::vector<std::uint8_t> data;  // data in
};

// A SCSI command that a command block wrapper (with its data out) made ready
// for the drive. run() may block for as long as the drive does; a stop
// request ends a command that hangs.
struct BulkCommand {
  std::vector<std::uint8_t> cdb;
  platform::storage::Direction direction = platform::storage::Direction::None;
  std::vector<std::uint8_t> data;  // the host's data out, or room for the data in
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;  // tells a command from one taken before a reset

  platform::storage::ScsiOutcome run(Drive& drive, std::stop_token stop);
};

class UsbMassStorage {
 public:
  static constexpr std::uint8_t kBulkIn = 0x81;
  static constexpr std::uint8_t kBulkOut = 0x02;
  static constexpr std::uint16_t kMaxPacket = 64;

  UsbMassStorage(Drive& drive, UsbIdentity identity, std::vector<std::uint16_t> languages);

  const UsbIdentity& identity() const { return identity_; }
  std::vector<std::uint8_t> deviceDescriptor() const;
  std::vector<std::uint8_t> configurationDescriptor() const;

  // The drive as plugged in now: a device connects with this (a fresh plug
  // of the drive, a fresh generation). False while the drive is out.
  bool attach();

  EndpointReply control(const SetupPacket& setup, std::span<const std::uint8_t> dataOut);
  EndpointReply bulkOut(std::span<const std::uint8_t> packet);
  // Up to `length` bytes of the data phase or the status; Pending while the
  // command runs.
  EndpointReply bulkIn(std::size_t length);

  // The command a wrapper made ready, once; its outcome goes to complete().
  std::optional<BulkCommand> takeCommand();
  void complete(BulkCommand command, const platform::storage::ScsiOutcome& outcome);
  // Whether a command was taken and has not been completed (or reset) yet.
  bool commandInFlight() const { return phase_ == Phase::Running; }

  // The class reset or a bus reset: the next OUT packet is a wrapper again.
  // A command still running is forgotten; its completion is ignored.
  void reset();

 private:
  enum class Phase { Command, DataOut, Ready, Running, DataIn, Status, Stalled };

  void acceptWrapper(std::span<const std::uint8_t> packet);
  // The status to send, after `dataIn` when the host expects a data in phase.
  void answer(std::vector<std::uint8_t> dataIn, bool dataInPhase, std::uint32_t residue, std::uint8_t status);
  std::vector<std::uint8_t> statusWrapper() const;
  std::vector<std::uint8_t> stringDescriptor(std::uint8_t index, std::uint16_t language) const;

  Drive& drive_;
  UsbIdentity identity_;
  std::vector<std::uint16_t> languages_;
  std::uint64_t generation_ = 0;

  Phase phase_ = Phase::Command;
  std::uint32_t tag_ = 0;
  std::uint32_t expected_ = 0;  // the wrapper's data transfer length
  std::uint32_t residue_ = 0;
  std::uint8_t status_ = 0;
  std::optional<BulkCommand> ready_;
  std::uint64_t sequence_ = 0;  // of the last command made ready
  std::uint64_t running_ = 0;   // the sequence complete() still takes; 0: none
  std::vector<std::uint8_t> dataIn_;
  std::size_t dataInSent_ = 0;
  std::vector<std::uint8_t> sense_;  // for the next REQUEST SENSE
  std::uint8_t configuration_ = 0;
};

}  // namespace drivesim
