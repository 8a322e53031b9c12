/*
 * Runs the port worker's early test items and the steps around them as devlib drive operations,
 * each reported as an ItemOutcome. RunEarlyItem picks the operation by item number; the helpers
 * clear the shared port buffer where a test needs it, turn run options and settings into call
 * arguments, and write what the drive reported back into the port's record. EarlyItemTakesPart and
 * LoaderBlockCheckNeeded only read the ItemEnable flags, while EraseBeforeLoaderBlockCheck and
 * CheckLoaderBlockStep act on the drive. SaveDefectReport stores the defect text that Download
 * passes out as a file in the log directory.
 */
#include "worker_items.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "devlib/bad_block_tables.h"
#include "devlib/claim_new.h"
#include "devlib/controller_tests.h"
#include "devlib/debug_print.h"
#include "devlib/disk_layout.h"
#include "devlib/drive_state.h"
#include "devlib/fat32_format.h"
#include "devlib/firmware_download.h"
#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/transport.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "station/disk_image.h"
#include "station/port_worker.h"
#include "station/settings_io.h"
#include "station/test_items.h"
#include "station/worker_checks.h"

namespace fleetburn {
namespace {

// With the one-second pause below, FormatDisk waits for the new volume for up to about 101 seconds
// before giving up.
constexpr int kVolumeAttempts = 101;
constexpr std::uint64_t kVolumeAttemptPauseMs = 1000;
constexpr int kDefectReportNames = 100001;  // the plain name, then "(0)" to "(99999)"
constexpr std::uint32_t kCopyImagePushLba = 500;

void Clear(std::span<std::uint8_t> buffer) { std::fill(buffer.begin(), buffer.end(), std::uint8_t{0}); }

// Outcome always sets the second field to 0 and the third to true; DiskFormat, CopyImage and
// RunEarlyItem's fallback build their ItemOutcome with false as the third field instead.
ItemOutcome Outcome(bool passed) { return ItemOutcome{passed, 0, true}; }

ItemOutcome FlashInterface(const ItemContext& context) {
  context.record.flashTestResult = 0;
  context.record.flashTestStep = 0;
  Clear(context.buffer);
  char result = 0;
  std::uint8_t step = 0;
  const bool passed = devlib::FlashInterfaceTest(context.port, context.buffer, result, step, 0);
  // The char result is stored as an unsigned byte, so a negative char such as -1 is recorded as
  // 255.
  context.record.flashTestResult = static_cast<std::uint8_t>(result);
  context.record.flashTestStep = step;
  return Outcome(passed);
}

ItemOutcome PreformatItem(const ItemContext& context) {
  context.record.flashTestResult = 0;
  Clear(context.buffer);
  // KeepEraseCount is a number in the settings; any nonzero value turns into true here.
  const devlib::PreformatFlags flags{context.run.eraseChk, context.run.laterChk, context.run.repairUsedChk,
                                     context.run.settings.KeepEraseCount != 0};
  return Outcome(devlib::Preformat(context.port, context.buffer, flags, 0));
}

ItemOutcome Download(const ItemContext& context) {
  const std::string serial = context.record.serialNumber.str();
  const std::string& logDir = context.run.logDir;
  // The sink holds references to this function's locals, so it is valid only while
  // DownloadFirmware runs inside this call. It reports success when SaveDefectReport returned a
  // non-empty path.
  const devlib::DefectTextSink saveReport = [&logDir, &serial](std::string_view text) {
    return !SaveDefectReport(logDir, serial, text).empty();
  };
  const devlib::DriveIdentity identity{serial, context.record.uniqueId.str(), context.downloadModel};
  return Outcome(devlib::DownloadFirmware(context.port, context.buffer, identity, 0, saveReport,
                                          context.run.tableVersion));
}

ItemOutcome SetMaxLbaItem(const ItemContext& context) {
  // The 64-bit setting goes to SetMaxLba as two 32-bit halves, low first: 0x100000010 gives low
  // 0x10 and high 1.
  const std::uint64_t value = context.run.settings.SetMaxLBAValue;
  return Outcome(devlib::SetMaxLba(context.port, context.buffer, static_cast<std::uint32_t>(value),
                                   static_cast<std::uint32_t>(value >> 32)));
}

// One partition over the disk, its volume waited for, then FAT32 on it.
bool FormatDisk(const ItemContext& context) {
  const std::string& path = context.record.devicePath;
  // Its result is not looked at; partitioning follows whether or not the firmware could be
  // started.
  devlib::EnsureFirmwareRunning(context.port, context.buffer);
  // Windows 2000 gets the MBR partitioner; every other system gets the Ex variant, which also
  // takes the port.
  const bool partitioned =
      devlib::IsWindows2000() ? devlib::PartitionDiskMbr(path) : devlib::PartitionDiskEx(path, context.port);
  if (!partitioned) return false;
  // The volume found is kept in the port's record.
  for (int attempt = 0; attempt < kVolumeAttempts; ++attempt) {
    // Each attempt pauses before it looks, so even the first lookup comes one second after
    // partitioning. A false return from sleepMs, which is given the port's stop token, ends the
    // wait as a failure.
    if (!platform::clock::sleepMs(kVolumeAttemptPauseMs, devlib::PortStop(context.port))) return false;
    // Only a return of exactly 1 counts as found; any other value leads to another attempt.
    // FormatFat32 is the last step, so its result is the item's result.
    if (devlib::FindDriveLetter(path, context.record.driveLetter) == 1)
      return devlib::FormatFat32(path, context.run.settings.DiskLabel.view(), context.port);
  }
  // Ports are shown counted from 1, while context.port counts from 0.
  devlib::DebugPrint("Port %d: the new partition got no volume after %d attempts", context.port + 1, kVolumeAttempts);
  return false;
}

ItemOutcome DiskFormat(const ItemContext& context) {
  const bool passed = FormatDisk(context);
  // formatDone mirrors the result on every run, so a failed format clears a 1 that an earlier pass
  // left.
  context.record.formatDone = passed ? 1 : 0;
  return ItemOutcome{passed, 0, false};
}

// The image written, the drive's cache pushed out by two reads past the
// boot area (its own USB interface) or two FLUSH CACHEs (behind SATA), then
// the boot sector read back against the image. The pushes' results are not
// looked at.
ItemOutcome CopyImage(const ItemContext& context) {
  const std::string& path = context.record.devicePath;
  const std::filesystem::path image = platform::paths::resolve(context.run.settings.CopyImagePath.view());
  const std::stop_token stop = devlib::PortStop(context.port);
  devlib::EnsureFirmwareRunning(context.port, context.buffer);
  // A failed write-back ends the item before any push or read-back.
  if (!FlushGhostImg(path, image, stop)) return ItemOutcome{false, 0, false};
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(context.port);
  // With no transport known, the SATA branch is taken and FLUSH CACHE is sent.
  const bool usbPath = transport != nullptr && transport->usbPath != 0;
  for (int push = 0; push < 2; ++push) {
    if (usbPath) {
      devlib::ScsiRead10(path, context.buffer, kCopyImagePushLba, kImageBlockBytes, stop);
    } else {
      devlib::FlushCache(context.port);
    }
  }
  return ItemOutcome{CheckImgPattern(path, image, stop), 0, false};
}

}  // namespace

// Item 7, and any number outside 1 to 13, falls through to the log line and a failed outcome. Item
// 9 passes its own number and 0 to CheckTablesWithinLimit.
ItemOutcome RunEarlyItem(int item, const ItemContext& context) {
  const int port = context.port;
  switch (item) {
    case 1:
      Clear(context.buffer);
      return Outcome(devlib::FlashModuleTest(port, context.buffer, 0));
    case 2:
      Clear(context.buffer);
      return Outcome(devlib::BusInterfaceTest(port, context.buffer, 0));
    case 3: return FlashInterface(context);
    case 4:
      Clear(context.buffer);
      return Outcome(devlib::DramTest(port, context.buffer, 0));
    case 5: return PreformatItem(context);
    case 6: return Download(context);
    case 8: return Outcome(devlib::RWTestPartial(port, context.buffer));
    case 9: return CheckTablesWithinLimit(context, 9, 0);
    case 10: return SetMaxLbaItem(context);
    case 11: return DiskFormat(context);
    case 12: return CopyImage(context);
    case 13: return CheckTemperatureWithin(context, context.run.settings.CheckMaxTemperatureValue);
    default: break;
  }
  devlib::DebugPrint("Port %d: item %d has no operation", port + 1, item);
  return ItemOutcome{false, 0, false};
}

bool EarlyItemTakesPart(int item, const devlib::SettingsRecord& settings) {
  // ItemEnable is indexed by the item number itself, so item must lie within that array.
  if (settings.ItemEnable[static_cast<std::size_t>(item)] == 0) return false;
  // For example, item 12 enabled with item 6 disabled gives false; every other enabled item gives
  // true.
  return item != 12 || settings.ItemEnable[6] != 0;
}

bool LoaderBlockCheckNeeded(const devlib::SettingsRecord& settings) {
  // Indices 5, 6 and 9 are Preformat, Download and Check Tables, the items that RunEarlyItem
  // dispatches for those numbers.
  return settings.ItemEnable[5] != 0 || settings.ItemEnable[6] != 0 || settings.ItemEnable[9] != 0;
}

void EraseBeforeLoaderBlockCheck(const ItemContext& context) {
  // The erase needs both the Preformat item enabled and the run's erase option set.
  if (context.run.settings.ItemEnable[5] != 0 && context.run.eraseChk)
    devlib::RunEraseOperation(context.port, context.buffer, 0);
}

ItemOutcome CheckLoaderBlockStep(const ItemContext& context) {
  // The outcome carries kErrorLoaderBlock as its error code, so a failure can be reported under
  // that code.
  return ItemOutcome{devlib::CheckLoaderBlocks(context.port, context.buffer, 0), kErrorLoaderBlock, true};
}

ItemOutcome RebuildStep(const ItemContext& context) {
  // UpdateFirmwareA2B is a number in the settings; any nonzero value asks RebuildDevice for its
  // a2b mode.
  const bool a2b = context.run.settings.UpdateFirmwareA2B != 0;
  return ItemOutcome{devlib::RebuildDevice(context.port, context.buffer, 0, a2b), kErrorRebuild, true};
}

std::filesystem::path SaveDefectReport(const std::string& logDir, std::string_view serial, std::string_view text) {
  std::string name(serial);
  // Path separators, ':' and control characters (below 0x20, plus DEL) are replaced in place. For
  // example, "AB/12:3" becomes "AB_12_3".
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  const LogLocation location = LogLocationOf(logDir);
  // n counts the candidate names: reportName(0) is prefix + "AB_EB.txt", reportName(1) is prefix +
  // "AB(0)_EB.txt", and reportName(100000) is the last candidate, "AB(99999)_EB.txt".
  const auto reportName = [&name, &location](int n) {
    return location.namePrefix + (n == 0 ? name + "_EB.txt" : name + "(" + std::to_string(n - 1) + ")_EB.txt");
  };
  const platform::files::CreatedFile report =
      platform::files::createFileWhole(location.folder, reportName, kDefectReportNames, text);
  // When creation failed, the reason goes to the debug output together with the name after
  // replacement.
  if (!report.failure.empty()) devlib::DebugPrint("Defect report of %s: %s", name.c_str(), report.failure.c_str());
  // The path that createFileWhole reported is returned as it stands.
  return report.path;
}

}  // namespace fleetburn
