// The drive state operations against the emulated drive: what reaches the
// medium and the controller, the schedule of the partial read/write test, the
// erase, bringing a loader back to the firmware with its waits on the fast
// clock, the erase-count keep, the temperature, the maximum LBA and the NTFS
// probe, with the faults each must survive.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "devlib/controller_access.h"
#include "devlib/drive_state.h"
#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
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
// The requires clause limits this overload to row types with a name field that converts to
// std::string. Write has no such field, so it never matches this template and uses its own
// PrintTo.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // GoogleTest appends the returned name to the test name. Every row in one instantiation
  // therefore needs a distinct name made of letters and digits, as the tables below have.
  return info.param.name;
}

// Every test attaches its drive to this one port and calls each operation with it.
constexpr int kPort = 3;
// This is the size of buffer_. It is also the largest read that SaveEraseCounts makes in
// OversizedTablesAreReadWithinTheBuffer.
constexpr std::size_t k64K = 64 * 1024;

// Tests expect this clock to read 0 at the start (FirmwareThatRunsIsLeftAlone). After one
// operation it therefore equals the total time that operation waited, which the come-back tests
// compare exactly.
std::uint64_t Now() { return platform::clock::tickMs(); }

std::uint32_t U32At(const Bytes& bytes, std::size_t offset) {
  // Little-endian: the bytes 01 02 03 04 at offset give 0x04030201. The mismatch record in buffer_
  // is read this way.
  return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    bytes[offset + 3] << 24);
}

std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Big-endian, as a CDB holds its LBA: the bytes 00 00 01 2C at at give 300.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// This is the start LBA and transfer length of one WRITE command. The defaulted == lets whole
// expected lists be compared with EXPECT_EQ.
struct Write {
  std::uint32_t lba;
  std::uint16_t sectors;
  bool operator==(const Write&) const = default;
};

// Prints a write as length@lba, for example 128@0, so failure messages list writes compactly.
void PrintTo(const Write& w, std::ostream* out) { *out << w.sectors << "@" << w.lba; }

// The WRITE (10) commands the drive received, in order.
std::vector<Write> Writes(drivesim::Drive& drive) {
  // Only SCSI-layer entries are scanned, and controller or ATA traffic is ignored.
  std::vector<Write> writes;
  for (const auto& entry : drive.wire().entries(Layer::Scsi)) {
    // WRITE (16) commands (0x8A) are skipped here. The two-TiB test inspects them on its own.
    if (entry.command.at(0) != 0x2A) continue;
    // In the 10-byte CDB, bytes 2 to 5 hold the big-endian LBA and bytes 7 and 8 hold the transfer
    // length in sectors.
    writes.push_back({Be32(entry.command, 2), static_cast<std::uint16_t>(entry.command[7] << 8 | entry.command[8])});
  }
  return writes;
}

// Keeps the controller-layer commands whose byte 2 equals subOp. The tests use this to count the
// 0x83 switches, the 0x81 session starts and the 0x01 table reads, and to read their arguments.
std::vector<WireEntry> ControllerEntries(drivesim::Drive& drive, std::uint8_t subOp) {
  std::vector<WireEntry> found;
  for (const auto& entry : drive.wire().entries(Layer::Controller)) {
    // at() throws on a command shorter than three bytes, which GoogleTest reports as a failure
    // rather than reading past the end.
    if (entry.command.at(2) == subOp) found.push_back(entry);
  }
  return found;
}

// Counts the SCSI INQUIRY commands (0x12). On the own-USB path the come-back is polled with these.
std::size_t Inquiries(drivesim::Drive& drive) {
  const auto entries = drive.wire().entries(Layer::Scsi);
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const WireEntry& e) { return e.command.at(0) == 0x12; }));
}

// Tunnel reads tagged 0xFF that the ATA device received: the firmware signature reads.
std::size_t SignatureReads(drivesim::Drive& drive) {
  const auto entries = drive.wire().entries(Layer::Ata);
  // The size check comes before indexing bytes 6 and 2. The CDB that the stuck check in
  // StopRequestEndsTheComeBackWaits sees carries the same 0x86 and 0xFF values three bytes further
  // on, at 9 and 5.
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const WireEntry& e) {
    return e.command.size() >= 7 && e.command[6] == 0x86 && e.command[2] == 0xFF;
  }));
}

// This is the content a sector written by the partial test is expected to hold. It is generated
// for the given start LBA at 512 bytes per sector and compared with what the drive stored.
Bytes Pattern(std::uint32_t lba, std::size_t sectors) {
  Bytes bytes(sectors * 512);
  FillLbaPattern(bytes, sectors, lba);
  return bytes;
}

Bytes LoaderHeaderPage(std::uint8_t fileCount) {
  // The page is zero-filled up to the end of the header table, so only the text and the file count
  // differ from zero.
  Bytes bytes(kLoaderHeaderTableOffset + kLoaderHeaderTableSize, 0);
  const char text[] = "LDBK BLOCKS V30";
  // std::end of the char array includes the terminating NUL, so 16 bytes are copied.
  std::copy(std::begin(text), std::end(text), bytes.begin());
  // The file count is the first byte of the table. In UsbComeBack, counts 3 and 2 lead to run
  // modes 3 and 2.
  bytes[kLoaderHeaderTableOffset] = fileCount;
  return bytes;
}

class DriveStateOnLine : public EmulatedLineTest {
 protected:
  // The order matters: the base line comes up first, then the I/O table, and the flash parameters
  // are saved before being changed so that TearDown can put them back for the next test.
  void SetUp() override {
    EmulatedLineTest::SetUp();
    InitPortIoTable(ProgramKind::Fleetburn);
    savedParams_ = *CurrentFlashParams();
    FlashParams params = savedParams_;
    // Only sectorsPerPage is overridden. All other flash parameters stay as published before the
    // test.
    params.geometry.sectorsPerPage = 16;  // the emulated flash part
    PublishFlashParams(params);
  }
  void TearDown() override {
    // Restores the parameters that SetUp saved, including any that UseFlash changed. It also frees
    // the port buffers that SaveEraseCounts mapped, so the next test starts without them.
    PublishFlashParams(savedParams_);
    FreePortBuffers();
    EmulatedLineTest::TearDown();
  }

  // Attaches a drive and switches its vendor mode on, as the port scan does;
  // the wire log starts after.
  drivesim::Drive& AttachDrive(PortPath path, const std::function<void(drivesim::DriveConfig&)>& configure = {}) {
    // The native SATA path needs the I/O table of ProgramKind::Blockprobe instead of the Fleetburn
    // one from SetUp. Because the table is set again here, one test can switch paths between
    // attaches.
    if (path == PortPath::NativeSata) InitPortIoTable(ProgramKind::Blockprobe);
    drivesim::DriveConfig config = DriveFor(path, kPort);
    // The callback edits the default configuration for this path before the drive exists. Sector
    // count, run state, fault lists and model texts are all set this way.
    if (configure) configure(config);
    drivesim::Drive& drive = line_->addDrive(config);
    WirePort(kPort, config.path, path);
    SwitchVendorMode(kPort, true);
    // Clearing the log after vendor mode is switched on makes every log query see only the
    // commands of the operation under test. RefusedWithoutRoomForATable depends on the log being
    // fully empty.
    drive.wire().clear();
    return drive;
  }

  // The work buffer passed to the operations. RWTestPartial leaves its mismatch or write-failure
  // record at its start, and SaveEraseCounts needs all 64 KiB of it.
  Bytes buffer_ = Bytes(k64K);
  FlashParams savedParams_;
};

// Names each path instance after the path, through PortPathName.
std::string PathName(const ::testing::TestParamInfo<PortPath>& info) { return PortPathName(info.param); }

// This suite is instantiated at the end of the file with the own USB path and the bridge only.
class OnEachUsbPath : public DriveStateOnLine, public ::testing::WithParamInterface<PortPath> {};

// --- capacity -------------------------------------------------------------------------

struct CapacityCase {
  const char* name;
  PortPath path;
  std::uint64_t sectors;
  // When set, this replaces the LBA28 sector count in the drive's IDENTIFY data. 0 makes the
  // IDENTIFY data report no count.
  std::optional<std::uint32_t> identify60;
  // Only a failing READ CAPACITY (10) (0x25) or READ CAPACITY (16) (0x9E) is used in the table
  // below.
  std::optional<std::uint8_t> failingOpcode;  // every command of it fails
  // This is the value GetLbaCapacity is expected to return. On the own USB path it is the last LBA
  // and on the bridge it is the sector count, both clamped to 32 bits.
  std::uint32_t capacity;
  std::uint32_t sectorCount;
  std::uint64_t size;  // the part value unclamped: last LBA (own USB) or sector count
};

class Capacity : public DriveStateOnLine, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacity, PartValueAndSectorCount) {
  const CapacityCase& c = GetParam();
  drivesim::Drive& drive = AttachDrive(c.path, [&](auto& config) {
    config.sectorCount = c.sectors;
    config.identifyLba28Sectors = c.identify60;
  });
  if (c.failingOpcode) {
    drivesim::FaultRule rule;
    rule.kind = drivesim::FaultKind::CheckCondition;
    rule.match.scsiOpcode = *c.failingOpcode;
    // A count of -1 keeps the rule active for the whole test instead of failing a set number of
    // commands.
    rule.times = -1;
    drive.injectFault(rule);
  }
  EXPECT_EQ(GetLbaCapacity(kPort), c.capacity);
  EXPECT_EQ(GetLbaSectorCount(kPort), c.sectorCount);
  // 2048 sectors of 512 bytes make one MiB. For example, 234441648 >> 11 = 114473, with the 944
  // leftover sectors dropped.
  EXPECT_EQ(GetCapacityMB(kPort), c.size >> 11);
  EXPECT_EQ(GetCapacityBytes(kPort), c.size * 512);
}

// 3 × 2^31 sectors × 512 bytes = 3 × 2^40 bytes. That count is above 2^32, so the 32-bit values
// clamp.
constexpr std::uint64_t kThreeTiB = std::uint64_t{3} << 31;  // sectors

// Rows 1 and 2 show the own USB path reporting the last LBA where the bridge reports the count.
// The 0x1'2345'6789 row clamps both 32-bit results to all ones while the size stays exact. Without
// READ CAPACITY (16), the three-TiB size also stops at 0xFFFFFFFF. A zero IDENTIFY count or a
// failing READ CAPACITY (10) gives zeros everywhere.
INSTANTIATE_TEST_SUITE_P(
    Drives, Capacity,
    ::testing::Values(
        CapacityCase{"ownUsbLastLba", PortPath::OwnUsb, 234441648, {}, {}, 234441647, 234441648, 234441647},
        CapacityCase{"bridgeSectorCount", PortPath::Bridge, 234441648, {}, {}, 234441648, 234441648, 234441648},
        CapacityCase{"beyond32BitsReadsAllOnes", PortPath::Bridge, 0x1'2345'6789ULL, {}, {}, 0xFFFFFFFF, 0xFFFFFFFF,
                     0x1'2345'6789ULL},
        // READ CAPACITY (10) answers FFFFFFFFh; (16) tells the size.
        CapacityCase{"ownUsbThreeTiB", PortPath::OwnUsb, kThreeTiB, {}, {}, 0xFFFFFFFF, 0xFFFFFFFF, kThreeTiB - 1},
        CapacityCase{"ownUsbThreeTiBWithoutTheLongForm", PortPath::OwnUsb, kThreeTiB, {}, 0x9E, 0xFFFFFFFF,
                     0xFFFFFFFF, 0xFFFFFFFF},
        CapacityCase{"bridgeIdentifyWithoutCount", PortPath::Bridge, 8192, 0, {}, 0, 0, 0},
        CapacityCase{"ownUsbCapacityReadFails", PortPath::OwnUsb, 8192, {}, 0x25, 0, 0, 0}),
    CaseName<CapacityCase>);

TEST_F(DriveStateOnLine, IdentifyDataComesFromTheSataSideOnly) {
  AttachDrive(PortPath::Bridge, [](auto& config) { config.serial = "SN4711"; });
  Bytes identify(512);
  // The IDENTIFY data reached the tunnel on the bridge path and was filled into the 512-byte
  // buffer.
  ASSERT_TRUE(GetIdentifyData(kPort, identify, 1));
  // ATA IDENTIFY strings store two characters per 16-bit word with the bytes swapped. After
  // swapping them back, bytes 20 onward hold the serial number and bytes 54 onward hold the model.
  SwapBytePairs(identify, identify.size());
  EXPECT_EQ(std::string(identify.begin() + 20, identify.begin() + 26), "SN4711");
  EXPECT_EQ(std::string(identify.begin() + 54, identify.begin() + 77), "Tolvane KWFA4X SATA SSD");

  // Attaching again on the same port makes it answer as an own-USB drive. That path has no SATA
  // side, so no IDENTIFY data comes back.
  AttachDrive(PortPath::OwnUsb);
  EXPECT_FALSE(GetIdentifyData(kPort, identify, 1));
}

// --- loader and firmware --------------------------------------------------------------

class OnEachPath : public DriveStateOnLine, public ::testing::WithParamInterface<PortPath> {};

TEST_P(OnEachPath, JumpToTheLoaderAndBackToTheFirmware) {
  drivesim::Drive& drive = AttachDrive(GetParam());
  // A drive that starts in firmware must not be taken for a loader before the jump.
  EXPECT_FALSE(IsLoaderDevice(kPort));
  ASSERT_TRUE(JumpToLoader(kPort, kLoaderRunMode, 0));
  EXPECT_EQ(drive.runState(), RunState::Loader);
  EXPECT_TRUE(IsLoaderDevice(kPort));
  // The helper both detects the loader and brings the firmware back, so one call is enough here.
  EnsureFirmwareRunning(kPort, buffer_);
  EXPECT_EQ(drive.runState(), RunState::Firmware);
  EXPECT_FALSE(IsLoaderDevice(kPort));
}

TEST_P(OnEachPath, FirmwareThatRunsIsLeftAlone) {
  drivesim::Drive& drive = AttachDrive(GetParam());
  EnsureFirmwareRunning(kPort, buffer_);
  // No switch (0x83) is sent when the firmware already runs.
  EXPECT_TRUE(ControllerEntries(drive, 0x83).empty());
  EXPECT_TRUE(ControllerEntries(drive, 0x89).empty()) << "no loader header search";
  // A running firmware also costs no wait on the clock.
  EXPECT_EQ(Now(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, OnEachPath,
                         ::testing::Values(PortPath::OwnUsb, PortPath::Bridge, PortPath::NativeSata), PathName);

TEST_F(DriveStateOnLine, SataLoaderTextsAreBothRecognised) {
  // Both model texts answer as a loader on the SATA side. Each pass attaches a new drive on the
  // same port.
  for (const char* model : {"Generic ZIR SATA Loader Loader Device", "Tolvane KWFA4X SATA SSD Loader Device"}) {
    SCOPED_TRACE(model);
    AttachDrive(PortPath::Bridge, [&](auto& config) {
      config.runState = RunState::Loader;
      config.loaderModel = model;
    });
    EXPECT_TRUE(IsLoaderDevice(kPort));
  }
}

TEST_F(DriveStateOnLine, TheOtherUsbLoaderTextIsNoLoaderHere) {
  // On the own USB path, a loader that answers INQUIRY with this text is not recognised as a
  // loader.
  AttachDrive(PortPath::OwnUsb, [](auto& config) {
    config.runState = RunState::Loader;
    config.usbLoaderInquiry = "Tolvane Flash CR Loader";
  });
  EXPECT_FALSE(IsLoaderDevice(kPort));
}

struct UsbComeBackCase {
  const char* name;
  // When set, a loader header page with this file count is placed in flash before the come-back.
  // When unset, none is placed.
  std::optional<std::uint8_t> headerFileCount;
  // This is the number of INQUIRY commands after the switch that go unanswered before the drive
  // answers again.
  int failingInquiries;
  std::uint8_t runMode;
  // INQUIRY commands counted after the one that recognises the loader.
  std::size_t inquiriesAfterSwitch;
  std::uint64_t elapsedMs;
};

class UsbComeBack : public DriveStateOnLine, public ::testing::WithParamInterface<UsbComeBackCase> {};

TEST_P(UsbComeBack, RunModeFromTheLoaderHeaderThenInquiryASecondApart) {
  const UsbComeBackCase& c = GetParam();
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb, [&](auto& config) {
    config.runState = RunState::Loader;
    // These failures count only after the switch. The first INQUIRY, which recognises the loader,
    // still answers.
    config.reenumerationAttempts = c.failingInquiries;
  });
  if (c.headerFileCount) {
    // Only this USB case stores the page with 1 as the third argument. SataComeBack stores it with
    // 0.
    ASSERT_TRUE(drive.putFlashBytes(0, 0, 1, 0, 0, LoaderHeaderPage(*c.headerFileCount)));
  }

  EnsureFirmwareRunning(kPort, buffer_);
  EXPECT_EQ(drive.runState(), RunState::Firmware);
  const auto switches = ControllerEntries(drive, 0x83);
  // Exactly one switch is sent, whatever the number of failed polls.
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].command[3], c.runMode);
  // The USB path starts its session with argument 0. SataComeBack expects 1 on the SATA side.
  EXPECT_EQ(ControllerEntries(drive, 0x81).at(0).command[3], 0) << "session start argument";
  EXPECT_EQ(Inquiries(drive), 1 + c.inquiriesAfterSwitch) << "one INQUIRY recognises the loader";
  // The time is 500 ms after the switch plus one second for every unanswered INQUIRY.
  EXPECT_EQ(Now(), c.elapsedMs);
}

// Worked rows: four failures give 1 + 5 inquiries and 500 + 4 × 1000 = 4500 ms. With no header,
// the run mode is 2. When the drive never answers, polling stops after 11 inquiries, each failed
// one followed by its second, for 11500 ms.
INSTANTIATE_TEST_SUITE_P(
    Drives, UsbComeBack,
    ::testing::Values(UsbComeBackCase{"threeDownloadFiles", 3, 0, 3, 1, 500},
                      UsbComeBackCase{"twoFilesFourFailures", 2, 4, 2, 5, 500 + 4000},
                      UsbComeBackCase{"noHeaderTenFailures", std::nullopt, 10, 2, 11, 500 + 10000},
                      UsbComeBackCase{"neverAnswersElevenAttempts", 3, 20, 3, 11, 500 + 11000}),
    CaseName<UsbComeBackCase>);

struct SataComeBackCase {
  const char* name;
  PortPath path;
  // These are failed signature reads before the drive answers in firmware.
  int failingReads;
  // When set, the drive never leaves the loader. The polling then runs out and runState stays
  // Loader.
  bool stuck;
  std::size_t signatureReads;
  RunState after;
};

class SataComeBack : public DriveStateOnLine, public ::testing::WithParamInterface<SataComeBackCase> {};

TEST_P(SataComeBack, TenSecondsThenSignatureRoundsASecondApart) {
  const SataComeBackCase& c = GetParam();
  drivesim::Drive& drive = AttachDrive(c.path, [&](auto& config) {
    config.runState = RunState::Loader;
    config.reenumerationAttempts = c.failingReads;
    config.stuckInLoader = c.stuck;
  });
  // The SATA header holds three files, yet the switch below still carries mode 2.
  ASSERT_TRUE(drive.putFlashBytes(0, 0, 0, 0, 0, LoaderHeaderPage(3)));

  EnsureFirmwareRunning(kPort, buffer_);
  EXPECT_EQ(drive.runState(), c.after);
  const auto switches = ControllerEntries(drive, 0x83);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].command[3], 2) << "the SATA side always asks for mode 2";
  // The SATA side starts its session with argument 1.
  EXPECT_EQ(ControllerEntries(drive, 0x81).at(0).command[3], 1);
  EXPECT_EQ(SignatureReads(drive), c.signatureReads);
  // Only failed signature rounds are followed by a one-second wait. For example, threeFailedReads
  // gives 4 reads, 3 retries and 500 + 10000 + 3000 = 13500 ms. The stuck case gives 11 failed
  // reads and 21500 ms.
  const std::size_t retries = c.signatureReads - (c.after == RunState::Firmware ? 1 : 0);
  EXPECT_EQ(Now(), 500 + 10000 + 1000 * retries);
  // Vendor mode is on again after the come-back, whichever way it ended.
  EXPECT_TRUE(drive.vendorMode());
}

INSTANTIATE_TEST_SUITE_P(
    Drives, SataComeBack,
    ::testing::Values(SataComeBackCase{"answersAtOnce", PortPath::Bridge, 0, false, 1, RunState::Firmware},
                      SataComeBackCase{"threeFailedReads", PortPath::Bridge, 3, false, 4, RunState::Firmware},
                      SataComeBackCase{"tenFailedReads", PortPath::NativeSata, 10, false, 11, RunState::Firmware},
                      SataComeBackCase{"stuckInTheLoader", PortPath::Bridge, 0, true, 11, RunState::Loader}),
    CaseName<SataComeBackCase>);

// Runs `operation` on a worker until it reaches the command `stuckAt` names,
// requests the port's stop, and gives back the virtual time the worker spent.
std::optional<std::uint64_t> TimeUntilStopped(drivesim::Drive& drive, testsupport::StopOnceStuck::StuckPoint stuckAt,
                                              const std::function<void()>& operation) {
  // When stuckAt matches, the callback given to the helper unplugs the drive.
  testsupport::StopOnceStuck stuck(std::move(stuckAt), [&drive] { drive.unplug(); });
  // The stop token is tied to the port while work lives. It must outlive run below, which is why
  // it is held in a local until return.
  const PortWork work = BeginPortWork(kPort, stuck.stopToken());
  const auto elapsed = stuck.run([&] {
    // Only the operation's own span is measured, so setup time on the clock does not count.
    const std::uint64_t start = Now();
    operation();
    return Now() - start;
  });
  return elapsed;
}

TEST_F(DriveStateOnLine, StopRequestEndsTheComeBackWaits) {
  struct Case {
    const char* name;
    PortPath path;
    drivesim::FaultMatch hang;
    int skip;
    std::uint64_t elapsed;
  };
  drivesim::FaultMatch signatureRead;
  signatureRead.phase = drivesim::TunnelPhase::SignatureRead;
  drivesim::FaultMatch inquiry;
  inquiry.scsiOpcode = 0x12;
  // SATA hangs on the first signature read, after the 500 + 10000 ms waits. USB hangs on the
  // second INQUIRY, the first poll after the switch, after the 500 ms wait. Each expected time
  // therefore includes no wait after the stop.
  for (const Case& c : {Case{"sata", PortPath::Bridge, signatureRead, 0, 10500},
                        Case{"usb", PortPath::OwnUsb, inquiry, 1, 500}}) {
    SCOPED_TRACE(c.name);
    drivesim::Drive& drive = AttachDrive(c.path, [](auto& config) {
      config.runState = RunState::Loader;
      config.stuckInLoader = true;
    });
    drivesim::FaultRule rule;
    rule.kind = drivesim::FaultKind::Hang;
    rule.match = c.hang;
    rule.skip = c.skip;
    drive.injectFault(rule);
    // The command that hangs: the one after `skip` of its kind.
    const auto hanging = [&c, seen = 0](std::span<const std::uint8_t> cdb) mutable {
      // On USB, the poll is any INQUIRY. On SATA, it is a tunnelled signature read: 0x86 at byte 9
      // and the tag 0xFF at byte 5.
      const bool poll = c.path == PortPath::OwnUsb ? !cdb.empty() && cdb[0] == 0x12
                                                   : cdb.size() >= 10 && cdb[9] == 0x86 && cdb[5] == 0xFF;
      return poll && ++seen > c.skip;
    };
    EXPECT_EQ(TimeUntilStopped(drive, hanging, [] {
                Bytes buffer(k64K);
                EnsureFirmwareRunning(kPort, buffer);
              }),
              c.elapsed)
        << "no wait after the stop";
  }
}

// --- RWTestPartial --------------------------------------------------------------------

TEST_P(OnEachUsbPath, PartialTestProbesEverySeventhGibOfA120GbDrive) {
  // 114470 × 2048 = 234434560 sectors, about 111.8 GiB. The probed GiBs are therefore 0, 7, … 105,
  // which is 16 blocks, because 112 is past the end.
  constexpr std::uint64_t kSectors = 114470ULL * 2048;
  drivesim::Drive& drive = AttachDrive(GetParam(), [&](auto& config) { config.sectorCount = kSectors; });
  ASSERT_TRUE(RWTestPartial(kPort, buffer_));

  // 20 probes at each of GiB 0, 7, ... 105 (16 blocks), then LBA 0 and the last sector.
  const std::vector<Write> writes = Writes(drive);
  // 16 blocks × 20 probes, plus the ones write at LBA 0 and the last-sector write, gives 322.
  ASSERT_EQ(writes.size(), 16u * 20 + 2);
  const struct {
    std::size_t index;
    Write write;
  } expected[] = {
      {0, {0, 128}},            // the first probe of GiB 0
      {1, {0, 128}},            // written twice over
      {6, {150, 1}},
      {9, {100033, 5}},
      {10, {80058, 4}},
      {17, {80058, 4}},
      {19, {154900, 33}},       // the last probe of GiB 0
      {20, {14680064, 128}},    // the first probe of GiB 7
      {35, {14695064, 126}},    // GiB 7 + 15000
      {300, {220200960, 128}},  // the first probe of GiB 105
      {319, {220355860, 33}},   // the last probe of GiB 105
      {320, {0, 1}},            // LBA 0 set to ones
      {321, {234434559, 1}},    // the last sector
  };
  // One GiB is 2097152 sectors, so GiB 7 starts at 14680064 and GiB 105 at 220200960. Each block
  // repeats the offsets and lengths of GiB 0.
  for (const auto& [index, write] : expected) EXPECT_EQ(writes[index], write) << "write " << index;
  // LBA 0 ends as all 0xFF, the ones write, and not with its probe pattern.
  EXPECT_EQ(drive.userSectors(0, 1), Bytes(512, 0xFF));
  EXPECT_EQ(drive.userSectors(kSectors - 1, 1), Pattern(static_cast<std::uint32_t>(kSectors - 1), 1));
  // 105 × 2097152 + 154900 = 220355860 is the last probe, and its 33 sectors keep their pattern
  // after the run.
  EXPECT_EQ(drive.userSectors(105ULL * 2097152 + 154900, 33), Pattern(105 * 2097152 + 154900, 33));
}

TEST_P(OnEachUsbPath, PartialTestOfADriveBelowOneGibChecksLbaZeroAndTheLastSector) {
  // 1,000,000 sectors is less than one GiB (2097152 sectors), so no probe block fits.
  drivesim::Drive& drive = AttachDrive(GetParam(), [](auto& config) { config.sectorCount = 1'000'000; });
  ASSERT_TRUE(RWTestPartial(kPort, buffer_));
  EXPECT_EQ(Writes(drive), (std::vector<Write>{{0, 1}, {999'999, 1}}));
  EXPECT_EQ(drive.userSectors(999'999, 1), Pattern(999'999, 1)) << "the last sector itself";
}

// A drive of 2^32 sectors and more: the transfers below 2^32 stay READ (10)
// / WRITE (10), those beyond go as the 16-byte forms, and the last sector
// written and checked is the drive's own.
TEST_P(OnEachUsbPath, PartialTestOfADriveOfTwoTiBAndMoreReachesItsLastSector) {
  // 2^32 + 5000 sectors. The last probed GiB, 2044, ends near sector 4286733621, below 2^32.
  constexpr std::uint64_t kSectors = (std::uint64_t{1} << 32) + 5000;
  drivesim::Drive& drive = AttachDrive(GetParam(), [&](auto& config) { config.sectorCount = kSectors; });
  ASSERT_TRUE(RWTestPartial(kPort, buffer_));

  std::vector<std::uint64_t> writes16;
  for (const auto& entry : drive.wire().entries(Layer::Scsi)) {
    const auto& c = entry.command;
    if (c.at(0) == 0x2A) {
      // Each WRITE (10) must end at or below 2^32, so no 10-byte transfer wraps its 32-bit LBA.
      EXPECT_LE(std::uint64_t{Be32(c, 2)} + (c[7] << 8 | c[8]), std::uint64_t{1} << 32);
    }
    // The WRITE (16) LBA fills CDB bytes 2 to 9, as two big-endian 32-bit halves.
    if (c.at(0) == 0x8A) writes16.push_back(std::uint64_t{Be32(c, 2)} << 32 | Be32(c, 6));
  }
  EXPECT_EQ(writes16, std::vector<std::uint64_t>{kSectors - 1}) << "the probes all lie below 2^32";
  EXPECT_EQ(drive.userSectors(kSectors - 1, 1), Pattern(static_cast<std::uint32_t>(kSectors - 1), 1));
  // A count clamped to 0xFFFFFFFF, as in the Capacity table, would put the last sector at
  // 0xFFFFFFFE. That sector stays zero.
  EXPECT_EQ(drive.userSectors(0xFFFFFFFE, 1), Bytes(512, 0)) << "no 32-bit stand-in for the last sector";
}

TEST_P(OnEachUsbPath, PartialTestFailsOnAPlaceholderOrUnreadableSize) {
  struct Size {
    const char* name;
    std::optional<std::uint32_t> identify60;
  };
  // Each size must make RWTestPartial fail before any write: a reported size of 8192 sectors, or
  // IDENTIFY data with no count.
  for (const Size size : {Size{"placeholder8192", std::nullopt}, Size{"identifyWithoutCount", 0}}) {
    SCOPED_TRACE(size.name);
    // On the own USB path, identify60 cannot change what READ CAPACITY reports, so that row would
    // not test anything there.
    if (GetParam() == PortPath::OwnUsb && size.identify60) continue;  // READ CAPACITY has no such override
    drivesim::Drive& drive = AttachDrive(GetParam(), [&](auto& config) {
      config.sectorCount = 8192;
      config.identifyLba28Sectors = size.identify60;
    });
    EXPECT_FALSE(RWTestPartial(kPort, buffer_));
    EXPECT_TRUE(Writes(drive).empty());
  }
}

TEST_P(OnEachUsbPath, PartialTestStopsAtACompareFaultWithTheMismatchRecord) {
  drivesim::Drive& drive = AttachDrive(GetParam(), [](auto& config) {
    config.sectorCount = 4'000'000;
    // One bit of word 17 in LBA 133 reads back flipped, at mask 0x0400.
    config.corruptedSectors = {{.lba = 133, .word = 17, .mask = 0x0400}};
  });
  EXPECT_FALSE(RWTestPartial(kPort, buffer_));
  // The run stops after the chunk 128 to 255, which holds LBA 133. No later chunk is written.
  EXPECT_EQ(Writes(drive), (std::vector<Write>{{0, 128}, {0, 128}, {128, 128}}));
  // LBA 133 is sector 5 of the chunk at 128. A sector has 256 16-bit words, so the word index in
  // the chunk is 5 × 256 + 17 = 1297.
  const std::uint32_t index = 5 * 256 + 17;
  // 128 × 256 + 1297 = 133 × 256 + 17 = 34065 (0x8511), kept to 16 bits.
  const auto expected = static_cast<std::uint16_t>(128 * 256 + index);
  EXPECT_EQ(U32At(buffer_, 0), kLbaMismatchKind);
  EXPECT_EQ(U32At(buffer_, 4), 128u);
  EXPECT_EQ(U32At(buffer_, 8), expected);
  // The value read back is 0x8511 ^ 0x0400 = 0x8111, so bit 10 was cleared.
  EXPECT_EQ(U32At(buffer_, 12), static_cast<std::uint16_t>(expected ^ 0x0400));
  EXPECT_EQ(U32At(buffer_, 16), index);
}

TEST_P(OnEachUsbPath, PartialTestFailsWhenLbaZeroCannotBeWritten) {
  drivesim::Drive& drive = AttachDrive(GetParam(), [](auto& config) {
    config.sectorCount = 1'000'000;
    config.lbaWriteErrors = {0};
  });
  EXPECT_FALSE(RWTestPartial(kPort, buffer_));
  // The failed write at LBA 0 ends the test at once, and the last sector is never written.
  EXPECT_EQ(Writes(drive), (std::vector<Write>{{0, 1}}));
  EXPECT_EQ(U32At(buffer_, 0), kLbaWriteFailureKind);
}

// --- EraseAllData ---------------------------------------------------------------------

struct EraseCase {
  const char* name;
  PortPath path;
  std::uint64_t sectors;
  std::optional<std::uint32_t> identify60;
  std::vector<std::uint64_t> writeErrors;
  std::vector<Write> writes;
  // This count is also where the not-erased check starts, unless it covers the whole drive.
  std::uint32_t erased;  // sectors from LBA 0 that hold 0xFF afterwards
  bool result;
};

class Erase : public DriveStateOnLine, public ::testing::WithParamInterface<EraseCase> {};

// Chunks are at most 128 sectors. For example, 300 sectors give 128, 128 and 300 − 256 = 44. A
// write error at LBA 200 fails the second chunk, so only the first 128 sectors end up as ones.
TEST_P(Erase, OnesIn128SectorChunksUpToTheLastSector) {
  const EraseCase& c = GetParam();
  drivesim::Drive& drive = AttachDrive(c.path, [&](auto& config) {
    config.sectorCount = c.sectors;
    config.identifyLba28Sectors = c.identify60;
    config.lbaWriteErrors = c.writeErrors;
  });
  EXPECT_EQ(EraseAllData(kPort), c.result);
  EXPECT_EQ(Writes(drive), c.writes);
  EXPECT_EQ(drive.userSectors(0, c.erased), Bytes(std::size_t{c.erased} * 512, 0xFF));
  // When the whole drive was erased there is no sector past the end to check.
  if (c.erased < c.sectors) {
    EXPECT_EQ(drive.userSectors(c.erased, 1), Bytes(512, 0)) << "not erased";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drives, Erase,
    ::testing::Values(
        EraseCase{"bridge300", PortPath::Bridge, 300, {}, {}, {{0, 128}, {128, 128}, {256, 44}}, 300, true},
        EraseCase{"ownUsb300ReachesTheLastSector", PortPath::OwnUsb, 300, {}, {}, {{0, 128}, {128, 128}, {256, 44}},
                  300, true},
        EraseCase{"wholeChunksOnly", PortPath::OwnUsb, 256, {}, {}, {{0, 128}, {128, 128}}, 256, true},
        EraseCase{"failureInChunkTwo", PortPath::Bridge, 300, {}, {200}, {{0, 128}, {128, 128}}, 128, false},
        EraseCase{"sizeReadsZero", PortPath::Bridge, 300, 0, {}, {}, 0, false}),
    CaseName<EraseCase>);

TEST_F(DriveStateOnLine, StopRequestEndsAnEraseOfAWholeDrive) {
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb);  // 120 GB
  // The command argument is ignored. The stop comes once 5 × 128 = 640 sectors are stored.
  const auto erasing = [&](auto) { return drive.storedSectorCount() >= 5 * 128; };
  bool erased = true;
  TimeUntilStopped(drive, erasing, [&] { erased = EraseAllData(kPort); });
  EXPECT_FALSE(erased);
  // Erasing stopped short of the drive's size, and EraseAllData reports false.
  EXPECT_LT(drive.storedSectorCount(), drive.config().sectorCount);
}

// --- SaveEraseCounts ------------------------------------------------------------------

class EraseCountKeep : public DriveStateOnLine {
 protected:
  // Only these four values change. SetUp's sectorsPerPage and the rest stay as they are until
  // TearDown restores everything.
  void UseFlash(std::uint8_t banks, std::uint8_t channels, std::uint8_t planes, std::uint16_t halfPlaneBlocks) {
    FlashParams params = *CurrentFlashParams();
    params.setting.banks = banks;
    params.setting.channels = channels;
    params.geometry.planes = planes;
    params.geometry.halfPlaneBlocks = halfPlaneBlocks;
    PublishFlashParams(params);
  }

  static Bytes Slot(PortBuffers& buffers, std::size_t slot, std::size_t bytes) {
    // Slot n starts at n × kEraseCountSlotSize in work buffer 4. The slot for bank index i and
    // channel j is i + 16 × j.
    const auto counts = buffers.workBuffer4().subspan(slot * kEraseCountSlotSize, bytes);
    return Bytes(counts.begin(), counts.end());
  }
};

TEST_F(EraseCountKeep, EachBankIndexAndChannelGoesToItsSlot) {
  UseFlash(2, 2, 2, 1024);
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge);  // 2048 entries per table
  ASSERT_TRUE(SaveEraseCounts(kPort, buffer_, false));
  const auto buffers = MappedPortBuffers(kPort);
  ASSERT_TRUE(buffers);
  // An 8-byte header and 4 bytes for each of the 2048 entries make 8200 bytes.
  constexpr std::size_t kTable = 8 + 4 * 2048;
  for (std::uint8_t i = 0; i < 4; ++i) {
    for (std::uint8_t j = 0; j < 2; ++j) {
      EXPECT_EQ(Slot(*buffers, i + 16u * j, kTable), drive.eraseCountTable(j, i))
          << "bank index " << int{i} << " channel " << int{j};
    }
  }
  // Slots past the last bank index stay zero.
  EXPECT_EQ(Slot(*buffers, 4, kEraseCountSlotSize), Bytes(kEraseCountSlotSize, 0)) << "no bank index 4";

  const auto reads = ControllerEntries(drive, 0x01);
  ASSERT_EQ(reads.size(), 1u + 8u);
  EXPECT_EQ(reads[0].length, 512u) << "the first read learns the entry count";
  for (std::size_t k = 1; k < reads.size(); ++k) {
    // (4 × 2048 + 519) / 512 = 8711 / 512 = 17 sectors, which is 8704 bytes and covers the
    // 8200-byte table.
    EXPECT_EQ(reads[k].length, 17u * 512) << "(4n + 519) / 512 sectors";
    // The channel changes fastest, then the bank index: read k covers channel (k−1) % 2 and bank
    // index (k−1) / 2.
    EXPECT_EQ(reads[k].command[3], (k - 1) % 2) << "channel";
    EXPECT_EQ(reads[k].command[4], (k - 1) / 2) << "bank index";
  }
}

TEST_F(EraseCountKeep, A2bKeepsASecondCopyWithTheSecondHalfInFront) {
  UseFlash(2, 2, 2, 1024);
  drivesim::Drive& drive = AttachDrive(PortPath::OwnUsb);
  // The third argument true selects the copy layout checked below.
  ASSERT_TRUE(SaveEraseCounts(kPort, buffer_, true));
  const auto buffers = MappedPortBuffers(kPort);
  ASSERT_TRUE(buffers);
  constexpr std::size_t kTable = 8 + 4 * 2048;
  // Half the entries, 1024 × 4 bytes, match halfPlaneBlocks.
  constexpr std::size_t kHalf = 4 * 1024;
  for (std::uint8_t i = 0; i < 2; ++i) {
    for (std::uint8_t j = 0; j < 2; ++j) {
      SCOPED_TRACE("bank index " + std::to_string(i) + " channel " + std::to_string(j));
      const Bytes table = drive.eraseCountTable(j, i);
      EXPECT_EQ(Slot(*buffers, i + 16u * j, kTable), table);
      Bytes moved = table;
      // The copy's byte 0 takes the copy's own slot bank index, i + 2.
      moved[0] = static_cast<std::uint8_t>(i + 2);
      // The copy's first half is replaced by the table's second half, bytes 8 + 4096 onward. Its
      // second half stays as read.
      std::copy(table.begin() + 8 + kHalf, table.begin() + 8 + 2 * kHalf, moved.begin() + 8);
      EXPECT_EQ(Slot(*buffers, 2u + i + 16u * j, kTable), moved);
    }
  }
  // Two bank indices × two channels, plus the first read, give 5 reads.
  EXPECT_EQ(ControllerEntries(drive, 0x01).size(), 1u + 4u) << "bank indices are the banks only";
}

TEST_F(EraseCountKeep, OversizedTablesAreReadWithinTheBuffer) {
  UseFlash(1, 1, 1, 16383);
  // 60000 entries make 8 + 240000 bytes, far more than the 64 KiB buffer.
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge, [](auto& config) { config.eraseCountBlocks = 60000; });
  ASSERT_TRUE(SaveEraseCounts(kPort, buffer_, true));
  const auto reads = ControllerEntries(drive, 0x01);
  ASSERT_EQ(reads.size(), 2u);
  // The table read is capped at the buffer's size instead of being refused.
  EXPECT_EQ(reads[1].length, k64K) << "at most the 64 KiB of the buffer";
  const auto buffers = MappedPortBuffers(kPort);
  ASSERT_TRUE(buffers);
  Bytes table = drive.eraseCountTable(0, 0);
  table.resize(k64K);
  EXPECT_EQ(Slot(*buffers, 0, k64K), table);
  table[0] = 1;
  // The second half starts at byte 8 + 4 × 16383 = 65540, beyond 65536. The copy therefore differs
  // only in byte 0, set to 1.
  EXPECT_EQ(Slot(*buffers, 1, k64K), table) << "a half beyond the buffer moves nothing";
}

TEST_F(EraseCountKeep, RefusedWithoutRoomForATable) {
  UseFlash(2, 2, 2, 1024);
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge);
  Bytes small(k64K - 512);
  // 512 bytes short of 64 KiB, SaveEraseCounts returns false.
  EXPECT_FALSE(SaveEraseCounts(kPort, small, false));
  // The empty log, across all layers, shows the refusal came before any command.
  EXPECT_TRUE(drive.wire().entries().empty());
}

// --- CheckTemperature -----------------------------------------------------------------

struct TemperatureCase {
  const char* name;
  PortPath path;
  std::uint8_t raw;
  bool attribute;
  // When set, every SMART command (ATA 0xB0) fails.
  bool readFails;
  std::uint8_t limit;
  bool result;
  // The value the out-parameter must hold after the call.
  std::int8_t temperature;
};

class Temperature : public DriveStateOnLine, public ::testing::WithParamInterface<TemperatureCase> {};

TEST_P(Temperature, AgainstTheLimit) {
  const TemperatureCase& c = GetParam();
  drivesim::Drive& drive = AttachDrive(c.path, [&](auto& config) {
    config.temperature = c.raw;
    config.smartTemperatureAttribute = c.attribute;
  });
  if (c.readFails) {
    drivesim::FaultRule rule;
    rule.kind = drivesim::FaultKind::AtaError;
    rule.match.ataCommand = 0xB0;
    drive.injectFault(rule);
  }
  // Presetting 99 shows that the call overwrites the value even when it fails or finds no
  // attribute, where 0 is expected.
  std::int8_t temperature = 99;
  EXPECT_EQ(CheckTemperature(kPort, buffer_, c.limit, temperature), c.result);
  EXPECT_EQ(temperature, c.temperature);
}

// The check passes when the temperature is at or below the limit, so 45 against 45 passes and 45
// against 44 does not. A missing attribute passes with 0. A failed read, or the own USB path,
// fails with 0.
INSTANTIATE_TEST_SUITE_P(
    Drives, Temperature,
    ::testing::Values(TemperatureCase{"atTheLimit", PortPath::Bridge, 45, true, false, 45, true, 45},
                      TemperatureCase{"aboveTheLimit", PortPath::Bridge, 45, true, false, 44, false, 45},
                      TemperatureCase{"noTemperatureAttribute", PortPath::Bridge, 90, false, false, 44, true, 0},
                      TemperatureCase{"readFails", PortPath::Bridge, 30, true, true, 44, false, 0},
                      TemperatureCase{"nativeSata", PortPath::NativeSata, 50, true, false, 60, true, 50},
                      TemperatureCase{"usbPathCannotRead", PortPath::OwnUsb, 30, true, false, 44, false, 0}),
    CaseName<TemperatureCase>);

// --- SetMaxLba ------------------------------------------------------------------------

TEST_F(DriveStateOnLine, SetMaxLbaMovesTheDrivesCurrentMax) {
  // 0x2'0000'0000 = 2^33 sectors, more than 32 bits can address.
  drivesim::Drive& drive = AttachDrive(PortPath::Bridge, [](auto& config) { config.sectorCount = 0x2'0000'0000ULL; });
  // The value is a sector count: setting 0x10000000 makes the drive's current max address one
  // less.
  ASSERT_TRUE(SetMaxLba(kPort, buffer_, 0x10000000, 0));
  EXPECT_EQ(drive.currentMaxAddress(), 0x0FFFFFFFu);
  ASSERT_TRUE(SetMaxLba(kPort, buffer_, 1000, 0));
  EXPECT_EQ(drive.currentMaxAddress(), 999u);
  // On the bridge, GetLbaCapacity reports the count, 1000, not the max address 999.
  EXPECT_EQ(GetLbaCapacity(kPort), 1000u);
  // The last two arguments are the low and high 32 bits of the count: 2 × 2^32 = 2^33. That gives
  // a max address of 2^33 − 1 = 0x1'FFFF'FFFF.
  ASSERT_TRUE(SetMaxLba(kPort, buffer_, 0, 2));
  EXPECT_EQ(drive.currentMaxAddress(), 0x1'FFFF'FFFFULL);
  // 2^33 + 1 sectors exceeds the medium, so the call fails and the previous max stays in place.
  EXPECT_FALSE(SetMaxLba(kPort, buffer_, 1, 2)) << "beyond the medium";
  EXPECT_EQ(drive.currentMaxAddress(), 0x1'FFFF'FFFFULL);
}

// --- HasNtfsPartition -----------------------------------------------------------------

struct NtfsCase {
  const char* name;
  // MBR partition entries start at byte 446, 16 bytes each, with the type at offset 4. The type
  // bytes are therefore at 450, 466, 482 and 498.
  std::vector<std::size_t> typeOffsets;  // partition type bytes set to 7
  std::uint8_t otherType;                // in the first entry when no offset is given
  bool bootMark;
  bool readFails;
  bool ntfs;
};

class Ntfs : public DriveStateOnLine, public ::testing::WithParamInterface<NtfsCase> {};

TEST_P(Ntfs, TypeSevenInAnyEntryOfAMarkedBootSector) {
  const NtfsCase& c = GetParam();
  AttachDrive(PortPath::Bridge, [&](auto& config) {
    // A read error at LBA 0 makes the boot sector unreadable for HasNtfsPartition, while the write
    // below still succeeds.
    if (c.readFails) config.lbaReadErrors = {0};
  });
  Bytes sector(512, 0);
  // The other type is written first, so an offset of 450 in typeOffsets overwrites it with 7.
  sector[450] = c.otherType;
  for (const std::size_t offset : c.typeOffsets) sector[offset] = 7;
  if (c.bootMark) {
    // The boot-sector mark is 0x55 and 0xAA in the last two bytes. Without it, even type 7 in the
    // first entry is not counted.
    sector[510] = 0x55;
    sector[511] = 0xAA;
  }
  // The sector is put on the drive through the port itself, so HasNtfsPartition reads what this
  // wrote.
  ASSERT_TRUE(WriteLbaBuffer(kPort, sector, 1, 0));
  EXPECT_EQ(HasNtfsPartition(kPort), c.ntfs);
}

INSTANTIATE_TEST_SUITE_P(Sectors, Ntfs,
                         ::testing::Values(NtfsCase{"firstEntry", {450}, 0, true, false, true},
                                           NtfsCase{"secondEntry", {466}, 0x0C, true, false, true},
                                           NtfsCase{"thirdEntry", {482}, 0x0C, true, false, true},
                                           NtfsCase{"fourthEntry", {498}, 0x0C, true, false, true},
                                           NtfsCase{"fat32Only", {}, 0x0C, true, false, false},
                                           NtfsCase{"noBootMark", {450}, 0, false, false, false},
                                           NtfsCase{"typeSevenOutsideTheEntries", {451}, 0x0C, true, false, false},
                                           NtfsCase{"unreadable", {450}, 0, true, true, false}),
                         CaseName<NtfsCase>);

// Only the two USB paths are listed, since the native SATA path is not part of this suite.
INSTANTIATE_TEST_SUITE_P(Paths, OnEachUsbPath, ::testing::Values(PortPath::OwnUsb, PortPath::Bridge), PathName);

}  // namespace
}  // namespace devlib::testing
