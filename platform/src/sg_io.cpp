/*
 * Sends SCSI commands, and ATA commands wrapped in SCSI pass-through CDBs, to a device through the
 * Linux SG_IO ioctl. SgBackend::open opens the node, finds through sysfs the block disk behind it,
 * and builds an SgDevice holding the descriptor, the ioctl function that tests may replace, its
 * traits and a WriteGuard. SgDevice::scsi checks the command, asks the guard whether it may be
 * sent, fills an sg_io_hdr_t and reads what the kernel reported back into a ScsiOutcome. ata
 * builds a pass-through CDB, sends it through scsi and turns the result into an AtaOutcome.
 */
#include "platform/sg_io.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/debug.h"
#include "sg_io_ata.h"
#include "sg_io_guard.h"
#include "sg_io_sysfs.h"

namespace platform::storage::sgio {
namespace {

// Longest CDB sent here; an empty or longer one is refused with EINVAL.
constexpr std::size_t kMaxCdbBytes = 16;
constexpr unsigned kHostTimedOut = 0x03;      // DID_TIME_OUT
// Only the low three bits of driver_status are the driver's error code.
constexpr unsigned kDriverErrorMask = 0x07;   // above it: the sense flag and retry hints, not errors
constexpr unsigned kDriverTimedOut = 0x06;    // DRIVER_TIMEOUT
// UINT_MAX would mean "no time-out at all".
constexpr std::uint64_t kLongestTimeoutMs = UINT_MAX - 1;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // The source is left at -1 so that only one object closes the descriptor.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int realIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

// Multiplied in 64 bits so large values cannot wrap. Example: 5,000,000 s gives 5,000,000,000 ms,
// which is cut to UINT_MAX - 1.
unsigned timeoutMs(std::uint32_t seconds) {
  return static_cast<unsigned>(std::min(std::uint64_t{seconds} * 1000, kLongestTimeoutMs));
}

int dataDirection(Direction direction, std::span<const std::uint8_t> data) {
  if (!movesData(direction, data)) return SG_DXFER_NONE;
  return direction == Direction::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
}

std::uint8_t saturatedByte(unsigned value) { return static_cast<std::uint8_t>(std::min(value, 0xffu)); }

// Fills in what the kernel reported for a command that was carried.
void readBack(const sg_io_hdr_t& header, ScsiOutcome& outcome) {
  // `masked_status` is the status shifted right by one; only a driver that
  // leaves `status` empty needs it shifted back.
  outcome.scsiStatus = header.status != 0 ? header.status : static_cast<std::uint8_t>(header.masked_status << 1);
  // Saturated, so that a host or driver code above a byte never reads as 0.
  outcome.hostStatus = saturatedByte(header.host_status);
  outcome.driverStatus = saturatedByte(header.driver_status);
  outcome.senseLength = std::min<std::size_t>(header.sb_len_wr, kSenseBytes);

  // resid is what the kernel did not move. Example: dxfer_len 512 with resid 512 gives 0; a resid
  // of -8 would give 520, clamped to 512.
  const std::int64_t moved = std::int64_t{header.dxfer_len} - header.resid;
  outcome.transferred = static_cast<std::size_t>(std::clamp<std::int64_t>(moved, 0, header.dxfer_len));

  const unsigned driverError = header.driver_status & kDriverErrorMask;
  // A time-out may come from the host adapter or from the driver, so either code marks it.
  outcome.timedOut = header.host_status == kHostTimedOut || driverError == kDriverTimedOut;
  outcome.transportOk = header.host_status == 0 && driverError == 0;
}

class SgDevice final : public Device {
 public:
  SgDevice(FileDescriptor fd, IoctlFunction ioctl, DeviceTraits traits, WriteGuard guard)
      : fd_(std::move(fd)), ioctl_(std::move(ioctl)), traits_(traits), guard_(std::move(guard)) {}

  ScsiOutcome scsi(const ScsiCommand& command) override {
    ScsiOutcome outcome;
    if (command.cdb.empty() || command.cdb.size() > kMaxCdbBytes || command.data.size() > UINT_MAX) {
      outcome.osError = EINVAL;
      return outcome;
    }
    // Checked once before sending; the stop token is not consulted during the ioctl.
    if (command.stop.stop_requested()) {
      outcome.osError = ECANCELED;
      return outcome;
    }

    std::array<unsigned char, kMaxCdbBytes> cdb{};
    std::copy(command.cdb.begin(), command.cdb.end(), cdb.begin());
    const bool moves = movesData(command.direction, command.data);
    // The guard sees the raw CDB and whether data goes to the device, and may refuse commands that
    // write.
    const std::string refusal = guard_.refusal(command.cdb, moves && command.direction == Direction::Out);
    if (!refusal.empty()) {
      debug::output(refusal + "\n", debug::Level::Error);
      outcome.osError = EPERM;
      return outcome;
    }

    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = dataDirection(command.direction, command.data);
    header.cmd_len = static_cast<unsigned char>(command.cdb.size());
    header.cmdp = cdb.data();
    header.mx_sb_len = kSenseBytes;
    header.sbp = outcome.sense.data();
    header.dxfer_len = moves ? static_cast<unsigned>(command.data.size()) : 0;
    header.dxferp = moves ? command.data.data() : nullptr;
    header.timeout = timeoutMs(command.timeoutSeconds);

    errno = 0;
    if (ioctl_(fd_.get(), SG_IO, &header) != 0) {
      outcome.osError = errno != 0 ? errno : EIO;
      outcome.timedOut = outcome.osError == ETIMEDOUT;
      // The kernel filled no sense data on this path, so whatever the buffer holds is dropped.
      outcome.sense = {};
      return outcome;
    }
    readBack(header, outcome);
    return outcome;
  }

  AtaOutcome ata(const AtaCommand& command) override {
    // When no data moves, the carrier has no direction and an empty span, so SG_IO is told no data
    // moves; `extended` tells ataOutcomeFrom how to read the result.
    const auto cdb = ataPassThroughCdb(command);
    const bool moves = movesData(command.direction, command.data);
    const ScsiCommand carrier{.cdb = cdb,
                              .direction = moves ? command.direction : Direction::None,
                              .data = moves ? command.data : std::span<std::uint8_t>{},
                              .timeoutSeconds = command.timeoutSeconds,
                              .stop = command.stop};
    return ataOutcomeFrom(scsi(carrier), command.extended);
  }

  DeviceTraits traits() const override { return traits_; }
  std::string writeRefusal() const override { return guard_.writeRefusal(); }

 private:
  FileDescriptor fd_;
  IoctlFunction ioctl_;
  DeviceTraits traits_;
  WriteGuard guard_;
};

class SgBackend final : public Backend {
 public:
  // A null ioctl function means the real ::ioctl.
  SgBackend(IoctlFunction ioctl, block::sys::SystemView view, std::shared_ptr<block::sys::LaidOutDisks> laidOut)
      : ioctl_(ioctl ? std::move(ioctl) : IoctlFunction(realIoctl)),
        view_(std::move(view)),
        laidOut_(std::move(laidOut)) {}

  // Both sharing modes open alike: an exclusive open fails on a mounted disk.
  OpenOutcome open(std::string_view path, Sharing) override {
    // A NUL inside the path would open a different, shorter path.
    if (path.find('\0') != std::string_view::npos) return {nullptr, EINVAL};
    const std::string node(path);
    // Read-write so that commands writing data can be sent; O_NONBLOCK keeps the open from
    // blocking, and O_CLOEXEC keeps the descriptor out of programs started through exec.
    FileDescriptor fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return {nullptr, errno};
    // The disk is told by the node opened, not by its name.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return {nullptr, errno};
    // The disk is none when the node is not a device node or has no block disk behind it; the
    // guard is built with that.
    const auto deviceNode = view_.nodeOf(status);
    const auto disk = deviceNode ? block::sys::blockDeviceOf(view_.sysfs, *deviceNode) : std::nullopt;
    const DeviceTraits traits{.onUsb = isOnUsb(view_.sysfs, fd.get())};
    WriteGuard guard(view_, laidOut_, node, disk);
    return {std::make_unique<SgDevice>(std::move(fd), ioctl_, traits, std::move(guard)), 0};
  }

 private:
  IoctlFunction ioctl_;
  block::sys::SystemView view_;
  std::shared_ptr<block::sys::LaidOutDisks> laidOut_;
};

}  // namespace

std::shared_ptr<Backend> makeBackend(IoctlFunction ioctl, block::sys::SystemView view,
                                     std::shared_ptr<block::sys::LaidOutDisks> laidOut) {
  return std::make_shared<SgBackend>(std::move(ioctl), std::move(view), std::move(laidOut));
}

// Uses the default system paths apart from sysfs, and the one process-wide record of laid-out
// disks.
std::shared_ptr<Backend> makeBackend(IoctlFunction ioctl, std::filesystem::path sysfsRoot) {
  block::sys::SystemView view;
  view.sysfs = std::move(sysfsRoot);
  return makeBackend(std::move(ioctl), std::move(view), block::sys::laidOutByThisProgram());
}

}  // namespace platform::storage::sgio
