/*
 * Runs a percentage read/write test on a drive. Each cycle writes a pattern over the first part of
 * the drive in steps of up to 128 sectors, flushes, pauses, then verifies the same range unless
 * the request is write-only or a write has failed. CycleProgress scales LBA positions to fit an
 * int gauge and posts to its sink only when the shown per-mille changes. The first failure record
 * left in the buffer is kept aside and restored at the end, since later cycles reuse the buffer
 * for pattern. PortRwDrive adapts the per-port library calls to RwDrive.
 */
#include "station/rw_percentage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "devlib/controller_access.h"
#include "devlib/drive_state.h"
#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/vendor_protocol.h"
#include "platform/clock.h"

namespace fleetburn {
namespace {

constexpr std::uint32_t kStepSectors = 128;
// The failure kind written into the buffer when the drive's size reads as zero.
constexpr std::uint32_t kReadFailureKind = 2;
// The longest failure record: a mismatch's five 32-bit values.
constexpr std::size_t kRecordBytes = 20;

// Stores value little-endian in the first four bytes: 2 gives 02 00 00 00. The span must hold at
// least four bytes.
void PutLe32(std::span<std::uint8_t> at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The first failure's record. Later cycles build their pattern in the same
// buffer, so it is kept aside and put back at the end.
class FirstFailure {
 public:
  void Keep(std::span<const std::uint8_t> buffer) {
    // Only the first call copies, so later failures leave the first record in place. The buffer
    // must hold at least kRecordBytes.
    if (kept_) return;
    std::copy_n(buffer.begin(), kRecordBytes, record_.begin());
    kept_ = true;
  }
  // Without a failed transfer the buffer holds pattern, not a record: it is cleared.
  void PutBack(std::span<std::uint8_t> buffer) const { std::copy(record_.begin(), record_.end(), buffer.begin()); }

 private:
  std::array<std::uint8_t, kRecordBytes> record_{};
  bool kept_ = false;
};

enum class PassResult { Done, Failed };

template <typename Command>
PassResult Pass(std::uint64_t end, CycleProgress& progress, Command command) {
  std::uint64_t lba = 0;
  while (lba < end) {
    // Each step is 128 sectors or the remainder: an end of 300 gives steps of 128, 128 and 44.
    const auto sectors = static_cast<std::uint16_t>(std::min<std::uint64_t>(kStepSectors, end - lba));
    // Stops at the first failed step, leaving the gauge at the last completed position. end never
    // exceeds a 32-bit capacity in the callers here, so the LBA fits.
    if (!command(sectors, static_cast<std::uint32_t>(lba))) return PassResult::Failed;
    lba += sectors;
    progress.SetPosition(lba);
  }
  return PassResult::Done;
}

class PortRwDrive final : public RwDrive {
 public:
  explicit PortRwDrive(int port) : port_(port) {}

  // The sectors that can be addressed: on a USB-path drive one more than
  // the last LBA, so that the last sector is written and read back too.
  std::uint32_t Capacity() override { return devlib::GetLbaSectorCount(port_); }
  bool WritePattern(std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint32_t lba) override {
    return devlib::WriteLbaPattern(port_, buffer, sectors, lba);
  }
  bool VerifyPattern(std::span<std::uint8_t> buffer, std::uint16_t sectors, std::uint32_t lba) override {
    return devlib::VerifyLbaPattern(port_, buffer, sectors, lba);
  }
  bool Flush() override { return devlib::FlushCache(port_) == devlib::kCommandOk; }
  // The sleep is given the port's stop, and its result decides whether the test goes on.
  bool Pause(std::uint32_t ms) override { return platform::clock::sleepMs(ms, devlib::PortStop(port_)); }

 private:
  int port_;
};

}  // namespace

CycleProgress::CycleProgress(Sink sink) : sink_(std::move(sink)) {}

void CycleProgress::Show() {
  gauge_.shown = true;
  Post();
}

void CycleProgress::Hide() {
  gauge_.shown = false;
  Post();
}

void CycleProgress::SetCycle(std::uint32_t cycle, std::uint32_t cycles) {
  gauge_.label = std::to_string(cycle) + "/" + std::to_string(cycles);
  Post();
}

void CycleProgress::SetColour(std::uint32_t bgr) {
  // Unchanged colours post nothing, so the per-cycle calls do not repeat a post.
  if (gauge_.colour == bgr) return;
  gauge_.colour = bgr;
  Post();
}

void CycleProgress::SetRange(std::uint64_t end) {
  // Finds the smallest shift that brings end into int range: an end of 2^32 needs a shift of 2,
  // giving a maximum of 2^30.
  shift_ = 0;
  while ((end >> shift_) > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) ++shift_;
  gauge_.maximum = static_cast<int>(end >> shift_);
  // The position stands until the pass moves it; a gauge never shows more than its maximum.
  gauge_.position = std::min(gauge_.position, gauge_.maximum);
  Post();
}

void CycleProgress::SetPosition(std::uint64_t lba) {
  // Clamped so the position never passes the maximum.
  const int position = static_cast<int>(std::min<std::uint64_t>(lba >> shift_, static_cast<std::uint64_t>(gauge_.maximum)));
  if (position == gauge_.position) return;
  // gauge_.position keeps the last posted value, so small moves add up until one crosses a
  // per-mille step. With a maximum of 1000000, moving from 1000 to 1999 posts nothing, but 2000
  // posts.
  const bool seen = PerMille(position) != PerMille(gauge_.position);
  if (!seen) return;
  gauge_.position = position;
  Post();
}

int CycleProgress::PerMille(int position) const {
  if (gauge_.maximum <= 0) return 0;
  // Widened to 64 bits because position times 1000 can exceed int.
  return static_cast<int>(std::int64_t{position} * 1000 / gauge_.maximum);
}

void CycleProgress::Post() {
  if (sink_) sink_(gauge_);
}

bool RWTestPercentageWithProgress(RwDrive& drive, std::span<std::uint8_t> buffer, const RwTestRequest& request,
                                  CycleProgress& progress) {
  // A short buffer fails at once, before the gauge is shown or the buffer touched.
  if (buffer.size() < kRwBufferBytes) return false;
  FirstFailure first;
  // Every exit after Show goes through finish, which leaves the gauge green and hidden and, on
  // failure, restores the kept record.
  const auto finish = [&](bool ok) {
    progress.SetColour(kCycleGaugeGreen);
    progress.Hide();
    if (!ok) first.PutBack(buffer);
    return ok;
  };

  const std::uint32_t capacity = drive.Capacity();
  progress.Show();
  // A size that cannot be read would test nothing and pass.
  if (capacity == 0) {
    // Builds a failure record in place, the kind and then a zero, and keeps it as the first
    // failure.
    PutLe32(buffer.subspan(0, 4), kReadFailureKind);
    PutLe32(buffer.subspan(4, 4), 0);
    first.Keep(buffer);
    return finish(false);
  }
  const std::uint64_t end =
      request.percentage < 100 ? std::uint64_t{capacity} * request.percentage / 100 : std::uint64_t{capacity};

  bool ok = true;
  for (std::uint32_t cycle = 0; cycle < request.cycles; ++cycle) {
    progress.SetCycle(cycle + 1, request.cycles);
    // Red while writing, green while verifying.
    progress.SetColour(kCycleGaugeRed);
    progress.SetRange(end);
    const PassResult written = Pass(end, progress, [&](std::uint16_t sectors, std::uint32_t lba) {
      return drive.WritePattern(buffer, sectors, lba);
    });
    if (written == PassResult::Failed) {
      ok = false;
      first.Keep(buffer);
    }
    // A failed flush or pause ends the test at once, skipping the remaining cycles.
    if (!drive.Flush()) return finish(false);
    if (!drive.Pause(kRwSettleMs)) return finish(false);
    // Once anything has failed, later cycles still write, flush and pause, but never verify.
    if (request.writeOnly || !ok) continue;
    progress.SetColour(kCycleGaugeGreen);
    const PassResult verified = Pass(end, progress, [&](std::uint16_t sectors, std::uint32_t lba) {
      return drive.VerifyPattern(buffer, sectors, lba);
    });
    if (verified == PassResult::Failed) {
      ok = false;
      first.Keep(buffer);
    }
  }
  return finish(ok);
}

// Wraps the port in a PortRwDrive and runs the same test.
bool RWTestPercentageWithProgress(int port, std::span<std::uint8_t> buffer, const RwTestRequest& request,
                                  CycleProgress& progress) {
  PortRwDrive drive(port);
  return RWTestPercentageWithProgress(drive, buffer, request, progress);
}

}  // namespace fleetburn
