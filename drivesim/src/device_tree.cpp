/*
 * Emulates the host's view of USB hubs, devices and disks for a set of simulated drives, answering
 * enumeration queries and raising arrival and removal notices. TreeState keeps the described
 * model, the drives, their last reported plug state and USB identities under one mutex; each query
 * first applies the queued plug changes and then derives presence from the model. Drives report
 * plug and identity changes through watchers that only queue them in EventHub. From the first
 * subscription on, a dispatcher thread applies those changes through the tree and hands each
 * raised event to the subscribers that existed before it was raised. EmulatedDeviceTree and
 * TreeHub forward to TreeState.
 */
#include "drivesim/device_tree.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "drivesim/drive.h"
#include "usb_model.h"

namespace drivesim {

namespace pd = platform::devices;

namespace detail {
namespace {

// Used as the device type of every number deviceNumber() hands out.
constexpr std::uint32_t kDiskDeviceType = 7;  // the system's type number of a disk

// A drive plugged in or out, or one that reset and reports another USB identity.
struct PlugChange {
  const Drive* drive = nullptr;
  bool plugged = false;
  // When set, the change goes to applyIdentity and `plugged` is not read; an empty `identity`
  // means the drive reports none, so its described identity comes back.
  bool identityChange = false;
  std::optional<UsbIdentity> identity{};
};

struct Subscriber {
  // `first` is the hub's next event number at the moment of subscribing, so events already raised
  // but still queued are skipped for this subscriber.
  explicit Subscriber(std::function<void(const pd::DeviceEvent&)> f, std::uint64_t first)
      : callback(std::move(f)), firstEvent(first) {}
  std::function<void(const pd::DeviceEvent&)> callback;
  const std::uint64_t firstEvent;  // events numbered below it happened before it subscribed
  std::recursive_mutex delivering;  // held around each callback; a callback may end its own subscription
  bool active = true;               // under `delivering`
};

}  // namespace

// Between the tree, the drives' plug watchers, the delivering thread and the
// subscriptions: plug changes waiting to be applied, raised events waiting to
// be delivered, and the subscribers. Whoever holds it may outlive the tree.
class EventHub {
 public:
  // Called from the drive's watcher while the drive holds its own lock, so it only queues the
  // change and wakes the dispatcher; the tree applies it later in applyLocked.
  void plugChanged(const Drive* drive, bool plugged) {
    std::lock_guard lock(mutex_);
    changes_.push_back({drive, plugged, false, std::nullopt});
    wake_.notify_all();
  }

  void identityChanged(const Drive* drive, const std::optional<UsbIdentity>& identity) {
    std::lock_guard lock(mutex_);
    changes_.push_back({drive, false, true, identity});
    wake_.notify_all();
  }

  // Hands the whole queue over and leaves it empty, so each change is applied once, by whichever
  // caller takes it first: a query under the tree's lock or the dispatcher.
  std::vector<PlugChange> takePlugChanges() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

  // Every event takes a number even when nobody subscribes, but it is queued only when at least
  // one subscriber exists, so events raised with no subscribers are dropped.
  void raise(const std::vector<pd::DeviceEvent>& events) {
    std::lock_guard lock(mutex_);
    for (const pd::DeviceEvent& event : events) {
      const std::uint64_t number = nextEvent_++;
      if (!subscribers_.empty()) events_.push_back({number, event});
    }
    wake_.notify_all();
  }

  std::shared_ptr<Subscriber> add(std::function<void(const pd::DeviceEvent&)> callback) {
    std::lock_guard lock(mutex_);
    auto subscriber = std::make_shared<Subscriber>(std::move(callback), nextEvent_);
    subscribers_.push_back(subscriber);
    return subscriber;
  }

  // Marks the subscriber inactive under its delivery lock first: a callback already running
  // finishes before this returns, and none runs afterwards. The lock is recursive, so a callback
  // can end its own subscription without deadlocking.
  void remove(const std::shared_ptr<Subscriber>& subscriber) {
    {
      std::lock_guard guard(subscriber->delivering);
      subscriber->active = false;
    }
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
  }

  // Wakes the dispatcher so it leaves its loop, and releases every waitIdle caller.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }

  // From the first subscription on, a thread of the tree's own applies and delivers.
  void dispatching() {
    std::lock_guard lock(mutex_);
    dispatching_ = true;
  }

  // Before the dispatcher exists nobody applies queued plug changes, so they count against
  // idleness only once dispatching is set; stopping releases the wait at once.
  void waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] {
      return stopping_ || (events_.empty() && !delivering_ && (changes_.empty() || !dispatching_));
    });
  }

  // The delivering thread: applies plug changes through the tree while it
  // lives, and hands each event to the subscribers that were there before it.
  static void run(const std::shared_ptr<EventHub>& hub, const std::weak_ptr<TreeState>& tree);

 private:
  // The number is compared with a subscriber's firstEvent to decide whether that subscriber
  // receives the event.
  struct Queued {
    std::uint64_t number = 0;
    pd::DeviceEvent event;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<PlugChange> changes_;
  std::deque<Queued> events_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  // Next number raise() assigns; add() copies it into the new subscriber's firstEvent.
  std::uint64_t nextEvent_ = 0;
  bool dispatching_ = false;
  // True while callbacks run without the hub's lock, so waitIdle does not return in the middle of
  // a delivery.
  bool delivering_ = false;
  bool stopping_ = false;
};

// What is present, per hub and per device of the model.
struct Presence {
  // Indexed like the model's hubs and devices.
  std::vector<bool> hubs;
  std::vector<bool> devices;
};

// One node of the tree in the order the system enumerates it.
struct Entry {
  // For Hub the index is into the hubs; for Device and Disk it is into the devices, and a disk
  // shares the index of its device.
  enum Kind { Hub, Device, Disk } kind;
  int index;
};

class TreeState : public std::enable_shared_from_this<TreeState> {
 public:
  TreeState() : hub_(std::make_shared<EventHub>()) {}

  // Stops the hub first so the dispatcher's loop ends. Joining a thread from itself fails, so when
  // the last owner lets go inside a callback the dispatcher is detached instead; it only holds the
  // hub and a weak pointer to the tree.
  ~TreeState() {
    hub_->stop();
    if (!dispatcher_.joinable()) return;
    // The last owner may let go on the delivering thread itself, from a callback.
    if (dispatcher_.get_id() == std::this_thread::get_id()) {
      dispatcher_.detach();
    } else {
      dispatcher_.join();
    }
  }

  const std::shared_ptr<EventHub>& hub() const { return hub_; }

  void applyPlugChanges() {
    std::lock_guard lock(mutex_);
    applyLocked();
  }

  // Finds the drives not yet watched under the lock, registers their watchers without holding it,
  // then applies pending changes against the old model before swapping in the new description.
  // With `arrived` set, it raises an arrival for the USB instance and another for the disk of each
  // present device backed by that drive; with null, no events.
  void describe(UsbModel model, std::vector<std::shared_ptr<Drive>> drives, const Drive* arrived) {
    std::vector<std::shared_ptr<Drive>> unwatched;
    {
      std::lock_guard lock(mutex_);
      for (const auto& drive : drives) {
        if (!watched_.contains(drive.get())) unwatched.push_back(drive);
      }
    }
    // The watcher runs under the drive's lock: it only posts the change.
    for (const auto& drive : unwatched) {
      // The watchers hold the hub, not the tree, so a drive may still post after the tree is gone.
      drive->watchPlug([hub = hub_, raw = drive.get()](bool plugged) { hub->plugChanged(raw, plugged); });
      drive->watchUsbIdentity([hub = hub_, raw = drive.get()](const std::optional<UsbIdentity>& identity) {
        hub->identityChanged(raw, identity);
      });
    }
    std::lock_guard lock(mutex_);
    for (const auto& drive : unwatched) watched_.insert(drive.get());
    applyLocked();  // against the drives as they were, so that a replaced drive's removal is told
    described_ = std::move(model);
    drives_ = std::move(drives);
    driveByPath_.clear();
    for (const auto& drive : drives_) driveByPath_[drive->config().path] = drive;
    // Reapplies the identities drives have reported onto the fresh description.
    modelFromDescription();
    if (!arrived) return;
    const Presence present = presence();
    std::vector<pd::DeviceEvent> events;
    for (std::size_t i = 0; i < model_.devices.size(); ++i) {
      const ModelDevice& device = model_.devices[i];
      if (device.drivePath != arrived->config().path || !present.devices[i]) continue;
      events.push_back({pd::EventKind::Arrival, device.usb.instanceId, false});
      events.push_back({pd::EventKind::Arrival, device.diskId, true});
    }
    hub_->raise(events);
  }

  std::unique_ptr<pd::Subscription> subscribe(std::function<void(const pd::DeviceEvent&)> callback);

  // Disks come in enumeration order; a disk marked as having no parent reports an empty parent id
  // and parent node 0.
  std::vector<pd::UsbDisk> listUsbDisks() {
    std::lock_guard lock(mutex_);
    applyLocked();
    const Presence present = presence();
    std::vector<pd::UsbDisk> disks;
    for (const Entry& entry : enumerationOrder()) {
      if (entry.kind != Entry::Disk || !present.devices[static_cast<std::size_t>(entry.index)]) continue;
      const ModelDevice& device = model_.devices[static_cast<std::size_t>(entry.index)];
      disks.push_back({.devicePath = device.drivePath,
                       .diskId = device.diskId,
                       .parentUsbDeviceId = device.diskWithoutParent ? "" : device.usb.instanceId,
                       .diskNode = device.diskNode,
                       .parentNode = device.diskWithoutParent ? 0 : device.usb.node});
    }
    return disks;
  }

  // The number is the drive's 1-based position in the order drives were added, so the second drive
  // gets 2; an unknown or unreachable drive yields nothing.
  std::optional<pd::DeviceNumber> deviceNumber(const std::string& path) {
    std::lock_guard lock(mutex_);
    applyLocked();
    const auto found = std::find_if(drives_.begin(), drives_.end(),
                                    [&path](const auto& drive) { return drive->config().path == path; });
    if (found == drives_.end() || !reachableLocked(**found, presence())) return std::nullopt;
    return pd::DeviceNumber{.deviceType = kDiskDeviceType,
                            .number = static_cast<std::uint32_t>(found - drives_.begin() + 1),
                            .partition = 0};
  }

  // Matches either a drive's path or its disk node and answers the node; it neither applies
  // pending changes nor checks presence.
  std::optional<std::string> diskBlockNode(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& drive : drives_) {
      std::string node = diskNodeOf(drive->config().path);
      if (path == drive->config().path || path == node) return node;
    }
    return std::nullopt;
  }

  // Lists reachable drives in the order they were added, whatever their place in the USB tree.
  std::vector<pd::DeviceTree::DiskInterface> listDiskInterfaces() {
    std::lock_guard lock(mutex_);
    applyLocked();
    const Presence present = presence();
    std::vector<pd::DeviceTree::DiskInterface> disks;
    for (const auto& drive : drives_) {
      if (!reachableLocked(*drive, present)) continue;
      const DriveConfig& config = drive->config();
      disks.push_back({.openPath = config.path,
                       .busKind = busOf(config),
                       .volumeTag = config.volumeTag,
                       .holdsRunningSystem = config.systemDisk});
    }
    return disks;
  }

  // Root hubs are listed first, whether present or not, with their own root flag; nested hubs
  // follow in enumeration order, only when present, and never marked as root.
  std::vector<pd::HubInterface> listHubInterfaces() {
    std::lock_guard lock(mutex_);
    applyLocked();
    const Presence present = presence();
    std::vector<pd::HubInterface> interfaces;
    for (const ModelHub& hub : model_.hubs) {
      if (hub.parent < 0) interfaces.push_back({hub.path, hub.rootHub});
    }
    for (const Entry& entry : enumerationOrder()) {
      const auto i = static_cast<std::size_t>(entry.index);
      if (entry.kind == Entry::Hub && model_.hubs[i].parent >= 0 && present.hubs[i]) {
        interfaces.push_back({model_.hubs[i].path, false});
      }
    }
    return interfaces;
  }

  // The name of the present hub that opens under this path or name, if it may be opened.
  std::optional<std::string> hubToOpen(const std::string& pathOrName) {
    std::lock_guard lock(mutex_);
    applyLocked();
    const Presence present = presence();
    const std::string wanted = bareName(pathOrName);
    for (std::size_t i = 0; i < model_.hubs.size(); ++i) {
      const ModelHub& hub = model_.hubs[i];
      if (present.hubs[i] && !hub.openFails && bareName(hub.path) == wanted) return hub.name;
    }
    return std::nullopt;
  }

  // Hubs are searched before devices, case-insensitively, and only present ones; the first match
  // wins.
  std::optional<std::string> findDeviceIdByDriverKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    applyLocked();
    const Presence present = presence();
    const std::string wanted = lowered(key);
    for (std::size_t i = 0; i < model_.hubs.size(); ++i) {
      if (present.hubs[i] && lowered(model_.hubs[i].usb.driverKey) == wanted) return model_.hubs[i].usb.instanceId;
    }
    for (std::size_t i = 0; i < model_.devices.size(); ++i) {
      if (present.devices[i] && lowered(model_.devices[i].usb.driverKey) == wanted) {
        return model_.devices[i].usb.instanceId;
      }
    }
    return std::nullopt;
  }

  // Calls `read` with the port of a present hub and, when the port holds a
  // present hub or device, its USB side; nothing when the hub is gone or has
  // no such port.
  template <typename Result, typename Read>
  std::optional<Result> onPort(const std::string& hubName, int port, Read read) {
    // Ports are numbered from 1. A present child hub takes precedence over a device on the same
    // port; `usb` stays null when the port is empty or its occupant is absent.
    std::lock_guard lock(mutex_);
    applyLocked();
    const Presence present = presence();
    const int hubIndex = indexOfHub(hubName);
    if (hubIndex < 0 || !present.hubs[static_cast<std::size_t>(hubIndex)]) return std::nullopt;
    const ModelHub& hub = model_.hubs[static_cast<std::size_t>(hubIndex)];
    if (port < 1 || port > static_cast<int>(hub.ports.size())) return std::nullopt;
    const ModelPort& p = hub.ports[static_cast<std::size_t>(port - 1)];
    const ModelHub* childHub = nullptr;
    const UsbFunction* usb = nullptr;
    if (p.hub >= 0 && present.hubs[static_cast<std::size_t>(p.hub)]) {
      childHub = &model_.hubs[static_cast<std::size_t>(p.hub)];
      usb = &childHub->usb;
    } else if (p.device >= 0 && present.devices[static_cast<std::size_t>(p.device)]) {
      usb = &model_.devices[static_cast<std::size_t>(p.device)].usb;
    }
    return read(p, childHub, usb);
  }

  // A hub configured to fail its node information answers nothing even while present.
  std::optional<int> portCount(const std::string& hubName) {
    std::lock_guard lock(mutex_);
    applyLocked();
    const int hubIndex = indexOfHub(hubName);
    if (hubIndex < 0 || !presence().hubs[static_cast<std::size_t>(hubIndex)]) return std::nullopt;
    const ModelHub& hub = model_.hubs[static_cast<std::size_t>(hubIndex)];
    if (hub.nodeInfoFails) return std::nullopt;
    return static_cast<int>(hub.ports.size());
  }

  bool setPortPlugged(const PortRef& at, bool plug);

 private:
  static std::string bareName(std::string_view pathOrName) {
    // The prefixes are four characters long, so a name with either prefix becomes the same lowered
    // name as one without it.
    if (pathOrName.starts_with("\\\\?\\") || pathOrName.starts_with("\\\\.\\")) pathOrName.remove_prefix(4);
    return lowered(pathOrName);
  }

  // Exact, case-sensitive name match; -1 when no hub has the name.
  int indexOfHub(const std::string& name) const {
    for (std::size_t i = 0; i < model_.hubs.size(); ++i) {
      if (model_.hubs[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  // A drive that has never reported its plug state counts as unplugged, and so does a null drive.
  bool pluggedLocked(const Drive* drive) const {
    const auto found = plugged_.find(drive);
    return found != plugged_.end() && found->second;
  }

  // Plugged in and, when it sits in the USB tree, present there.
  bool reachableLocked(const Drive& drive, const Presence& present) const {
    // A drive outside the model keeps its plug state; one in the model takes the presence of the
    // last of its devices.
    bool reachable = pluggedLocked(&drive);
    for (std::size_t i = 0; i < model_.devices.size(); ++i) {
      if (model_.devices[i].drivePath == drive.config().path) reachable = present.devices[i];
    }
    return reachable;
  }

  // An explicit host bus wins; otherwise a SATA-port front end reports Ide and any other front end
  // Usb.
  static pd::DeviceTree::BusKind busOf(const DriveConfig& config) {
    using Bus = pd::DeviceTree::BusKind;
    switch (config.hostBus) {
      case HostBus::Scsi: return Bus::Scsi;
      case HostBus::Sbp2: return Bus::Sbp2;
      case HostBus::ByFrontEnd: break;
    }
    return config.frontEnd == FrontEnd::SataPort ? Bus::Ide : Bus::Usb;
  }

  const Drive* driveOf(const ModelDevice& device) const {
    const auto found = driveByPath_.find(device.drivePath);
    return found == driveByPath_.end() ? nullptr : found->second.get();
  }

  // A port with a fixed status reports that status, and nothing behind it enumerates.
  static bool enumerates(const ModelPort& port) { return !port.status.has_value(); }

  // Hubs are resolved in index order and each reads its parent's entry as already computed, so a
  // parent must come before its children; a hub listed before its parent stays absent.
  Presence presence() const {
    Presence present{std::vector<bool>(model_.hubs.size()), std::vector<bool>(model_.devices.size())};
    for (std::size_t i = 0; i < model_.hubs.size(); ++i) {
      const ModelHub& hub = model_.hubs[i];
      if (hub.parent < 0) {
        present.hubs[i] = true;
        continue;
      }
      const ModelHub& parent = model_.hubs[static_cast<std::size_t>(hub.parent)];
      present.hubs[i] = present.hubs[static_cast<std::size_t>(hub.parent)] &&
                        enumerates(parent.ports[static_cast<std::size_t>(hub.parentPort - 1)]) &&
                        !hubsOut_.contains(hub.name);
    }
    for (std::size_t i = 0; i < model_.devices.size(); ++i) {
      const ModelDevice& device = model_.devices[i];
      const ModelHub& hub = model_.hubs[static_cast<std::size_t>(device.hub)];
      // Devices without a drive are pulled out by hub name and port; a drive's device is attached
      // while the drive is plugged and not in the middle of a re-enumeration.
      const bool attached = device.drivePath.empty()
                                ? !devicesOut_.contains({hub.name, device.port})
                                : pluggedLocked(driveOf(device)) && !resetting_.contains(driveOf(device));
      present.devices[i] = present.hubs[static_cast<std::size_t>(device.hub)] &&
                           enumerates(hub.ports[static_cast<std::size_t>(device.port - 1)]) && attached;
    }
    return present;
  }

  // Depth first from each root hub: at every port the child hub's subtree comes before the port's
  // device, and a drive-backed device is followed by its disk. For a root whose port 1 holds hub
  // H2 with drive device D, the order is root, H2, D, disk of D.
  std::vector<Entry> enumerationOrder() const {
    std::vector<Entry> order;
    const auto visit = [&](const auto& self, int hubIndex) -> void {
      order.push_back({Entry::Hub, hubIndex});
      for (const ModelPort& port : model_.hubs[static_cast<std::size_t>(hubIndex)].ports) {
        if (port.hub >= 0) self(self, port.hub);
        if (port.device < 0) continue;
        order.push_back({Entry::Device, port.device});
        if (!model_.devices[static_cast<std::size_t>(port.device)].drivePath.empty()) {
          order.push_back({Entry::Disk, port.device});
        }
      }
    };
    for (std::size_t i = 0; i < model_.hubs.size(); ++i) {
      if (model_.hubs[i].parent < 0) visit(visit, static_cast<int>(i));
    }
    return order;
  }

  // The notices that take the tree from `before` to what is present now:
  // removals deepest first, then arrivals from the top.
  void raiseChanges(const Presence& before) {
    const Presence after = presence();
    const std::vector<Entry> order = enumerationOrder();
    // A disk reads its device's presence, so the two always change together.
    const auto wasAndIs = [&](const Entry& e, const Presence& p) {
      const auto i = static_cast<std::size_t>(e.index);
      return e.kind == Entry::Hub ? p.hubs[i] : p.devices[i];
    };
    const auto eventOf = [this](const Entry& e, pd::EventKind kind) {
      const auto i = static_cast<std::size_t>(e.index);
      switch (e.kind) {
        case Entry::Hub: return pd::DeviceEvent{kind, model_.hubs[i].usb.instanceId, false};
        case Entry::Device: return pd::DeviceEvent{kind, model_.devices[i].usb.instanceId, false};
        case Entry::Disk: break;
      }
      return pd::DeviceEvent{kind, model_.devices[i].diskId, true};
    };
    std::vector<pd::DeviceEvent> events;
    for (auto e = order.rbegin(); e != order.rend(); ++e) {
      if (wasAndIs(*e, before) && !wasAndIs(*e, after)) events.push_back(eventOf(*e, pd::EventKind::Removal));
    }
    for (const Entry& e : order) {
      if (!wasAndIs(e, before) && wasAndIs(e, after)) events.push_back(eventOf(e, pd::EventKind::Arrival));
    }
    hub_->raise(events);
  }

  // The devices as described, with the identities their drives report now.
  void modelFromDescription() {
    // Rebuilt from the description every time, so a drive that stops reporting an identity goes
    // back to the described one.
    model_ = described_;
    for (std::size_t i = 0; i < model_.devices.size(); ++i) {
      const Drive* drive = driveOf(model_.devices[i]);
      const auto reported = drive ? identities_.find(drive) : identities_.end();
      if (reported != identities_.end()) reportIdentity(model_, i, reported->second);
    }
  }

  // A drive that reset leaves the host and comes back as what it reports now.
  void applyIdentity(const PlugChange& change) {
    // The first report of a drive swaps the identity silently: with no reset marked, both
    // raiseChanges calls find presence unchanged. A repeated report of the same identity changes
    // nothing.
    const bool first = identitySeen_.insert(change.drive).second;
    const auto known = identities_.find(change.drive);
    const std::optional<UsbIdentity> before =
        known == identities_.end() ? std::nullopt : std::optional<UsbIdentity>(known->second);
    if (before == change.identity) return;
    const Presence present = presence();
    // Marking the drive as resetting makes its devices absent, so removals go out under the old
    // instance ids and arrivals under the new ones.
    if (!first) resetting_.insert(change.drive);
    raiseChanges(present);
    if (change.identity) {
      identities_[change.drive] = *change.identity;
    } else {
      identities_.erase(change.drive);
    }
    modelFromDescription();
    const Presence gone = presence();
    resetting_.erase(change.drive);
    raiseChanges(gone);
  }

  void applyLocked() {
    // The first plug report of a drive only records what it was when the tree took it; a later
    // report raises the difference, e.g. a drive recorded as plugged that now reports unplugged
    // raises removals for its disk and device.
    for (const PlugChange& change : hub_->takePlugChanges()) {
      if (change.identityChange) {
        applyIdentity(change);
        continue;
      }
      const auto [entry, first] = plugged_.try_emplace(change.drive, change.plugged);
      if (first) continue;  // what the drive was when the tree took it: nothing changed
      const Presence before = presence();
      entry->second = change.plugged;
      raiseChanges(before);
    }
  }

  // Drives on ports below the hub that are plugged in now.
  std::vector<std::shared_ptr<Drive>> pluggedDrivesBelow(int hubIndex) const {
    // Walks each device's parent chain up to its root, so devices directly on the hub and any
    // deeper count.
    std::vector<std::shared_ptr<Drive>> below;
    for (const ModelDevice& device : model_.devices) {
      if (device.drivePath.empty()) continue;
      bool inside = false;
      for (int h = device.hub; h >= 0 && !inside; h = model_.hubs[static_cast<std::size_t>(h)].parent) {
        inside = h == hubIndex;
      }
      const auto drive = driveByPath_.find(device.drivePath);
      if (inside && drive != driveByPath_.end() && pluggedLocked(drive->second.get())) below.push_back(drive->second);
    }
    return below;
  }

  const std::shared_ptr<EventHub> hub_;
  // Guards only the start of the dispatcher, separately from the tree's mutex.
  std::mutex dispatcherMutex_;
  std::thread dispatcher_;

  std::mutex mutex_;  // everything below
  UsbModel described_;  // as the line described it
  UsbModel model_;      // what the host sees: the description with the identities reported
  std::vector<std::shared_ptr<Drive>> drives_;  // every drive of the line, in the order added
  std::map<std::string, std::shared_ptr<Drive>, std::less<>> driveByPath_;
  std::map<const Drive*, bool> plugged_;  // as the drives last told
  std::map<const Drive*, UsbIdentity> identities_;  // reported in place of the described one
  // Drives whose identity has been reported at least once; only later reports count as a reset.
  std::set<const Drive*> identitySeen_;
  std::set<const Drive*> resetting_;  // off the bus for a moment while they re-enumerate
  // Each drive gets its watchers once, however often the line is described again.
  std::set<const Drive*> watched_;
  std::set<std::string> hubsOut_;                     // hubs pulled out of their ports, by name
  std::set<std::pair<std::string, int>> devicesOut_;  // other devices pulled out, by port
  // Drives unplugged because their hub was pulled, keyed by hub name; plugging the hub back plugs
  // exactly these in again.
  std::map<std::string, std::vector<std::shared_ptr<Drive>>> pulledWithHub_;
};

// Plug changes take precedence over queued events. The hub's lock is released while the tree
// applies them, because applying raises events, which locks the hub's mutex again; once the tree
// is gone the changes are dropped.
void EventHub::run(const std::shared_ptr<EventHub>& hub, const std::weak_ptr<TreeState>& tree) {
  std::unique_lock lock(hub->mutex_);
  while (true) {
    hub->wake_.wait(lock, [&] { return hub->stopping_ || !hub->changes_.empty() || !hub->events_.empty(); });
    if (hub->stopping_) break;
    if (!hub->changes_.empty()) {
      lock.unlock();
      if (const auto state = tree.lock()) {
        state->applyPlugChanges();
      } else {
        hub->takePlugChanges();
      }
      lock.lock();
      hub->idle_.notify_all();
      continue;
    }
    // One event per pass; the targets are copied under the lock so callbacks can subscribe or
    // unsubscribe while it is released.
    const Queued queued = std::move(hub->events_.front());
    hub->events_.pop_front();
    std::vector<std::shared_ptr<Subscriber>> targets;
    for (const auto& subscriber : hub->subscribers_) {
      if (subscriber->firstEvent <= queued.number) targets.push_back(subscriber);
    }
    hub->delivering_ = true;
    lock.unlock();
    for (const auto& subscriber : targets) {
      std::lock_guard guard(subscriber->delivering);
      // Checked under the subscriber's delivery lock, so nothing reaches a subscriber after
      // remove() has returned.
      if (subscriber->active) subscriber->callback(queued.event);
    }
    lock.lock();
    hub->delivering_ = false;
    hub->idle_.notify_all();
  }
  // Lets any waitIdle caller see that the hub stopped.
  hub->idle_.notify_all();
}

namespace {

// Destroying it ends the subscription; it shares the hub, which may outlive the tree.
class TreeSubscription final : public pd::Subscription {
 public:
  TreeSubscription(std::shared_ptr<EventHub> hub, std::shared_ptr<Subscriber> subscriber)
      : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {}
  ~TreeSubscription() override { hub_->remove(subscriber_); }

 private:
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace

// The dispatcher starts once, holding only a weak pointer so it does not keep the tree alive.
std::unique_ptr<pd::Subscription> TreeState::subscribe(std::function<void(const pd::DeviceEvent&)> callback) {
  {
    std::lock_guard lock(dispatcherMutex_);
    if (!dispatcher_.joinable()) {
      hub_->dispatching();
      dispatcher_ = std::thread([hub = hub_, tree = weak_from_this()] { EventHub::run(hub, tree); });
    }
  }
  // Changes made before this point are told before the subscriber is there.
  std::lock_guard lock(mutex_);
  // Applying first numbers the events of earlier changes below the new subscriber's firstEvent, so
  // it never receives them.
  applyLocked();
  return std::make_unique<TreeSubscription>(hub_, hub_->add(std::move(callback)));
}

// Fails for an unknown hub, a port outside 1..count, an empty port, or a port already in the
// requested state. For a drive's port the tree's state is left as it is; the drive's own watcher
// posts the change, which is applied later.
bool TreeState::setPortPlugged(const PortRef& at, bool plug) {
  std::vector<std::shared_ptr<Drive>> drives;
  {
    std::lock_guard lock(mutex_);
    applyLocked();
    const int hubIndex = indexOfHub(at.hub);
    if (hubIndex < 0) return false;
    const ModelHub& hub = model_.hubs[static_cast<std::size_t>(hubIndex)];
    if (at.port < 1 || at.port > static_cast<int>(hub.ports.size())) return false;
    const ModelPort& port = hub.ports[static_cast<std::size_t>(at.port - 1)];
    const Presence before = presence();
    if (port.hub >= 0) {
      const std::string& name = model_.hubs[static_cast<std::size_t>(port.hub)].name;
      // Plugging needs the hub to be out, unplugging needs it in; otherwise nothing changes.
      if (hubsOut_.contains(name) != plug) return false;
      if (plug) {
        hubsOut_.erase(name);
        drives = std::move(pulledWithHub_[name]);
        pulledWithHub_.erase(name);
      } else {
        // Only drives plugged in now are recorded, so a drive unplugged on its own before the hub
        // was pulled stays out when the hub returns.
        drives = pluggedDrivesBelow(port.hub);
        pulledWithHub_[name] = drives;
        hubsOut_.insert(name);
      }
    } else if (port.device >= 0) {
      const ModelDevice& device = model_.devices[static_cast<std::size_t>(port.device)];
      if (!device.drivePath.empty()) {
        const auto drive = driveByPath_.find(device.drivePath);
        if (drive == driveByPath_.end() || pluggedLocked(drive->second.get()) == plug) return false;
        drives.push_back(drive->second);
      } else {
        const std::pair<std::string, int> key{hub.name, at.port};
        if (devicesOut_.contains(key) != plug) return false;
        if (plug) {
          devicesOut_.erase(key);
        } else {
          devicesOut_.insert(key);
        }
      }
    } else {
      return false;
    }
    // For a pulled hub its whole subtree is removed here; the drives' later unplug reports find
    // their devices already absent and raise nothing more.
    raiseChanges(before);
  }
  // Outside the tree's lock: the drives post their change back to it.
  for (const auto& drive : drives) {
    if (plug) {
      drive->plug();
    } else {
      drive->unplug();
    }
  }
  return true;
}

namespace {

// Holds the tree and the hub's name; every call looks the hub up again, so a hub pulled out after
// opening answers nothing.
class TreeHub final : public pd::Hub {
 public:
  TreeHub(std::shared_ptr<TreeState> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}

  std::optional<int> portCount() override { return state_->portCount(name_); }

  std::optional<pd::ConnectionInfo> connectionInfo(int port) override {
    return state_->onPort<pd::ConnectionInfo>(
        name_, port, [](const ModelPort& p, const ModelHub* hub, const UsbFunction* usb) -> std::optional<pd::ConnectionInfo> {
          // A configured failure comes first, then a fixed port status with no descriptor, then an
          // empty or absent occupant as default information, and only then a connected device.
          if (p.connectionInfoFails) return std::nullopt;
          if (p.status) return pd::ConnectionInfo{.status = *p.status, .isHub = false, .descriptor = {}};
          if (!usb) return pd::ConnectionInfo{};
          return pd::ConnectionInfo{
              .status = pd::PortStatus::DeviceConnected, .isHub = hub != nullptr, .descriptor = usb->descriptor};
        });
  }

  std::optional<std::string> connectionName(int port) override {
    return state_->onPort<std::string>(
        name_, port, [](const ModelPort&, const ModelHub* hub, const UsbFunction*) -> std::optional<std::string> {
          // Only a port holding a present hub has a connection name.
          if (!hub) return std::nullopt;
          return hub->connectionName;
        });
  }

  std::optional<std::string> driverKey(int port) override {
    return state_->onPort<std::string>(
        name_, port, [](const ModelPort&, const ModelHub*, const UsbFunction* usb) -> std::optional<std::string> {
          if (!usb) return std::nullopt;
          return usb->driverKey;
        });
  }

  std::optional<std::string> stringDescriptor(int port, std::uint8_t index, std::uint16_t language) override {
    return state_->onPort<std::string>(
        name_, port,
        [index, language](const ModelPort&, const ModelHub*, const UsbFunction* usb) -> std::optional<std::string> {
          if (!usb || usb->languages.empty()) return std::nullopt;
          // Index 0 answers the language list as two bytes per id, low byte first: an id of 0x0409
          // becomes 0x09 then 0x04.
          if (index == 0) {
            std::string ids;
            for (const std::uint16_t id : usb->languages) {
              ids.push_back(static_cast<char>(id & 0xff));
              ids.push_back(static_cast<char>(id >> 8));
            }
            return ids;
          }
          // Language 0 selects the first listed language; a language not listed, or an index
          // without a string, yields nothing.
          const std::uint16_t wanted = language == 0 ? usb->languages.front() : language;
          if (std::find(usb->languages.begin(), usb->languages.end(), wanted) == usb->languages.end()) {
            return std::nullopt;
          }
          const auto text = usb->strings.find(index);
          if (text == usb->strings.end()) return std::nullopt;
          return text->second;
        });
  }

  std::optional<std::vector<std::uint8_t>> configDescriptor(int port) override {
    return state_->onPort<std::vector<std::uint8_t>>(
        name_, port,
        [](const ModelPort&, const ModelHub*, const UsbFunction* usb) -> std::optional<std::vector<std::uint8_t>> {
          if (!usb) return std::nullopt;
          return usb->configuration;
        });
  }

 private:
  std::shared_ptr<TreeState> state_;
  std::string name_;
};

}  // namespace
}  // namespace detail

EmulatedDeviceTree::EmulatedDeviceTree() : state_(std::make_shared<detail::TreeState>()) {}

EmulatedDeviceTree::~EmulatedDeviceTree() = default;

std::vector<pd::UsbDisk> EmulatedDeviceTree::listUsbDisks() { return state_->listUsbDisks(); }

std::optional<pd::DeviceNumber> EmulatedDeviceTree::deviceNumber(const std::string& devicePath) {
  return state_->deviceNumber(devicePath);
}

std::optional<std::string> EmulatedDeviceTree::diskBlockNode(const std::string& devicePath) {
  return state_->diskBlockNode(devicePath);
}

std::vector<pd::HubInterface> EmulatedDeviceTree::listHubInterfaces() { return state_->listHubInterfaces(); }

std::vector<pd::DeviceTree::DiskInterface> EmulatedDeviceTree::listDiskInterfaces() {
  return state_->listDiskInterfaces();
}

std::unique_ptr<pd::Hub> EmulatedDeviceTree::openHub(const std::string& pathOrName) {
  auto name = state_->hubToOpen(pathOrName);
  if (!name) return nullptr;
  return std::make_unique<detail::TreeHub>(state_, std::move(*name));
}

std::optional<std::string> EmulatedDeviceTree::findDeviceIdByDriverKey(const std::string& driverKey) {
  return state_->findDeviceIdByDriverKey(driverKey);
}

std::unique_ptr<pd::Subscription> EmulatedDeviceTree::subscribe(std::function<void(const pd::DeviceEvent&)> callback) {
  return state_->subscribe(std::move(callback));
}

bool EmulatedDeviceTree::unplugPort(const PortRef& at) { return state_->setPortPlugged(at, false); }

bool EmulatedDeviceTree::plugPort(const PortRef& at) { return state_->setPortPlugged(at, true); }

// Applies pending changes on the calling thread first, so they take effect even before any
// subscription started the dispatcher, then waits for queued events to be delivered.
void EmulatedDeviceTree::waitForDelivery() {
  state_->applyPlugChanges();
  state_->hub()->waitIdle();
}

void EmulatedDeviceTree::describe(detail::UsbModel model, std::vector<std::shared_ptr<Drive>> drives,
                                  const Drive* arrived) {
  state_->describe(std::move(model), std::move(drives), arrived);
}

}  // namespace drivesim
