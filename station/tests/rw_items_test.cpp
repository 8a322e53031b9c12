// Items 23 to 25 through the port worker on emulated drives: the pattern the
// drive ends up holding, the cycle gauge in the worker's shows, and a fault
// of each kind with the error code and the failure record the error dialog
// reads from the detail buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "drivesim/faults.h"
#include "drivesim/line.h"
#include "platform/clock.h"
#include "ram_code_line.h"
#include "station/port_stop.h"
#include "station/port_worker.h"
#include "station/test_items.h"

namespace fleetburn {
namespace {

using devlib::testing::PortPath;

constexpr int kPort = 3;

std::uint16_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t word) {
  return static_cast<std::uint16_t>(bytes[2 * word] | (bytes[2 * word + 1] << 8));
}

std::vector<std::uint32_t> RecordAt(std::span<const std::uint8_t> bytes, std::size_t words) {
  std::vector<std::uint32_t> record;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[4 * w + i]} << (8 * i);
    record.push_back(value);
  }
  return record;
}

class RwItems : public devlib::testing::RamCodeLineTest {
 protected:
  void SetUp() override {
    RamCodeLineTest::SetUp();
    drivesim::installLine(line_);
  }
  void TearDown() override {
    drivesim::installLine(nullptr);
    RamCodeLineTest::TearDown();
  }

  // A drive of `sectors` sectors, by default behind a bridge (the SATA path,
  // where FLUSH CACHE reaches the drive).
  drivesim::Drive& Drive(std::uint64_t sectors, const std::function<void(drivesim::DriveConfig&)>& configure = {},
                         PortPath path = PortPath::Bridge) {
    drivesim::DriveConfig config = devlib::testing::DriveFor(path, kPort);
    config.sectorCount = sectors;
    if (configure) configure(config);
    drivesim::Drive& drive = line_->addDrive(config);
    devlib::testing::WirePort(kPort, config.path, path);
    start_.devicePath = config.path;
    return drive;
  }

  void Enable(int item) {
    run_.settings.ItemEnable[static_cast<std::size_t>(item)] = 1;
    run_.checkedEntries = 1;
  }

  // The worker as the run engine runs it: in the port's work session, on the port's time line.
  PortRecord Run() {
    std::stop_source stop;
    const devlib::PortWork work = devlib::BeginPortWork(kPort, stop.get_token());
    EXPECT_TRUE(work);
    const platform::clock::ScopedTimeLine line(PortTimeLine(kPort));
    buffers_ = devlib::PortBuffersOf(kPort);
    return PortWorkerThread(
        kPort, std::make_shared<const RunSnapshot>(run_), start_, stop.get_token(),
        [this](const WorkerShow& show) { shows_.push_back(show.cycle); }, buffers_);
  }

  std::span<const std::uint8_t> Detail(int code) const {
    return buffers_->PortErrorBuffers(devlib::DetailTable::First, code);
  }

  RunSnapshot run_;
  PortRecord start_;
  std::shared_ptr<devlib::PortBuffers> buffers_;
  std::vector<CycleGauge> shows_;
};

// On either path, every sector up to the drive's last one.
class RwItemsOnPath : public RwItems, public ::testing::WithParamInterface<PortPath> {};

TEST_P(RwItemsOnPath, AFullReadWriteTestLeavesThePatternOnTheDriveAndShowsItsCycles) {
  constexpr std::uint64_t kSectors = 0x1300;
  drivesim::Drive& drive = Drive(kSectors, {}, GetParam());
  Enable(25);
  run_.settings.RWTestFullCycle = 2;
  const PortRecord record = Run();
  EXPECT_EQ(record.itemResult[25], kResultPass);
  EXPECT_EQ(record.finalResult, kResultPass);

  // Each sector's words carry the low byte of its LBA over the word's index.
  const std::vector<std::uint8_t> tagged = drive.userSectors(0x1234, 2);
  EXPECT_EQ(WordAt(tagged, 0), 0x3400);
  EXPECT_EQ(WordAt(tagged, 256 + 5), 0x3505);
  const std::vector<std::uint8_t> all = drive.userSectors(0, kSectors);
  for (std::uint64_t sector = 0; sector < kSectors; ++sector) {
    for (std::size_t word = 0; word < 256; word += 51) {
      ASSERT_EQ(WordAt(all, sector * 256 + word), static_cast<std::uint16_t>(sector * 256 + word)) << sector;
    }
  }

  bool sawSecondCycle = false, sawRed = false, sawGreenWhileShown = false;
  for (const CycleGauge& cycle : shows_) {
    if (!cycle.shown) continue;
    sawSecondCycle = sawSecondCycle || cycle.label == "2/2";
    sawRed = sawRed || cycle.colour == kCycleGaugeRed;
    sawGreenWhileShown = sawGreenWhileShown || (cycle.colour == kCycleGaugeGreen && cycle.position > 0);
    if (cycle.position > 0) {
      EXPECT_EQ(cycle.maximum, static_cast<int>(kSectors));
    }
  }
  EXPECT_TRUE(sawSecondCycle);
  EXPECT_TRUE(sawRed);
  EXPECT_TRUE(sawGreenWhileShown);
  ASSERT_FALSE(shows_.empty());
  EXPECT_FALSE(shows_.back().shown) << "hidden once the item ended";
}

// A last sector that cannot be written fails the test.
TEST_P(RwItemsOnPath, AFullWriteTestReachesTheLastSector) {
  constexpr std::uint64_t kSectors = 1000;
  Drive(kSectors, [](drivesim::DriveConfig& config) { config.lbaWriteErrors = {kSectors - 1}; }, GetParam());
  Enable(24);
  run_.settings.WTestFullCycle = 1;
  const PortRecord record = Run();
  EXPECT_EQ(record.itemResult[24], kResultFail);
  EXPECT_EQ(RecordAt(Detail(24), 2), (std::vector<std::uint32_t>{1, 896}));
}

INSTANTIATE_TEST_SUITE_P(Paths, RwItemsOnPath, ::testing::Values(PortPath::Bridge, PortPath::OwnUsb),
                         [](const auto& param) { return std::string(devlib::testing::PortPathName(param.param)); });

// Half of 1000 sectors is sectors 0 to 499: a bad sector just beyond is never touched.
TEST_F(RwItems, APercentageTestStaysInItsRange) {
  Drive(1000, [](drivesim::DriveConfig& config) {
    config.lbaReadErrors = {500};
    config.lbaWriteErrors = {500};
  });
  Enable(23);
  run_.settings.RWTestPercentageValue = 50;
  run_.settings.RWTestPercentageCycle = 1;
  EXPECT_EQ(Run().itemResult[23], kResultPass);
}

struct FaultCase {
  const char* name;
  int item;
  std::function<void(drivesim::DriveConfig&)> configure;
  std::function<void(drivesim::Drive&)> inject;
  std::vector<std::uint32_t> record;  // at the start of the item's detail buffer
};

class RwItemFaults : public RwItems, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RwItemFaults, FailWithTheItemsCodeAndTheFailureRecordAsDetail) {
  const FaultCase& row = GetParam();
  drivesim::Drive& drive = Drive(1000, row.configure);
  if (row.inject) row.inject(drive);
  Enable(row.item);
  run_.settings.RWTestPercentageValue = 50;
  run_.settings.RWTestPercentageCycle = 2;
  run_.settings.WTestFullCycle = 2;
  run_.settings.RWTestFullCycle = 2;
  const PortRecord record = Run();
  EXPECT_EQ(record.itemResult[static_cast<std::size_t>(row.item)], kResultFail);
  EXPECT_EQ(record.errorCode, static_cast<std::uint32_t>(row.item));
  EXPECT_EQ(record.shownItem, static_cast<std::uint32_t>(row.item));
  EXPECT_EQ(RecordAt(Detail(row.item), row.record.size()), row.record);
  ASSERT_FALSE(shows_.empty());
  EXPECT_FALSE(shows_.back().shown);
}

drivesim::FaultMatch AtaCommand(std::uint8_t command) {
  drivesim::FaultMatch match;
  match.ataCommand = command;
  return match;
}

// The mismatch: sector 300 read back with bit 0 of word 7 flipped, in the command at 256.
constexpr std::uint32_t kCorruptWord = (300 * 256 + 7) & 0xFFFF;

INSTANTIATE_TEST_SUITE_P(
    RwItems, RwItemFaults,
    ::testing::Values(
        FaultCase{"PercentageMismatch", 23,
                  [](drivesim::DriveConfig& config) { config.corruptedSectors = {{300, 7, 0x0001}}; }, {},
                  {3, 256, kCorruptWord, kCorruptWord ^ 1, 44 * 256 + 7}},
        FaultCase{"WriteOnlyWriteFailure", 24,
                  [](drivesim::DriveConfig& config) { config.lbaWriteErrors = {700}; }, {}, {1, 640}},
        FaultCase{"FullReadFailure", 25, [](drivesim::DriveConfig& config) { config.lbaReadErrors = {900}; }, {},
                  {2, 896}},
        FaultCase{"FullFlushFailure", 25, {},
                  [](drivesim::Drive& drive) {
                    drive.injectFault({.kind = drivesim::FaultKind::AtaError,
                                       .match = AtaCommand(0xE7),
                                       .times = -1});
                  },
                  {0, 0, 0, 0, 0}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace fleetburn
