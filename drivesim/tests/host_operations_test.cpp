// What the host's drive-state operations rely on: the loader's USB identity,
// the re-enumeration after a run-mode switch and a loader that will not leave,
// the S.M.A.R.T. table, the firmware's erase-count tables, write faults and a
// user-data store that keeps whole 0xFF chunks as a mark.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "drivesim/drive.h"
#include "platform/clock.h"
#include "vendor_host.h"

namespace drivesim::test {
namespace {

// Checks the drive simulator's host-visible state handling: latency, loader INQUIRY text,
// re-enumeration after run-mode switches, S.M.A.R.T. data, erase-count tables, write faults,
// 16-byte block I/O and the sparse user-data store. Each test adds drives to the shared line
// through LineTest and opens a device path. It then drives the device with raw SCSI CDBs, ATA
// register sets or a VendorHost. Parametrised suites repeat the same check over the own USB,
// bridge and SATA paths. The Drive reference that addDrive returns lets a test compare what the
// host read with the drive's own state: run state, wire log, stored sectors, erase-count tables
// and memory use.
Bytes rw10Cdb(bool write, std::uint32_t lba, std::uint16_t count) {
  // Opcode 0x2A writes and 0x28 reads. The LBA fills bytes 2–5 and the count bytes 7–8, high byte
  // first. For example, lba 200 with count 8 gives 00 00 00 C8 and 00 08.
  return {write ? std::uint8_t{0x2a} : std::uint8_t{0x28}, 0, static_cast<std::uint8_t>(lba >> 24),
          static_cast<std::uint8_t>(lba >> 16), static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba),
          0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), 0};
}

// --- the latency mode ------------------------------------------------------------------

TEST(Latency, ADeviceCommandCostsHalfAMillisecondAndItsDataAt40MBs) {
  const DriveConfig::Latency device = DriveConfig::Latency::device();
  EXPECT_EQ(device.of(0), std::chrono::microseconds(500));
  // 65 536 bytes at 40 MB/s, that is 40 bytes per microsecond, take 1638.4 µs, truncated to 1638
  // and added to the 500 µs per command.
  EXPECT_EQ(device.of(65536), std::chrono::microseconds(500 + 1638));
  EXPECT_EQ(DriveConfig::Latency{}.of(65536), std::chrono::microseconds(0)) << "off by default";
}

// The cost is spent in real time after each command, outside the drive's
// lock (two drives spend theirs at once), and a stop cuts it short.
TEST_F(LineTest, LatencyIsSpentPerCommandInRealTimeAndEndsAtAStop) {
  using std::chrono::steady_clock;
  for (const char* path : {kUsbPath, kBridgePath}) {
    DriveConfig config = std::string(path) == kUsbPath ? DriveConfig::ownUsb(path) : DriveConfig::bridge(path, 7, "q204");
    config.latency = {std::chrono::milliseconds(50), 0};
    line->addDrive(config);
  }
  auto first = open(kUsbPath);
  auto second = open(kBridgePath);
  const Bytes testUnitReady{0x00, 0, 0, 0, 0, 0};

  const auto started = steady_clock::now();
  // Each drive gets four commands from its own thread. Run one after the other they would take 400
  // ms; side by side they take about 200 ms, which the 200–350 ms window tells apart.
  std::jthread other([&] {
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(scsi(*second, testUnitReady).transportOk);
  });
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(scsi(*first, testUnitReady).transportOk);
  other.join();
  const auto took = steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(200)) << "four commands of 50 ms";
  EXPECT_LT(took, std::chrono::milliseconds(350)) << "the two drives spend their time side by side";

  DriveConfig slow = DriveConfig::sataPort(kSataPath);
  // At 30 s per command the wait is far past both the 10 s ATA timeout and the 5 s bound, so only
  // the stop can end the call early.
  slow.latency = {std::chrono::seconds(30), 0};
  line->addDrive(slow);
  auto third = open(kSataPath);
  std::stop_source stop;
  std::jthread stopper([&] {
    // The stop is requested 5 ms in, while the command is still spending its latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto before = steady_clock::now();
  AtaCommand checkPower;
  checkPower.current.command = 0xe5;
  checkPower.timeoutSeconds = 10;
  checkPower.stop = stop.get_token();
  // The command still reports transport success after its wait is cut short.
  EXPECT_TRUE(third->ata(checkPower).transportOk);
  EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(5)) << "the stop ends the wait";
}

// --- the loader's INQUIRY on the own USB interface ------------------------------------

struct LoaderInquiryCase {
  const char* name;
  const char* configured;  // nothing: the default
  // Exactly 24 characters: INQUIRY bytes 8–31, the vendor and product fields, padded with spaces.
  const char* bytes8to31;
};

class LoaderInquiry : public LineTest, public ::testing::WithParamInterface<LoaderInquiryCase> {};

TEST_P(LoaderInquiry, VendorAndProductAreasHoldTheLoaderText) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.runState = RunState::Loader;
  // Without a configured text the drive answers with its default loader text.
  if (GetParam().configured != nullptr) config.usbLoaderInquiry = GetParam().configured;
  line->addDrive(config);
  auto device = open(kUsbPath);
  Bytes data(40);
  ASSERT_EQ(scsi(*device, {0x12, 0, 0, 0, 40, 0}, Direction::In, data).scsiStatus, 0);
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 32), GetParam().bytes8to31);
}

// The configured 23-character text comes back with one space added to fill the 24 bytes.
INSTANTIATE_TEST_SUITE_P(Texts, LoaderInquiry,
                         ::testing::Values(LoaderInquiryCase{"generic", nullptr, "Generic ZIR USB Loader  "},
                                           LoaderInquiryCase{"tolvane", "Tolvane Flash CR Loader",
                                                             "Tolvane Flash CR Loader "}),
                         CaseName{});

// --- coming back from the loader ------------------------------------------------------

class ComingBack : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  // reenumeration is how many polls fail after each run-mode switch. stuck keeps the drive in the
  // loader even though it accepts the switch. The returned Drive lets the test read the run state
  // and wire log.
  Drive& addDrive(int reenumeration, bool stuck = false) {
    DriveConfig config = configFor(GetParam());
    config.runState = RunState::Loader;
    config.reenumerationAttempts = reenumeration;
    config.stuckInLoader = stuck;
    Drive& drive = line->addDrive(config);
    device = open(devicePathOf(GetParam()));
    host = std::make_unique<VendorHost>(*device, GetParam());
    return drive;
  }

  // What the host polls after the switch: INQUIRY on the own USB interface,
  // the firmware signature sector (vendor mode on first) behind ATA.
  std::optional<Bytes> poll() {
    // On own USB, bytes 8–15 of the INQUIRY data, the vendor field, show whether the loader or the
    // firmware answers.
    if (GetParam() == HostPath::OwnUsb) {
      Bytes data(40);
      const auto o = scsi(*device, {0x12, 0, 0, 0, 40, 0}, Direction::In, data);
      if (o.scsiStatus != 0) return std::nullopt;
      return Bytes(data.begin() + 8, data.begin() + 16);
    }
    // The other paths need vendor mode first; a refusal there counts as a failed poll, just like a
    // refused signature read.
    if (!host->vendorMode(true)) return std::nullopt;
    Bytes data(kSector);
    const bool done = GetParam() == HostPath::Bridge
                          ? scsi(*device, tunnelCdb(kSet2, false, 1, 0xff), Direction::In, data).scsiStatus == 0
                          : !ataFailed(ata(*device, tunnelRegisters(kSet2.read, 1, 0xff), Direction::In, data, true));
    if (!done) return std::nullopt;
    // The first three bytes of the signature sector tell the firmware (0xE5 'K' 'W') from the
    // loader (0xE5 'L' 'D').
    return Bytes(data.begin(), data.begin() + 3);
  }

  Bytes firmwareAnswer() const {
    if (GetParam() == HostPath::OwnUsb) return Bytes{'T', 'o', 'l', 'v', 'a', 'n', 'e', ' '};
    return Bytes{0xe5, 'K', 'W'};
  }

  std::unique_ptr<Device> device;
  std::unique_ptr<VendorHost> host;
  platform::clock::ScopedFastClock clock;
};

TEST_P(ComingBack, PollsFailForTheConfiguredAttemptsAfterEachSwitch) {
  Drive& drive = addDrive(3);
  EXPECT_TRUE(poll().has_value()) << "no switch yet: the drive answers";
  ASSERT_TRUE(host->vendorMode(true));
  ASSERT_TRUE(host->switchRunMode(2, 1));
  EXPECT_EQ(drive.runState(), RunState::Firmware);
  // With three attempts configured, polls 1–3 after the switch fail and the fourth and later ones
  // answer as the firmware.
  for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_FALSE(poll().has_value()) << "attempt " << attempt;
  EXPECT_EQ(poll(), firmwareAnswer());
  EXPECT_EQ(poll(), firmwareAnswer());

  // The count restarts with every switch: after switching to mode 0 and then to mode 3, three more
  // polls fail before the firmware answers.
  ASSERT_TRUE(host->vendorMode(true));
  ASSERT_TRUE(host->switchRunMode(0, 0));
  ASSERT_TRUE(host->vendorMode(true));
  ASSERT_TRUE(host->switchRunMode(3, 1));
  for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_FALSE(poll().has_value()) << "again, attempt " << attempt;
  EXPECT_EQ(poll(), firmwareAnswer());
}

TEST_P(ComingBack, ALoaderThatStaysTakesTheSwitchAndKeepsAnsweringAsTheLoader) {
  Drive& drive = addDrive(0, true);
  ASSERT_TRUE(host->vendorMode(true));
  // Clearing the log first leaves only the switch's own controller blocks, so exactly two are
  // expected and the second notes the stuck loader.
  drive.wire().clear();
  ASSERT_TRUE(host->switchRunMode(2, 1)) << "the switch itself is taken";
  EXPECT_EQ(drive.runState(), RunState::Loader);
  const auto blocks = drive.wire().entries(Layer::Controller);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].note, "set run mode 2 (loader, stuck)");
  // A stuck loader keeps answering as the loader: "Generic " on own USB, 0xE5 'L' 'D' on the
  // tunnelled signature.
  const Bytes loader = GetParam() == HostPath::OwnUsb ? Bytes{'G', 'e', 'n', 'e', 'r', 'i', 'c', ' '}
                                                      : Bytes{0xe5, 'L', 'D'};
  EXPECT_EQ(poll(), loader);
}

INSTANTIATE_TEST_SUITE_P(Paths, ComingBack, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

// --- S.M.A.R.T. -----------------------------------------------------------------------

// The first raw byte of the first attribute 194 among the 30 entries.
std::optional<std::uint8_t> temperatureIn(const Bytes& data) {
  // The attribute table starts at byte 2 with 12-byte entries: the ID at offset 0 and the first
  // raw byte at offset 5. Entry 3, for example, has its ID at byte 38 and that raw byte at 43.
  // Only the first entry with ID 194 (0xC2) counts; if there is none the result is nullopt.
  for (int k = 0; k < 30; ++k) {
    if (data[2 + 12 * k] == 0xc2) return data[2 + 12 * k + 5];
  }
  return std::nullopt;
}

struct SmartCase {
  const char* name;
  std::uint8_t temperature;
  bool attribute;
  // nullopt where no attribute 194 is expected.
  std::optional<std::uint8_t> found;
};

class SmartTable : public LineTest, public ::testing::WithParamInterface<SmartCase> {};

TEST_P(SmartTable, TemperatureAttributeAsConfigured) {
  DriveConfig config = DriveConfig::sataPort(kSataPath);
  config.temperature = GetParam().temperature;
  config.smartTemperatureAttribute = GetParam().attribute;
  line->addDrive(config);
  auto device = open(kSataPath);
  Bytes data(kSector);
  // SMART READ DATA: features 0xD0 with LBA mid/high 0x4F/0xC2 and command 0xB0, one sector in.
  ASSERT_FALSE(ataFailed(ata(*device, {0xd0, 1, 0, 0x4f, 0xc2, 0, 0xb0}, Direction::In, data)));
  EXPECT_EQ(temperatureIn(data), GetParam().found);
  // Byte 2 is the first entry's ID, 9, whatever the temperature setting.
  EXPECT_EQ(data[2], 0x09) << "the other attributes stay";
  // The whole sector must sum to zero modulo 256, so the drive has to recompute its checksum byte
  // when it adds or drops attribute 194.
  unsigned sum = 0;
  for (auto b : data) sum += b;
  EXPECT_EQ(sum & 0xff, 0u);
}

INSTANTIATE_TEST_SUITE_P(Tables, SmartTable,
                         ::testing::Values(SmartCase{"hot", 71, true, 71}, SmartCase{"noTemperature", 71, false, {}}),
                         CaseName{});

// The firmware reports each channel's free blocks, its spare blocks less
// its bad ones, in an attribute 235 of its own: raw bytes 2 and 3, high first.
TEST_F(LineTest, SmartDataCountsEachChannelsFreeBlocks) {
  DriveConfig config = DriveConfig::sataPort(kSataPath);
  config.flashChannels = 3;
  config.spareBlocksPerChannel = 300;
  // Taking the first field as the channel, channel 0 has one bad block, channel 1 has two (factory
  // and later alike) and channel 2 has none. That gives 299, 298 and 300 free blocks out of 300
  // spares.
  config.factoryBadBlocks = {{1, 0, 10, 0}};
  config.laterBadBlocks = {{1, 1, 11, 3}, {0, 0, 12, 4}};
  line->addDrive(config);
  auto device = open(kSataPath);
  Bytes data(kSector);
  ASSERT_FALSE(ataFailed(ata(*device, {0xd0, 1, 0, 0x4f, 0xc2, 0, 0xb0}, Direction::In, data)));
  std::vector<int> free;
  for (std::size_t at = 2; at < 2 + 30 * 12; at += 12) {
    // Raw bytes 2 and 3 sit at entry offsets 7 and 8, since the raw field starts at 5. The 0xEB
    // entries are expected in channel order.
    if (data[at] == 0xeb) free.push_back(data[at + 7] << 8 | data[at + 8]);
  }
  EXPECT_EQ(free, (std::vector<int>{299, 298, 300}));
  // With no temperature configured the drive reports 40.
  EXPECT_EQ(temperatureIn(data), std::optional<std::uint8_t>{40}) << "beside the other attributes";
}

TEST_F(LineTest, SmartReadFailureIsInjectedPerCommand) {
  Drive& drive = line->addDrive(DriveConfig::bridge(kBridgePath, 7, DriveConfig::keyOfChipType(7)));
  FaultRule rule;
  rule.kind = FaultKind::AtaError;
  // The rule matches ATA command 0xB0, which the bridge receives inside the 12-byte SAT
  // pass-through below.
  rule.match.ataCommand = 0xb0;
  drive.injectFault(rule);
  auto device = open(kBridgePath);
  // 0xA1 is ATA PASS-THROUGH (12); features 0xD0 with command 0xB0 make it SMART READ DATA.
  const Bytes cdb{0xa1, 0x08, 0x0b, 0xd0, 0x01, 0x00, 0x4f, 0xc2, 0x00, 0xb0, 0x00, 0x00};
  Bytes data(kSector);
  // Status 2 is CHECK CONDITION.
  EXPECT_EQ(scsi(*device, cdb, Direction::In, data).scsiStatus, 2);
  EXPECT_EQ(scsi(*device, cdb, Direction::In, data).scsiStatus, 0) << "one failure only";
}

// The S.M.A.R.T. data each path carries: SMART ENABLE then SMART READ DATA
// through the ATA registers (SATA) or SAT blocks (bridge), the info block
// (sub-op 0x05) on the own USB interface; a drive without the feature set
// refuses every one and says so in IDENTIFY.
class SmartPaths : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  // A recognisable pattern, byte i = (i·7 + 3) mod 256 (3, 10, 17, …), so a shifted or partial
  // copy fails the compare.
  static std::array<std::uint8_t, 512> Sector() {
    std::array<std::uint8_t, 512> sector{};
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return sector;
  }

  // SMART ENABLE (none on the own USB interface) and the read; false at the first refusal.
  bool Read(Device& device, Bytes& data) {
    // Own USB has no enable step: a fresh VendorHost sends sub-op 0x05 with no parameters and
    // reads the info block.
    if (GetParam() == HostPath::OwnUsb) return VendorHost(device, GetParam()).send(0x05, {}, Direction::In, data);
    if (GetParam() == HostPath::Bridge) {
      // Features 0xD8 is SMART ENABLE OPERATIONS and carries no data; 0xD0 then reads one sector.
      const Bytes enable{0xa1, 0x06, 0x00, 0xd8, 0x01, 0x00, 0x4f, 0xc2, 0x00, 0xb0, 0x00, 0x00};
      const Bytes read{0xa1, 0x08, 0x0b, 0xd0, 0x01, 0x00, 0x4f, 0xc2, 0x00, 0xb0, 0x00, 0x00};
      // The && stops at a refused enable, so a drive without the feature set never sees the read.
      return scsi(device, enable).scsiStatus == 0 && scsi(device, read, Direction::In, data).scsiStatus == 0;
    }
    return !ataFailed(ata(device, {0xd8, 1, 0, 0x4f, 0xc2, 0, 0xb0})) &&
           !ataFailed(ata(device, {0xd0, 1, 0, 0x4f, 0xc2, 0, 0xb0}, Direction::In, data));
  }
};

TEST_P(SmartPaths, ConfiguredSectorArrivesAsItStands) {
  DriveConfig config = configFor(GetParam());
  config.smartSector = Sector();
  line->addDrive(config);
  auto device = open(devicePathOf(GetParam()));
  Bytes data(kSector);
  ASSERT_TRUE(Read(*device, data));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), Sector().begin()));
}

TEST_P(SmartPaths, DriveWithoutTheFeatureSetRefuses) {
  DriveConfig config = configFor(GetParam());
  config.smartSupported = false;
  line->addDrive(config);
  auto device = open(devicePathOf(GetParam()));
  Bytes data(kSector, 0x77);
  EXPECT_FALSE(Read(*device, data));
  // Only the SATA path gets an IDENTIFY DEVICE (0xEC) check. Bit 0 of word 82 (SMART supported)
  // and bit 0 of word 85 (SMART enabled) must both be clear.
  if (GetParam() != HostPath::Sata) return;
  Bytes identify(kSector);
  ASSERT_FALSE(ataFailed(ata(*device, {0, 1, 0, 0, 0, 0xe0, 0xec}, Direction::In, identify)));
  EXPECT_EQ(word(identify, 82) & 1, 0);
  EXPECT_EQ(word(identify, 85) & 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SmartPaths, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& param) { return std::string(hostPathName(param.param)); });

// --- erase-count tables ---------------------------------------------------------------

class EraseCounts : public LineTest, public ::testing::WithParamInterface<HostPath> {};

// Little-endian 32-bit read; bytes at through at+3 must exist.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

TEST_P(EraseCounts, FirmwareAnswersATablePerChannelAndBankIndex) {
  DriveConfig config = configFor(GetParam());
  config.eraseCountBlocks = 300;
  Drive& drive = line->addDrive(config);
  auto device = open(devicePathOf(GetParam()));
  VendorHost host(*device, GetParam());
  ASSERT_TRUE(host.vendorMode(true));

  // An 8-byte header plus 300 four-byte counts: 1208 bytes.
  constexpr std::size_t kTableBytes = 8 + 4 * 300;
  // The 1208-byte table rounded up to whole sectors: (1200 + 8 + 511) / 512 = 3.
  const std::size_t sectors = (4 * 300 + 519) / 512;
  std::map<std::pair<int, int>, Bytes> tables;
  for (const auto& [channel, bank] : {std::pair{0, 0}, std::pair{0, 3}, std::pair{2, 1}}) {
    // The 0xEE fill shows the zero padding after the table was really written, not left over.
    Bytes data(sectors * kSector, 0xee);
    // Sub-op 0x01 takes the channel, then the bank, as its two parameters.
    ASSERT_TRUE(host.send(0x01, {static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(bank)}, Direction::In,
                          data));
    // The header gives the bank first and then the channel, the reverse of the request order.
    EXPECT_EQ(data[0], bank);
    EXPECT_EQ(data[1], channel);
    EXPECT_EQ(word(data, 2), 300) << "entry count at byte 4";
    EXPECT_EQ(Bytes(data.begin(), data.begin() + kTableBytes),
              drive.eraseCountTable(static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(bank)));
    // Bytes 1208–1535 of the three sectors must be zero.
    EXPECT_EQ(Bytes(data.begin() + kTableBytes, data.end()), Bytes(data.size() - kTableBytes, 0));
    tables[{channel, bank}] = data;
  }
  const Bytes& first = tables[{0, 0}];
  // Entry 150 sits at byte 8 + 600 = 608. Differences within a table and across banks and channels
  // show the tables are not one repeated value.
  EXPECT_NE(le32(first, 8), le32(first, 8 + 4 * 150)) << "the halves differ";
  EXPECT_NE(le32(first, 8), le32(tables[{0, 3}], 8)) << "banks differ";
  EXPECT_NE(le32(first, 8), le32(tables[{2, 1}], 8)) << "channels differ";
}

INSTANTIATE_TEST_SUITE_P(Paths, EraseCounts, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

TEST_F(LineTest, CountsWrittenBackAreWhatTheFirmwareAnswersLater) {
  Drive& drive = line->addDrive(DriveConfig::ownUsb(kUsbPath));
  auto device = open(kUsbPath);
  VendorHost host(*device, HostPath::OwnUsb);
  // Switching to mode 0 comes before loading the GDP_ RAM code. Sub-op 0x08 then writes two
  // sectors as the table for channel 1, bank 2.
  ASSERT_TRUE(host.switchRunMode(0, 0));
  ASSERT_TRUE(loadRamCode(host, ramCodeImage("GDP_")));
  Bytes saved(2 * kSector);
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_TRUE(host.send(0x08, {1, 2}, Direction::Out, saved));
  ASSERT_TRUE(host.switchRunMode(2, 0));
  // After the switch to mode 2 the drive's table equals the written bytes, and sub-op 0x01 reads
  // them back unchanged.
  EXPECT_EQ(drive.eraseCountTable(1, 2), saved);
  Bytes back(2 * kSector);
  ASSERT_TRUE(host.send(0x01, {1, 2}, Direction::In, back));
  EXPECT_EQ(back, saved);
}

// --- write faults ---------------------------------------------------------------------

class WriteFault : public LineTest, public ::testing::WithParamInterface<HostPath> {};

TEST_P(WriteFault, AWriteCoveringTheSectorFailsAndStoresNothing) {
  DriveConfig config = configFor(GetParam());
  // Sector 205 lies inside the write of sectors 200–207, so the whole command fails.
  config.lbaWriteErrors = {205};
  Drive& drive = line->addDrive(config);
  auto device = open(devicePathOf(GetParam()));
  Bytes data(8 * kSector, 0x3c);
  const auto failed = scsi(*device, rw10Cdb(true, 200, 8), Direction::Out, data);
  ASSERT_TRUE(failed.transportOk);
  EXPECT_EQ(failed.scsiStatus, 2);
  if (GetParam() == HostPath::OwnUsb) {
    EXPECT_EQ(senseKey(failed), 0x03) << "medium error";
    EXPECT_EQ(senseCode(failed), 0x0c) << "write error";
  }
  // None of the eight sectors is kept, not even 200–204 before the bad one.
  EXPECT_EQ(drive.storedSectorCount(), 0u);
  // Sectors 206–213 miss 205, so this write is taken.
  EXPECT_EQ(scsi(*device, rw10Cdb(true, 206, 8), Direction::Out, data).scsiStatus, 0) << "the next sectors take writes";
  EXPECT_EQ(drive.userSectors(206, 8), data);
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteFault, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

// --- READ (16) / WRITE (16) -----------------------------------------------------------

Bytes rw16Cdb(bool write, std::uint64_t lba, std::uint32_t count) {
  // Opcode 0x8A writes and 0x88 reads. The LBA goes in bytes 2–9 and the count in bytes 10–13,
  // high byte first.
  Bytes cdb(16, 0);
  cdb[0] = write ? 0x8a : 0x88;
  for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<std::uint8_t>(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
  return cdb;
}

class SixteenByteBlockIo : public LineTest, public ::testing::WithParamInterface<HostPath> {};

// The 16-byte forms reach sectors past 2^32 and stop at the medium's end,
// also where the LBA and count would wrap past 2^64.
TEST_P(SixteenByteBlockIo, ReachPastTwoToTheThirtySecondAndStopAtTheEnd) {
  // 2^32 + 10 sectors, so the last ones need more than 32 LBA bits.
  constexpr std::uint64_t kSectors = (std::uint64_t{1} << 32) + 10;
  DriveConfig config = configFor(GetParam());
  config.sectorCount = kSectors;
  Drive& drive = line->addDrive(config);
  auto device = open(devicePathOf(GetParam()));
  Bytes data(2 * kSector);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Writes the last two sectors, 2^32 + 8 and 2^32 + 9.
  ASSERT_EQ(scsi(*device, rw16Cdb(true, kSectors - 2, 2), Direction::Out, data).scsiStatus, 0);
  EXPECT_EQ(drive.userSectors(kSectors - 2, 2), data);
  Bytes back(2 * kSector);
  ASSERT_EQ(scsi(*device, rw16Cdb(false, kSectors - 2, 2), Direction::In, back).scsiStatus, 0);
  EXPECT_EQ(back, data);

  // kSectors − 1 with a count of 2 runs one sector past the end. ~0 with a count of 2 wraps to 1
  // in 64-bit arithmetic, and both must still be refused.
  for (const std::uint64_t lba : {kSectors - 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(lba);
    const auto beyond = scsi(*device, rw16Cdb(true, lba, 2), Direction::Out, data);
    EXPECT_EQ(beyond.scsiStatus, 2);
    EXPECT_EQ(senseCode(beyond), 0x21) << "LBA out of range";
  }
  // A READ (16) opcode with its CDB cut to 10 bytes draws sense code 0x24, invalid field in CDB.
  Bytes cut = rw16Cdb(false, 0, 2);
  cut.resize(10);
  EXPECT_EQ(senseCode(scsi(*device, cut, Direction::In, back)), 0x24) << "a READ (16) of 10 bytes";
}

INSTANTIATE_TEST_SUITE_P(Paths, SixteenByteBlockIo,
                         ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

TEST_F(LineTest, WriteFaultOnTheAtaSideAborts) {
  DriveConfig config = DriveConfig::sataPort(kSataPath);
  config.lbaWriteErrors = {12};
  line->addDrive(config);
  auto device = open(kSataPath);
  Bytes data(4 * kSector, 0x11);
  // WRITE DMA (0xCA) of 4 sectors at LBA 10 covers sectors 10–13, so sector 12 faults. 0x04 in the
  // returned error register is the ABRT bit.
  const auto o = ata(*device, {0, 4, 10, 0, 0, 0xe0, 0xca}, Direction::Out, data, true);
  ASSERT_TRUE(o.transportOk);
  EXPECT_TRUE(ataFailed(o));
  EXPECT_EQ(o.current.features, 0x04);
}

// --- the sparse store -----------------------------------------------------------------

class SparseStore : public LineTest {
 protected:
  // 128 sectors × 512 bytes = 64 KiB: the unit the store either keeps as bytes or drops for a run
  // of ones.
  static constexpr std::size_t kChunk = 128;

  SparseStore() {
    DriveConfig config = DriveConfig::sataPort(kSataPath);  // 120 GB
    drive = &line->addDrive(config);
    device = open(kSataPath);
  }

  // WRITE DMA EXT of the bytes at `lba`; the wire log lets go of the payload.
  void write(std::uint64_t lba, const Bytes& bytes) {
    Bytes data = bytes;
    const std::size_t sectors = data.size() / kSector;
    // WRITE DMA EXT (0x35). LBA bytes 0–2 and the low count byte go in the current registers, LBA
    // bytes 3–5 and the high count byte in the previous ones. Device 0x40 selects LBA mode.
    const auto o = ata48(*device,
                         {0, static_cast<std::uint8_t>(sectors), static_cast<std::uint8_t>(lba),
                          static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba >> 16), 0x40, 0x35},
                         {0, static_cast<std::uint8_t>(sectors >> 8), static_cast<std::uint8_t>(lba >> 24),
                          static_cast<std::uint8_t>(lba >> 32), static_cast<std::uint8_t>(lba >> 40)},
                         Direction::Out, data);
    ASSERT_FALSE(ataFailed(o)) << "write at " << lba;
    drive->wire().clear();
  }

  Drive* drive = nullptr;
  std::unique_ptr<Device> device;
};

TEST_F(SparseStore, WholeChunksOfOnesTakeNoMemory) {
  // 1 GiB of 0xFF in 32 commands of 65 536 sectors, as an erase writes it:
  // chunk-aligned runs that join up.
  const Bytes ones(65536 * kSector, 0xff);
  std::uint64_t lba = 0;
  for (int i = 0; i < 32; ++i, lba += 65536) write(lba, ones);
  // All 2 097 152 sectors count as written, yet no data bytes are kept.
  EXPECT_EQ(drive->storedSectorCount(), lba);
  EXPECT_EQ(drive->storedDataBytes(), 0u);
  // Sector 1 000 000 lies inside the written range and reads back as ones.
  EXPECT_EQ(drive->userSectors(1'000'000, 4), Bytes(4 * kSector, 0xff));
  // Sectors never written read as zeros, not ones.
  EXPECT_EQ(drive->userSectors(lba, 1), Bytes(kSector, 0)) << "beyond the written range";
}

TEST_F(SparseStore, AWriteIntoARunOfOnesSplitsItAndKeepsTheRest) {
  write(0, Bytes(4 * kChunk * kSector, 0xff));  // chunks 0..3
  ASSERT_EQ(drive->storedDataBytes(), 0u);
  Bytes pattern(3 * kSector);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 11 + 1);
  // Sectors 261–263 fall only in chunk 2, so only that chunk gets bytes: 128 × 512 = 65 536.
  write(2 * kChunk + 5, pattern);
  EXPECT_EQ(drive->storedDataBytes(), kChunk * kSector);
  EXPECT_EQ(drive->storedSectorCount(), 4 * kChunk) << "every sector was written before";
  EXPECT_EQ(drive->userSectors(2 * kChunk + 5, 3), pattern);
  // The rest of chunk 2 keeps its ones on both sides of the pattern, and chunks 1 and 3 stay
  // marks.
  EXPECT_EQ(drive->userSectors(2 * kChunk, 5), Bytes(5 * kSector, 0xff));
  EXPECT_EQ(drive->userSectors(2 * kChunk + 8, kChunk - 8), Bytes((kChunk - 8) * kSector, 0xff));
  EXPECT_EQ(drive->userSectors(kChunk, kChunk), Bytes(kChunk * kSector, 0xff));
  EXPECT_EQ(drive->userSectors(3 * kChunk, kChunk), Bytes(kChunk * kSector, 0xff));

  write(2 * kChunk, Bytes(kChunk * kSector, 0xff));
  EXPECT_EQ(drive->storedDataBytes(), 0u) << "a whole chunk of ones drops the bytes again";
  EXPECT_EQ(drive->userSectors(0, 4 * kChunk), Bytes(4 * kChunk * kSector, 0xff));

  // One sector of ones into chunk 1, which already holds all ones, must not give that chunk bytes.
  write(kChunk + 1, Bytes(kSector, 0xff));
  EXPECT_EQ(drive->storedDataBytes(), 0u) << "ones into ones change nothing";
}

TEST_F(SparseStore, TheDataMemoryCountsTheUserDataAndTheProgrammedFlashPages) {
  // Baseline taken before any write; the test checks only differences from it.
  const std::size_t fresh = drive->dataMemoryBytes();
  write(3 * kChunk, Bytes(kSector, 0x5a));
  // One sector that is not all ones costs a whole 64 KiB chunk.
  EXPECT_EQ(drive->dataMemoryBytes(), fresh + kChunk * kSector);

  // The page read has a nonzero size even before it is programmed; that size is what programming
  // the page must cost.
  const std::size_t pageBytes = drive->flashPage(0, 0, 100, 3).size();
  ASSERT_GT(pageBytes, 0u);
  // A 16-byte program charges the whole page, not 16 bytes.
  ASSERT_TRUE(drive->putFlashBytes(0, 0, 100, 3, 8, Bytes(16, 0x11)));
  EXPECT_EQ(drive->dataMemoryBytes(), fresh + kChunk * kSector + pageBytes);
  ASSERT_TRUE(drive->putFlashBytes(0, 0, 100, 3, 64, Bytes(16, 0x22)));
  EXPECT_EQ(drive->dataMemoryBytes(), fresh + kChunk * kSector + pageBytes) << "the same page again";

  // Ones over chunk 3 release its 64 KiB, but the programmed flash page stays counted.
  write(3 * kChunk, Bytes(kChunk * kSector, 0xff));
  EXPECT_EQ(drive->dataMemoryBytes(), fresh + pageBytes) << "a chunk of ones takes no memory";
}

TEST_F(SparseStore, PartlyWrittenChunksCountOnlyTheirWrittenSectors) {
  // Sectors 126–129 straddle chunks 0 and 1. Both chunks get bytes (2 × 64 KiB), but only the four
  // written sectors count as stored.
  write(kChunk - 2, Bytes(4 * kSector, 0x5a));
  EXPECT_EQ(drive->storedSectorCount(), 4u);
  EXPECT_EQ(drive->storedDataBytes(), 2 * kChunk * kSector);
  // Sector 125 is unwritten but lies in a chunk that holds bytes, and it still reads as zeros.
  EXPECT_EQ(drive->userSectors(kChunk - 3, 1), Bytes(kSector, 0));
  EXPECT_EQ(drive->userSectors(kChunk - 2, 4), Bytes(4 * kSector, 0x5a));
}

}  // namespace
}  // namespace drivesim::test
