/*
 * Attaches an image file to a free loop device through /dev/loop-control and LOOP_CONFIGURE,
 * asking for direct I/O and autoclear, then checks in sysfs that the kernel really kept direct
 * I/O. A LoopDevice holds the one descriptor this code keeps on the device: moves hand it over and
 * leave -1 behind, and destruction closes it.
 */
#include "loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

namespace bench {
namespace {

constexpr int kAttempts = 10;  // another program may take the free device first

std::string Why(const std::string& what) { return what + ": " + std::system_category().message(errno); }

// The kernel may fall back to buffered I/O, which would measure the page cache.
bool DirectIoTaken(const std::string& device) {
  // The name after the last slash, "/dev/loop3" giving "loop3"; with no slash, npos + 1 wraps to 0
  // and the whole string is used.
  const std::string name = device.substr(device.rfind('/') + 1);
  std::ifstream dio("/sys/block/" + name + "/loop/dio");
  int on = 0;
  // A missing file or unreadable content counts as not taken.
  return static_cast<bool>(dio >> on) && on == 1;
}

}  // namespace

std::variant<LoopDevice, std::string> LoopDevice::attach(const std::filesystem::path& image, std::uint64_t offset,
                                                         std::uint64_t bytes) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return Why("/dev/loop-control");
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    ::close(control);
    return Why(image.string());
  }
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = Why("no free loop device");
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = Why(path);
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = bytes;
    config.info.lo_flags = LO_FLAGS_DIRECT_IO | LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
      // Saved because building the message and closing fd may overwrite errno.
      const int error = errno;
      why = Why(path);
      ::close(fd);
      // EBUSY means another program configured this device after GET_FREE named it, so another
      // free number is asked for; any other error ends the attempts.
      if (error == EBUSY) continue;
      break;
    }
    ::close(backing);
    ::close(control);
    LoopDevice device(fd, path);
    // On this path the local device is destroyed, closing fd, so autoclear detaches the loop
    // again.
    if (!DirectIoTaken(path)) return path + " does not take direct I/O on " + image.string();
    return device;
  }
  ::close(backing);
  ::close(control);
  return why;
}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LoopDevice::~LoopDevice() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace bench
