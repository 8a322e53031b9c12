#pragma once
// A loop device over an image file, with direct I/O between it and the
// file, as a disk that the benchmarks can hand both our code and the
// standard tools. It is set up with the kernel's loop ioctls and asks to be
// detached when its last user closes it, and this object is that user, so
// no exit of the program (a kill included) leaves the device behind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace bench {

class LoopDevice {
 public:
  // Attaches `image` from `offset` for `bytes` (0: to its end); why not,
  // when it cannot be had (no loop driver, no right to it, a file system
  // that takes no direct I/O).
  static std::variant<LoopDevice, std::string> attach(const std::filesystem::path& image, std::uint64_t offset = 0,
                                                      std::uint64_t bytes = 0);

  LoopDevice(LoopDevice&& other) noexcept;
  LoopDevice& operator=(LoopDevice&& other) noexcept;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();  // the device detaches once no one else holds it open

  const std::string& path() const { return path_; }

 private:
  LoopDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace bench
