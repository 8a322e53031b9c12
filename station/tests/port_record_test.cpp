/*
 * Checks the port record helpers: byte-limited UTF-8 prefixes, copying into fixed-size text
 * fields, filling the scan table from a hub walk, and clearing or setting records in the main port
 * table together with each port's I/O record. Utf8Prefix runs over a table of cases, and
 * AssignUtf8Truncated is checked against several FixedText sizes. ScanPortTable is filled once by
 * a direct CopyHubPortsToScanTable call and once by ScanHubPorts over a fake device tree.
 * ScanPortTable and PortTable are globals shared by all tests, so each test overwrites or resets
 * what it relies on.
 */
#include "station/port_record.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "devlib/port_io.h"
#include "testsupport/fake_device_tree.h"

namespace fleetburn {
namespace {

// ---- fixed fields cut between characters ----

struct CutCase {
  // Serves both as the suffix of the generated test name and as the text printed for a failing
  // row.
  const char* name;
  std::string text;
  // Byte budget for the prefix, not a character count.
  std::size_t maxBytes;
  std::string kept;
};

// Without this, gtest would print a failing row's raw bytes; with it, only the case name appears.
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

// A character is kept only if all of its bytes fit in maxBytes. For example, "ABC" followed by a
// three-byte sequence, cut at 5, would need bytes 4 to 6 for that character, so only "ABC" stays.
const CutCase kCutCases[] = {
    {"ShorterThanTheField", "TV01", 17, "TV01"},
    {"ExactlyTheField", "ABCDE", 5, "ABCDE"},
    {"AsciiCut", "ABCDEFG", 5, "ABCDE"},
    {"TwoByteCharacterAcrossTheCut", "ABCD\xc3\xa9", 5, "ABCD"},
    {"TwoByteCharacterJustFits", "ABC\xc3\xa9X", 5, "ABC\xc3\xa9"},
    {"ThreeByteCharacterAfterOneByte", "ABCD\xe2\x82\xac", 5, "ABCD"},
    {"ThreeByteCharacterAfterTwoBytes", "ABC\xe2\x82\xac", 5, "ABC"},
    {"FourByteCharacterAfterThreeBytes", "AB\xf0\x9f\x98\x80", 5, "AB"},
    {"FourByteCharacterJustFits", "A\xf0\x9f\x98\x80Z", 5, "A\xf0\x9f\x98\x80"},
    {"OnlyAWideCharacter", "\xe2\x82\xac", 2, ""},
    // Not UTF-8: a run of continuation bytes is cut where the bytes end.
    {"StrayContinuationBytes", "A\x80\x80\x80\x80\x80", 4, "A\x80\x80\x80"},
};

class Utf8Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Utf8Cut, KeepsWholeCharactersOnly) {
  const CutCase& c = GetParam();
  EXPECT_EQ(Utf8Prefix(c.text, c.maxBytes), c.kept);
}

// Row names become test names, so they must stay plain identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Cut, ::testing::ValuesIn(kCutCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The expectations show that FixedText<N> keeps N - 1 bytes of text: 45 'S' into FixedText<40>
// leaves 39.
TEST(FixedFields, TakeAsMuchOfATypedTextAsFitsBetweenCharacters) {
  devlib::FixedText<18> uniqueId;  // 17 characters
  // 16 ASCII bytes plus a two-byte sequence make 18 bytes, one more than the 17 that fit, so the
  // whole sequence is dropped rather than split.
  AssignUtf8Truncated(uniqueId, "5001A4C000000001\xc3\xa9");
  EXPECT_EQ(uniqueId.view(), "5001A4C000000001");

  devlib::FixedText<40> typed;
  AssignUtf8Truncated(typed, std::string(45, 'S'));
  EXPECT_EQ(typed.view(), std::string(39, 'S'));

  PortRecord record;
  // 48 'N' plus a three-byte sequence does not fit serialNumber, so only the 48 ASCII bytes
  // remain.
  AssignUtf8Truncated(record.serialNumber, std::string(48, 'N') + "\xe2\x82\xac");
  EXPECT_EQ(record.serialNumber.view(), std::string(48, 'N'));
}

// ---- the port tables ----

TEST(ScanTable, TakesThePortsOfAHubWalk) {
  // Stale values in slot 0 show that the copy clears every slot the walk leaves empty, not just
  // the filled ones.
  ScanPortTable[0].hubState = 1;  // left over from an earlier scan
  ScanPortTable[0].deviceInstanceId = "stale";
  // Value-initialised, so every slot starts not present; only index 2 is filled.
  devlib::HubPortTable ports{};
  // The 100-byte serial checks that usbSerial in the scan table is not cut the way the fixed
  // fields are.
  ports[2] = {.present = true,
              .vendorId = 0x1209,
              .productId = 0x4a58,
              .serial = std::string(100, 'S'),
              .hubPath = "usb#hub#1-2",
              .hubPort = 3,
              .driverKeyName = "{36fc9e60-c465-11cf-8056-444553540000}\\0012",
              .deviceInstanceId = "1-2.3"};

  CopyHubPortsToScanTable(ports);

  for (std::size_t slot = 0; slot < kPortSlots; ++slot) {
    EXPECT_EQ(ScanPortTable[slot].hubState, slot == 2 ? 1u : 0u) << slot;
  }
  EXPECT_EQ(ScanPortTable[0].deviceInstanceId, "");
  const PortRecord& record = ScanPortTable[2];
  EXPECT_EQ(record.usbVendorId, 0x1209);
  EXPECT_EQ(record.usbProductId, 0x4a58);
  EXPECT_EQ(record.usbSerial, ports[2].serial);  // whole
  EXPECT_EQ(record.hubPath, "usb#hub#1-2");
  EXPECT_EQ(record.hubPort, 3);
  EXPECT_EQ(record.driverKeyName, ports[2].driverKeyName);
  EXPECT_EQ(record.deviceInstanceId, "1-2.3");
  // Fields the hub walk does not supply stay at zero.
  EXPECT_EQ(record.active, 0u);
  EXPECT_EQ(record.chipType, 0);
}

TEST(ScanTable, ADeviceOnHubPortThreeOnlyFillsSlotTwo) {
  // A root hub of four ports with a device only in the third; the fake tree is in place only for
  // this scope.
  testsupport::ScopedFakeDeviceTree tree(testsupport::ParseTopology("R4(-,-,d,-)"));
  // Returns the number of ports walked, not the number of devices found.
  EXPECT_EQ(ScanHubPorts(), 4);
  for (std::size_t slot = 0; slot < kPortSlots; ++slot) {
    EXPECT_EQ(ScanPortTable[slot].hubState, slot == 2 ? 1u : 0u) << slot;
  }
  // Hub port 3 maps to slot 2 (slot = port - 1), and the fake tree derives the id and serial from
  // hub 1, port 3.
  EXPECT_EQ(ScanPortTable[2].deviceInstanceId, "1-3");
  EXPECT_EQ(ScanPortTable[2].usbSerial, "SN1-3");
}

TEST(ScanTable, AWalkOfMoreThanFiftyPortsReportsItsTotal) {
  std::string ports = "d";
  // Builds 60 comma-separated "d" entries, one device per port.
  for (int port = 2; port <= 60; ++port) ports += ",d";
  testsupport::ScopedFakeDeviceTree tree(testsupport::ParseTopology("R60(" + ports + ")"));
  EXPECT_EQ(ScanHubPorts(), 60);
  // The last slot holds port 50, so slots past kPortSlots are dropped while the return value still
  // counts all 60 ports.
  EXPECT_EQ(ScanPortTable[kPortSlots - 1].deviceInstanceId, "1-50");
}

class PortRecords : public ::testing::Test {
 protected:
  // The per-port I/O records must exist before PortIo or PortTransportOf is called.
  void SetUp() override { devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn); }
  // PortTable is global, so each record is reset to keep values from leaking into the next test.
  void TearDown() override { PortTable.fill(PortRecord{}); }
};

TEST_F(PortRecords, ClearingARecordLeavesItsPortWithoutADevice) {
  constexpr int kPort = 7;
  // Sets I/O state first, so the clear has a path and a forced flag to undo.
  ASSERT_TRUE(SetPortDevicePath(kPort, "/dev/sg3"));
  ASSERT_TRUE(devlib::SetPortForcedOpcodeSet1(kPort, true));
  PortTable[kPort].hubState = 1;
  PortTable[kPort].active = 1;
  PortTable[kPort].serialNumber = "TV0001";
  PortTable[kPort].itemResult[5] = 1;

  // Resets both the table record and the port's I/O record: the transport path is emptied, the
  // forced flag goes off, and the opcode set returns to VendorOpcodeSet().
  ASSERT_TRUE(ClearPortRecord(kPort));

  EXPECT_EQ(devlib::PortTransportOf(kPort)->devicePath, "");
  EXPECT_FALSE(devlib::PortIo(kPort)->forceOpcodeSet1);
  EXPECT_EQ(devlib::PortIo(kPort)->opcodeSet, devlib::VendorOpcodeSet());
  const PortRecord& record = PortTable[kPort];
  EXPECT_EQ(record.devicePath, "");
  EXPECT_EQ(record.hubState, 0u);
  EXPECT_EQ(record.active, 0u);
  EXPECT_TRUE(record.serialNumber.empty());
  EXPECT_EQ(record.itemResult[5], 0);
}

TEST_F(PortRecords, ThePortsIoRecordFollowsTheRecordsDevicePath) {
  ASSERT_TRUE(SetPortDevicePath(0, "/dev/sg1"));
  ASSERT_TRUE(SetPortDevicePath(49, "/dev/sg2"));
  EXPECT_EQ(PortTable[0].devicePath, "/dev/sg1");
  EXPECT_EQ(devlib::PortTransportOf(0)->devicePath, "/dev/sg1");
  EXPECT_EQ(devlib::PortTransportOf(49)->devicePath, "/dev/sg2");
  // Port 1 was never set, which shows that each port's I/O record follows only its own record.
  EXPECT_EQ(devlib::PortTransportOf(1)->devicePath, "");
}

// Valid ports run from 0 to kPortSlots - 1; both ends just outside that range return false.
TEST_F(PortRecords, APortOutsideTheTableIsRefused) {
  EXPECT_FALSE(ClearPortRecord(-1));
  EXPECT_FALSE(ClearPortRecord(static_cast<int>(kPortSlots)));
  EXPECT_FALSE(SetPortDevicePath(static_cast<int>(kPortSlots), "/dev/sg1"));
}

}  // namespace
}  // namespace fleetburn
