/*
 * Emulates a USB mass-storage function that uses the Bulk-Only transport in front of a Drive.
 * Control requests are answered from built descriptors. Bulk OUT takes 31-byte command wrappers
 * and data-out packets, and bulk IN gives back data-in and the 13-byte status wrapper. `phase_`
 * carries the state: Command, then DataOut for writes, then Ready, Running, DataIn or Status, and
 * back to Command; a bad wrapper leaves it Stalled until a reset. The caller pulls a Ready command
 * with takeCommand, runs it against the drive with BulkCommand::run, and hands the outcome to
 * complete; REQUEST SENSE is answered here from the sense kept from the last failed command.
 */
#include "drivesim/usb_device.h"

#include <algorithm>

#include "usb_model.h"

namespace drivesim {
namespace {

using platform::storage::Direction;

// A wrapper is taken only at exactly 31 bytes; statusWrapper builds the 13 bytes from the
// signature, tag, residue and status.
constexpr std::size_t kWrapperBytes = 31;
constexpr std::size_t kStatusBytes = 13;
constexpr std::uint32_t kWrapperSignature = 0x43425355;  // "USBC"
constexpr std::uint32_t kStatusSignature = 0x53425355;   // "USBS"
// The status byte of the wrapper: complete picks kFailed for a nonzero SCSI status and kPhaseError
// when the transport itself failed.
constexpr std::uint8_t kPassed = 0;
constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kPhaseError = 2;

// An operation code that acceptWrapper answers itself, without the drive; 18 bytes is the size of
// the "no sense" reply it builds.
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::size_t kSenseReplyBytes = 18;

// Standard requests and descriptor types.
constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kGetInterface = 0x0a;
constexpr std::uint8_t kSetInterface = 0x0b;
constexpr std::uint8_t kDeviceDescriptor = 1;
constexpr std::uint8_t kConfigurationDescriptor = 2;
constexpr std::uint8_t kStringDescriptor = 3;
// Masks the type bits of bmRequestType; control handles kStandard and kClass and stalls every
// other type.
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kStandard = 0x00;
constexpr std::uint8_t kClass = 0x20;
// The Bulk-Only class requests.
constexpr std::uint8_t kMassStorageReset = 0xff;
// Answered with a single zero byte, the highest logical unit number.
constexpr std::uint8_t kGetMaxLun = 0xfe;

// deviceDescriptor names an index only when its text is non-empty, and stringDescriptor maps the
// same three numbers back to their texts.
constexpr std::uint8_t kManufacturerIndex = 1;
constexpr std::uint8_t kProductIndex = 2;
constexpr std::uint8_t kSerialIndex = 3;

// Little-endian read of four bytes; the caller keeps at + 3 in range, and acceptWrapper only calls
// it on a 31-byte packet.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// Least significant byte first: 0x01020304 appends 04 03 02 01.
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// UTF-8 to the UTF-16 units of a string descriptor; what does not decode
// becomes U+FFFD.
std::vector<std::uint16_t> utf16(const std::string& text) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte announces: 0 below 0x80, 1 for 110xxxxx, 2
    // for 1110xxxx, 3 for 11110xxx, and -1 for a stray continuation or other bad lead. For
    // example, 0xC3 >> 5 is 0x6, so it takes one more byte.
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xe ? 2 : (lead >> 3) == 0x1e ? 3 : -1;
    // Starts from the payload bits of the lead byte; with extra of -1 the value is never used.
    std::uint32_t point = extra == 0 ? lead : extra == 1 ? lead & 0x1fu : extra == 2 ? lead & 0x0fu : lead & 0x07u;
    // Every announced continuation byte must lie inside the text: a two-byte lead as the last byte
    // fails this and becomes U+FFFD.
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xc0) == 0x80;
      point = point << 6 | (next & 0x3fu);
    }
    // Only the lead byte is consumed, so the bytes after a bad sequence are tried again as leads.
    if (!valid) {
      units.push_back(0xfffd);
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    // Beyond U+FFFF the code point becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (point >= 0x10000) {
      point -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xd800 + (point >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xdc00 + (point & 0x3ff)));
    } else {
      units.push_back(static_cast<std::uint16_t>(point));
    }
  }
  return units;
}

// With no data, done is an empty reply, which control uses for requests that have no data stage.
EndpointReply done(std::vector<std::uint8_t> data = {}) { return {EndpointReply::Status::Done, std::move(data)}; }
EndpointReply stall() { return {EndpointReply::Status::Stall, {}}; }

}  // namespace

// Resolves the line's topology, using a lookup that gives each path's drive config or null. Model
// devices without a drive path are skipped; each kept one gets its port location, the drive, the
// vendor and product ids, and the three texts named by its descriptor's string indices.
std::vector<UsbDriveOnPort> usbDrivesOf(Line& line) {
  const UsbTopology topology = line.topology();
  const auto driveAt = [&line](std::string_view path) -> const DriveConfig* {
    Drive* drive = line.drive(path);
    return drive ? &drive->config() : nullptr;
  };
  const detail::UsbModel model = detail::resolve(topology, driveAt);
  std::vector<UsbDriveOnPort> drives;
  for (const detail::ModelDevice& device : model.devices) {
    if (device.drivePath.empty()) continue;
    const detail::UsbFunction& usb = device.usb;
    // An index missing from the strings map, 0 included, gives an empty text, so deviceDescriptor
    // later leaves that index at 0.
    const auto text = [&usb](std::uint8_t index) {
      const auto found = usb.strings.find(index);
      return found == usb.strings.end() ? std::string() : found->second;
    };
    UsbDriveOnPort slot;
    // portSpec is used as an index into the topology's port list.
    slot.at = topology.ports()[device.portSpec].at;
    slot.drive = line.drive(device.drivePath);
    slot.identity = {usb.descriptor.idVendor, usb.descriptor.idProduct, text(usb.descriptor.iManufacturer),
                     text(usb.descriptor.iProduct), text(usb.descriptor.iSerialNumber)};
    slot.languages = usb.languages;
    drives.push_back(std::move(slot));
  }
  return drives;
}

// Hands the drive the generation stamped when the wrapper arrived, not the device's current one.
platform::storage::ScsiOutcome BulkCommand::run(Drive& drive, std::stop_token stop) {
  platform::storage::ScsiCommand command;
  command.cdb = cdb;
  command.direction = direction;
  command.data = data;
  command.stop = std::move(stop);
  return drive.hostScsi(command, generation);
}

UsbMassStorage::UsbMassStorage(Drive& drive, UsbIdentity identity, std::vector<std::uint16_t> languages)
    : drive_(drive), identity_(std::move(identity)), languages_(std::move(languages)) {}

// With an empty language list every string index is 0, even for non-empty texts, so the host is
// offered no strings at all.
std::vector<std::uint8_t> UsbMassStorage::deviceDescriptor() const {
  const bool strings = !languages_.empty();
  const auto low = [](std::uint16_t value) { return static_cast<std::uint8_t>(value); };
  const auto high = [](std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); };
  return {18, kDeviceDescriptor, 0x00, 0x02,  // USB 2.0
          0, 0, 0, kMaxPacket,              // the class is the interface's
          low(identity_.vendorId), high(identity_.vendorId), low(identity_.productId), high(identity_.productId),
          0x00, 0x01,  // device release 1.00
          static_cast<std::uint8_t>(strings && !identity_.manufacturer.empty() ? kManufacturerIndex : 0),
          static_cast<std::uint8_t>(strings && !identity_.product.empty() ? kProductIndex : 0),
          static_cast<std::uint8_t>(strings && !identity_.serial.empty() ? kSerialIndex : 0),
          1};
}

// A fixed configuration: one interface with the kBulkIn and kBulkOut endpoints, each of kMaxPacket
// bytes; control serves it only for index 0.
std::vector<std::uint8_t> UsbMassStorage::configurationDescriptor() const {
  return {9, kConfigurationDescriptor, 32, 0, 1, 1, 0, 0x80, 250,  // bus powered, 500 mA
          9, 4, 0, 0, 2, 8, 6, 0x50, 0,                          // mass storage, SCSI, Bulk-Only
          7, 5, kBulkIn, 2, kMaxPacket, 0, 0,
          7, 5, kBulkOut, 2, kMaxPacket, 0, 0};
}

// An empty result makes control stall. Index 0 lists the language ids whatever language is asked;
// other indices need the asked language in the list and a non-empty text.
std::vector<std::uint8_t> UsbMassStorage::stringDescriptor(std::uint8_t index, std::uint16_t language) const {
  if (languages_.empty()) return {};
  std::vector<std::uint16_t> units;
  if (index == 0) {
    units = languages_;
  } else {
    if (std::find(languages_.begin(), languages_.end(), language) == languages_.end()) return {};
    const std::string& text = index == kManufacturerIndex ? identity_.manufacturer
                              : index == kProductIndex    ? identity_.product
                              : index == kSerialIndex     ? identity_.serial
                                                          : std::string();
    if (text.empty()) return {};
    units = utf16(text);
    // At 126 units the length byte is 2 + 2 * 126 = 254, which still fits in a byte.
    units.resize(std::min<std::size_t>(units.size(), 126));
  }
  // The length counts the two header bytes: the text "Ab" gives 2 units and a length of 6.
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * units.size()), kStringDescriptor};
  for (const std::uint16_t unit : units) putLe16(d, unit);
  return d;
}

// On a failed open nothing changes. On success the new generation is kept, the configuration drops
// to 0, and any bulk state from before is thrown away.
bool UsbMassStorage::attach() {
  const Drive::OpenResult opened = drive_.hostOpen();
  if (!opened.opened) return false;
  generation_ = opened.generation;
  configuration_ = 0;
  reset();
  return true;
}

EndpointReply UsbMassStorage::control(const SetupPacket& setup, std::span<const std::uint8_t>) {
  // Cuts a reply to the host's wLength and never pads it; a length of 0 leaves an empty reply.
  const auto upTo = [&setup](std::vector<std::uint8_t> data) {
    if (data.size() > setup.length) data.resize(setup.length);
    return done(std::move(data));
  };
  const std::uint8_t type = setup.requestType & kTypeMask;
  if (type == kClass) {
    // GET MAX LUN must be device-to-host and the reset host-to-device; any other class request, or
    // either one in the wrong direction, stalls.
    if (setup.request == kGetMaxLun && setup.in()) return upTo({0});
    if (setup.request == kMassStorageReset && !setup.in()) {
      reset();
      return done();
    }
    return stall();
  }
  if (type != kStandard) return stall();
  switch (setup.request) {
    case kGetDescriptor: {
      const auto kind = static_cast<std::uint8_t>(setup.value >> 8);
      const auto index = static_cast<std::uint8_t>(setup.value);
      std::vector<std::uint8_t> d;
      if (kind == kDeviceDescriptor) d = deviceDescriptor();
      // A configuration index other than 0 leaves d empty, which stalls.
      if (kind == kConfigurationDescriptor && index == 0) d = configurationDescriptor();
      // For string descriptors, wIndex carries the language id.
      if (kind == kStringDescriptor) d = stringDescriptor(index, setup.index);
      // A full-speed device has no other-speed descriptors: they stall.
      return d.empty() ? stall() : upTo(std::move(d));
    }
    // Two zero bytes, whichever recipient is asked.
    case kGetStatus: return upTo({0, 0});
    case kClearFeature:
      // An endpoint's halt cleared: a device stalled for a bad wrapper waits for the reset.
      return done();
    case kSetFeature: return done();
    case kGetConfiguration: return upTo({configuration_});
    case kSetConfiguration:
      // Any value is kept, 0 included, and a bulk command that is waiting or running is dropped.
      configuration_ = static_cast<std::uint8_t>(setup.value);
      reset();
      return done();
    case kGetInterface: return upTo({0});
    // Only alternate setting 0 exists.
    case kSetInterface: return setup.value == 0 ? done() : stall();
    default: return stall();
  }
}

EndpointReply UsbMassStorage::bulkOut(std::span<const std::uint8_t> packet) {
  switch (phase_) {
    case Phase::Command:
      acceptWrapper(packet);
      // acceptWrapper either stalls the device or moves it to Ready or DataOut; only the stall
      // shows in the reply.
      return phase_ == Phase::Stalled ? stall() : done();
    case Phase::DataOut: {
      BulkCommand& command = *ready_;
      // Bytes past expected_ in a packet are dropped. The data phase ends when all bytes are in,
      // on a packet that is not a multiple of kMaxPacket, or on a zero-length packet; a full-size
      // packet that leaves bytes missing keeps DataOut.
      const std::size_t room = expected_ - command.data.size();
      command.data.insert(command.data.end(), packet.begin(),
                          packet.begin() + static_cast<std::ptrdiff_t>(std::min(room, packet.size())));
      // A short packet ends the data out before all of it came.
      if (command.data.size() == expected_ || packet.size() % kMaxPacket != 0 || packet.empty()) phase_ = Phase::Ready;
      return done();
    }
    default:
      // A wrapper where a status is due: the host and the device disagree on the phase.
      return stall();
  }
}

// Ready and Running stay pending until complete answers. DataIn hands out slices of dataIn_, and
// Status sends the wrapper and goes back to Command; Command, DataOut and Stalled all stall.
EndpointReply UsbMassStorage::bulkIn(std::size_t length) {
  switch (phase_) {
    case Phase::Ready:
    case Phase::Running: return {EndpointReply::Status::Pending, {}};
    case Phase::DataIn: {
      const std::size_t left = dataIn_.size() - dataInSent_;
      // This is reached only when the last slice exactly filled its request. Example: expected_ is
      // 512, dataIn_ holds 256 bytes, and the host asks for 256. That request takes all 256 and
      // stays in DataIn; the next one finds 0 left and 256 ≠ 512, so it gets an empty packet, and
      // the status comes on the call after.
      if (left == 0) {
        phase_ = Phase::Status;
        // All the host asked for has moved: the status follows. Less ends
        // the data phase with an empty packet first.
        if (dataIn_.size() == expected_) return bulkIn(length);
        return done();
      }
      const std::size_t count = std::min(left, length);
      std::vector<std::uint8_t> part(dataIn_.begin() + static_cast<std::ptrdiff_t>(dataInSent_),
                                     dataIn_.begin() + static_cast<std::ptrdiff_t>(dataInSent_ + count));
      dataInSent_ += count;
      // A short transfer ends the data phase; one that fills the request
      // leaves the rest to the next request.
      if (count < length) phase_ = Phase::Status;
      return done(std::move(part));
    }
    case Phase::Status:
      phase_ = Phase::Command;
      return done(statusWrapper());
    default: return stall();
  }
}

// Moves the command out exactly once: ready_ is emptied, so a second call returns nothing until a
// new wrapper arrives. running_ remembers the sequence for complete to match.
std::optional<BulkCommand> UsbMassStorage::takeCommand() {
  if (phase_ != Phase::Ready || !ready_) return std::nullopt;
  phase_ = Phase::Running;
  running_ = ready_->sequence;
  BulkCommand command = std::move(*ready_);
  ready_.reset();
  return command;
}

void UsbMassStorage::complete(BulkCommand command, const platform::storage::ScsiOutcome& outcome) {
  // Outcomes for anything but the running command are dropped, such as one that finishes after a
  // reset or a SET_CONFIGURATION.
  if (phase_ != Phase::Running || command.sequence != running_) return;
  running_ = 0;
  if (!outcome.transportOk) {
    // The drive went away or failed the call: the host learns it from a phase error.
    answer({}, command.direction == Direction::In, expected_, kPhaseError);
    return;
  }
  const bool failed = outcome.scsiStatus != 0;
  // Only the first senseLength bytes are kept, and only after a failure, for the next REQUEST
  // SENSE to return.
  sense_.assign(outcome.sense.begin(), outcome.sense.begin() + static_cast<std::ptrdiff_t>(outcome.senseLength));
  if (!failed) sense_.clear();
  // Capping at expected_ keeps the residue from going below zero: expected_ 4096 with 1024
  // transferred gives 1024 bytes back and a residue of 3072.
  const std::size_t moved = std::min<std::size_t>(outcome.transferred, expected_);
  if (command.direction == Direction::In) {
    command.data.resize(moved);
    answer(std::move(command.data), true, static_cast<std::uint32_t>(expected_ - moved), failed ? kFailed : kPassed);
  } else {
    // Counts only bytes that were both received and transferred: if the host sent 512 of 1024 and
    // the drive reports 1024, the residue is 1024 − 512 = 512.
    answer({}, false, static_cast<std::uint32_t>(expected_ - std::min<std::size_t>(moved, command.data.size())),
           failed ? kFailed : kPassed);
  }
}

// running_ is set to 0, so a late complete finds no match. The sense, tag, sequence counter and
// configuration survive.
void UsbMassStorage::reset() {
  phase_ = Phase::Command;
  ready_.reset();
  running_ = 0;
  dataIn_.clear();
  dataInSent_ = 0;
}

void UsbMassStorage::acceptWrapper(std::span<const std::uint8_t> packet) {
  // The length byte at offset 14 is read only from a 31-byte packet; otherwise it is 0, the check
  // fails, and the device stalls.
  const std::size_t cdbLength = packet.size() == kWrapperBytes ? packet[14] : 0;
  if (packet.size() != kWrapperBytes || le32(packet, 0) != kWrapperSignature || cdbLength < 1 || cdbLength > 16) {
    phase_ = Phase::Stalled;  // until the host resets the device
    return;
  }
  // The tag is echoed in the status, expected_ is the host's data length, and bit 7 of the flags
  // byte means device-to-host.
  tag_ = le32(packet, 4);
  expected_ = le32(packet, 8);
  const bool in = (packet[12] & 0x80) != 0;
  // The CDB starts at offset 15, and a length of at most 16 keeps it inside the 31 bytes.
  std::vector<std::uint8_t> cdb(packet.begin() + 15, packet.begin() + 15 + static_cast<std::ptrdiff_t>(cdbLength));

  if (cdb[0] == kRequestSense) {
    // The sense of the last failed command, once; fixed-format "no sense" when there is none.
    std::vector<std::uint8_t> reply = sense_;
    if (reply.empty()) {
      reply.assign(kSenseReplyBytes, 0);
      reply[0] = 0x70;
      reply[7] = static_cast<std::uint8_t>(kSenseReplyBytes - 8);
    }
    sense_.clear();
    // The reply is cut to the smallest of its own size, the allocation length in cdb[4] (when the
    // CDB has one), and expected_. For example, 18 bytes of sense with an allocation of 8 and
    // expected_ 252 sends 8 bytes with a residue of 244.
    reply.resize(std::min<std::size_t>({reply.size(), cdb.size() > 4 ? cdb[4] : reply.size(), expected_}));
    const auto residue = static_cast<std::uint32_t>(in ? expected_ - reply.size() : expected_);
    // A host-to-device REQUEST SENSE moves no data and reports the whole length as residue.
    if (!in) reply.clear();
    answer(std::move(reply), in, residue, kPassed);
    return;
  }

  BulkCommand command;
  command.cdb = std::move(cdb);
  command.generation = generation_;
  // Each wrapper gets a fresh sequence, which complete and takeCommand use to tell commands apart.
  command.sequence = ++sequence_;
  // Zero length has no data phase. A read gets a buffer of expected_ zeros for the drive to fill.
  // A write collects its bytes through bulkOut before it becomes Ready.
  if (expected_ == 0) {
    command.direction = Direction::None;
    phase_ = Phase::Ready;
  } else if (in) {
    command.direction = Direction::In;
    command.data.assign(expected_, 0);
    phase_ = Phase::Ready;
  } else {
    command.direction = Direction::Out;
    command.data.reserve(expected_);
    phase_ = Phase::DataOut;
  }
  ready_ = std::move(command);
}

void UsbMassStorage::answer(std::vector<std::uint8_t> dataIn, bool dataInPhase, std::uint32_t residue,
                            std::uint8_t status) {
  residue_ = residue;
  status_ = status;
  dataIn_ = std::move(dataIn);
  dataInSent_ = 0;
  // Reports with no data phase, or with expected_ of 0, go straight to Status.
  phase_ = dataInPhase && expected_ > 0 ? Phase::DataIn : Phase::Status;
}

std::vector<std::uint8_t> UsbMassStorage::statusWrapper() const {
  std::vector<std::uint8_t> out;
  out.reserve(kStatusBytes);
  putLe32(out, kStatusSignature);
  putLe32(out, tag_);
  putLe32(out, residue_);
  out.push_back(status_);
  return out;
}

}  // namespace drivesim
