// The controller access operations against the emulated drive: what its
// controller receives and how its state moves, with every wait on the fast
// clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "devlib/controller_access.h"
#include "devlib/flash_params.h"
#include "devlib/standard_commands.h"
#include "emulated_port.h"
#include "testsupport/stop_once_stuck.h"

namespace devlib::testing {
namespace {

using drivesim::Layer;
using drivesim::RunState;
using drivesim::WireEntry;
using Bytes = std::vector<std::uint8_t>;

// Table rows print as their name when GoogleTest reports a parameter.
template <typename Case>
  requires requires(const Case& c) { std::string(c.name); }
// Because the row structs live in this namespace, GoogleTest finds this overload by
// argument-dependent lookup; the requires clause limits it to types whose name member converts to
// std::string, so other types keep their default printing.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Every test wires its drive to this one port and passes it to each controller call.
constexpr int kPort = 2;
constexpr std::size_t kRamCodeSectors = 126;  // 0xFC00 bytes

// Tests compare absolute readings such as 500 and 10, so they expect this clock to read zero when
// each test body starts.
std::uint64_t Now() { return platform::clock::tickMs(); }

// Names each OnEachUsbPath instance after its path, so reports show the path instead of an index.
std::string PathName(const ::testing::TestParamInfo<PortPath>& info) { return PortPathName(info.param); }

// The sub-ops the controller received, in order.
std::vector<std::uint8_t> SubOps(drivesim::Drive& drive) {
  std::vector<std::uint8_t> codes;
  // Byte 2 of each controller command holds the sub-op; at() throws std::out_of_range on a shorter
  // logged command, which GoogleTest reports as a failure instead of reading past the end.
  for (const auto& entry : drive.wire().entries(Layer::Controller)) codes.push_back(entry.command.at(2));
  return codes;
}

// Keeps whole entries, not just codes, so tests can check the other command bytes and the transfer
// length of one sub-op.
std::vector<WireEntry> ControllerEntries(drivesim::Drive& drive, std::uint8_t subOp) {
  std::vector<WireEntry> found;
  for (const auto& entry : drive.wire().entries(Layer::Controller)) {
    if (entry.command.at(2) == subOp) found.push_back(entry);
  }
  return found;
}

// SET FEATURES vendor-mode counts (0x4B on, 0x57 off) the ATA device received.
std::vector<std::uint8_t> VendorModeSwitches(drivesim::Drive& drive) {
  std::vector<std::uint8_t> counts;
  for (const auto& entry : drive.wire().entries(Layer::Ata)) {
    // The size check comes first so bytes 0, 1 and 6 can be indexed; byte 1 carries the count that
    // tells on from off.
    if (entry.command.size() >= 7 && entry.command[6] == 0xEF && entry.command[0] == 0xDC) {
      counts.push_back(entry.command[1]);
    }
  }
  return counts;
}

// Fixture for most tests: it restores the published flash parameters after each test and attaches
// drives through AttachDrive, so every wire log starts clean.
class ControllerOnDrive : public EmulatedLineTest {
 protected:
  void SetUp() override {
    EmulatedLineTest::SetUp();
    // Sets up the port table for the Fleetburn program kind; the native SATA test uses Blockprobe
    // instead.
    InitPortIoTable(ProgramKind::Fleetburn);
    // Flash parameters are published globally, so this copy is what TearDown republishes, keeping
    // one test's UseFlash from leaking into the next.
    savedParams_ = *CurrentFlashParams();
    // Defaults to 16 sectors per page and the date code that the physical-page table treats as
    // newer firmware.
    UseFlash(16, "120105");
  }
  void TearDown() override {
    PublishFlashParams(savedParams_);
    EmulatedLineTest::TearDown();
  }

  void UseFlash(std::uint8_t sectorsPerPage, std::string_view dateCode) {
    // Starting from the saved copy each time means repeated calls do not accumulate; only page
    // geometry and date code differ from what the test began with.
    FlashParams params = savedParams_;
    params.geometry.sectorsPerPage = sectorsPerPage;
    params.firmwareDateCode.assign(dateCode);
    PublishFlashParams(params);
  }

  // Attaches a drive and, behind a bridge, switches its vendor mode on as the
  // test items do before their first vendor command; the wire log starts after.
  drivesim::Drive& AttachDrive(PortPath path, const std::function<void(drivesim::DriveConfig&)>& configure = {}) {
    drivesim::DriveConfig config = DriveFor(path, kPort);
    if (configure) configure(config);
    drivesim::Drive& drive = line_->addDrive(config);
    WirePort(kPort, config.path, path);
    // EXPECT rather than ASSERT: a failed switch is recorded but the drive is still returned and
    // the test goes on.
    EXPECT_TRUE(SetVendorMode(kPort, true));
    drive.wire().clear();
    return drive;
  }

  // Loads a RAM code image and starts it, as the test items do.
  void StartRamCode(drivesim::Drive& drive, const char magic[4], RunState expected) {
    // The loader run mode is entered before the image is written, and the image written before it
    // is run; each step is asserted so a failure leaves the helper before the state check.
    ASSERT_TRUE(SwitchRunMode(kPort, kLoaderRunMode, 0));
    Bytes image = RamCodeImage(magic);
    ASSERT_TRUE(WriteRamCode(kPort, image, kRamCodeSectors, 0));
    ASSERT_TRUE(RunRamCode(kPort));
    ASSERT_EQ(drive.runState(), expected);
    // Clearing here leaves only the commands the test itself issues, so sub-op lists start at the
    // test's first call.
    drive.wire().clear();
  }

  FlashParams savedParams_;
};

class OnEachUsbPath : public ControllerOnDrive, public ::testing::WithParamInterface<PortPath> {
 protected:
  // Suites instantiate only OwnUsb and Bridge, so true here means the bridge path.
  bool Tunnelled() const { return GetParam() != PortPath::OwnUsb; }
};

// --- mode switches and RAM code -------------------------------------------------------

TEST_P(OnEachUsbPath, SwitchRunModeEntersTheLoaderAndGoesBackToFirmware) {
  drivesim::Drive& drive = AttachDrive(GetParam());
  ASSERT_TRUE(SwitchRunMode(kPort, kLoaderRunMode, 0));
  EXPECT_EQ(drive.runState(), RunState::Loader);
  EXPECT_EQ(drive.vendorMode(), Tunnelled()) << "vendor mode is switched on again after the switch";
  // The clock reads 500 ms after the first switch and 1000 ms after the second below.
  EXPECT_EQ(Now(), 500u);
  const auto session = ControllerEntries(drive, 0x81);
  ASSERT_EQ(session.size(), 1u);
  // Byte 3 of the session-start command tells the paths apart: 1 through the bridge, 0 on the
  // drive's own USB.
  EXPECT_EQ(session[0].command[3], Tunnelled() ? 1 : 0) << "the tunnel sends session start with 1";
  EXPECT_EQ(SubOps(drive), (std::vector<std::uint8_t>{0x81, 0x83}));
  EXPECT_EQ(VendorModeSwitches(drive), Tunnelled() ? std::vector<std::uint8_t>{0x4B} : std::vector<std::uint8_t>{});

  // Run mode 2 with the last argument 1 brings the drive from the loader back to its firmware.
  ASSERT_TRUE(SwitchRunMode(kPort, 2, 1));
  EXPECT_EQ(drive.runState(), RunState::Firmware);
  EXPECT_EQ(Now(), 1000u);
}

TEST_P(OnEachUsbPath, RamCodeIsWrittenReadBackAndStarted) {
  drivesim::Drive& drive = AttachDrive(GetParam());
  ASSERT_TRUE(SwitchRunMode(kPort, kLoaderRunMode, 0));
  Bytes image = RamCodeImage("GDP_");
  // The first 0x300 bytes get i * 7 wrapped modulo 256, e.g. byte 40 holds 280 - 256 = 24, so a
  // copy shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < 0x300; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(WriteRamCode(kPort, image, kRamCodeSectors, 0));
  EXPECT_EQ(drive.memory(kRamCodeWindow, image.size()), image);
  const auto written = ControllerEntries(drive, 0x87);
  ASSERT_EQ(written.size(), 1u);
  // The whole image goes in a single 0x87 command, whose bytes 3 to 7 must match this fixed
  // sequence on both paths.
  EXPECT_EQ(Bytes(written[0].command.begin() + 3, written[0].command.begin() + 8),
            (Bytes{0x03, 0x40, 0x00, 0x00, 0x00}));

  Bytes back(image.size());
  // The read-back buffer has the image's size and the same sector count is passed, so the round
  // trip compares byte for byte.
  ASSERT_TRUE(ReadRamCode(kPort, back, kRamCodeSectors, 0));
  EXPECT_EQ(back, image);

  const std::uint64_t before = Now();
  ASSERT_TRUE(RunRamCode(kPort));
  EXPECT_EQ(drive.runState(), RunState::GdpRamCode);
  EXPECT_EQ(drive.vendorMode(), Tunnelled()) << "the start leaves vendor mode; the operation turns it on again";
  // Starting the RAM code also costs 500 ms, measured from before the call since the clock already
  // holds the switch time.
  EXPECT_EQ(Now() - before, 500u);
}

// Vendor mode is a SATA-side switch: behind a bridge.
TEST_F(ControllerOnDrive, ControllerRestartingAfterTheSwitchIsGivenItsHalfSecond) {
  struct Case {
    std::uint32_t unresponsiveMs;
    bool vendorModeOn;
  };
  // 450 ms of unresponsiveness falls inside the half second of the test name, so vendor mode comes
  // back on; at 600 ms it stays off, yet both switches succeed.
  for (const Case c : {Case{450, true}, Case{600, false}}) {
    SCOPED_TRACE(c.unresponsiveMs);
    drivesim::Drive& drive =
        AttachDrive(PortPath::Bridge, [&](auto& config) { config.unresponsiveMs = c.unresponsiveMs; });
    EXPECT_TRUE(SwitchRunMode(kPort, kLoaderRunMode, 0)) << "a failed vendor-mode switch does not fail the switch";
    EXPECT_EQ(drive.runState(), RunState::Loader);
    EXPECT_EQ(drive.vendorMode(), c.vendorModeOn);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, OnEachUsbPath, ::testing::Values(PortPath::OwnUsb, PortPath::Bridge), PathName);

// --- operations and their status ------------------------------------------------------

struct OperationCase {
  const char* name;
  // Operation number passed to RunOperationAndWait; it also appears as the first controller
  // sub-op.
  int operation;
  drivesim::Job job;
  // Number of polls that see the job busy before its final status.
  int busyPolls;
  // Status the emulated job ends with; empty keeps the emulator's default for the job, seen in the
  // rows as 14, 10 or 18.
  std::optional<std::uint8_t> injected;
  std::uint8_t status;
};

// Rows vary the operation and the busy-poll count; the last row injects status 20, which the wait
// returns as the final status while still reporting success.
const OperationCase kOperations[] = {
    {"operation 1 done at the first poll", 1, drivesim::Job::Operation1, 0, std::nullopt, 14},
    {"operation 1 after three busy polls", 1, drivesim::Job::Operation1, 3, std::nullopt, 14},
    {"preformat after one busy poll", 3, drivesim::Job::Operation3, 1, std::nullopt, 10},
    {"operation 4 after five busy polls", 4, drivesim::Job::Operation4, 5, std::nullopt, 18},
    {"operation 1 failing with 20", 1, drivesim::Job::Operation1, 2, 20, 20},
};

class Operation : public ControllerOnDrive, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(Operation, PollsOncePerSecondUntilTheFinalStatus) {
  const OperationCase& c = GetParam();
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge, [&](auto& config) {
    config.jobs[c.job] = {.busyPolls = c.busyPolls, .finalStatus = c.injected};
  });
  StartRamCode(drive, "GDP_", RunState::GdpRamCode);
  const std::uint64_t before = Now();

  std::uint8_t status = 0;
  // Argument 0x06 travels in byte 3 of the operation command; the final true lets the call keep
  // polling while the job is busy.
  ASSERT_TRUE(RunOperationAndWait(kPort, c.operation, 0x06, status, true));
  EXPECT_EQ(status, c.status);
  // Each busy poll costs one second on top of a fixed 30 ms: three busy polls give 30 + 3000 =
  // 3030 ms.
  EXPECT_EQ(Now() - before, 30u + 1000u * static_cast<unsigned>(c.busyPolls));

  std::vector<std::uint8_t> expected{static_cast<std::uint8_t>(c.operation)};
  // After the operation's own sub-op come busyPolls + 1 status polls (sub-op 0x00): for three busy
  // polls, {1, 0, 0, 0, 0}.
  expected.insert(expected.end(), static_cast<std::size_t>(c.busyPolls) + 1, 0x00);
  EXPECT_EQ(SubOps(drive), expected);
  EXPECT_EQ(ControllerEntries(drive, static_cast<std::uint8_t>(c.operation)).at(0).command[3], 0x06);
}

INSTANTIATE_TEST_SUITE_P(Jobs, Operation, ::testing::ValuesIn(kOperations), [](const auto& testCase) {
  // GoogleTest accepts only letters, digits and underscores in parameter names, so every other
  // character becomes '_'; the unsigned char cast keeps isalnum defined for negative char values.
  std::string name = testCase.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST_F(ControllerOnDrive, BusyOperationWithoutTheWaitFlagGivesFalseAfterOnePoll) {
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb, [](auto& config) {
    config.jobs[drivesim::Job::Operation1] = {.busyPolls = 1};
  });
  StartRamCode(drive, "GDP_", RunState::GdpRamCode);
  std::uint8_t status = 0;
  // With the wait flag false, one busy poll is enough to return false and leave kStatusBusy in
  // status; no second poll is sent.
  EXPECT_FALSE(RunOperationAndWait(kPort, 1, 0, status, false));
  EXPECT_EQ(status, kStatusBusy);
  EXPECT_EQ(SubOps(drive), (std::vector<std::uint8_t>{0x01, 0x00}));
}

// Runs `operation` on a worker thread until it reaches the command `stuckAt`
// names, requests the port's stop and expects the worker to give up with false.
void ExpectStopEnds(drivesim::Drive& drive, testsupport::StopOnceStuck::StuckPoint stuckAt,
                    const std::function<bool()>& operation) {
  // The lambda captures the drive by reference, so stuck must not outlive it; both end with this
  // call.
  testsupport::StopOnceStuck stuck(std::move(stuckAt), [&drive] { drive.unplug(); });
  // Held in a named local so it lives until stuck.run has returned, tying the port to the stop
  // token for the whole run.
  const PortWork work = BeginPortWork(kPort, stuck.stopToken());
  EXPECT_EQ(stuck.run(operation), false);
}

TEST_F(ControllerOnDrive, StopRequestEndsAnOperationThatStaysBusy) {
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge, [](auto& config) {
    config.jobs[drivesim::Job::Operation3] = {.stuckBusy = true};
  });
  StartRamCode(drive, "GDP_", RunState::GdpRamCode);
  // The job never leaves busy, so the wait would poll on; the predicate ignores the command it is
  // given and fires once 50 status polls are logged.
  const auto pollingOn = [&](auto) { return ControllerEntries(drive, 0x00).size() >= 50; };
  ExpectStopEnds(drive, pollingOn, [] {
    std::uint8_t status = 0;
    return RunOperationAndWait(kPort, 3, 0, status, true);
  });
}

TEST_F(ControllerOnDrive, StopRequestEndsAStatusPollThatHangs) {
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb);
  StartRamCode(drive, "GDP_", RunState::GdpRamCode);
  drivesim::FaultRule hang;
  hang.kind = drivesim::FaultKind::Hang;
  // Only sub-op 0x00, the status poll, hangs; the operation command itself still completes, so the
  // worker reaches the poll.
  hang.match.subOp = 0x00;
  drive.injectFault(hang);
  // The vendor block (FFh) of sub-op 00h.
  const auto statusPoll = [](std::span<const std::uint8_t> cdb) {
    // The size is checked before bytes 0 and 2 are indexed.
    return cdb.size() > 2 && cdb[0] == 0xFF && cdb[2] == 0x00;
  };
  ExpectStopEnds(drive, statusPoll, [] {
    std::uint8_t status = 0;
    return RunOperationAndWait(kPort, 1, 0, status, true);
  });
}

TEST_F(ControllerOnDrive, DramWaitSwitchesVendorModeOffAndOnBetweenPolls) {
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge, [](auto& config) {
    config.jobs[drivesim::Job::DramCheck] = {.busyPolls = 2};
  });
  // The DRAM check runs under the TST_ image, not the GDP_ image the operation tests use.
  StartRamCode(drive, "TST_", RunState::TstRamCode);
  Bytes pattern(512);
  ASSERT_TRUE(RunDramCheck(kPort, pattern, 0x20000, 0x4000000));
  // Clearing after the check starts leaves only the wait's own traffic in the log.
  drive.wire().clear();
  const std::uint64_t before = Now();

  std::uint8_t status = 0;
  ASSERT_TRUE(WaitDramStatus(kPort, status, true));
  EXPECT_EQ(status, kStatusDramCheckDone);
  // Two busy polls cost 600 ms here, 300 ms each, unlike the second per busy poll of
  // RunOperationAndWait.
  EXPECT_EQ(Now() - before, 600u);
  // Each busy poll is followed by vendor mode off (0x57) and on again (0x4B); the last poll, which
  // returns the done status, is followed by neither.
  EXPECT_EQ(VendorModeSwitches(drive), (std::vector<std::uint8_t>{0x57, 0x4B, 0x57, 0x4B}));
  EXPECT_EQ(SubOps(drive), (std::vector<std::uint8_t>{0x00, 0x00, 0x00}));
  // Each off/on pair stands between two polls.
  const auto all = drive.wire().entries();
  std::vector<std::string> order;
  for (const auto& entry : all) {
    if (entry.layer == Layer::Controller) order.push_back("poll");
    // This match checks only byte 6, and treats every count other than 0x57 as on.
    if (entry.layer == Layer::Ata && entry.command.size() >= 7 && entry.command[6] == 0xEF) {
      order.push_back(entry.command[1] == 0x57 ? "off" : "on");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"poll", "off", "on", "poll", "off", "on", "poll"}));
}

// --- bus interface test ---------------------------------------------------------------

TEST_F(ControllerOnDrive, BusTestRoundPassesOnACleanBusAndFailsOnAFlippedBit) {
  struct Case {
    const char* name;
    std::optional<drivesim::TestMemoryFlip> flip;
    bool result;
    std::size_t writes;
  };
  // The flip row makes the round fail and stop after 8 writes instead of the clean run's 10.
  const Case cases[] = {
      {"clean", std::nullopt, true, 10},
      {"bit flipped in pass 7", drivesim::TestMemoryFlip{.write = 8, .offset = 2001, .mask = 0x04}, false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb, [&](auto& config) { config.testMemoryFlip = c.flip; });
    StartRamCode(drive, "TST_", RunState::TstRamCode);
    Bytes buffer(kBusTestBytes);
    EXPECT_EQ(BusTestRound(kPort, buffer, 1), c.result);
    const auto writes = ControllerEntries(drive, 0x04);
    const auto reads = ControllerEntries(drive, 0x03);
    ASSERT_EQ(writes.size(), c.writes);
    // Every write is paired with a read, including the write whose read-back fails.
    ASSERT_EQ(reads.size(), c.writes);
    // All writes and reads carry the same fixed bytes in command bytes 3 to 7.
    const Bytes addressBytes{0x01, 0xB0, 0x02, 0x10, 0x00};
    for (const auto& entry : writes) {
      EXPECT_EQ(Bytes(entry.command.begin() + 3, entry.command.begin() + 8), addressBytes);
      EXPECT_EQ(entry.length, kBusTestBytes);
    }
    for (const auto& entry : reads) {
      EXPECT_EQ(Bytes(entry.command.begin() + 3, entry.command.begin() + 8), addressBytes);
    }
  }
}

// --- capacity -------------------------------------------------------------------------

struct CapacityCase {
  const char* name;
  PortPath path;
  std::uint64_t sectors;
  std::optional<std::uint32_t> lba28;
  std::optional<std::uint64_t> lba48;
  std::uint64_t maxLba;
  std::uint64_t sectorCount;
};

// On the drive's own USB the max LBA is the last sector and the count one more; through the bridge
// both equal the IDENTIFY count. The 8 TiB row, 0x4'0000'0000 sectors of 512 bytes (2^34 × 2^9 =
// 2^43 bytes), checks the count is not cut to 32 bits. Rows with a full 28-bit field and a 48-bit
// field that is zero or all ones expect 0 for both.
const CapacityCase kCapacities[] = {
    {"own USB: last LBA, count one more", PortPath::OwnUsb, 8192, {}, {}, 8191, 8192},
    {"bridge: the IDENTIFY count", PortPath::Bridge, 234441648, {}, {}, 234441648, 234441648},
    {"bridge: 8 TiB kept whole", PortPath::Bridge, 0x4'0000'0000ULL, {}, {}, 0x4'0000'0000ULL, 0x4'0000'0000ULL},
    {"bridge: 28-bit field full, no 48-bit count", PortPath::Bridge, 8192, 0x0FFF'FFFF, 0, 0, 0},
    {"bridge: 48-bit words all ones", PortPath::Bridge, 8192, 0x0FFF'FFFF, 0xFFFF'FFFF, 0, 0},
    {"bridge: 48-bit words all ones to the top", PortPath::Bridge, 8192, 0x0FFF'FFFF, 0xFFFF'FFFF'FFFFULL, 0, 0},
    {"bridge: a count whose low words are all ones", PortPath::Bridge, 0x1'FFFF'FFFFULL, {}, {}, 0x1'FFFF'FFFFULL,
     0x1'FFFF'FFFFULL},
};

class Capacity : public ControllerOnDrive, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacity, MaxLbaAndSectorCount) {
  const CapacityCase& c = GetParam();
  // Rows that leave lba28 and lba48 empty set no IDENTIFY override.
  AttachDrive(c.path, [&](auto& config) {
    config.sectorCount = c.sectors;
    config.identifyLba28Sectors = c.lba28;
    config.identifyLba48Sectors = c.lba48;
  });
  EXPECT_EQ(ReadMaxLba(kPort), c.maxLba);
  EXPECT_EQ(ReadSectorCount(kPort), c.sectorCount);
}

INSTANTIATE_TEST_SUITE_P(Drives, Capacity, ::testing::ValuesIn(kCapacities), [](const auto& testCase) {
  std::string name = testCase.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// Uses the base fixture directly: no flash parameters are saved and no vendor mode is switched on;
// max LBA and count both equal the full sector count, wider than 32 bits.
TEST_F(EmulatedLineTest, SectorCountOnANativeSataPort) {
  InitPortIoTable(ProgramKind::Blockprobe);
  drivesim::DriveConfig config = DriveFor(PortPath::NativeSata, kPort);
  config.sectorCount = 0x1'2345'6789ULL;
  line_->addDrive(config);
  WirePort(kPort, config.path, PortPath::NativeSata);
  EXPECT_EQ(ReadMaxLba(kPort), 0x1'2345'6789ULL);
  EXPECT_EQ(ReadSectorCount(kPort), 0x1'2345'6789ULL);
}

// --- LBA patterns ---------------------------------------------------------------------

std::uint32_t U32At(const Bytes& bytes, std::size_t offset) {
  // Little-endian assembly: bytes {0x88, 0x13, 0x00, 0x00} read as 5000.
  return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    bytes[offset + 3] << 24);
}

TEST_P(OnEachUsbPath, WriteVerifyLbaPatternPassesAndLeavesThePatternOnTheMedium) {
  drivesim::Drive& drive = AttachDrive(GetParam());
  constexpr std::uint32_t kLba = 5000;
  Bytes buffer(4 * 512);
  // Four 512-byte sectors from LBA 5000, with the buffer as working space.
  ASSERT_TRUE(WriteVerifyLbaPattern(kPort, buffer, 4, kLba));
  Bytes pattern(4 * 512);
  FillLbaPattern(pattern, 4, kLba);
  EXPECT_EQ(drive.userSectors(kLba, 4), pattern);
  // The whole write-and-verify takes 10 ms of the fast clock on either path.
  EXPECT_EQ(Now(), 10u);
}

TEST_P(OnEachUsbPath, WriteVerifyLbaPatternRecordsACorruptedWord) {
  constexpr std::uint32_t kLba = 1000;
  drivesim::Drive& drive = AttachDrive(GetParam(), [](auto& config) {
    config.corruptedSectors = {{.lba = kLba + 1, .word = 17, .mask = 0x0100}};
  });
  Bytes buffer(4 * 512);
  EXPECT_FALSE(WriteVerifyLbaPattern(kPort, buffer, 4, kLba));
  // Sector 1 (LBA 1001) begins 256 words into the run, so its word 17 is word 273 overall.
  const std::uint32_t index = 256 + 17;
  // The expected word is the run's LBA times 256 plus the word index, kept to 16 bits: 1000 × 256
  // + 273 = 256273, which wraps to 0xE911.
  const auto expected = static_cast<std::uint16_t>(kLba * 256 + index);
  EXPECT_EQ(U32At(buffer, 0), kLbaMismatchKind);
  // The record holds the run's first LBA (1000), not the corrupted sector's.
  EXPECT_EQ(U32At(buffer, 4), kLba);
  EXPECT_EQ(U32At(buffer, 8), expected);
  // The value read is the expected one with the injected mask applied: 0xE911 ^ 0x0100 = 0xE811.
  EXPECT_EQ(U32At(buffer, 12), static_cast<std::uint16_t>(expected ^ 0x0100));
  EXPECT_EQ(U32At(buffer, 16), index);
  Bytes pattern(4 * 512);
  FillLbaPattern(pattern, 4, kLba);
  EXPECT_EQ(drive.userSectors(kLba, 4), pattern) << "the medium holds what was written";
}

TEST_P(OnEachUsbPath, WriteVerifyLbaPatternReportsAFailedRead) {
  constexpr std::uint32_t kLba = 300;
  AttachDrive(GetParam(), [](auto& config) { config.lbaReadErrors = {kLba + 2}; });
  Bytes buffer(4 * 512);
  EXPECT_FALSE(WriteVerifyLbaPattern(kPort, buffer, 4, kLba));
  // A failed read of LBA 302 is recorded with its own kind and, again, the run's first LBA.
  EXPECT_EQ(U32At(buffer, 0), kLbaReadFailureKind);
  EXPECT_EQ(U32At(buffer, 4), kLba);
}

// --- flash pages ----------------------------------------------------------------------

Bytes LoaderHeaderPage(std::uint8_t fileCount) {
  Bytes bytes(kLoaderHeaderTableOffset + kLoaderHeaderTableSize, 0);
  // std::end of a char array includes the terminating NUL, so 16 bytes are copied.
  const char text[] = "LDBK BLOCKS V30";
  std::copy(std::begin(text), std::end(text), bytes.begin());
  bytes[kLoaderHeaderTableOffset] = fileCount;
  // Table byte 0 holds the file count and bytes 1 to 7 stay zero; the rest get distinct values so
  // the table comparison cannot pass on a zero-filled table.
  for (std::size_t i = 8; i < kLoaderHeaderTableSize; ++i) {
    bytes[kLoaderHeaderTableOffset + i] = static_cast<std::uint8_t>(0x40 + i);
  }
  return bytes;
}

TEST_F(ControllerOnDrive, LoaderHeaderIsFoundInBlockTwo) {
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge);
  const Bytes header = LoaderHeaderPage(3);
  // The header goes into block 2 only, so blocks 0 and 1 are read and found blank first.
  ASSERT_TRUE(drive.putFlashBytes(0, 0, 2, 0, 0, header));
  // Eight 16-sector pages, one per channel.
  Bytes buffer(8 * 16 * 512);
  LoaderHeaderTable table{};
  std::uint8_t fileCount = 0;
  ASSERT_TRUE(ReadLoaderHeaderInfo(kPort, buffer, table, fileCount));
  EXPECT_EQ(fileCount, 3);
  EXPECT_TRUE(std::equal(table.begin(), table.end(), header.begin() + kLoaderHeaderTableOffset));

  // Blocks 0, 1 and 2, each page 0 of channels 0..7 in turn, on chip enable 0.
  const auto reads = ControllerEntries(drive, 0x89);
  // Three blocks of eight channels: the search stops at block 2, where the header is found, after
  // 24 page reads.
  ASSERT_EQ(reads.size(), 24u);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Read i addresses channel i % 8 in byte 3 and block i / 8 in byte 6, e.g. read 10 is channel
    // 2 of block 1.
    EXPECT_EQ(reads[i].command[3], i % 8) << i;
    EXPECT_EQ(reads[i].command[4], 0);
    EXPECT_EQ(reads[i].command[6], i / 8) << i;
    EXPECT_EQ(reads[i].length, 16u * 512);
  }
}

TEST_F(ControllerOnDrive, NoLoaderHeaderWhenBlocksZeroToThreeAreBlank) {
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb);
  ASSERT_TRUE(drive.putFlashBytes(0, 0, 4, 0, 0, LoaderHeaderPage(2))) << "block 4 lies beyond the search";
  Bytes buffer(8 * 16 * 512);
  LoaderHeaderTable table{};
  std::uint8_t fileCount = 0;
  EXPECT_FALSE(ReadLoaderHeaderInfo(kPort, buffer, table, fileCount));
  // All eight channels of blocks 0 to 3 are read, 32 pages, before the search gives up.
  EXPECT_EQ(ControllerEntries(drive, 0x89).size(), 32u);
}

struct PhysicalCase {
  const char* name;
  const char* dateCode;
  std::uint16_t planeSelector;
  std::vector<std::uint8_t> secondReadSubOps;  // sub-op and its byte 3
  std::uint16_t typeWord = 0x124A;              // a Samsung part: the field names unit 6, blocks 12 and 13
  std::uint16_t firstBlock = 12;
};

class PhysicalPageOnDrive : public ControllerOnDrive, public ::testing::WithParamInterface<PhysicalCase> {};

TEST_P(PhysicalPageOnDrive, GathersEachChannelsPageOfThePlane) {
  const PhysicalCase& c = GetParam();
  // Host and drive get the same date code, so the host chooses a read the firmware accepts.
  UseFlash(16, c.dateCode);
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb, [&](auto& config) {
    config.firmwareDateCode = c.dateCode;
    config.flashTypeWord = c.typeWord;
  });
  constexpr std::uint16_t kUnit = 6;
  constexpr std::uint16_t kPage = 9;
  constexpr std::size_t kPageBytes = 16 * 512;
  // The channel count comes from the drive's config; channels above it get no content.
  const std::uint8_t channels = drive.config().flashChannels;
  for (std::uint8_t channel = 0; channel < channels; ++channel) {
    for (std::uint16_t plane = 0; plane < 2; ++plane) {
      // Each channel and plane gets its own fill: channel 2, plane 1 is 0x10 × 3 + 1 = 0x31.
      const Bytes content(kPageBytes, static_cast<std::uint8_t>(0x10 * (channel + 1) + plane));
      ASSERT_TRUE(drive.putFlashBytes(channel, 0, static_cast<std::uint16_t>(c.firstBlock + plane), kPage, 0, content));
    }
  }
  Bytes buffer(kPhysicalPageBufferSize);
  // kAllChannels with unit 6 asks for page 9 from every channel; rows with the default type word
  // expect blocks 12 and 13, rows with 0x224A blocks 6 and 7.
  const FlashPageAddress address{.channel = kAllChannels, .chipEnable = 0, .block = kUnit, .page = kPage};
  ASSERT_TRUE(ReadFlashPage(kPort, address, c.planeSelector, buffer, 8 * 16));

  // The selector's low bit picks the plane: 6 gives 0, 7 and 13 give 1.
  const std::uint16_t plane = c.planeSelector & 1;
  for (std::size_t channel = 0; channel < 8; ++channel) {
    // Channels the drive lacks must come back as 0xFF, so all 8 slots of the buffer are checked.
    const std::uint8_t fill =
        channel < channels ? static_cast<std::uint8_t>(0x10 * (channel + 1) + plane) : std::uint8_t{0xFF};
    EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(channel * kPageBytes),
                    buffer.begin() + static_cast<std::ptrdiff_t>((channel + 1) * kPageBytes)),
              Bytes(kPageBytes, fill))
        << "channel " << channel;
  }
  const auto entries = drive.wire().entries(Layer::Controller);
  // Exactly two controller commands; the second's sub-op and byte 3 depend on the date code:
  // 04h/F0h for 120105, 8Ch/03h for the older codes.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].command[2], c.secondReadSubOps[0]);
  EXPECT_EQ(entries[1].command[3], c.secondReadSubOps[1]);
}

const PhysicalCase kPhysicalCases[] = {
    {"newer firmware, plane 0", "120105", 6, {0x04, 0xF0}},
    {"newer firmware, plane 1", "120105", 7, {0x04, 0xF0}},
    {"older firmware, plane 0", "110224", 6, {0x8C, 0x03}},
    {"older firmware, plane 1", "100811", 13, {0x8C, 0x03}},
    {"Toshiba without extra mode, block 6", "120105", 6, {0x04, 0xF0}, 0x224A, 6},
    {"Toshiba without extra mode, block 7", "120105", 7, {0x04, 0xF0}, 0x224A, 6},
};

INSTANTIATE_TEST_SUITE_P(Firmware, PhysicalPageOnDrive, ::testing::ValuesIn(kPhysicalCases),
                         [](const auto& testCase) {
                           std::string name = testCase.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(ControllerOnDrive, PhysicalPageReadThatTheFirmwareRefusesIsAFailure) {
  // The host believes in older firmware; the drive runs newer and refuses
  // selector 8.
  UseFlash(16, "110222");
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb);
  // Pre-filled with 0xEE so the check below shows the failed read leaves the buffer all zero.
  Bytes buffer(kPhysicalPageBufferSize, 0xEE);
  EXPECT_FALSE(ReadFlashPage(kPort, {.channel = kAllChannels, .block = 1}, 0, buffer, 128));
  EXPECT_EQ(buffer, Bytes(kPhysicalPageBufferSize, 0));
  // The call stops after the refused command and sends nothing more.
  EXPECT_EQ(drive.wire().entries(Layer::Controller).size(), 1u);
}

}  // namespace
}  // namespace devlib::testing
