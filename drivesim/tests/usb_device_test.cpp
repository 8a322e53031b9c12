// A drive as a USB mass-storage device on the wire: what a host's USB stack
// enumerates, Bulk-Only Transport with its data phases, sense and resets, the
// wire faults of a scenario, and the identities the emulated device tree
// gives the same drives.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "drive_test_support.h"
#include "drivesim/device_tree.h"
#include "drivesim/scenario.h"
#include "drivesim/usb_device.h"
#include "platform/clock.h"

namespace drivesim::test {
namespace {

using Status = EndpointReply::Status;

// An arbitrary tag. transact checks that every status wrapper echoes it back.
constexpr std::uint32_t kTag = 0x1234abcd;

// A command block wrapper: the host's length and direction, then the CDB.
Bytes wrapper(const Bytes& cdb, std::uint32_t length, bool in, std::uint32_t tag = kTag) {
  // 31 bytes. The signature, tag and host length are little-endian words at 0, 4 and 8, the flags
  // at 12 use bit 7 for data in, the LUN at 13 stays 0, and the CDB length sits at 14. The CDB
  // starts at 15, so a 16-byte CDB exactly fills the wrapper.
  Bytes w(31, 0);
  const std::uint32_t fields[] = {0x43425355, tag, length};
  for (int f = 0; f < 3; ++f)
    for (int b = 0; b < 4; ++b) w[static_cast<std::size_t>(4 * f + b)] = static_cast<std::uint8_t>(fields[f] >> (8 * b));
  w[12] = in ? 0x80 : 0x00;
  w[14] = static_cast<std::uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), w.begin() + 15);
  return w;
}

// status starts at 0xff so that a reply of the wrong length never reads as a passed command (0).
struct StatusWrapper {
  std::uint32_t signature = 0, tag = 0, residue = 0;
  std::uint8_t status = 0xff;
};

StatusWrapper parseStatus(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), 13u);
  StatusWrapper s;
  if (bytes.size() != 13) return s;
  // Assembles the little-endian word at `at`, the byte order of both wrappers.
  const auto le = [&bytes](std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
  };
  s = {le(0), le(4), le(8), bytes[12]};
  return s;
}

class UsbDevice : public ::testing::Test {
 protected:
  // Adds a drive to the fixture's line and wraps it with one language, 0x0409. A second call
  // replaces the device the fixture holds.
  UsbMassStorage& plug(DriveConfig config, UsbIdentity identity = {0x3a8e, 0x0a4f, "Tolvane", "KWFA4X USB SSD",
                                                                   "TV0000000001"}) {
    drive = &line->addDrive(std::move(config));
    storage.emplace(*drive, std::move(identity), std::vector<std::uint16_t>{0x0409});
    EXPECT_TRUE(storage->attach());
    return *storage;
  }

  // An own-USB drive of a scenario with these lines, plugged in.
  bool plugFromScenario(const std::string& lines) {
    const ScenarioLoad load = parseScenario(std::string("[drive]\npath = ") + kUsbPath + "\nfrontend = own-usb\n" + lines);
    EXPECT_TRUE(load.line) << load.error;
    if (!load.line) return false;
    line = load.line;
    drive = line->drive(kUsbPath);
    storage.emplace(*drive, UsbIdentity{}, std::vector<std::uint16_t>{0x0409});
    return storage->attach();
  }

  // A whole command: wrapper, data out in 64-byte packets, the run, then the
  // data in (requests of `request` bytes) until the status comes.
  struct Exchange {
    Bytes dataIn;
    StatusWrapper status;
    int dataRequests = 0;
  };
  // The steps keep the wire's order. The wrapper goes first, then the data out. The IN endpoint
  // must still be pending before the command runs synchronously with an empty stop token, and
  // complete hands the outcome back before any data in is read.
  Exchange transact(const Bytes& cdb, std::uint32_t length, bool in, const Bytes& dataOut = {},
                    std::size_t request = 4096) {
    Exchange e;
    EXPECT_EQ(storage->bulkOut(wrapper(cdb, length, in)).status, Status::Done);
    // Splits the data out into packets of kMaxPacket bytes. With 64-byte packets, the 1024 bytes
    // of two sectors go in 16 packets.
    for (std::size_t at = 0; at < dataOut.size(); at += UsbMassStorage::kMaxPacket) {
      const std::size_t n = std::min<std::size_t>(UsbMassStorage::kMaxPacket, dataOut.size() - at);
      EXPECT_EQ(storage->bulkOut({dataOut.data() + at, n}).status, Status::Done);
    }
    // No command comes from a wrapper the device refused, and the status is then read straight
    // away.
    if (std::optional<BulkCommand> command = storage->takeCommand()) {
      EXPECT_EQ(storage->bulkIn(request).status, Status::Pending) << "nothing before the drive answers";
      const ScsiOutcome outcome = command->run(*drive, {});
      storage->complete(std::move(*command), outcome);
    }
    // Data in until a short transfer, then the status.
    bool dataPhase = in && length > 0;
    // The loop stops on a reply shorter than the request, or once the host's length has come. With
    // a length of 96 and requests of 40, the first reply fills its request, so an empty one
    // follows. With 1024 in requests of 256, the fourth reply reaches 1024 and the loop stops
    // without an empty transfer.
    while (dataPhase) {
      const EndpointReply reply = storage->bulkIn(request);
      EXPECT_EQ(reply.status, Status::Done);
      ++e.dataRequests;
      e.dataIn.insert(e.dataIn.end(), reply.data.begin(), reply.data.end());
      dataPhase = reply.data.size() == request && e.dataIn.size() < length;
    }
    // The status wrapper is always 13 bytes, so exactly that much is asked for.
    const EndpointReply status = storage->bulkIn(13);
    EXPECT_EQ(status.status, Status::Done);
    e.status = parseStatus(status.data);
    EXPECT_EQ(e.status.signature, 0x53425355u);
    EXPECT_EQ(e.status.tag, kTag);
    return e;
  }

  std::shared_ptr<Line> line = std::make_shared<Line>();
  Drive* drive = nullptr;
  std::optional<UsbMassStorage> storage;
};

// --- Enumeration ---

TEST_F(UsbDevice, DescriptorsCarryTheIdentityAndABulkOnlyInterfaceOfFullSpeed) {
  UsbMassStorage& device = plug(DriveConfig::ownUsb(kUsbPath));
  const EndpointReply d = device.control({0x80, 6, 0x0100, 0, 64}, {});
  ASSERT_EQ(d.status, Status::Done);
  // In the device descriptor, 8e 3a and 4f 0a are the identity's vendor and product IDs low byte
  // first. The string indices 1, 2 and 3 point to the manufacturer, product and serial, and a
  // single configuration follows.
  EXPECT_EQ(d.data, (Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x8e, 0x3a, 0x4f, 0x0a, 0x00, 0x01, 1, 2, 3, 1}));
  EXPECT_EQ(device.control({0x80, 6, 0x0100, 0, 8}, {}).data.size(), 8u) << "as long as the host asks";

  // 32 bytes = the 9-byte configuration, the 9-byte interface and two 7-byte endpoints. The
  // interface is class 8, subclass 6, protocol 0x50, with bulk endpoints 0x81 in and 0x02 out of
  // 64 bytes each.
  const EndpointReply c = device.control({0x80, 6, 0x0200, 0, 255}, {});
  ASSERT_EQ(c.data.size(), 32u);
  EXPECT_EQ(Bytes(c.data.begin() + 9, c.data.begin() + 18), (Bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0}));
  EXPECT_EQ(Bytes(c.data.begin() + 18, c.data.begin() + 25), (Bytes{7, 5, 0x81, 2, 64, 0, 0}));
  EXPECT_EQ(Bytes(c.data.begin() + 25, c.data.end()), (Bytes{7, 5, 0x02, 2, 64, 0, 0}));

  // String 0 lists the supported language IDs, here only 0x0409, low byte first.
  EXPECT_EQ(device.control({0x80, 6, 0x0300, 0, 255}, {}).data, (Bytes{4, 3, 0x09, 0x04}));
  // The serial as UTF-16LE: 2 header bytes + 12 characters × 2 = 26.
  EXPECT_EQ(device.control({0x80, 6, 0x0303, 0x0409, 255}, {}).data,
            (Bytes{26, 3, 'T', 0, 'V', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
  EXPECT_EQ(device.control({0x80, 6, 0x0303, 0x0407, 255}, {}).status, Status::Stall) << "a language it lacks";
  EXPECT_EQ(device.control({0x80, 6, 0x0600, 0, 10}, {}).status, Status::Stall) << "no high-speed qualifier";
  // The class request 0xfe returns the highest LUN number.
  EXPECT_EQ(device.control({0xa1, 0xfe, 0, 0, 1}, {}).data, (Bytes{0})) << "one LUN";
  // The configuration set here is read back by the next request.
  EXPECT_EQ(device.control({0x00, 9, 1, 0, 0}, {}).status, Status::Done);
  EXPECT_EQ(device.control({0x80, 8, 0, 0, 1}, {}).data, (Bytes{1}));
}

TEST_F(UsbDevice, ADeviceWithoutLanguagesNamesNoStrings) {
  drive = &line->addDrive(DriveConfig::ownUsb(kUsbPath));
  UsbMassStorage device(*drive, {0x3a8e, 0x0a4f, "Tolvane", "SSD", "TV1"}, {});
  const Bytes d = device.deviceDescriptor();
  // With no languages, the device descriptor's three string indices at bytes 14 to 16 are 0, and
  // asking for string 0 stalls.
  EXPECT_EQ(Bytes(d.begin() + 14, d.begin() + 17), (Bytes{0, 0, 0}));
  EXPECT_EQ(device.control({0x80, 6, 0x0300, 0, 255}, {}).status, Status::Stall);
}

// The scan matches a device by what its descriptors say: the USB front end
// must say what the emulated device tree says of the same drive.
TEST(UsbDrivesOfALine, ReportTheIdentitiesTheEmulatedTreeGivesTheirPorts) {
  // The line of the virtual machine test, its user data kept in memory here.
  std::ifstream file(std::string(TOLVANE_SCENARIO_DIR) + "/vmline.ini");
  std::string text;
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("image")) text += line + "\n";
  }
  const ScenarioLoad load = parseScenario(text);
  ASSERT_TRUE(load.line) << load.error;
  const std::vector<UsbDriveOnPort> drives = usbDrivesOf(*load.line);
  // The scenario file is expected to place eight USB drives.
  ASSERT_EQ(drives.size(), 8u);
  for (const UsbDriveOnPort& slot : drives) {
    SCOPED_TRACE(slot.at.hub + " " + std::to_string(slot.at.port));
    // The hub of the port, reached from the root hub as the hub walk goes.
    const auto hubs = load.line->deviceTree()->listHubInterfaces();
    const auto root = std::find_if(hubs.begin(), hubs.end(), [](const auto& h) { return h.rootHub; });
    ASSERT_NE(root, hubs.end());
    std::unique_ptr<platform::devices::Hub> hub = load.line->deviceTree()->openHub(root->path);
    std::vector<int> route;
    const UsbTopology topology = load.line->topology();
    // Walks up from the slot's hub to "r1", putting each hub's port in front. The route therefore
    // reads from the root downward, for example {2, 3} for a hub on port 3 of a hub on root port
    // 2.
    for (std::string name = slot.at.hub; name != "r1";) {
      const HubSpec& spec = *std::find_if(topology.hubs().begin(), topology.hubs().end(),
                                          [&name](const HubSpec& h) { return h.name == name; });
      route.insert(route.begin(), spec.at->port);
      name = spec.at->hub;
    }
    // Each port's connection name is the path of the next hub down, so after the loop `hub` is the
    // hub the drive sits on.
    for (const int port : route) hub = load.line->deviceTree()->openHub(*hub->connectionName(port));
    ASSERT_NE(hub, nullptr);
    const auto info = hub->connectionInfo(slot.at.port);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->descriptor.idVendor, slot.identity.vendorId);
    EXPECT_EQ(info->descriptor.idProduct, slot.identity.productId);
    EXPECT_EQ(hub->stringDescriptor(slot.at.port, info->descriptor.iSerialNumber, 0), slot.identity.serial);
    EXPECT_EQ(hub->stringDescriptor(slot.at.port, info->descriptor.iProduct, 0), slot.identity.product);
    // The USB serial must be the drive's configured serial, so that the scan's match by
    // descriptors finds this drive.
    EXPECT_EQ(slot.identity.serial, slot.drive->config().serial);
  }
}

// --- Bulk-Only Transport ---

TEST_F(UsbDevice, InquiryArrivesThenTheStatusAndABridgeShowsItsKey) {
  plug(DriveConfig::bridge(kBridgePath, 7, "Q204"));
  // The host asks for 96 bytes and a bridge answers 40: the 36 standard INQUIRY bytes plus its
  // four-byte key. The residue is 96 - 40 = 56.
  const Exchange e = transact({0x12, 0, 0, 0, 96, 0}, 96, true);
  ASSERT_EQ(e.dataIn.size(), 40u);
  EXPECT_EQ(std::string(e.dataIn.begin() + 36, e.dataIn.end()), "Q204") << "the key the scan matches";
  EXPECT_EQ(e.status.residue, 56u);
  EXPECT_EQ(e.status.status, 0);
}

// How a data in phase ends: a short transfer, an empty one when the data
// filled the last request but not the host's length, none when all came.
TEST_F(UsbDevice, DataInEndsShortAndTheResidueCountsWhatDidNotCome) {
  plug(DriveConfig::ownUsb(kUsbPath));
  struct Case {
    Bytes cdb;
    std::uint32_t length;
    std::size_t request;
    std::size_t arrives;
    int requests;
  };
  const Case cases[] = {
      {{0x12, 0, 0, 0, 96, 0}, 96, 4096, 40, 1},          // INQUIRY shorter than asked: one short transfer
      {{0x12, 0, 0, 0, 96, 0}, 96, 40, 40, 2},            // ... filling a request: an empty one follows
      {{0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1024, 256, 1024, 4},  // READ (10) over four requests, all of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Exchange e = transact(c.cdb, c.length, true, {}, c.request);
    EXPECT_EQ(e.dataIn.size(), c.arrives);
    EXPECT_EQ(e.dataRequests, c.requests);
    EXPECT_EQ(e.status.residue, c.length - c.arrives);
    EXPECT_EQ(e.status.status, 0);
  }
}

TEST_F(UsbDevice, DataOutInPacketsReachesTheMedium) {
  plug(DriveConfig::ownUsb(kUsbPath));
  Bytes sectors(2 * kSector);
  // i * 7 truncated to a byte gives a pattern that changes from byte to byte across both sectors.
  // WRITE (10) then stores it at LBA 10 for two blocks, the range read back below.
  for (std::size_t i = 0; i < sectors.size(); ++i) sectors[i] = static_cast<std::uint8_t>(i * 7);
  const Exchange e = transact({0x2a, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 1024, false, sectors);
  EXPECT_EQ(e.status.status, 0);
  EXPECT_EQ(e.status.residue, 0u);
  EXPECT_EQ(drive->userSectors(10, 2), sectors);
}

TEST_F(UsbDevice, AFailedCommandLeavesItsSenseForRequestSenseOnce) {
  plug(DriveConfig::ownUsb(kUsbPath));
  // The drive rejects this MODE SENSE (10). Status 1 reports the failure, and the residue of 8
  // says no data came.
  const Exchange failed = transact({0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 8, 0}, 8, true);
  EXPECT_EQ(failed.status.status, 1);
  EXPECT_EQ(failed.status.residue, 8u);
  EXPECT_TRUE(failed.dataIn.empty()) << "an empty transfer ends the data phase";

  // The sense key is the low nibble of byte 2 and the additional sense code is byte 12 of the
  // fixed-format reply.
  const Exchange sense = transact({0x03, 0, 0, 0, 18, 0}, 18, true);
  ASSERT_GE(sense.dataIn.size(), 14u);
  EXPECT_EQ(sense.dataIn[2] & 0x0f, 0x05) << "ILLEGAL REQUEST";
  EXPECT_EQ(sense.dataIn[12], 0x20) << "INVALID COMMAND OPERATION CODE";
  EXPECT_EQ(sense.status.status, 0);

  // The first REQUEST SENSE consumed the stored sense, so a second one reports none.
  const Exchange again = transact({0x03, 0, 0, 0, 18, 0}, 18, true);
  ASSERT_GE(again.dataIn.size(), 14u);
  EXPECT_EQ(again.dataIn[2] & 0x0f, 0x00) << "no sense left";
}

TEST_F(UsbDevice, ABadWrapperStallsBothWaysUntilTheReset) {
  UsbMassStorage& device = plug(DriveConfig::ownUsb(kUsbPath));
  Bytes bad = wrapper({0x12, 0, 0, 0, 36, 0}, 36, true);
  // Zeroing the first byte spoils the signature. The device then stalls both bulk endpoints and
  // refuses even a good wrapper until the class reset 0x21/0xff.
  bad[0] = 0;
  EXPECT_EQ(device.bulkOut(bad).status, Status::Stall);
  EXPECT_EQ(device.bulkIn(36).status, Status::Stall);
  EXPECT_EQ(device.bulkOut(wrapper({0x12, 0, 0, 0, 36, 0}, 36, true)).status, Status::Stall);
  EXPECT_EQ(device.control({0x21, 0xff, 0, 0, 0}, {}).status, Status::Done);
  EXPECT_EQ(transact({0x12, 0, 0, 0, 36, 0}, 36, true).status.status, 0);
}

// --- Faults on the wire ---

// A command the drive does not answer keeps the IN endpoint waiting; the
// host's reset ends it, and its late outcome changes nothing.
TEST_F(UsbDevice, AHungCommandWaitsForTheHostsResetAndItsEndIsForgotten) {
  // "after 1" lets the first matching command pass and hangs the next.
  ASSERT_TRUE(plugFromScenario("hang = subop 0x80 after 1\n"));
  const Bytes info{0xff, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(transact(info, 512, true).status.status, 0) << "the first passes";

  ASSERT_EQ(storage->bulkOut(wrapper(info, 512, true)).status, Status::Done);
  std::optional<BulkCommand> command = storage->takeCommand();
  ASSERT_TRUE(command);
  std::stop_source stop;
  // The run happens on another thread so the test can reset the device while it hangs. `command`
  // is captured by reference and must outlive the run, which running.get() guarantees before the
  // command is moved.
  auto running = std::async(std::launch::async, [this, &command, token = stop.get_token()] {
    return command->run(*drive, token);
  });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "no answer";
  EXPECT_EQ(storage->bulkIn(512).status, Status::Pending);
  EXPECT_TRUE(storage->commandInFlight());

  EXPECT_EQ(storage->control({0x21, 0xff, 0, 0, 0}, {}).status, Status::Done);
  EXPECT_FALSE(storage->commandInFlight()) << "the reset gives up on it";
  // The reset comes before the stop, so the device has already dropped the command when its
  // outcome arrives. complete then produces no status, and the status request stalls.
  stop.request_stop();
  const ScsiOutcome ended = running.get();
  EXPECT_FALSE(ended.transportOk);
  storage->complete(std::move(*command), ended);
  EXPECT_EQ(storage->bulkIn(13).status, Status::Stall) << "no status of a forgotten command";
  EXPECT_EQ(transact({0x12, 0, 0, 0, 36, 0}, 36, true).status.status, 0) << "the drive answers again";
}

TEST_F(UsbDevice, AShortReplyEndsTheDataEarlyAndAnUnplugEndsInAPhaseError) {
  // The short reply cuts subop 0x80 at 44 bytes. The unplug lets one READ (10) pass and pulls the
  // drive on the second.
  ASSERT_TRUE(plugFromScenario("shortreply = subop 0x80 44\nunplug = scsi 0x28 after 1\n"));

  const Exchange shortInfo = transact({0xff, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, true);
  EXPECT_EQ(shortInfo.dataIn.size(), 44u);
  EXPECT_EQ(shortInfo.status.residue, 512u - 44u);
  EXPECT_EQ(shortInfo.status.status, 0);

  const Bytes read{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(transact(read, 512, true).status.status, 0) << "the first READ passes";
  const Exchange pulled = transact(read, 512, true);
  // Status 2 is the phase error; no data came for the read.
  EXPECT_EQ(pulled.status.status, 2);
  EXPECT_TRUE(pulled.dataIn.empty());
  EXPECT_FALSE(drive->plugged());
  EXPECT_FALSE(storage->attach()) << "it stays out";
}

TEST(UsbWireFaultKeys, BadValuesNameTheirLine) {
  for (const char* value : {"subop", "subop 0x100", "disk 0x80", "subop 0x80 after", "subop 0x80 before 2"}) {
    SCOPED_TRACE(value);
    const ScenarioLoad load = parseScenario(std::string("[drive]\npath = a\nfrontend = own-usb\nhang = ") + value + "\n");
    EXPECT_FALSE(load.line);
    EXPECT_NE(load.error.find("line 4"), std::string::npos) << load.error;
  }
}

}  // namespace
}  // namespace drivesim::test
