// A scenario's fault lines act on the drive they stand under and on no
// other: short replies, register faults, medium errors, flash IDs that differ
// from the part, bad blocks and damaged tables in flash.

#include <algorithm>
#include <optional>
#include <string>

#include "drivesim/drive.h"
#include "drivesim/scenario.h"
#include "platform/clock.h"
#include "vendor_host.h"

namespace drivesim::test {
namespace {

// Three drive sections, each fault line acting on the section above it: the first drive gets a
// 100-byte IDENTIFY reply, a register value and a medium error at LBA 50; the second gets another
// ID for one flash chip, built tables, a factory bad block and a damaged table; the own-USB third
// gets one ID for all its chips, a failing register read and a 44-byte reply to subop 0x80.
constexpr const char* kLine =
    "[drive]\n"
    "path = /dev/sdc\n"
    "frontend = sata\n"
    "shortreply = ata 0xec 100\n"
    "registerfault = 0x20010 reads 0x55\n"
    "lbareaderror = 50\n"
    "\n"
    "[drive]\n"
    "path = /dev/sdd\n"
    "frontend = sata\n"
    "flashidat = 1 0 ECD7147644\n"
    "tables = built\n"
    "factorybad = 0 0 200\n"
    "tabledamage = earlybad 1\n"
    "\n"
    "[drive]\n"
    "path = \\\\?\\usbstor#disk&ven_tolvane&prod_ssd&rev_1.00#0003#{53f56307}\n"
    "frontend = own-usb\n"
    "flashid = 2C84645432\n"
    "registerfault = 0x20010 fails\n"
    "shortreply = subop 0x80 44\n";

constexpr const char* kShortReplyDrive = "/dev/sdc";
constexpr const char* kTablesDrive = "/dev/sdd";
constexpr const char* kUsbDrive = "\\\\?\\usbstor#disk&ven_tolvane&prod_ssd&rev_1.00#0003#{53f56307}";

// The ID every chip reports unless a line of its own drive says otherwise.
const Bytes kPartId{0x98, 0xd7, 0x94, 0x32, 0x76};

class ScenarioFaults : public ::testing::Test {
 protected:
  // The backend makes platform::storage::open resolve the three paths to the parsed line's drives.
  // A parse failure stops the test here, with the parser's error in the message.
  void SetUp() override {
    load = parseScenario(kLine);
    ASSERT_TRUE(load.line) << load.error;
    platform::storage::installBackend(load.line);
  }
  // Removes the backend so that no later test opens this line's drives.
  void TearDown() override { platform::storage::installBackend(nullptr); }

  // An open handle and a vendor host on it, vendor mode on.
  struct Attached {
    std::unique_ptr<Device> device;
    std::optional<VendorHost> host;
  };
  // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions that return
  // void. On a failed open the host stays empty, so callers must check the device before they use
  // it.
  Attached attach(const char* path, HostPath hostPath) {
    Attached a;
    a.device = platform::storage::open(path, platform::storage::Sharing::Shared).device;
    EXPECT_NE(a.device, nullptr) << path;
    if (!a.device) return a;
    a.host.emplace(*a.device, hostPath);
    EXPECT_TRUE(a.host->vendorMode(true));
    return a;
  }

  // Vendor command 0x88 reads a full sector, but only its first five bytes are kept, which is the
  // length of every ID compared here.
  Bytes flashId(VendorHost& host, std::uint8_t channel, std::uint8_t ce) {
    Bytes data(kSector, 0);
    EXPECT_TRUE(host.send(0x88, {channel, ce}, Direction::In, data));
    return Bytes(data.begin(), data.begin() + 5);
  }

  platform::clock::ScopedFastClock clock;
  ScenarioLoad load;
};

TEST_F(ScenarioFaults, EachDriveCarriesItsOwnLines) {
  auto sdc = attach(kShortReplyDrive, HostPath::Sata);
  auto sdd = attach(kTablesDrive, HostPath::Sata);
  auto usb = attach(kUsbDrive, HostPath::OwnUsb);
  ASSERT_TRUE(sdc.device && sdd.device && usb.device);

  // IDENTIFY: only the drive with the short-reply line answers short.
  for (const auto& [device, arrives] : {std::pair{sdc.device.get(), 100u}, std::pair{sdd.device.get(), 512u}}) {
    Bytes data(kSector, 0x5a);
    const auto o = ata(*device, {0, 1, 0, 0, 0, 0xe0, 0xec}, Direction::In, data);
    EXPECT_TRUE(o.transportOk && !ataFailed(o));
    EXPECT_EQ(o.transferred, arrives);
    EXPECT_EQ(static_cast<std::size_t>(std::count(data.begin() + arrives, data.end(), 0x5a)), kSector - arrives);
  }
  // The same 0x5a trick over the own USB path. The 44-byte short reply writes bytes 0 to 43, so
  // byte 44 keeps the fill.
  Bytes info(kSector, 0x5a);
  ASSERT_TRUE(usb.host->send(0x80, {}, Direction::In, info));
  EXPECT_EQ(info[43], 0) << "the controller info's first 44 bytes arrive";
  EXPECT_EQ(info[44], 0x5a) << "the header sequence does not";

  // Register faults: a wrong value, a failed read, none.
  EXPECT_EQ(sdc.host->readRegister(0x00020010), 0x55);
  // This drive has no register line, so its plain value comes back. The USB drive's "fails" line
  // turns the read into no value at all.
  EXPECT_EQ(sdd.host->readRegister(0x00020010), 0x00);
  EXPECT_EQ(usb.host->readRegister(0x00020010), std::nullopt);

  // The medium error at LBA 50.
  for (const auto& [device, fails] : {std::pair{sdc.device.get(), true}, std::pair{sdd.device.get(), false}}) {
    Bytes data(kSector);
    const auto o = ata(*device, {0, 1, 50, 0, 0, 0xe0, 0xc8}, Direction::In, data, true);
    EXPECT_EQ(ataFailed(o), fails);
    if (fails) {
      EXPECT_EQ(o.current.features, 0x40) << "uncorrectable";
    }
  }
}

TEST_F(ScenarioFaults, FlashIdsDifferWhereTheLinesSay) {
  auto sdc = attach(kShortReplyDrive, HostPath::Sata);
  auto sdd = attach(kTablesDrive, HostPath::Sata);
  auto usb = attach(kUsbDrive, HostPath::OwnUsb);
  ASSERT_TRUE(sdc.device && sdd.device && usb.device);
  // Only channel 1, chip 0 of this drive differs. Its neighbours on either index, and the same
  // chip on the first drive, keep the part's ID.
  EXPECT_EQ(flashId(*sdd.host, 1, 0), (Bytes{0xec, 0xd7, 0x14, 0x76, 0x44})) << "the one chip named";
  EXPECT_EQ(flashId(*sdd.host, 0, 0), kPartId);
  EXPECT_EQ(flashId(*sdd.host, 1, 1), kPartId);
  EXPECT_EQ(flashId(*sdc.host, 1, 0), kPartId) << "another drive's line";
  EXPECT_EQ(flashId(*usb.host, 0, 0), (Bytes{0x2c, 0x84, 0x64, 0x54, 0x32})) << "every chip of the drive";
  EXPECT_EQ(flashId(*usb.host, 3, 1), (Bytes{0x2c, 0x84, 0x64, 0x54, 0x32}));

  // A RAM code reports the drive's ID as well.
  ASSERT_TRUE(usb.host->switchRunMode(0, 0));
  ASSERT_TRUE(loadRamCode(*usb.host, ramCodeImage("GDP_")));
  Bytes report(kSector, 0);
  ASSERT_TRUE(usb.host->send(0x05, {}, Direction::In, report));
  EXPECT_EQ(Bytes(report.begin(), report.begin() + 5), (Bytes{0x2c, 0x84, 0x64, 0x54, 0x32}));
}

TEST_F(ScenarioFaults, BadBlocksAndDamagedTablesAreInTheFlashAtPowerUp) {
  auto sdc = attach(kShortReplyDrive, HostPath::Sata);
  auto sdd = attach(kTablesDrive, HostPath::Sata);
  ASSERT_TRUE(sdc.device && sdd.device);

  // The 200 of the factorybad line shows up at byte 8 of the list read from the drive with built
  // tables. The first drive has no tables, so its byte 4 stays 0.
  Bytes list(kSector, 0x77);
  ASSERT_TRUE(sdd.host->send(0x00, {0, 0}, Direction::In, list));
  EXPECT_EQ(Bytes(list.begin() + 4, list.begin() + 12), (Bytes{1, 0, 0, 0, 200, 0, 0, 0}));
  ASSERT_TRUE(sdc.host->send(0x00, {0, 0}, Direction::In, list));
  EXPECT_EQ(list[4], 0) << "no tables on the other drive";

  // The early-bad list (page 2 of the loader blocks): channel 1's signature spoilt.
  Drive& tables = *load.line->drive(kTablesDrive);
  EXPECT_EQ(tables.flashPage(0, 0, 0, 2)[0], 0x45);
  // The damaged copy is the intact channel 0 byte with every bit flipped, so it differs from 0x45
  // while the unprogrammed flash of the other drive reads 0xff.
  EXPECT_EQ(tables.flashPage(1, 0, 0, 2)[0], 0x45 ^ 0xff);
  EXPECT_EQ(load.line->drive(kShortReplyDrive)->flashPage(1, 0, 0, 2)[0], 0xff) << "nothing programmed";
}

}  // namespace
}  // namespace drivesim::test
