/*
 * Adapts the udev backend to the DeviceTree interface. Each override forwards straight to a free
 * function of the udev namespace with its arguments unchanged and returns that function's result.
 * makeDeviceTree hands the object out behind a shared pointer. The class holds no state of its
 * own, so its methods may be called in any order.
 */
#include "platform/udev_devices.h"
#include "udev_backend.h"

namespace platform::devices::udev {
namespace {

class UdevDeviceTree final : public DeviceTree {
 public:
  std::vector<UsbDisk> listUsbDisks() override { return udev::listUsbDisks(); }
  std::optional<DeviceNumber> deviceNumber(const std::string& devicePath) override {
    return deviceNumberOf(devicePath);
  }
  std::optional<std::string> diskBlockNode(const std::string& devicePath) override {
    return blockNodeOf(devicePath);
  }
  std::vector<HubInterface> listHubInterfaces() override { return listRootHubs(); }
  std::unique_ptr<Hub> openHub(const std::string& pathOrName) override { return openUsbHub(pathOrName); }
  std::optional<std::string> findDeviceIdByDriverKey(const std::string& driverKey) override {
    return deviceIdByDriverKey(driverKey);
  }
  std::unique_ptr<Subscription> subscribe(std::function<void(const DeviceEvent&)> callback) override {
    return subscribeToDevices(std::move(callback));
  }
  std::vector<DiskInterface> listDiskInterfaces() override { return listDisks(); }
  bool rescan() override { return rescanScsiHosts(); }
};

}  // namespace

// Callers see only DeviceTree, because the concrete class sits in an unnamed namespace; this
// factory is therefore the only way to get one.
std::shared_ptr<DeviceTree> makeDeviceTree() { return std::make_shared<UdevDeviceTree>(); }

}  // namespace platform::devices::udev
