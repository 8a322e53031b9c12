/*
 * Simulates a storage drive that a host reaches through block, SCSI and ATA calls, with one mutex
 * serializing them over a DriveModel that holds the wire log, sector store, controller, an
 * optional AtaDevice and the chosen front end. Each host command first checks the caller's
 * generation, so a handle from before a replug fails with ENODEV. It then classifies the command
 * and takes any matching injected fault, which either ends the command through interrupt or lets
 * it run through the front end into a reusable reply buffer. Plugging bumps the generation,
 * replaces the unplug stop source and tells the plug and USB identity watchers while the lock is
 * held. Latency is spent only after the lock is released.
 */
#include "drivesim/drive.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <utility>

#include "aligned_buffer.h"
#include "ata_device.h"
#include "controller.h"
#include "fault_injector.h"
#include "front_end.h"
#include "lba_store.h"
#include "wire_entry.h"
#include "platform/clock.h"

namespace drivesim {

namespace detail {

// Members are built in declaration order, so wire exists before the controller is handed a
// reference to it; moving wire below controller would pass it an unconstructed log.
struct DriveModel {
  explicit DriveModel(const DriveConfig& config)
      : store(config), controller(config, wire) {
    wire.setEnabled(config.wireLog);
    // OwnUsb connects the front end to the store and controller directly and creates no AtaDevice.
    // Bridge and SataPort both put an AtaDevice between the front end and the store.
    switch (config.frontEnd) {
      case FrontEnd::OwnUsb:
        frontEnd = makeOwnUsb(config, wire, store, controller);
        break;
      case FrontEnd::Bridge:
        ata = std::make_unique<AtaDevice>(config, store, controller, wire);
        frontEnd = makeBridge(config, wire, *ata);
        break;
      case FrontEnd::SataPort:
        ata = std::make_unique<AtaDevice>(config, store, controller, wire);
        frontEnd = makeSataPort(*ata);
        break;
    }
  }

  WireLog wire;
  LbaStore store;
  TolvaneController controller;
  std::unique_ptr<AtaDevice> ata;  // none behind the controller's own USB interface
  std::unique_ptr<FrontEndDevice> frontEnd;
  FaultInjector faults;
  // Where a data-in reply is put together before it reaches the host; kept
  // from command to command, so that a read allocates nothing, and aligned,
  // so that a direct read of the image file lands in it at once.
  AlignedBuffer replyBuffer;
  // A model starts plugged in. generation counts replugs: plugLocked bumps it, and host handles
  // carry the value they were opened with so reachable can refuse them after a replug.
  bool plugged = true;
  std::uint64_t generation = 0;
};

// How a command ended that a fault took before the drive ran it.
struct Interruption {
  // Set for the Timeout and Stuck faults; the other interruptions report through osError alone.
  bool timedOut = false;
  int osError = 0;
  std::string note;
};

}  // namespace detail

namespace {

using platform::storage::AtaCommand;
using platform::storage::AtaOutcome;
using platform::storage::Direction;
using platform::storage::ScsiCommand;
using platform::storage::ScsiOutcome;

constexpr std::size_t kMaxCdbBytes = 16;
constexpr std::uint8_t kHostTimedOut = 0x03;  // as the kernel reports a command that ran out of time
constexpr std::uint8_t kBadSignature = 0xe4;
constexpr std::uint8_t kNoSenseKey = 0x00;

using detail::Interruption;

// The command's cost in real time, cut short by its stop.
void spend(const DriveConfig::Latency& latency, std::size_t bytes, const std::stop_token& stop) {
  // The predicate is never true, so wait_for returns only when the cost has elapsed or stop is
  // requested. The local mutex exists only because the wait needs one, and a zero or negative cost
  // skips the wait.
  const std::chrono::microseconds cost = latency.of(bytes);
  if (cost.count() <= 0) return;
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, cost, [] { return false; });
}

// Either side may be empty: joined("", "fault: delayed") gives "fault: delayed", and joined("a",
// "b") gives "a; b".
std::string joined(std::string first, const std::string& second) {
  if (second.empty()) return first;
  if (first.empty()) return second;
  return first + "; " + second;
}

// Kinds that leave no mark on a reply map to an empty string, which joined drops, so the drive's
// own note stands alone.
const char* replyFaultNote(FaultKind kind) {
  switch (kind) {
    case FaultKind::BadSignature: return "fault: bad signature";
    case FaultKind::ShortReply: return "fault: short reply";
    case FaultKind::ZeroReply: return "fault: zero reply";
    case FaultKind::Delay: return "fault: delayed";
    case FaultKind::AtaError: return "fault: ATA error";
    default: return "";
  }
}

// NO SENSE and RECOVERED ERROR only report: the command itself completed.
bool onlyReports(const FaultRule& rule) {
  return rule.senseKey == kNoSenseKey || rule.senseKey == detail::sense::kRecoveredError;
}

// Spoils a reply of `transferred` bytes as the fault says; gives back how much arrives.
std::size_t spoilReply(const std::optional<FaultRule>& fault, std::span<std::uint8_t> reply, std::size_t transferred) {
  // BadSignature overwrites only the first byte, ZeroReply clears the bytes moved, and ShortReply
  // cuts the count. For example, 512 bytes moved with no replyBytes arrive as 256, and replyBytes
  // of 600 is capped at 512.
  if (!fault) return transferred;
  switch (fault->kind) {
    case FaultKind::BadSignature:
      if (transferred > 0) reply[0] = kBadSignature;
      return transferred;
    case FaultKind::ZeroReply:
      std::fill_n(reply.begin(), transferred, std::uint8_t{0});
      return transferred;
    case FaultKind::ShortReply:
      return fault->replyBytes ? std::min(*fault->replyBytes, transferred) : transferred / 2;
    default:
      return transferred;
  }
}

// Whether the command writes every byte of the reply it moves: a read of
// the medium. The key tells what the command is as things stood when it
// arrived; a fault may let go of the drive's lock (a delay), after which
// they may stand otherwise, so a faulted command's reply starts blank.
bool fillsWholeReply(const detail::CommandKey& key, const std::optional<FaultRule>& fault) {
  return key.readsMedium && !fault;
}

// A stop requested by either the caller's stop or the drive's unplug, so that
// a command waiting on a fault ends with whichever comes first.
class StopOrUnplug {
 public:
  // Both callbacks request stop on ended_. If either token is already stopped, its callback runs
  // inside this constructor, so token() starts out stopped. ended_ is declared before the
  // callbacks, so it outlives them when they deregister.
  StopOrUnplug(const std::stop_token& stop, const std::stop_token& unplugged)
      : onStop_(stop, Request{&ended_}), onUnplug_(unplugged, Request{&ended_}) {}
  std::stop_token token() const { return ended_.get_token(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source ended_;
  std::stop_callback<Request> onStop_;
  std::stop_callback<Request> onUnplug_;
};

// The device side fills a buffer of its own on data-in, so that what never
// arrives leaves the caller's bytes untouched.
struct Reply {
  // `filledWhole`: the command writes every byte it moves (a read of the
  // medium), so what the last reply left can never show through.
  Reply(Direction direction, std::span<std::uint8_t> callerData, detail::AlignedBuffer& buffer, bool filledWhole)
      : caller(callerData), in(direction == Direction::In && !callerData.empty()), device(callerData) {
    if (!in) return;
    device = buffer.first(callerData.size());
    if (device.size() != callerData.size()) throw std::bad_alloc();
    // Any other reply starts blank, whatever the last one left.
    if (!filledWhole) std::fill(device.begin(), device.end(), std::uint8_t{0});
  }
  // Only the first `transferred` bytes reach the caller, so a short or failed reply leaves the
  // rest of the caller's buffer as it was.
  void deliver(std::size_t transferred) {
    if (in) std::copy_n(device.begin(), transferred, caller.begin());
  }

  std::span<std::uint8_t> caller;
  bool in;
  std::span<std::uint8_t> device;
};

}  // namespace

Drive::Drive(DriveConfig config)
    : config_(std::move(config)), model_(std::make_unique<detail::DriveModel>(config_)) {}

Drive::~Drive() = default;

WireLog& Drive::wire() { return model_->wire; }

void Drive::injectFault(FaultRule rule) {
  std::lock_guard lock(mutex_);
  model_->faults.add(rule);
}

void Drive::clearFaults() {
  std::lock_guard lock(mutex_);
  model_->faults.clear();
}

void Drive::unplug() {
  std::lock_guard lock(mutex_);
  unplugLocked();
}

// Stop is requested on every call, ending any wait in interrupt that holds this source's token.
// The watcher hears false only on the change from plugged, so a second unplug stays silent.
void Drive::unplugLocked() {
  const bool wasPlugged = std::exchange(model_->plugged, false);
  unplugged_.request_stop();
  if (wasPlugged && plugWatcher_) plugWatcher_(false);
}

void Drive::plug() {
  std::lock_guard lock(mutex_);
  plugLocked();
}

// Does nothing when already plugged, so no generation bump occurs. Otherwise the new generation
// invalidates older handles, and the fresh stop source keeps later waits from starting out
// stopped. The controller powers on before the AtaDevice.
void Drive::plugLocked() {
  if (model_->plugged) return;
  model_->plugged = true;
  ++model_->generation;
  unplugged_ = std::stop_source();
  model_->controller.powerOn();
  if (model_->ata) model_->ata->powerOn();
  // The power-up may boot a download: the tree learns the identity before the arrival.
  announceUsbIdentityLocked();
  if (plugWatcher_) plugWatcher_(true);
}

bool Drive::plugged() const {
  std::lock_guard lock(mutex_);
  return model_->plugged;
}

// The new watcher is called at once with the current state, under the lock, so it never misses the
// state that was in force when it was set.
void Drive::watchPlug(std::function<void(bool plugged)> watcher) {
  std::lock_guard lock(mutex_);
  plugWatcher_ = std::move(watcher);
  if (plugWatcher_) plugWatcher_(model_->plugged);
}

std::optional<UsbIdentity> Drive::firmwareUsbIdentity() const {
  std::lock_guard lock(mutex_);
  return firmwareUsbIdentityLocked();
}

// An identity exists only behind the controller's own USB interface and only while booted firmware
// reports mode 'U'; in every other case there is none.
std::optional<UsbIdentity> Drive::firmwareUsbIdentityLocked() const {
  if (config_.frontEnd != FrontEnd::OwnUsb) return std::nullopt;
  const detail::BootedFirmware* booted = model_->controller.booted();
  if (booted == nullptr || booted->mode != 'U') return std::nullopt;
  // String descriptors at 158, 192 and 242 of the identity page, each up to the next.
  return UsbIdentity{.vendorId = booted->usbVendorId(),
                     .productId = booted->usbProductId(),
                     .manufacturer = booted->usbString(158, 16),
                     .product = booted->usbString(192, 24),
                     .serial = booted->usbString(242, 24)};
}

std::optional<std::string> Drive::firmwareSerial() const {
  std::lock_guard lock(mutex_);
  const detail::BootedFirmware* booted = model_->controller.booted();
  if (booted == nullptr) return std::nullopt;
  // In mode 'U' the serial comes from the USB serial string; otherwise it comes from the
  // firmware's own serial.
  return booted->mode == 'U' ? booted->usbString(242, 24) : booted->serial();
}

void Drive::watchUsbIdentity(std::function<void(const std::optional<UsbIdentity>&)> watcher) {
  std::lock_guard lock(mutex_);
  identityWatcher_ = std::move(watcher);
  // Records what this watcher has been told, so that announceUsbIdentityLocked calls it again only
  // on a change.
  announcedIdentity_ = firmwareUsbIdentityLocked();
  if (identityWatcher_) identityWatcher_(announcedIdentity_);
}

// After every command that may have changed the running code.
void Drive::announceUsbIdentityLocked() {
  std::optional<UsbIdentity> now = firmwareUsbIdentityLocked();
  // An unchanged identity makes no call, so a watcher hears each change once, including a change
  // to no identity at all.
  if (now == announcedIdentity_) return;
  announcedIdentity_ = std::move(now);
  if (identityWatcher_) identityWatcher_(announcedIdentity_);
}

// The caller must hold mutex_; an unplugged drive and a stale generation both count as
// unreachable.
bool Drive::reachable(std::uint64_t generation) const {
  return model_->plugged && model_->generation == generation;
}

bool Drive::vendorMode() const {
  std::lock_guard lock(mutex_);
  return model_->controller.vendorMode();
}

RunState Drive::runState() const {
  std::lock_guard lock(mutex_);
  return model_->controller.runState();
}

std::uint8_t Drive::registerByte(std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  return model_->controller.registerByte(address);
}

std::vector<std::uint8_t> Drive::memory(std::uint32_t address, std::size_t length) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> bytes(length);
  // A failed read returns an empty vector rather than a partly filled one.
  if (!model_->controller.memory().read(address, bytes)) bytes.clear();
  return bytes;
}

std::vector<std::uint8_t> Drive::userSectors(std::uint64_t lba, std::uint32_t count) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> bytes(std::size_t{count} * detail::kSectorBytes);
  model_->store.readStored(lba, bytes);
  return bytes;
}

std::size_t Drive::storedSectorCount() const {
  std::lock_guard lock(mutex_);
  return model_->store.storedSectors();
}

std::size_t Drive::storedDataBytes() const {
  std::lock_guard lock(mutex_);
  return model_->store.heldDataBytes();
}

std::size_t Drive::dataMemoryBytes() const {
  std::lock_guard lock(mutex_);
  return model_->store.heldDataBytes() + model_->controller.heldBytes();
}

std::vector<std::uint8_t> Drive::eraseCountTable(std::uint8_t channel, std::uint8_t bank) const {
  std::lock_guard lock(mutex_);
  return model_->controller.eraseCountTable(channel, bank);
}

std::uint64_t Drive::nativeMaxAddress() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t sectors = model_->ata ? model_->ata->nativeSectors() : config_.sectorCount;
  // Gives the last addressable LBA, read from the AtaDevice when one exists. A drive with no
  // sectors also reports 0, the same as a one-sector drive.
  return sectors == 0 ? 0 : sectors - 1;
}

std::uint64_t Drive::currentMaxAddress() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t sectors = model_->ata ? model_->ata->currentSectors() : config_.sectorCount;
  return sectors == 0 ? 0 : sectors - 1;
}

std::optional<std::uint8_t> Drive::bridgeOption() const {
  std::lock_guard lock(mutex_);
  return model_->frontEnd->bridgeOption();
}

std::optional<std::uint8_t> Drive::pendingSubOp() const {
  std::lock_guard lock(mutex_);
  return model_->ata ? model_->ata->pendingSubOp() : std::nullopt;
}

std::vector<std::uint8_t> Drive::flashPage(std::uint8_t channel, std::uint8_t chipEnable, std::uint16_t block,
                                           std::uint16_t page) const {
  std::lock_guard lock(mutex_);
  const auto& flash = model_->controller.flash();
  // An absent chip or an out-of-range block or page gives an empty vector.
  if (!flash.present(channel, chipEnable) || !flash.inRange(block, page)) return {};
  std::vector<std::uint8_t> bytes(flash.pageBytes());
  flash.read({channel, chipEnable, block, page}, bytes);
  return bytes;
}

std::vector<FlashPageRef> Drive::reprogrammedPages() const {
  std::lock_guard lock(mutex_);
  std::vector<FlashPageRef> pages;
  for (const auto& a : model_->controller.reprogramAttempts()) pages.push_back({a.channel, a.chipEnable, a.block, a.page});
  return pages;
}

bool Drive::putFlashBytes(std::uint8_t channel, std::uint8_t chipEnable, std::uint16_t block, std::uint16_t page,
                          std::size_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto& flash = model_->controller.flash();
  if (!flash.present(channel, chipEnable) || !flash.inRange(block, page)) return false;
  // Testing offset first keeps pageBytes - offset from wrapping. With 4096-byte pages, offset 4000
  // and 100 bytes fail because 100 exceeds the 96 bytes left.
  if (offset > flash.pageBytes() || bytes.size() > flash.pageBytes() - offset) return false;
  flash.patch({channel, chipEnable, block, page}, offset, bytes);
  return true;
}

// Reads no shared state that changes, so it takes no lock.
platform::storage::DeviceTraits Drive::traits() const { return {.onUsb = model_->frontEnd->onUsb()}; }

Drive::BlockOpen Drive::hostBlockOpen() {
  std::lock_guard lock(mutex_);
  BlockOpen result;
  // The checks run in order and the first that fails wins. An open fault is consumed only when the
  // drive is plugged, and it is consumed even if the image error would have failed the open
  // anyway.
  if (!model_->plugged) {
    result.error = config_.path + ": the drive is not plugged in";
  } else if (model_->faults.takeForOpen()) {
    result.error = config_.path + ": the open failed";
  } else if (!model_->store.imageError().empty()) {
    result.error = config_.path + ": its image file cannot be used: " + model_->store.imageError();
  } else {
    result.opened = true;
    result.generation = model_->generation;
    // Behind an AtaDevice the size is its current sector count, not the native one.
    result.sectors = model_->ata ? model_->ata->currentSectors() : config_.sectorCount;
  }
  return result;
}

namespace {

// Whole sectors that lie below `sectors`.
bool blockFits(std::uint64_t lba, std::size_t bytes, std::uint64_t sectors) {
  // Rejects partial sectors. Testing lba <= sectors before the subtraction keeps it from wrapping:
  // with 100 sectors and a two-sector transfer, lba 98 fits but lba 99 does not.
  if (bytes % detail::kSectorBytes != 0) return false;
  const std::uint64_t count = bytes / detail::kSectorBytes;
  return lba <= sectors && count <= sectors - lba;
}

}  // namespace

bool Drive::hostBlockRead(std::uint64_t lba, std::span<std::uint8_t> out, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!reachable(generation)) return false;
  const std::uint64_t sectors = model_->ata ? model_->ata->currentSectors() : config_.sectorCount;
  if (!blockFits(lba, out.size(), sectors)) return false;
  // The store reports an error as an engaged optional, so an empty result means success.
  return !model_->store.read(lba, out).has_value();
}

bool Drive::hostBlockWrite(std::uint64_t lba, std::span<const std::uint8_t> in, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!reachable(generation)) return false;
  const std::uint64_t sectors = model_->ata ? model_->ata->currentSectors() : config_.sectorCount;
  if (!blockFits(lba, in.size(), sectors)) return false;
  return !model_->store.write(lba, in).has_value();
}

Drive::OpenResult Drive::hostOpen() {
  std::lock_guard lock(mutex_);
  if (!model_->plugged) return {false, ENODEV, 0};
  // Takes an open fault only when the drive is plugged, and reports it as EIO.
  if (model_->faults.takeForOpen()) return {false, EIO, 0};
  return {true, 0, model_->generation};
}

// Acts out a fault that ends the command before the drive runs it; nothing
// when the command is to run (after a delay, perhaps). Waits release the lock.
std::optional<Interruption> Drive::interrupt(const FaultRule& rule, std::unique_lock<std::mutex>& lock,
                                             const std::stop_token& stop, std::uint32_t timeoutSeconds,
                                             std::uint64_t generation) {
  // TransportFailure ends the command without releasing the lock. Replug leaves the drive plugged
  // under a new generation, so the caller's handle is stale from then on.
  switch (rule.kind) {
    case FaultKind::TransportFailure:
      return Interruption{.osError = EIO, .note = "fault: transport failure"};
    case FaultKind::Unplug:
      unplugLocked();
      return Interruption{.osError = ENODEV, .note = "fault: unplugged"};
    case FaultKind::Replug:
      unplugLocked();
      plugLocked();
      return Interruption{.osError = ENODEV, .note = "fault: re-plugged"};
    // The waits go through the clock, so that timers of the caller's time
    // line (a port's watchdog) fire on virtual time meanwhile; an unplug ends
    // them at once and fails the command.
    case FaultKind::Timeout: {
      // The token is taken before unlocking. A replug during the wait replaces unplugged_, but
      // this token still belongs to the old source, which the unplug stopped.
      const std::stop_token pulled = unplugged_.get_token();
      lock.unlock();
      {
        const StopOrUnplug ended(stop, pulled);
        platform::clock::sleepMs(std::uint64_t{timeoutSeconds} * 1000, ended.token());
      }
      lock.lock();
      // Re-checking after relocking turns both an unplug and an unplug-and-replug during the wait
      // into ENODEV.
      if (!reachable(generation)) return Interruption{.osError = ENODEV, .note = "fault: unplugged while timing out"};
      return Interruption{.timedOut = true, .note = "fault: timed out"};
    }
    case FaultKind::Hang: {
      const std::stop_token pulled = unplugged_.get_token();
      lock.unlock();
      {
        const StopOrUnplug ended(stop, pulled);
        platform::clock::waitUntilStopped(ended.token());
      }
      lock.lock();
      if (!reachable(generation)) return Interruption{.osError = ENODEV, .note = "fault: hung until unplugged"};
      return Interruption{.osError = ECANCELED, .note = "fault: hung until stopped"};
    }
    case FaultKind::Stuck: {
      const std::stop_token pulled = unplugged_.get_token();
      lock.unlock();
      // The caller's stop is not joined here, so only an unplug cuts the stall short.
      platform::clock::stallMs(std::uint64_t{timeoutSeconds} * 1000, pulled);
      lock.lock();
      if (!reachable(generation)) return Interruption{.osError = ENODEV, .note = "fault: stuck until unplugged"};
      return Interruption{.timedOut = true, .note = "fault: stuck until its time-out"};
    }
    case FaultKind::Delay: {
      const std::stop_token pulled = unplugged_.get_token();
      lock.unlock();
      {
        const StopOrUnplug ended(stop, pulled);
        platform::clock::sleepMs(rule.delayMs, ended.token());
      }
      lock.lock();
      if (!reachable(generation)) return Interruption{.osError = ENODEV, .note = "fault: unplugged while delayed"};
      // The delay has passed and the command goes on to run. Its reply still starts blank because
      // fillsWholeReply treats every faulted command that way.
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

ScsiOutcome Drive::hostScsi(const ScsiCommand& command, std::uint64_t generation) {
  ScsiOutcome outcome;
  // These checks need no drive state, so they run before the lock is taken.
  if (command.cdb.empty() || command.cdb.size() > kMaxCdbBytes) {
    outcome.osError = EINVAL;
    return outcome;
  }
  if (command.stop.stop_requested()) {
    outcome.osError = ECANCELED;
    return outcome;
  }
  std::unique_lock lock(mutex_);
  if (!reachable(generation)) {
    outcome.osError = ENODEV;
    return outcome;
  }
  auto& m = *model_;
  const detail::HostData offered{command.direction, command.data};
  const detail::CommandKey key = m.frontEnd->classifyScsi(command.cdb, offered);
  // Consumes the matching rule, so each injected fault fires once per take.
  const auto fault = m.faults.take(key);

  // The command is logged before any fault acts, so an interrupted command still leaves a wire
  // entry that its note annotates.
  const auto id = detail::recordReceived(m.wire, Layer::Scsi, {command.cdb.begin(), command.cdb.end()},
                                         command.direction, false, command.data);

  if (fault) {
    if (const auto ended = interrupt(*fault, lock, command.stop, command.timeoutSeconds, generation)) {
      m.wire.annotate(id, ended->note);
      outcome.timedOut = ended->timedOut;
      outcome.hostStatus = ended->timedOut ? kHostTimedOut : 0;
      outcome.osError = ended->osError;
      return outcome;
    }
  }

  detail::ScsiResult result;
  Reply reply(command.direction, command.data, m.replyBuffer, fillsWholeReply(key, fault));
  const bool checkCondition = fault && fault->kind == FaultKind::CheckCondition;
  // A CheckCondition whose sense key is neither NO SENSE nor RECOVERED ERROR keeps the drive from
  // running the command. The reporting keys let it run and, if it succeeds, replace GOOD with the
  // injected sense.
  if (checkCondition && !onlyReports(*fault)) {
    result = detail::checkCondition(fault->senseKey, fault->asc, fault->ascq, "injected");
    result.note = "fault: " + result.note;
  } else {
    detail::CommandFaults faults;
    if (fault && fault->kind == FaultKind::AtaError) faults.ataError = fault->ataError;
    result = m.frontEnd->scsi(command.cdb, {command.direction, reply.device}, faults);
    // Spoiling happens in the device buffer before delivery, so the caller sees the damaged bytes
    // and the reduced count together.
    result.transferred = spoilReply(fault, reply.device, result.transferred);
    result.note = joined(result.note, fault ? replyFaultNote(fault->kind) : "");
    if (checkCondition && result.status == detail::kGood) {
      const detail::ScsiResult reported = detail::checkCondition(fault->senseKey, fault->asc, fault->ascq, "injected");
      result.status = reported.status;
      result.sense = reported.sense;
      result.senseLength = reported.senseLength;
      result.note = joined(result.note, "fault: " + reported.note);
    }
  }
  reply.deliver(result.transferred);
  m.wire.annotate(id, result.note);
  // Any command may have booted new code, so the identity is checked after each one.
  announceUsbIdentityLocked();

  outcome.transportOk = true;
  outcome.scsiStatus = result.status;
  outcome.sense = result.sense;
  outcome.senseLength = result.senseLength;
  outcome.transferred = result.transferred;
  // Latency is spent outside the lock so other callers can proceed meanwhile. It is charged on the
  // caller's buffer size, not on the bytes transferred.
  lock.unlock();
  spend(config_.latency, command.data.size(), command.stop);
  return outcome;
}

AtaOutcome Drive::hostAta(const AtaCommand& command, std::uint64_t generation) {
  AtaOutcome outcome;
  if (command.stop.stop_requested()) {
    outcome.osError = ECANCELED;
    return outcome;
  }
  std::unique_lock lock(mutex_);
  if (!reachable(generation)) {
    outcome.osError = ENODEV;
    return outcome;
  }
  auto& m = *model_;
  const detail::CommandKey key = m.frontEnd->classifyAta(command);
  const auto fault = m.faults.take(key);
  // Unlike hostScsi, nothing is logged here unless a fault fires, because the device layers record
  // the command themselves.
  if (fault) {
    // The device layers log the command themselves; a fault gets an entry of its own ahead of them.
    const auto id = detail::recordReceived(m.wire, Layer::Ata, detail::taskFileBytes(command), command.direction,
                                           command.useDma, command.data, replyFaultNote(fault->kind));
    if (const auto ended = interrupt(*fault, lock, command.stop, command.timeoutSeconds, generation)) {
      m.wire.annotate(id, ended->note);
      outcome.timedOut = ended->timedOut;
      outcome.osError = ended->osError;
      return outcome;
    }
  }

  Reply reply(command.direction, command.data, m.replyBuffer, fillsWholeReply(key, fault));
  // The device gets a copy of the command whose data points at the reply buffer, so its writes
  // reach the caller only through deliver.
  AtaCommand forDevice = command;
  forDevice.data = reply.device;
  detail::CommandFaults faults;
  if (fault && fault->kind == FaultKind::AtaError) faults.ataError = fault->ataError;
  const detail::AtaResult result = m.frontEnd->ata(forDevice, faults);
  const std::size_t transferred = spoilReply(fault, reply.device, result.transferred);
  reply.deliver(transferred);
  announceUsbIdentityLocked();

  outcome.transportOk = true;
  outcome.current = result.current;
  outcome.previous = result.previous;
  outcome.transferred = transferred;
  lock.unlock();
  spend(config_.latency, command.data.size(), command.stop);
  return outcome;
}

}  // namespace drivesim
