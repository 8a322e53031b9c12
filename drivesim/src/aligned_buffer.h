#pragma once
// A byte buffer aligned for direct I/O of any logical block size, kept from
// transfer to transfer and grown when one needs more, so that a transfer
// allocates nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace drivesim::detail {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  static bool aligned(const void* at) { return reinterpret_cast<std::uintptr_t>(at) % kAlignment == 0; }

  // The first `bytes` of the buffer, holding whatever they held before;
  // empty when the memory cannot be had.
  std::span<std::uint8_t> first(std::size_t bytes) {
    if (bytes > capacity_) {
      const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
      bytes_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
      capacity_ = bytes_ ? rounded : 0;
      if (!bytes_) return {};
    }
    return {bytes_.get(), bytes};
  }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, FreeDeleter> bytes_;
  std::size_t capacity_ = 0;
};

}  // namespace drivesim::detail
