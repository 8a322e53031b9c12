/*
 * Tests the root-hub walk against a fake device tree built from topology strings. Each test parses
 * a topology and passes the tree to EnumerateRootHubs. It then checks the returned port count and
 * the table that LastHubPortTable keeps from the most recent walk. A parameterized suite compares
 * every table slot with what ExpectedPort derives from the parsed topology, and checks that no hub
 * interface other than a root hub is opened. Single tests cover nested numbering, clearing between
 * walks, serial language choice, long serials, missing nodes, failing hubs, the installed tree and
 * the trace lines the walk writes.
 */
#include "devlib/hub_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "platform/debug.h"
#include "testsupport/fake_device_tree.h"
#include "testsupport/topology_cases.h"

namespace devlib {

// gtest calls this to print a HubPortInfo in failure messages; the ids are printed in hex, and the
// stream is set back to decimal so the fields after them print normally.
void PrintTo(const HubPortInfo& info, std::ostream* out) {
  *out << "{present " << info.present << ", " << std::hex << info.vendorId << ":" << info.productId << std::dec
       << ", serial \"" << info.serial << "\", hub \"" << info.hubPath << "\", key \"" << info.driverKeyName
       << "\", id \"" << info.deviceInstanceId << "\"}";
}

namespace testing {
namespace {

using testsupport::FakeDeviceTree;
using testsupport::FakeTopology;
using testsupport::ParseTopology;

// What the walk must record for the device of this instance id.
HubPortInfo ExpectedPort(const FakeTopology& topology, const std::string& id) {
  // Both the device and the hub it hangs on must be found, or there is nothing to build the
  // expected entry from.
  const testsupport::FakeUsbDevice* device = topology.device(id);
  const testsupport::FakeHub* hub = topology.hubOf(id);
  if (device == nullptr || hub == nullptr) {
    // The failure is non-fatal and an empty entry is returned, so the caller's comparison still
    // runs and shows which slot was affected.
    ADD_FAILURE() << "no device " << id << " in the topology";
    return {};
  }
  HubPortInfo info;
  info.present = true;
  info.vendorId = device->vendorId;
  info.productId = device->productId;
  // The serial is the one stored for the device's first listed language; a device without serials
  // expects an empty serial.
  if (!device->serials.empty()) info.serial = device->serials.at(device->languages.front());
  info.hubPath = hub->name;
  // Hub ports are numbered from 1, so a device in ports[2] expects hubPort 3; the loop does not
  // stop, so the last matching port wins.
  for (std::size_t port = 0; port < hub->ports.size(); ++port) {
    const std::optional<testsupport::FakeUsbDevice>& there = hub->ports[port].device;
    if (there && there->instanceId == id) info.hubPort = static_cast<int>(port) + 1;
  }
  info.driverKeyName = device->driverKey;
  info.deviceInstanceId = device->instanceId;
  return info;
}

class TopologyWalk : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(TopologyWalk, NumbersEveryPortAndRecordsTheDevices) {
  const TopologyCase& c = GetParam();
  const FakeTopology topology = ParseTopology(c.topology);
  FakeDeviceTree tree(topology);

  EXPECT_EQ(EnumerateRootHubs(tree), c.total);

  const HubPortTable& table = LastHubPortTable();
  // Every slot up to kHubPortSlots is checked, not only those the case names: unnamed slots must
  // equal a default HubPortInfo, which catches stray entries; slot index is number - 1.
  for (int number = 1; number <= static_cast<int>(kHubPortSlots); ++number) {
    SCOPED_TRACE("port number " + std::to_string(number));
    const auto expected = c.ports.find(number);
    const HubPortInfo wanted = expected == c.ports.end() ? HubPortInfo{} : ExpectedPort(topology, expected->second);
    EXPECT_EQ(table[static_cast<std::size_t>(number - 1)], wanted);
  }
}

TEST_P(TopologyWalk, OpensNoHubInterfaceThatIsNotARootHub) {
  const TopologyCase& c = GetParam();
  const FakeTopology topology = ParseTopology(c.topology);
  FakeDeviceTree tree(topology);
  EnumerateRootHubs(tree);
  // Opened hubs are matched by name, so any open attempt on a non-root interface's hub counts
  // against it.
  const auto opened = tree.openAttempts();
  for (const testsupport::FakeHubInterface& entry : topology.interfaces) {
    if (!entry.rootHub) {
      EXPECT_EQ(std::count(opened.begin(), opened.end(), entry.hub->name), 0) << entry.hub->name;
    }
  }
}

// The name generator gives each instantiation its case's name, so a failing topology is named in
// the output.
INSTANTIATE_TEST_SUITE_P(Topologies, TopologyWalk, ::testing::ValuesIn(TopologyCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HubWalk, KeepsEveryPortOfTheNestedExampleThatNumberingAsMetKept) {
  FakeDeviceTree tree(ParseTopology("R4(d,H4(d,d,d,d),d,d)"));
  // Eight ports: the four root ports plus the four of the nested hub on root port 2.
  ASSERT_EQ(EnumerateRootHubs(tree), 8);
  const HubPortTable& table = LastHubPortTable();
  for (const auto& [number, id] : kNestedExampleSingleNumbering) {
    EXPECT_EQ(table[static_cast<std::size_t>(number - 1)].deviceInstanceId, id) << number;
  }
  // Root port 1, lost when numbered as met, is kept in the free slot 5.
  EXPECT_EQ(table[4].deviceInstanceId, "1-1");
  // Slot 6 stays empty after the relocated root port 1 takes slot 5.
  EXPECT_FALSE(table[5].present);
}

TEST(HubWalk, StartsEachWalkFromAnEmptyTable) {
  // The 12-port walk fills slots that the 2-port walk never touches, so leftovers would show in
  // slots 2 and up if the table were not cleared.
  FakeDeviceTree wide(ParseTopology(FullRootHub(12)));
  ASSERT_EQ(EnumerateRootHubs(wide), 12);
  FakeDeviceTree narrow(ParseTopology("R2(-,d)"));
  ASSERT_EQ(EnumerateRootHubs(narrow), 2);
  const HubPortTable& table = LastHubPortTable();
  EXPECT_FALSE(table[0].present);
  EXPECT_EQ(table[1].deviceInstanceId, "1-2");
  for (std::size_t slot = 2; slot < kHubPortSlots; ++slot) EXPECT_EQ(table[slot], HubPortInfo{}) << slot;
}

TEST(HubWalk, AsksForTheSerialInTheDevicesFirstLanguage) {
  FakeTopology topology = ParseTopology("R1(d)");
  testsupport::FakeUsbDevice& device = *topology.device("1-1");
  // The two languages carry different serials, so the recorded serial shows which language the
  // walk chose.
  device.languages = {0x0407, 0x0409};
  device.serials = {{0x0407, "SN-DE"}, {0x0409, "SN-EN"}};
  FakeDeviceTree tree(topology);

  EnumerateRootHubs(tree);

  EXPECT_EQ(LastHubPortTable()[0].serial, "SN-DE");
  const auto requests = tree.stringRequests();
  ASSERT_FALSE(requests.empty());
  // Every string request the tree recorded must carry language 0.
  for (const auto& request : requests) EXPECT_EQ(request.language, 0) << "string " << int{request.index};
}

TEST(HubWalk, KeepsASerialWholeWhateverItsLength) {
  FakeTopology topology = ParseTopology("R1(d)");
  // Longer than any fixed field, and ending in a 2-byte character.
  const std::string serial = std::string(120, 'S') + "\xc3\xa9";
  topology.device("1-1")->serials = {{testsupport::kEnglishUs, serial}};
  FakeDeviceTree tree(topology);
  EnumerateRootHubs(tree);
  EXPECT_EQ(LastHubPortTable()[0].serial, serial);
}

TEST(HubWalk, RecordsADeviceWhoseNodeIsNotFoundWithoutKeyOrId) {
  FakeTopology topology = ParseTopology("R2(d,d)");
  // One device has no node and the other has an empty driver key; both must still be recorded with
  // vendor and serial, but without key or id.
  topology.device("1-1")->nodeFound = false;
  topology.device("1-2")->driverKey.clear();
  FakeDeviceTree tree(topology);

  ASSERT_EQ(EnumerateRootHubs(tree), 2);
  for (const HubPortInfo& info : {LastHubPortTable()[0], LastHubPortTable()[1]}) {
    EXPECT_TRUE(info.present);
    EXPECT_EQ(info.vendorId, testsupport::kFakeVendorId);
    EXPECT_FALSE(info.serial.empty());
    EXPECT_EQ(info.driverKeyName, "");
    EXPECT_EQ(info.deviceInstanceId, "");
  }
}

TEST(HubWalk, SkipsANestedHubWhoseNodeInformationFails) {
  FakeTopology topology = ParseTopology("R4(d,H4(d,d,d,d),d,d)");
  // The nested hub on root port 2 fails, so only the 4 root ports are counted and slot 2 is left
  // empty.
  topology.hub("1-2")->nodeInfoFails = true;
  FakeDeviceTree tree(topology);

  EXPECT_EQ(EnumerateRootHubs(tree), 4);
  const HubPortTable& table = LastHubPortTable();
  EXPECT_EQ(table[0].deviceInstanceId, "1-1");
  EXPECT_FALSE(table[1].present);
  EXPECT_EQ(table[2].deviceInstanceId, "1-3");
  EXPECT_EQ(table[3].deviceInstanceId, "1-4");
}

TEST(HubWalk, WalksTheInstalledTree) {
  // The scoped tree is the one the no-argument EnumerateRootHubs walks while it lives.
  testsupport::ScopedFakeDeviceTree tree(ParseTopology("R3(-,-,d)"));
  EXPECT_EQ(EnumerateRootHubs(), 3);
  EXPECT_EQ(LastHubPortTable()[2].deviceInstanceId, "1-3");
}

TEST(HubWalkTrace, NamesEveryPortsConnection) {
  // The sink collects debug trace output for as long as it is alive, so it must exist before the
  // walk.
  platform::debug::CaptureSink trace;
  // Ports 1 to 7 are matched against the expected lines in order; port 6 holds a one-port hub
  // whose port is traced with a "+1" prefix.
  FakeDeviceTree tree(ParseTopology("R7(e,g,o,p,x,H1(d),-)"));
  EnumerateRootHubs(tree);

  for (const char* line :
       {"        Port[1] = Device FAILED enumeration\n", "        Port[2] = Device general FAILURE\n",
        "        Port[3] = Device caused overcurrent\n", "        Port[4] = Not enough power for device\n",
        " *** ERROR *** Node connection information not returned\n", "        Port[5] = No device connected\n",
        "        Port[6] = Hub connected\n", "+1        Port[1] = I/O device connected\n",
        "        Port[7] = No device connected\n"}) {
    // Lines are checked for presence only, not for order.
    EXPECT_TRUE(trace.contains(line)) << line;
  }
}

TEST(HubWalkTrace, ReportsAHubThatCannotBeOpened) {
  platform::debug::CaptureSink trace;
  // Both hubs marked "!" fail to open, giving two "could not be opened" lines; only the second
  // root hub's single port is counted.
  FakeDeviceTree tree(ParseTopology("!R2(d,d) R1(!H2(d,d))"));
  EXPECT_EQ(EnumerateRootHubs(tree), 1);
  const auto lines = trace.lines();
  const auto unopened = [](const std::string& line) { return line.find("could not be opened") != std::string::npos; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), unopened), 2);
}

}  // namespace
}  // namespace testing
}  // namespace devlib
