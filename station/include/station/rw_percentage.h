#pragma once
// The surface test behind items 23 to 25: each cycle writes the LBA pattern
// over the first part (or all) of the drive, flushes its cache, lets it
// settle and reads the range back, while the port panel's cycle gauge and
// label show the pass and the cycle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "station/cycle_gauge.h"

namespace fleetburn {

struct RwTestRequest {
  std::uint16_t percentage = 100;  // of the drive's capacity; 100 and more: all of it
  bool writeOnly = false;
  std::uint16_t cycles = 1;
};

// The cycle gauge and label as the test drives them. Every change is handed
// to the sink, in order, as the whole picture; the gauge position only when
// its per-mille value changes, since a pass over a large drive sets it
// millions of times. A range of 2^31 sectors or more is shifted down until
// it fits the gauge's int.
class CycleProgress {
 public:
  using Sink = std::function<void(const CycleGauge&)>;

  explicit CycleProgress(Sink sink = {});

  void Show();
  void Hide();
  void SetCycle(std::uint32_t cycle, std::uint32_t cycles);  // the label "cycle/cycles"
  void SetColour(std::uint32_t bgr);
  void SetRange(std::uint64_t end);
  void SetPosition(std::uint64_t lba);

  const CycleGauge& gauge() const { return gauge_; }

 private:
  int PerMille(int position) const;
  void Post();

  Sink sink_;
  CycleGauge gauge_;
  unsigned shift_ = 0;
};

// The drive operations the test uses; the port's own go to the device
// library, tests put a fake in their place.
class RwDrive {
 public:
  virtual ~RwDrive() = default;
  virtual std::uint32_t Capacity() = 0;  // 0 when it cannot be read
  // The pattern of `sectors` sectors at `lba`; a failure leaves its record at the buffer's start.
  virtual bool WritePattern(std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint32_t lba) = 0;
  virtual bool VerifyPattern(std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint32_t lba) = 0;
  virtual bool Flush() = 0;
  virtual bool Pause(std::uint32_t ms) = 0;  // false when the port was stopped meanwhile
};

// The pause after each flush, before the read-back.
inline constexpr std::uint32_t kRwSettleMs = 3000;
// The work buffer the test builds each command in.
inline constexpr std::size_t kRwBufferBytes = 65536;

// True when every pass of every cycle succeeded. On false the buffer starts
// with the record of the first failure (a write or read failure: kind 1 or
// 2 and the LBA; a mismatch: 3, the LBA, the expected word, the word found
// and its index), or with zeros when no transfer failed (a failed flush, a
// stop). A capacity that cannot be read fails with the read record {2, 0}.
// The gauge and the label are hidden on every exit.
bool RWTestPercentageWithProgress(RwDrive& drive, std::span<std::uint8_t> buffer, const RwTestRequest& request,
                                  CycleProgress& progress);
// The same on the drive of `port`, its pause ended by the port's stop.
bool RWTestPercentageWithProgress(int port, std::span<std::uint8_t> buffer, const RwTestRequest& request,
                                  CycleProgress& progress);

}  // namespace fleetburn
