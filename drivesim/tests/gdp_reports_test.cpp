// What the GDP RAM code reports besides its jobs: the flash ID report with
// the drive's channel, bank and chip-enable counts, and the loader list.

#include <optional>
#include <string>

#include "drivesim/drive.h"
#include "platform/clock.h"
#include "vendor_host.h"

namespace drivesim::test {
namespace {

// Runs two GDP RAM-code reports once per host path: own USB, bridge and SATA. attach puts a drive
// in the loader state on the line, opens it and wraps it in a VendorHost, then switches vendor
// mode on and loads the GDP_ image. Only after attach do the tests send sub-op 0x05 (flash ID
// report) or 0x07 (loader list). The host sits in an optional so it can be built once the device
// it refers to is open.
class GdpReports : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  VendorHost& attach(DriveConfig config) {
    config.runState = RunState::Loader;
    line->addDrive(config);
    device = open(config.path);
    host.emplace(*device, GetParam());
    EXPECT_TRUE(host->vendorMode(true));
    EXPECT_TRUE(loadRamCode(*host, ramCodeImage("GDP_")));
    return *host;
  }

  platform::clock::ScopedFastClock clock;
  std::unique_ptr<Device> device;
  std::optional<VendorHost> host;
};

TEST_P(GdpReports, FlashIdReportCarriesTheIdAndTheCounts) {
  DriveConfig config = configFor(GetParam());
  config.flashId = {0x2c, 0x84, 0x64, 0x54, 0x32};
  config.flashChannels = 2;
  config.flashBanks = 4;
  config.flashChipEnables = 2;
  VendorHost& h = attach(config);
  Bytes report(kSector, 0x77);
  ASSERT_TRUE(h.send(0x05, {}, Direction::In, report));
  // The five ID bytes come first, then two zero bytes, then channels 2, banks 4 and chip enables
  // 2, then a zero. The 0x77 fill proves all eleven bytes were written.
  EXPECT_EQ(Bytes(report.begin(), report.begin() + 11), (Bytes{0x2c, 0x84, 0x64, 0x54, 0x32, 0, 0, 2, 4, 2, 0}));
}

TEST_P(GdpReports, LoaderListHoldsTheLoaderBlocksThenTheEndMark) {
  DriveConfig config = configFor(GetParam());
  config.loaderBlocks = {0, 256, 512};
  VendorHost& h = attach(config);
  Bytes list(kSector, 0x77);
  ASSERT_TRUE(h.send(0x07, {}, Direction::In, list));
  // Loader blocks 0, 256 and 512 come back as the byte pairs 00 00, 00 01 and 00 02, followed by
  // the FF FF end mark and zeros.
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 10), (Bytes{0, 0, 0, 1, 0, 2, 0xff, 0xff, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Paths, GdpReports, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

}  // namespace
}  // namespace drivesim::test
