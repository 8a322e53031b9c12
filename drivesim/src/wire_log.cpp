/*
 * Keeps a bounded, mutex-guarded log of wire entries whose ids stay stable. firstId_ is the id of
 * the front entry, so ids keep counting across trimming and clear. Past kMaxEntries the oldest
 * entries go. Past kMaxDataOutBytes the oldest payloads are emptied in order, with firstPayloadId_
 * marking the first entry that may still hold one. annotate finds an entry by id.
 */
#include "drivesim/wire_log.h"

#include <algorithm>
#include <utility>

namespace drivesim {

std::vector<WireEntry> WireLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<WireEntry> WireLog::entries(Layer layer) const {
  std::lock_guard lock(mutex_);
  std::vector<WireEntry> picked;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(picked),
               [layer](const WireEntry& entry) { return entry.layer == layer; });
  return picked;
}

void WireLog::clear() {
  std::lock_guard lock(mutex_);
  // Advancing firstId_ keeps the next ids new, so annotate ignores ids given out before the clear.
  firstId_ += entries_.size();
  entries_.clear();
  dataOutBytes_ = 0;
  firstPayloadId_ = firstId_;
}

void WireLog::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool WireLog::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::uint64_t WireLog::record(WireEntry entry) {
  std::lock_guard lock(mutex_);
  // An id past the entries: its note goes nowhere.
  if (!enabled_) return firstId_ + entries_.size();
  dataOutBytes_ += entry.dataOut.size();
  entries_.push_back(std::move(entry));
  const std::uint64_t id = firstId_ + entries_.size() - 1;
  while (entries_.size() > kMaxEntries) {
    dataOutBytes_ -= entries_.front().dataOut.size();
    entries_.pop_front();
    ++firstId_;
  }
  // Dropping entries from the front may pass the payload mark, so it is raised to the first entry
  // that remains.
  firstPayloadId_ = std::max(firstPayloadId_, firstId_);
  // The newest entry keeps its payload whatever its size.
  while (dataOutBytes_ > kMaxDataOutBytes && firstPayloadId_ < id) {
    auto& payload = entries_[firstPayloadId_ - firstId_].dataOut;
    dataOutBytes_ -= payload.size();
    // Swapping with an empty vector gives back the capacity, not just the size.
    std::vector<std::uint8_t>().swap(payload);
    ++firstPayloadId_;
  }
  return id;
}

void WireLog::annotate(std::uint64_t id, std::string note) {
  std::lock_guard lock(mutex_);
  // An entry cleared away in the meantime keeps no note.
  if (id < firstId_ || id - firstId_ >= entries_.size()) return;
  entries_[id - firstId_].note = std::move(note);
}

}  // namespace drivesim
