// What each run state answers: the vendor sub-ops the firmware, the loader
// and each RAM code serve and refuse, the vendor-mode gate of the tunnel, and
// what a power cycle keeps and forgets.

#include <optional>
#include <string>
#include <vector>

#include "drivesim/drive.h"
#include "platform/clock.h"
#include "vendor_host.h"

namespace drivesim::test {
namespace {

// One sub-op as a host sends it: parameters from byte 3, and the data phase
// (one sector) the running code expects.
struct SubOpCall {
  // The sub-op code is sent in byte 2 of the block, which is where controllerSaw looks for it in
  // the controller log.
  std::uint8_t code;
  std::vector<std::uint8_t> params;
  // None means no data phase; call then passes an empty span instead of the sector.
  Direction direction = Direction::None;
};

struct StateCase {
  const char* name;
  RunState state;
  // "GDP_A" is longer than four characters, so SetUp passes its first four characters and the full
  // name to ramCodeImage; the others pass an empty second name.
  const char* ramCode;  // the image that starts the state from the loader; none for firmware and loader
  // The info block from sub-op 0x80 reports 0 for firmware, 1 for the loader, 2 for "GDP_", 3 for
  // "TST_" and 4 for "GDP_A".
  std::uint8_t infoCode;  // byte 0 of the controller info
  // These sub-ops are served on top of kEveryState, and are sent after it.
  std::vector<SubOpCall> served;
  // Refused codes are sent with no parameters and an incoming data phase.
  std::vector<std::uint8_t> refused;
};

// What every state serves, with harmless arguments: block 100 is erased before it is programmed.
const std::vector<SubOpCall> kEveryState{
    {0x80, {}, Direction::In},
    {0x81, {1}},
    {0x84, {0x00, 0x02, 0x00, 0x10}, Direction::In},
    {0x85, {0x00, 0x02, 0x00, 0x10, 0x3c}},
    {0x86, {0, 0x00, 0x10, 0x00, 0x00}, Direction::In},
    {0x87, {0, 0x00, 0x10, 0x00, 0x00}, Direction::Out},
    {0x88, {0, 0}, Direction::In},
    {0x89, {0, 0, 0, 100, 0, 0, 0, 0}, Direction::In},
    {0x8b, {0, 0, 0, 100}},
    {0x8a, {0, 0, 0, 100, 0, 1, 0, 0}, Direction::Out},
    {0x8c, {0, 0x00, 0x10, 0x00, 0x00}, Direction::In},
};

// Both GDP RAM codes serve sub-ops 0x00 through 0x08 with these arguments and refuse only 0x09 and
// 0x8d.
const std::vector<SubOpCall> kGdp{
    {0x00, {}, Direction::In},
    {0x01, {0x00}},
    {0x02, {0x00}},
    {0x03, {0x00}},
    {0x04, {0x00}},
    {0x05, {}, Direction::In},
    {0x06, {}, Direction::In},
    {0x07, {}, Direction::In},
    {0x08, {0, 0}, Direction::Out},
};

// Firmware serves 0x00, 0x01 and 0x04 with its own parameter shapes; the loader serves only
// kEveryState and refuses every low sub-op. Firmware's 0x05 is in neither list because it depends
// on the path.
std::vector<StateCase> stateCases() {
  return {
      {"firmware",
       RunState::Firmware,
       nullptr,
       0,
       {{0x00, {0, 0}, Direction::In}, {0x01, {0, 0}, Direction::In}, {0x04, {0, 0, 0, 0, 0, 0, 0, 0}, Direction::In}},
       {0x02, 0x03, 0x06, 0x07, 0x08, 0x09, 0x8d}},
      {"loader", RunState::Loader, nullptr, 1, {}, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x8d}},
      {"gdp", RunState::GdpRamCode, "GDP_", 2, kGdp, {0x09, 0x8d}},
      {"gdpA", RunState::GdpARamCode, "GDP_A", 4, kGdp, {0x09, 0x8d}},
      {"tst",
       RunState::TstRamCode,
       "TST_",
       3,
       {{0x00, {}, Direction::In},
        {0x01, {1, 0, 0}, Direction::In},
        {0x02, {}, Direction::In},
        {0x03, {0, 0xb0, 0x02, 0x10, 0x00}, Direction::In},
        {0x04, {0, 0xb0, 0x02, 0x10, 0x00}, Direction::Out},
        {0x05, {0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00}, Direction::Out}},
       {0x06, 0x07, 0x08, 0x09, 0x8d}},
  };
}

struct ServedCase {
  StateCase state;
  HostPath path;
};

// Every state is crossed with each of the three paths: 5 states by 3 paths gives 15 cases.
std::vector<ServedCase> servedCases() {
  std::vector<ServedCase> cases;
  for (const auto& state : stateCases()) {
    for (const auto path : {HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata}) cases.push_back({state, path});
  }
  return cases;
}

class SubOpsByState : public LineTest, public ::testing::WithParamInterface<ServedCase> {
 protected:
  void SetUp() override {
    const StateCase& s = GetParam().state;
    DriveConfig config = configFor(GetParam().path);
    // A state with no RAM code powers up directly; the RAM-code states power up in the loader and
    // reach their state by loading the image.
    config.runState = s.ramCode == nullptr ? s.state : RunState::Loader;
    drive = &line->addDrive(config);
    device = open(config.path);
    host.emplace(*device, GetParam().path);
    ASSERT_TRUE(host->vendorMode(true));
    if (s.ramCode != nullptr) {
      const std::string image(s.ramCode);
      ASSERT_TRUE(loadRamCode(*host, ramCodeImage(image.substr(0, 4), image.size() > 4 ? image : "")));
    }
    // The run state is confirmed before clearing the wire, so the body sees only its own commands
    // in the controller log.
    ASSERT_EQ(drive->runState(), s.state);
    drive->wire().clear();
  }

  bool call(const SubOpCall& c) {
    Bytes sector(kSector, 0);
    // Parameters shorter than nine bytes are padded with zeros, so every call sends the same nine
    // parameter bytes.
    Bytes p(9, 0);  // bytes 3..11 of the block
    std::copy(c.params.begin(), c.params.end(), p.begin());
    return host->send(c.code, {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]}, c.direction,
                      c.direction == Direction::None ? std::span<std::uint8_t>{} : sector);
  }

  // Whether the controller ran the sub-op (a refused one never reaches it).
  bool controllerSaw(std::uint8_t code) {
    // The whole log since the last clear is scanned, so any earlier entry with the same code also
    // counts.
    for (const auto& e : drive->wire().entries(Layer::Controller)) {
      if (e.command[2] == code) return true;
    }
    return false;
  }

  platform::clock::ScopedFastClock clock;
  Drive* drive = nullptr;
  std::unique_ptr<Device> device;
  std::optional<VendorHost> host;
};

TEST_P(SubOpsByState, ServesItsOwnSubOpsAndRefusesTheRest) {
  const StateCase& s = GetParam().state;
  Bytes info(kSector, 0x77);
  ASSERT_TRUE(host->send(0x80, {}, Direction::In, info));
  EXPECT_EQ(info[0], s.infoCode) << "the controller info names the running code";
  // kEveryState comes first and keeps its order, so block 100 is erased by 0x8b before 0x8a
  // programs it.
  std::vector<SubOpCall> served = kEveryState;
  served.insert(served.end(), s.served.begin(), s.served.end());
  for (const SubOpCall& c : served) {
    EXPECT_TRUE(call(c)) << "sub-op " << int{c.code} << " is served";
    EXPECT_TRUE(controllerSaw(c.code)) << "sub-op " << int{c.code};
    // Serving a sub-op must not change the run state.
    EXPECT_EQ(drive->runState(), s.state);
  }
  for (const std::uint8_t code : s.refused) {
    // Cleared before each refused code so an earlier entry cannot satisfy controllerSaw.
    drive->wire().clear();
    EXPECT_FALSE(call({code, {}, Direction::In})) << "sub-op " << int{code} << " is refused";
    EXPECT_FALSE(controllerSaw(code)) << "sub-op " << int{code};
    EXPECT_EQ(drive->pendingSubOp(), std::nullopt) << "a refused command sector leaves nothing pending";
    EXPECT_EQ(drive->runState(), s.state);
  }
}

INSTANTIATE_TEST_SUITE_P(States, SubOpsByState, ::testing::ValuesIn(servedCases()), [](const auto& p) {
  return std::string(p.param.state.name) + "_" + hostPathName(p.param.path);
});

// Sub-op 0x05 of the firmware is the S.M.A.R.T. info block of the own USB
// interface; the tunnel carries S.M.A.R.T. as ATA commands instead.
TEST_F(LineTest, TheFirmwaresInfoBlockIsTheOwnUsbInterfacesOnly) {
  // A new drive is added for each path; only the own USB path may serve sub-op 0x05.
  for (const HostPath path : {HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata}) {
    SCOPED_TRACE(hostPathName(path));
    line->addDrive(configFor(path));
    auto device = open(devicePathOf(path));
    VendorHost host(*device, path);
    ASSERT_TRUE(host.vendorMode(true));
    Bytes sector(kSector, 0);
    EXPECT_EQ(host.send(0x05, {}, Direction::In, sector), path == HostPath::OwnUsb);
  }
}

// --- the vendor-mode gate of the tunnel ------------------------------------------------

class VendorModeGate : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  // A tunnel command of opcode set 2 on its own: a write carries `data` out.
  bool tunnel(bool write, std::uint8_t tag, Bytes& data) {
    const Direction direction = write ? Direction::Out : Direction::In;
    // The sector count comes from the buffer size: one 512-byte sector gives a count of 1.
    const auto sectors = static_cast<std::uint8_t>(data.size() / kSector);
    // The bridge carries the tunnel as a SCSI CDB and the SATA path as ATA registers; either way,
    // success needs the transport to work and the device to report no error.
    if (GetParam() == HostPath::Bridge) {
      const auto o = scsi(*device, tunnelCdb(kSet2, write, sectors, tag), direction, data);
      return o.transportOk && o.scsiStatus == 0;
    }
    const auto o = ata(*device, tunnelRegisters(write ? kSet2.write : kSet2.read, sectors, tag), direction, data, true);
    return o.transportOk && !ataFailed(o);
  }

  platform::clock::ScopedFastClock clock;
  std::unique_ptr<Device> device;
};

TEST_P(VendorModeGate, TheTunnelIsShutOutsideVendorModeAndVendorModeOffDropsAPendingCommand) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  device = open(devicePathOf(GetParam()));
  VendorHost host(*device, GetParam());
  // A command sector for sub-op 0x84 with the same parameters kEveryState uses for it, led by
  // 0xe5.
  Bytes sector = commandSector(vendorBlock(0xe5, 0x84, {0x00, 0x02, 0x00, 0x10}));

  // With vendor mode off, the command sector is rejected before it reaches the controller and
  // leaves nothing pending.
  EXPECT_FALSE(tunnel(true, 0xff, sector)) << "vendor mode is off at power-up";
  EXPECT_TRUE(drive.wire().entries(Layer::Controller).empty());
  EXPECT_EQ(drive.pendingSubOp(), std::nullopt);

  ASSERT_TRUE(host.vendorMode(true));
  ASSERT_TRUE(tunnel(true, 0xff, sector));
  // After the command sector is written, sub-op 0x84 waits for its data phase.
  EXPECT_EQ(drive.pendingSubOp(), 0x84);
  ASSERT_TRUE(host.vendorMode(false));
  EXPECT_FALSE(drive.vendorMode());
  EXPECT_EQ(drive.pendingSubOp(), std::nullopt);

  ASSERT_TRUE(host.vendorMode(true));
  Bytes reply(kSector, 0);
  // The read passes the sub-op as its tag, and fails because turning vendor mode off dropped the
  // pending command.
  EXPECT_FALSE(tunnel(false, 0x84, reply)) << "the data phase of a command dropped before";
  EXPECT_TRUE(drive.wire().entries(Layer::Controller).empty());
  // The host's own exchange for reading a register still works after the dropped command.
  EXPECT_EQ(host.readRegister(0x00020010), 0) << "a whole exchange serves again";
}

INSTANTIATE_TEST_SUITE_P(Paths, VendorModeGate, ::testing::Values(HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

// --- power cycle -----------------------------------------------------------------------

struct CycleCase {
  const char* name;
  HostPath path;
  RunState powerUp;
};

class PowerCycle : public LineTest, public ::testing::WithParamInterface<CycleCase> {
 protected:
  platform::clock::ScopedFastClock clock;
};

// Unplugged in the middle of a RAM-code job, the drive comes back in the
// state it powers up in: RAM, registers, vendor mode and the job are gone,
// the flash keeps what was programmed.
TEST_P(PowerCycle, ForgetsRamRegistersVendorModeAndTheJobButKeepsTheFlash) {
  const CycleCase& c = GetParam();
  DriveConfig config = configFor(c.path);
  config.runState = c.powerUp;
  // Operation 4 is stuck, so its job is still running when the drive is unplugged.
  config.jobs[Job::Operation4] = JobBehaviour{.stuckBusy = true};
  Drive& drive = line->addDrive(config);
  {
    // The device and host are scoped so they are gone before the unplug.
    auto device = open(config.path);
    VendorHost host(*device, c.path);
    ASSERT_TRUE(host.vendorMode(true));
    // The flash is written before the RAM code is loaded: sub-op 0x85 runs, block 100 is erased,
    // then a sector of 0x6b is programmed into it.
    ASSERT_TRUE(host.send(0x85, {0x00, 0x02, 0x00, 0x10, 0x3c}));
    ASSERT_TRUE(host.send(0x8b, {0, 0, 0, 100}));
    Bytes page(kSector, 0x6b);
    ASSERT_TRUE(host.send(0x8a, {0, 0, 0, 100, 0, 0, 0, 0}, Direction::Out, page));
    // The RAM code is loaded from the loader, so a drive that powers up in the firmware switches
    // run mode first and turns vendor mode on again.
    if (c.powerUp == RunState::Firmware) {
      ASSERT_TRUE(host.switchRunMode(0, 0));
      ASSERT_TRUE(host.vendorMode(true));
    }
    ASSERT_TRUE(loadRamCode(host, ramCodeImage("GDP_")));
    ASSERT_TRUE(host.send(0x04, {0}));
    ASSERT_EQ(host.status(), 0xaa);
  }
  // Unplugging and plugging in the drive is the power cycle whose effects are checked below.
  drive.unplug();
  drive.plug();

  EXPECT_EQ(drive.runState(), c.powerUp);
  EXPECT_FALSE(drive.vendorMode());
  EXPECT_EQ(drive.registerByte(0x00020010), 0);
  EXPECT_EQ(drive.memory(0x40000300, 4), Bytes(4, 0)) << "the RAM code is gone";
  // Page 0 of block 100 should still start with the 0x6b sector programmed before the power cycle.
  const Bytes page = drive.flashPage(0, 0, 100, 0);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(Bytes(page.begin(), page.begin() + kSector), Bytes(kSector, 0x6b));

  auto device = open(config.path);
  VendorHost host(*device, c.path);
  ASSERT_TRUE(host.vendorMode(true));
  // Sub-op 0x82 fails because the RAM was cleared, so there is no image left to start.
  EXPECT_FALSE(host.send(0x82, {})) << "no image left to start";
  EXPECT_EQ(host.readRegister(0x00020010), 0);
  Bytes info(kSector, 0);
  ASSERT_TRUE(host.send(0x80, {}, Direction::In, info));
  // The info byte matches infoCode in stateCases: 0 for firmware and 1 for the loader.
  EXPECT_EQ(info[0], c.powerUp == RunState::Firmware ? 0 : 1);
}

// There are three cases, one per path, and the bridge case powers up in the loader.
INSTANTIATE_TEST_SUITE_P(Cases, PowerCycle,
                         ::testing::Values(CycleCase{"usbFirmware", HostPath::OwnUsb, RunState::Firmware},
                                           CycleCase{"bridgeLoader", HostPath::Bridge, RunState::Loader},
                                           CycleCase{"sataFirmware", HostPath::Sata, RunState::Firmware}),
                         CaseName{});

}  // namespace
}  // namespace drivesim::test
