// The scenario files of the emulated line: a refused file names the line at
// fault; an accepted one gives drives whose settings lie in the ranges the
// emulation relies on, with distinct paths, and a USB tree whose ports lie on
// described hubs and hold the line's drives.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "drivesim/config.h"
#include "drivesim/line.h"
#include "drivesim/scenario.h"
#include "drivesim/usb_topology.h"
#include "file_fuzz_support.h"
#include "fuzz_check.h"

namespace {

void CheckDrive(const drivesim::DriveConfig& c) {
  FUZZ_CHECK(!c.path.empty(), "a drive has a path");
  FUZZ_CHECK(c.flashChannels >= 1 && c.flashChannels <= 8, "a drive has 1 to 8 channels");
  FUZZ_CHECK(c.flashBanks >= 1 && c.flashBanks <= 8, "a drive has 1 to 8 banks");
  FUZZ_CHECK(c.flashChipEnables >= 1 && c.flashChipEnables <= 4, "a drive has 1 to 4 chip enables");
  FUZZ_CHECK(drivesim::decodeFlashTypeWord(c.flashTypeWord).has_value(), "a drive's flash type word decodes");
  FUZZ_CHECK(c.firmwareDateCode.size() == 6, "a date code has six characters");
  FUZZ_CHECK(c.loaderBlocks.size() <= 8, "at most eight loader blocks");
  for (const auto& at : c.flashIdsAt) FUZZ_CHECK(at.channel <= 7, "a flash ID names a channel 0..7");
  for (const auto& bad : c.factoryBadBlocks) FUZZ_CHECK(bad.channel <= 7, "a bad block names a channel 0..7");
  for (const auto& bad : c.laterBadBlocks) {
    FUZZ_CHECK(bad.channel <= 7, "a bad block names a channel 0..7");
    FUZZ_CHECK(bad.type == 1 || bad.type == 3 || bad.type == 4 || bad.type == 5, "a grown bad block has a known type");
  }
  for (const auto& damage : c.damagedTables) FUZZ_CHECK(damage.channel <= 7, "a damaged table names a channel 0..7");
  for (const auto& corruption : c.corruptedSectors) FUZZ_CHECK(corruption.word <= 255, "a corrupt word lies in the sector");
}

void CheckTopology(drivesim::Line& line) {
  const drivesim::UsbTopology topology = line.topology();
  std::set<std::string> names;
  for (const drivesim::HubSpec& hub : topology.hubs()) {
    FUZZ_CHECK(names.insert(hub.name).second, "hub names are distinct");
    FUZZ_CHECK(hub.ports >= 1 && hub.ports <= 255, "a hub has 1 to 255 ports");
  }
  for (const drivesim::PortSpec& port : topology.ports()) {
    drivesim::UsbTopology copy = topology;
    const drivesim::HubSpec* hub = copy.findHub(port.at.hub);
    FUZZ_CHECK(hub != nullptr, "a port lies on a described hub");
    FUZZ_CHECK(port.at.port >= 1 && port.at.port <= hub->ports, "a port number lies on its hub");
    FUZZ_CHECK(port.drive.empty() || line.drive(port.drive) != nullptr, "a port's drive is one of the line");
  }
  const drivesim::TopologyProblem problem =
      topology.check([&line](std::string_view path) -> const drivesim::DriveConfig* {
        const drivesim::Drive* drive = line.drive(path);
        return drive == nullptr ? nullptr : &drive->config();
      });
  FUZZ_CHECK(!problem, "the tree in force passes its own check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("scenario");
  const std::string_view text = fuzz_files::textOf(data, size);
  // "image" names a disk image file that the drive creates and grows to its
  // size wherever the file says; the fuzzer is not let loose on the disk.
  if (text.find("image") != std::string_view::npos) return 0;

  const drivesim::ScenarioLoad load = drivesim::parseScenario(text);
  if (!load.line) {
    FUZZ_CHECK(load.error.find("line ") != std::string::npos, "a refused scenario names the line at fault");
    return 0;
  }
  FUZZ_CHECK(load.error.empty(), "an accepted scenario has no error");
  std::set<std::string> paths;
  for (drivesim::Drive* drive : load.line->drives()) {
    CheckDrive(drive->config());
    FUZZ_CHECK(paths.insert(drive->config().path).second, "drive paths are distinct");
    FUZZ_CHECK(load.line->drive(drive->config().path) == drive, "a drive is found by its path");
  }
  CheckTopology(*load.line);
  return 0;
}
