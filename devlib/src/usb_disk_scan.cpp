/*
 * Lists the USB disks of a device tree into caller-supplied records, finds the record of a given
 * USB device, and classifies the bridge chip behind a port from its INQUIRY reply. ScanUsbDisks
 * holds a process-wide mutex, resets every record, and copies in as many disks as fit.
 * FindUnusedDiskOfDevice then searches those records by parent id, ignoring case and skipping any
 * record marked used. GetBridgeChipType looks up the chip key in BridgeChipTable. ApplyBridgePath
 * turns the resulting type into the port's transport flags and its forced opcode-set choice. The
 * overloads without a tree use the process's current device tree.
 */
#include "devlib/usb_disk_scan.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "devlib/flash_params.h"
#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/vendor_protocol.h"

namespace devlib {
namespace {

// "KWUSBAcess": the scans of the main thread and of a run's start must not
// interleave. Only this process scans, so an in-process lock serves.
std::mutex& usbAccessLock() {
  // A function-local static is built once, on first use, and that first construction is
  // thread-safe. Both ScanUsbDisks overloads end up locking this same mutex, because the
  // one-argument overload delegates to the other.
  static std::mutex lock;
  return lock;
}

// Calling std::tolower on a negative char is undefined, so the byte goes through unsigned char
// first; bytes above 0x7F then stay in range.
char lowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The string is taken by value, so the caller's copy is left untouched and the lowered copy is
// moved out.
std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
  return text;
}

// The sizes are compared first, so std::equal never reads past the end of b. For example, "ABC"
// against "abc" is true, and "ab" against "abc" is false before any character is compared.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

int lookUpChipType(std::span<const std::uint8_t> inquiry) {
  // The key is bytes 36 to 39 of the INQUIRY data, so inquiry must hold at least 40 bytes. If keys
  // repeat in the table, the first matching entry wins; a reply with no match gives
  // kChipTypeUnsupported.
  const auto key = inquiry.subspan(36, 4);
  for (const BridgeChipEntry& entry : BridgeChipTable) {
    if (std::equal(entry.key.begin(), entry.key.end(), key.begin())) return entry.chipType;
  }
  return kChipTypeUnsupported;
}

}  // namespace

int ScanUsbDisks(std::span<UsbDiskRecord> records) {
  return ScanUsbDisks(*platform::devices::currentDeviceTree(), records);
}

int ScanUsbDisks(platform::devices::DeviceTree& tree, std::span<UsbDiskRecord> records) {
  // The lock is held across the clear, the listing and the copy, so two scans never interleave
  // their writes.
  std::lock_guard lock(usbAccessLock());
  // Every record is reset, including those past the disk count, so no entry or used flag from an
  // earlier scan survives. For example, with 8 records and 3 disks, records 3 to 7 stay default.
  std::fill(records.begin(), records.end(), UsbDiskRecord{});
  const std::vector<platform::devices::UsbDisk> disks = tree.listUsbDisks();
  // Disks beyond the records' capacity are dropped. The return value is the number of records
  // filled, not the number of disks found.
  const std::size_t kept = std::min(records.size(), disks.size());
  for (std::size_t i = 0; i < kept; ++i) {
    // The id is stored lowercased; FindUnusedDiskOfDevice still compares without regard to case,
    // so ids of any case match.
    records[i].parentId = lowerCased(disks[i].parentUsbDeviceId);
    records[i].devicePath = disks[i].devicePath;
    records[i].diskNode = disks[i].diskNode;
    records[i].parentNode = disks[i].parentNode;
  }
  return static_cast<int>(kept);
}

std::optional<std::size_t> FindUnusedDiskOfDevice(std::span<const UsbDiskRecord> disks,
                                                  std::string_view deviceInstanceId) {
  // An empty id is rejected up front, so it never matches a record.
  if (deviceInstanceId.empty()) return std::nullopt;
  // Returns the index of the first record that is not yet used and whose parentId matches.
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (!disks[i].used && equalIgnoringCase(disks[i].parentId, deviceInstanceId)) return i;
  }
  return std::nullopt;
}

// Takes the no-check switch from the current flash parameters; any nonzero enNoCheckBridge counts
// as set.
int GetBridgeChipType(int port) { return GetBridgeChipType(port, CurrentFlashParams()->enNoCheckBridge != 0); }

int GetBridgeChipType(int port, bool noCheckBridge) {
  std::array<std::uint8_t, kInquiryLength> inquiry{};
  // A failed INQUIRY may leave part of a reply behind; it must not match a key.
  if (InquiryDevice(port, inquiry) != kCommandOk) inquiry.fill(0);
  const int chipType = lookUpChipType(inquiry);
  // With the switch set, every type except kChipTypeOwnUsb, kChipTypeUnsupported included, is
  // reported as kChipTypeUncheckedBridge.
  if (noCheckBridge && chipType != kChipTypeOwnUsb) return kChipTypeUncheckedBridge;
  return chipType;
}

bool IsSataBridgeType(int chipType) {
  switch (chipType) {
    case 1:
    case 4:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14: return true;
    default: return false;
  }
}

// SATA bridge types clear both transport flags, and kChipTypeOwnUsb sets the first flag to 1. Any
// other type leaves the flags as they are. A failed flag write returns false at once, and the
// forced set is then not touched.
bool ApplyBridgePath(int port, int chipType) {
  if (IsSataBridgeType(chipType)) {
    if (!SetPortTransportFlags(port, 0, 0)) return false;
  } else if (chipType == kChipTypeOwnUsb) {
    if (!SetPortTransportFlags(port, 1, 0)) return false;
  }
  // Decided for every drive the port takes: a bridge's forced set must not
  // outlive it and reach the next drive plugged there.
  return SetPortForcedOpcodeSet1(port, chipType == 1 || chipType == 14);
}

std::optional<platform::devices::DeviceNumber> GetStorageDeviceNumber(const std::string& devicePath) {
  return GetStorageDeviceNumber(*platform::devices::currentDeviceTree(), devicePath);
}

std::optional<platform::devices::DeviceNumber> GetStorageDeviceNumber(platform::devices::DeviceTree& tree,
                                                                      const std::string& devicePath) {
  // Gives nullopt when the tree has no number for the path.
  return tree.deviceNumber(devicePath);
}

}  // namespace devlib
