/*
 * Turns device arrival and removal notices into one debounced port rescan. Notices come from the
 * device tree on its own thread and are posted to the apply thread; each restarts a timer, and
 * only the latest timer's expiry rescans. While held or during a run, one notice is remembered and
 * replayed when the hold ends. Callbacks reach the object only through a weak pointer to self_, so
 * those still queued after destruction do nothing.
 */
#include "station/hotplug.h"

#include <utility>

namespace fleetburn {

HotplugRescan::HotplugRescan(PortScanner& scanner, Post applyOn, std::function<bool()> runInProgress,
                             std::string line)
    : scanner_(scanner),
      applyOn_(std::move(applyOn)),
      runInProgress_(std::move(runInProgress)),
      line_(std::move(line)),
      self_(std::make_shared<HotplugRescan*>(this)) {}

// The subscription goes first so no new notice arrives; resetting self_ then turns every posted
// callback into a no-op.
HotplugRescan::~HotplugRescan() {
  subscription_.reset();  // no notice after this
  timer_.cancel();
  self_.reset();
}

// False when there is no tree to subscribe to or the subscription fails.
bool HotplugRescan::RegisterUsbNotification(platform::devices::DeviceTree* tree) {
  const std::shared_ptr<platform::devices::DeviceTree> current = platform::devices::currentDeviceTree();
  platform::devices::DeviceTree* source = tree != nullptr ? tree : current.get();
  if (source == nullptr) return false;
  // Notices come on the backend's thread; they are handled on the apply thread.
  subscription_ = source->subscribe(
      [post = applyOn_, weak = std::weak_ptr<HotplugRescan*>(self_)](const platform::devices::DeviceEvent& event) {
        post([weak, event] {
          if (const auto self = weak.lock()) (*self)->noticed(event);
        });
      });
  return subscription_ != nullptr;
}

void HotplugRescan::noticed(const platform::devices::DeviceEvent& event) {
  if (event.kind == platform::devices::EventKind::Removal && !event.isDisk) scanner_.DeviceRemoved(event.deviceId);
  WMDeviceChange(event.kind);
}

bool HotplugRescan::holding() const { return held_ || (runInProgress_ && runInProgress_()); }

void HotplugRescan::setHeld(bool held) {
  held_ = held;
  release();
}

void HotplugRescan::RunEnded() { release(); }

void HotplugRescan::release() {
  if (holding() || !heldNotice_) return;
  const platform::devices::EventKind kind = *heldNotice_;
  heldNotice_.reset();
  WMDeviceChange(kind);
}

void HotplugRescan::WMDeviceChange(platform::devices::EventKind kind) {
  if (holding()) {
    // Remembered, an arrival before a removal: one rescan follows the hold.
    if (heldNotice_ != platform::devices::EventKind::Arrival) heldNotice_ = kind;
    return;
  }
  scanner_.DisableStart();
  const std::uint64_t delay =
      kind == platform::devices::EventKind::Arrival ? kArrivalDebounceMs : kRemovalDebounceMs;
  // Example: a notice at generation 3 followed by one at 4 makes the first timer's expiry see 3
  // against 4 and return.
  const std::uint64_t generation = ++generation_;
  armed_ = true;
  timer_ = platform::clock::startTimer(
      line_, delay, [post = applyOn_, weak = std::weak_ptr<HotplugRescan*>(self_), generation, kind] {
        post([weak, generation, kind] {
          if (const auto self = weak.lock()) (*self)->expired(generation, kind);
        });
      });
}

void HotplugRescan::expired(std::uint64_t generation, platform::devices::EventKind kind) {
  if (generation != generation_ || !armed_) return;  // restarted since, or already taken
  armed_ = false;
  timer_.cancel();
  // A run began while the timer ran: its rescan waits for the run's end.
  if (holding()) {
    WMDeviceChange(kind);
    return;
  }
  // Counts the rescans actually started.
  ++expiries_;
  scanner_.RefreshPortsAndFocusStart();
}

}  // namespace fleetburn
