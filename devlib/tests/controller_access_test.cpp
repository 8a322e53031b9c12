// The controller access operations against the recording fake backend: the
// command sequences they send, the waits they take on the fast clock and the
// rules they apply on the host side.

#include "devlib/controller_access.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "devlib/flash_params.h"
#include "devlib/standard_commands.h"
#include "devlib/vendor_protocol.h"
#include "platform/clock.h"
#include "port_fixture.h"
#include "testsupport/stop_once_stuck.h"

namespace devlib::test {
namespace {

using devlib::test::PrintTo;  // lets GoogleTest name the table rows

using testsupport::AnswerTransportFailure;
using testsupport::AnswerWithData;
using testsupport::RecordedCommand;
using testsupport::ScriptedAnswer;
using Bytes = std::vector<std::uint8_t>;

// 65536 bytes. The block-page and physical-page cases use this as both a buffer size and the limit
// they expect reads to respect.
constexpr std::size_t k64K = 64 * 1024;

// Two uppercase hex digits plus a terminator fit the three-byte buffer; 0x0F becomes "0F".
std::string Hex(std::uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// What one recorded command was, in a line a reader can compare: vendor
// blocks (sub-op and bytes 3.. up to the last one set) on either carrier,
// their data phases, and the standard commands by name.
std::string Describe(const RecordedCommand& c) {
  // Byte 2 is always printed, and after it every byte up to the last nonzero one among bytes 3 to
  // 11. Trailing zeros are dropped but inner zeros are kept: bytes 85 00 02 00 05 05 print as
  // "vendor 85 00 02 00 05 05", and an otherwise blank block with byte 2 set to 0x81 prints as
  // "vendor 81".
  const auto vendorBlock = [](std::span<const std::uint8_t> block) {
    std::size_t last = 2;
    for (std::size_t i = 3; i < 12; ++i) {
      if (block[i] != 0) last = i;
    }
    std::string text = "vendor";
    for (std::size_t i = 2; i <= last; ++i) text += " " + Hex(block[i]);
    return text;
  };
  const auto& cdb = c.cdb;
  // A 12-byte CDB starting 0xFF is a vendor block sent directly.
  if (cdb.size() == 12 && cdb[0] == 0xFF) return vendorBlock(cdb);
  // A 12-byte CDB starting 0xA1 is ATA PASS-THROUGH(12). Byte 9 holds the ATA command, byte 3 the
  // features, byte 4 the sector count and byte 5 the LBA low byte.
  if (cdb.size() == 12 && cdb[0] == 0xA1) {
    switch (cdb[9]) {
      case 0x88:
      case 0x8F:
      case 0xC5:
        // A one-sector data-out tagged kCommandSectorTag is the tunnel's command sector. Its
        // payload is decoded as a vendor block, so both carriers yield the same trace text; for
        // example, a bridge SwitchRunMode still shows "vendor 81 01".
        if (cdb[5] == kCommandSectorTag && c.dataOut.size() == 512) return vendorBlock(c.dataOut);
        // Any other data-out is shown by its sector count.
        return "data out " + std::to_string(cdb[4]);
      case 0x86:
      case 0x8A:
      case 0xC4: return "data in " + std::to_string(cdb[4]);
      case 0xEF: return "set features " + Hex(cdb[3]) + " " + Hex(cdb[4]);
      case 0xE7: return "flush";
      case 0xEC: return "identify";
      default: break;
    }
  }
  // Standard SCSI opcodes: 0x28 is READ(10), 0x2A is WRITE(10) and 0x25 is READ CAPACITY(10).
  if (!cdb.empty() && cdb[0] == 0x28) return "read10";
  if (!cdb.empty() && cdb[0] == 0x2A) return "write10";
  if (!cdb.empty() && cdb[0] == 0x25) return "read capacity";
  // An unrecognised CDB is printed raw, so an unexpected command still gives a readable mismatch.
  return "other " + testsupport::HexBytes(cdb);
}

using Trace = std::vector<std::string>;

Bytes Filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// Reads a little-endian 16-bit word from bytes 2w and 2w+1; the bytes 00 34 read as 0x3400.
std::uint16_t WordOf(const Bytes& bytes, std::size_t word) {
  return static_cast<std::uint16_t>(bytes[2 * word] | bytes[2 * word + 1] << 8);
}

// Reads a little-endian 32-bit value. The tests use it to read the fields of the mismatch and
// failure records written at the start of a buffer.
std::uint32_t U32At(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    bytes[offset + 3] << 24);
}

// The fixture saves the flash parameters before changing them, publishes a copy with 8 sectors per
// page, and restores the saved set in TearDown, so no case's geometry, date code or dump switch
// reaches the next test.
class ControllerAccess : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    // This must run before UseGeometry, which builds every published set from savedParams_.
    savedParams_ = *CurrentFlashParams();
    UseGeometry(8);
  }
  void TearDown() override {
    PublishFlashParams(savedParams_);
    PortTest::TearDown();
  }

  // Each call starts again from the saved parameters, so settings do not stack. After
  // UseGeometry(8, "", true), a later UseGeometry(4) turns dumps off again.
  void UseGeometry(std::uint8_t sectorsPerPage, std::string_view dateCode = "", bool dumps = false) {
    FlashParams params = savedParams_;
    params.geometry.sectorsPerPage = sectorsPerPage;
    params.firmwareDateCode.assign(dateCode);
    params.dumpDebugFile = dumps ? 1 : 0;
    PublishFlashParams(params);
  }

  Trace Sequence() const {
    Trace trace;
    for (const auto& command : Sent()) trace.push_back(Describe(command));
    return trace;
  }

  // Attaches the port to a drive of its own, so that answers a case left
  // queued never reach the next one.
  void AttachNew(Link link) {
    // The counter gives each call a fresh path such as kDrivePath + "#3". Answers are queued per
    // path, so leftovers from an earlier case under another path are never consumed.
    path_ = kDrivePath + "#" + std::to_string(++drives_);
    Attach(link, true, kPort, path_);
  }
  void Queue(ScriptedAnswer answer) { storage->queueAnswer(path_, std::move(answer)); }
  // A default-constructed ScriptedAnswer is what these tests use as a plain success that carries
  // no data.
  void QueueOk(int count = 1) {
    for (int i = 0; i < count; ++i) Queue({});
  }
  // A status reply by the reply rule of the port's path; the tunnel's
  // command sector is answered first.
  void QueueStatus(Link link, std::uint8_t status) {
    // On the USB path the status comes back as a single byte. On a tunnelled path the command
    // sector is accepted first, and the status then follows 0xE5 in the data-in reply; a reply led
    // by 0xE4 fails the poll.
    if (link == Link::UsbPath) {
      Queue(AnswerWithData({status}));
      return;
    }
    QueueOk();
    Queue(AnswerWithData({0xE5, status}));
  }

  // Milliseconds counted by the fast clock. Tests compare this value with the waits an operation
  // is expected to take.
  static std::uint64_t Now() { return platform::clock::tickMs(); }

  // Installed for the fixture's lifetime. It is the clock that StopAtSleepClock temporarily
  // replaces and that each case restores.
  platform::clock::ScopedFastClock clock_;
  FlashParams savedParams_;
  std::string path_;
  int drives_ = 0;
};

// --- thin wrappers -------------------------------------------------------------------

struct WrapperCase {
  const char* name;
  std::function<bool(int port, std::span<std::uint8_t> buffer)> call;
  // Each row's operation is expected to send exactly this one command on the USB path.
  Trace usbTrace;  // what the USB path sends
};

// Addresses show the window bit as the byte 40, whether or not it was already set. For example,
// WriteRamCode at 0x00001200 sends 40 00 12 00, which trims to "40 00 12", while 0x40000200 gives
// "40 00 02".
const WrapperCase kWrappers[] = {
    {"WriteRamCode sets the window bit",
     [](int p, auto b) { return WriteRamCode(p, b, 4, 0x00001200); }, {"vendor 87 03 40 00 12"}},
    {"ReadRamCode sets the window bit", [](int p, auto b) { return ReadRamCode(p, b, 4, 0x40000200); },
     {"vendor 86 03 40 00 02"}},
    {"WriteRegister", [](int p, auto) { return WriteRegister(p, 0x00020005, 0x05); },
     {"vendor 85 00 02 00 05 05"}},
    {"WritePages",
     [](int p, auto b) {
       // The fields go out in order: channel 02, chip enable 01, block 0x0102 as "01 02" with the
       // high byte first, page "00 03", bch24 01 and extra 04.
       return WritePages(p, {.channel = 2, .chipEnable = 1, .block = 0x0102, .page = 3, .bch24 = 1, .extra = 4}, b, 4);
     },
     {"vendor 8A 02 01 01 02 00 03 01 04"}},
    {"ReadInfoBlock", [](int p, auto b) { return ReadInfoBlock(p, b, 2); }, {"vendor 05"}},
    {"ReadFlashId", [](int p, auto b) { return ReadFlashId(p, 3, 1, b, 1); }, {"vendor 88 03 01"}},
    {"ReadLoaderList", [](int p, auto b) { return ReadLoaderList(p, b, 1); }, {"vendor 07"}},
    {"EraseBlock", [](int p, auto) { return EraseBlock(p, 8, 0, 0x0203); }, {"vendor 8B 08 00 02 03"}},
    {"ReadTestResult", [](int p, auto b) { return ReadTestResult(p, b); }, {"vendor 02"}},
    {"RunDramCheck", [](int p, auto b) { return RunDramCheck(p, b, 0x20000, 0x4000000); },
     {"vendor 05 00 00 02 00 00 04"}},
    {"WriteEraseCounts", [](int p, auto b) { return WriteEraseCounts(p, b, 4, 2, 1); }, {"vendor 08 02 01"}},
    {"ReadEraseCounts", [](int p, auto b) { return ReadEraseCounts(p, b, 4, 2, 1); }, {"vendor 01 02 01"}},
    {"ReadBadBlockList", [](int p, auto b) { return ReadBadBlockList(p, b, 4, 3, 1); }, {"vendor 00 03 01"}},
    {"ReadFailureReport", [](int p, auto b) { return ReadFailureReport(p, b); }, {"vendor 06"}},
    {"ReadControllerInfo",
     [](int p, auto) {
       // This row ignores the buffer and reads into its own value-initialised ControllerInfo.
       ControllerInfo info{};
       return ReadControllerInfo(p, info);
     },
     {"vendor 80"}},
    {"WriteLbaBuffer", [](int p, auto b) { return WriteLbaBuffer(p, b, 2, 100); }, {"write10"}},
};

class Wrapper : public ControllerAccess, public ::testing::WithParamInterface<WrapperCase> {
 protected:
  // Four sectors of 0x5A cover the largest transfer any row asks for.
  Bytes buffer_ = Bytes(4 * 512, 0x5A);
};

TEST_P(Wrapper, SendsItsBlockAndAnswersTrueOnSuccess) {
  AttachNew(Link::UsbPath);
  EXPECT_TRUE(GetParam().call(kPort, buffer_));
  EXPECT_EQ(Sequence(), GetParam().usbTrace);
}

// Every answer on a bridge drive is a transport failure, so each operation must report the failure
// as false rather than succeed.
TEST_P(Wrapper, AnswersFalseWhenTheCommandFails) {
  AttachNew(Link::Bridge);
  storage->setDefaultAnswer(AnswerTransportFailure(EIO));
  EXPECT_FALSE(GetParam().call(kPort, buffer_));
}

TEST_P(Wrapper, UnknownPortSendsNothing) {
  // An empty opens() list shows that none of these ports got as far as opening a device.
  for (const int port : {-1, 50, 255}) EXPECT_FALSE(GetParam().call(port, buffer_)) << port;
  EXPECT_TRUE(storage->opens().empty());
}

// GoogleTest names may hold only letters, digits and underscores, so every other character in the
// row name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Operations, Wrapper, ::testing::ValuesIn(kWrappers), [](const auto& testCase) {
  std::string name = testCase.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST_F(ControllerAccess, ReadFailureReportClearsByteZeroEvenWhenTheReadFails) {
  AttachNew(Link::UsbPath);
  // The buffer is pre-filled with 0x77, so a zeroed byte 0 proves the clear happens even though
  // the read fails.
  Bytes buffer(4 * 512, 0x77);
  Queue(AnswerTransportFailure(EIO));
  EXPECT_FALSE(ReadFailureReport(kPort, buffer));
  EXPECT_EQ(buffer[0], 0x00);
}

TEST_F(ControllerAccess, ControllerInfoKeepsTheFirst104Bytes) {
  AttachNew(Link::UsbPath);
  Bytes sector(512);
  // The sector holds the bytes 1, 2, 3 and so on, wrapping at 256, so each position in
  // ControllerInfo shows which offset it was copied from.
  for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i + 1);
  Queue(AnswerWithData(sector));
  ControllerInfo info{};
  ASSERT_TRUE(ReadControllerInfo(kPort, info));
  EXPECT_TRUE(std::equal(info.begin(), info.end(), sector.begin()));
}

TEST_F(ControllerAccess, FlashTestStepPassesOnlyOnResultFF) {
  struct Case {
    const char* name;
    ScriptedAnswer reply;
    bool passed;
    std::uint8_t result;
  };
  // A reply whose byte 0 is nonzero carries its result in byte 1. A byte 0 of zero reports 0xFF
  // and a pass, whatever byte 1 holds. A failed command leaves the result at its starting value of
  // 0x77.
  const Case cases[] = {
      {"result FF", AnswerWithData({0x01, 0xFF}), true, 0xFF},
      {"result 12", AnswerWithData({0x01, 0x12}), false, 0x12},
      {"no result counts as FF", AnswerWithData({0x00, 0x12}), true, 0xFF},
      {"failed command", AnswerTransportFailure(EIO), false, 0x77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(Link::UsbPath);
    // Sent() keeps accumulating across AttachNew calls, so the records are cleared to leave only
    // this case's commands.
    storage->clearRecords();
    Queue(c.reply);
    std::uint8_t result = 0x77;
    EXPECT_EQ(RunFlashTestStep(kPort, 3, 0x0260, result), c.passed);
    EXPECT_EQ(result, c.result);
    // Step 3 and the value 0x0260 go out as "03 02 60", with the value's high byte first.
    EXPECT_EQ(Sequence(), Trace{"vendor 01 03 02 60"});
  }
}

// --- mode switches -------------------------------------------------------------------

TEST_F(ControllerAccess, VendorModeIsSetFeaturesDcOnTheSataPathOnly) {
  AttachNew(Link::Bridge);
  EXPECT_TRUE(SetVendorMode(kPort, true));
  EXPECT_TRUE(SetVendorMode(kPort, false));
  // On a bridge, switching on sends SET FEATURES with features DC and count 4B, and switching off
  // sends DC 57.
  EXPECT_EQ(Sequence(), (Trace{"set features DC 4B", "set features DC 57"}));
  const Bytes on{0xA1, 0x06, 0x00, 0xDC, 0x4B, 0x00, 0x00, 0x00, 0xE0, 0xEF, 0x00, 0x00};
  EXPECT_EQ(Sent()[0].cdb, on);

  Queue(AnswerTransportFailure(EIO));
  EXPECT_FALSE(SetVendorMode(kPort, true));

  storage->clearRecords();
  // On the USB path the switch returns true but sends nothing.
  AttachNew(Link::UsbPath);
  EXPECT_TRUE(SetVendorMode(kPort, true));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ControllerAccess, SwitchRunModeStartsTheSessionSetsTheModeWaitsAndTurnsVendorModeOn) {
  AttachNew(Link::Bridge);
  ASSERT_TRUE(SwitchRunMode(kPort, 2, 7));
  // The tunnel sends session start with 1 whatever the argument.
  EXPECT_EQ(Sequence(), (Trace{"vendor 81 01", "vendor 83 02", "set features DC 4B"}));
  EXPECT_EQ(Now(), 500u);

  storage->clearRecords();
  AttachNew(Link::UsbPath);
  // The USB path sends no vendor-mode command. The clock keeps running across the test, so a
  // second 500 ms settle brings it to 1000.
  ASSERT_TRUE(SwitchRunMode(kPort, kLoaderRunMode, 0));
  EXPECT_EQ(Sequence(), (Trace{"vendor 81", "vendor 83"}));
  EXPECT_EQ(Now(), 1000u);
}

TEST_F(ControllerAccess, SwitchRunModeStopsAtTheFirstFailedStep) {
  struct Case {
    const char* name;
    int failingCommand;  // index of the first command that fails
    Trace sent;
  };
  // On the USB path the session start carries the passed argument, 05, unlike the tunnel's fixed
  // 01. Nothing follows the failing step.
  const Case cases[] = {
      {"session start fails", 0, {"vendor 81 05"}},
      {"run mode fails", 1, {"vendor 81 05", "vendor 83 03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(Link::UsbPath);
    storage->clearRecords();
    QueueOk(c.failingCommand);
    Queue(AnswerTransportFailure(EIO));
    const std::uint64_t before = Now();
    EXPECT_FALSE(SwitchRunMode(kPort, 3, 5));
    EXPECT_EQ(Sequence(), c.sent);
    // A failed step returns before the settle, so the clock does not move.
    EXPECT_EQ(Now(), before) << "no wait after a failed step";
  }
}

TEST_F(ControllerAccess, SwitchRunModeIgnoresAFailedVendorModeSwitch) {
  AttachNew(Link::Bridge);
  // The session start and the run-mode command succeed, and only the vendor-mode switch fails; the
  // call still returns true after all three commands.
  QueueOk(2);
  Queue(AnswerTransportFailure(EIO));
  EXPECT_TRUE(SwitchRunMode(kPort, 2, 1));
  EXPECT_EQ(Sequence().size(), 3u);
}

TEST_F(ControllerAccess, RunRamCodeStartsThenWaitsAndTurnsVendorModeOn) {
  AttachNew(Link::Bridge);
  ASSERT_TRUE(RunRamCode(kPort));
  EXPECT_EQ(Sequence(), (Trace{"vendor 82", "set features DC 4B"}));
  EXPECT_EQ(Now(), 500u);

  storage->clearRecords();
  // When the start fails, no vendor-mode command follows and no time passes; the 500 is left from
  // the first call.
  Queue(AnswerTransportFailure(EIO));
  EXPECT_FALSE(RunRamCode(kPort));
  EXPECT_EQ(Sequence(), Trace{"vendor 82"});
  EXPECT_EQ(Now(), 500u);
}

// --- operation status polls -----------------------------------------------------------

struct PollCase {
  const char* name;
  Link link;
  int operation;
  bool wait;
  bool startFails;
  // -1 queues a transport failure for that poll instead of a status.
  std::vector<int> statuses;  // -1: the poll fails
  bool result;
  std::uint8_t status;  // starts as 0x77
  // The expected elapsed time follows from the rows: 30 ms after the start, plus 1000 ms for each
  // busy 0xAA reply.
  std::uint64_t waitedMs;
};

// Checked against the rows: three busy replies give 30 + 3 × 1000 = 3030 ms. Without the wait flag
// a busy reply returns false after 30 ms. A failed start takes no time and leaves the status at
// 0x77.
const PollCase kPolls[] = {
    {"busy three times then done", Link::UsbPath, 1, true, false, {0xAA, 0xAA, 0xAA, 14}, true, 14, 3030},
    {"done at once", Link::UsbPath, 3, true, false, {10}, true, 10, 30},
    {"failure status is final", Link::UsbPath, 4, true, false, {0xAA, 20}, true, 20, 1030},
    {"busy without the wait flag", Link::UsbPath, 1, false, false, {0xAA}, false, 0xAA, 30},
    {"done without the wait flag", Link::UsbPath, 2, false, false, {12}, true, 12, 30},
    {"poll fails", Link::UsbPath, 1, true, false, {0xAA, -1}, false, 0xAA, 1030},
    {"start fails", Link::UsbPath, 1, true, true, {}, false, 0x77, 0},
    {"tunnelled busy then done", Link::Bridge, 4, true, false, {0xAA, 18}, true, 18, 1030},
};

class OperationPoll : public ControllerAccess, public ::testing::WithParamInterface<PollCase> {};

TEST_P(OperationPoll, PollsUntilAFinalStatusOnTheFastClock) {
  const PollCase& c = GetParam();
  AttachNew(c.link);
  if (c.startFails) {
    Queue(AnswerTransportFailure(EIO));
  } else {
    QueueOk();
  }
  for (const int status : c.statuses) {
    if (status < 0) {
      // On a tunnel the failed poll's command sector is still accepted first, so the failure lands
      // on the data-in.
      if (c.link == Link::Bridge) QueueOk();
      Queue(AnswerTransportFailure(EIO));
    } else {
      QueueStatus(c.link, static_cast<std::uint8_t>(status));
    }
  }
  std::uint8_t status = 0x77;
  EXPECT_EQ(RunOperationAndWait(kPort, c.operation, 0x42, status, c.wait), c.result);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(Now(), c.waitedMs);

  // The start command carries the operation number and 0x42. It is followed by one "vendor 00"
  // poll per queued status, each with a one-sector data-in on the tunnel.
  Trace expected{"vendor " + Hex(static_cast<std::uint8_t>(c.operation)) + " 42"};
  for (std::size_t i = 0; i < c.statuses.size(); ++i) {
    expected.push_back("vendor 00");
    if (c.link == Link::Bridge) expected.push_back("data in 1");
  }
  EXPECT_EQ(Sequence(), expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, OperationPoll, ::testing::ValuesIn(kPolls), [](const auto& testCase) {
  std::string name = testCase.param.name;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
});

TEST_F(ControllerAccess, TunnelledStatusWithoutSignatureFailsThePoll) {
  AttachNew(Link::Bridge);
  // These two answers accept the start and the poll's command sector; the reply that follows is
  // led by 0xE4.
  QueueOk(2);
  Queue(AnswerWithData({0xE4, 14}));
  std::uint8_t status = 0x77;
  EXPECT_FALSE(RunOperationAndWait(kPort, 1, 0, status, true));
  // A rejected reply leaves the status at its starting value.
  EXPECT_EQ(status, 0x77);
}

TEST_F(ControllerAccess, OperationNumbersOutsideOneToFourSendNothing) {
  AttachNew(Link::UsbPath);
  std::uint8_t status = 0;
  // Operation numbers 0, 5, -1 and 0x81 are all rejected before any device is opened.
  for (const int operation : {0, 5, -1, 0x81}) {
    EXPECT_FALSE(RunOperationAndWait(kPort, operation, 0, status, true)) << operation;
  }
  EXPECT_TRUE(storage->opens().empty());
}

// Runs `operation` on a worker thread while the drive answers busy for ever,
// requests the port's stop once the worker has sent 40 commands, and checks
// that the worker gives up with false.
void ExpectStopEndsBusyWait(int port, testsupport::FakeStorage& storage, const std::function<bool()>& operation) {
  // Counts the commands the worker sends and reports it stuck at the 40th. At that point the
  // default answer turns into a transport failure, so any command after the stop also fails.
  testsupport::StopOnceStuck stuck([sent = 0](auto) mutable { return ++sent == 40; },
                                   [&storage] { storage.setDefaultAnswer(AnswerTransportFailure(EIO)); });
  // The PortWork is kept in a named local until this function returns, across the whole run.
  const PortWork work = BeginPortWork(port, stuck.stopToken());
  EXPECT_EQ(stuck.run(operation), false);
}

TEST_F(ControllerAccess, StopRequestEndsAnOperationThatStaysBusy) {
  AttachNew(Link::UsbPath);
  // Every poll answers 0xAA, the busy value, so only the stop request can end the wait.
  storage->setDefaultAnswer(AnswerWithData({0xAA}));
  ExpectStopEndsBusyWait(kPort, *storage, [] {
    std::uint8_t status = 0;
    return RunOperationAndWait(kPort, 1, 0, status, true);
  });
}

TEST_F(ControllerAccess, StopRequestEndsADramWaitThatStaysBusy) {
  AttachNew(Link::UsbPath);
  storage->setDefaultAnswer(AnswerWithData({0xAA}));
  ExpectStopEndsBusyWait(kPort, *storage, [] {
    std::uint8_t status = 0;
    return WaitDramStatus(kPort, status, true);
  });
}

TEST_F(ControllerAccess, StopRequestedBeforeTheFirstPollEndsTheOperation) {
  AttachNew(Link::UsbPath);
  std::stop_source stopSource;
  // The stop is requested before any operation runs. Each call must return false, and every
  // command that does go out must carry the stop flag.
  stopSource.request_stop();
  const PortWork work = BeginPortWork(kPort, stopSource.get_token());
  std::uint8_t status = 0x77;
  EXPECT_FALSE(RunOperationAndWait(kPort, 1, 0, status, true));
  EXPECT_FALSE(SwitchRunMode(kPort, 2, 0));
  EXPECT_FALSE(RunRamCode(kPort));
  for (const auto& command : Sent()) EXPECT_TRUE(command.stopRequested);
}

// A clock on which the n-th wait (sleeps of no time, as the fake device
// takes, do not count) first requests the port's stop: a wait that watches
// the port's stop token ends there with false; every other sleep passes at
// once.
class StopAtSleepClock final : public platform::clock::Clock {
 public:
  StopAtSleepClock(std::stop_source source, int stopAt) : source_(std::move(source)), stopAt_(stopAt) {}
  // The time never advances, so the operations' waits are ended only by the stop request.
  std::uint64_t nowMs() override { return 0; }
  bool sleepMs(std::uint64_t ms, std::stop_token stop) override {
    // Only waits longer than zero are counted. Once the stopAt-th wait has requested the stop,
    // that wait and every later one return false.
    if (ms > 0 && ++sleeps_ == stopAt_) source_.request_stop();
    return !stop.stop_requested();
  }

 private:
  std::stop_source source_;
  int stopAt_;
  int sleeps_ = 0;
};

TEST_F(ControllerAccess, EveryWaitEndsAtAStopRequestBeforeTheNextCommand) {
  struct Case {
    const char* name;
    Link link;
    int stopAtSleep;
    std::vector<ScriptedAnswer> answers;
    std::function<bool()> call;
    Trace sent;
  };
  const auto operation = [] {
    std::uint8_t status = 0;
    return RunOperationAndWait(kPort, 1, 0, status, true);
  };
  const auto dramWait = [] {
    std::uint8_t status = 0;
    return WaitDramStatus(kPort, status, true);
  };
  // The first case stops in the wait after the start, so its first poll is never sent. The second
  // case's first wait passes, one busy poll goes out, and the stop comes at the next wait. The
  // settle cases stop in the wait that follows the last command shown.
  const Case cases[] = {
      {"first poll of an operation", Link::UsbPath, 1, {}, operation, {"vendor 01"}},
      {"next poll of a busy operation", Link::UsbPath, 2, {{}, AnswerWithData({0xAA})}, operation,
       {"vendor 01", "vendor 00"}},
      {"next poll of a busy DRAM check", Link::Bridge, 1, {{}, AnswerWithData({0xE5, 0xAA})}, dramWait,
       {"vendor 00", "data in 1"}},
      {"settling after a run-mode switch", Link::Bridge, 1, {}, [] { return SwitchRunMode(kPort, 2, 0); },
       {"vendor 81 01", "vendor 83 02"}},
      {"settling after a RAM-code start", Link::Bridge, 1, {}, [] { return RunRamCode(kPort); }, {"vendor 82"}},
      {"settling after a flush", Link::Bridge, 1, {},
       [] {
         Bytes buffer(512);
         return WriteVerifyLbaPattern(kPort, buffer, 1, 0);
       },
       {"write10", "flush"}},
  };
  // The previous clock is put back after each call, so the next case's AttachNew and the fixture's
  // TearDown run on the fast clock again.
  const auto previousClock = platform::clock::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(c.link);
    for (const auto& answer : c.answers) Queue(answer);
    std::stop_source stopSource;
    const PortWork work = BeginPortWork(kPort, stopSource.get_token());
    platform::clock::install(std::make_shared<StopAtSleepClock>(stopSource, c.stopAtSleep));
    const bool result = c.call();
    platform::clock::install(previousClock);
    EXPECT_FALSE(result);
    EXPECT_EQ(Sequence(), c.sent);
    storage->clearRecords();
  }
}

TEST_F(ControllerAccess, DramWaitSwitchesVendorModeOffAndOnBetweenPolls) {
  AttachNew(Link::Bridge);
  // Each tunnelled status takes two answers, and each vendor-mode toggle takes two more, which the
  // QueueOk(2) calls provide.
  QueueStatus(Link::Bridge, 0xAA);
  QueueOk(2);
  QueueStatus(Link::Bridge, 0xAA);
  QueueOk(2);
  QueueStatus(Link::Bridge, 21);
  std::uint8_t status = 0;
  ASSERT_TRUE(WaitDramStatus(kPort, status, true));
  EXPECT_EQ(status, 21);
  // The two busy replies account for 600 ms on the fast clock in all.
  EXPECT_EQ(Now(), 600u);
  const Trace poll{"vendor 00", "data in 1"};
  const Trace toggle{"set features DC 57", "set features DC 4B"};
  Trace expected;
  for (int i = 0; i < 2; ++i) {
    expected.insert(expected.end(), poll.begin(), poll.end());
    expected.insert(expected.end(), toggle.begin(), toggle.end());
  }
  expected.insert(expected.end(), poll.begin(), poll.end());
  EXPECT_EQ(Sequence(), expected);
}

TEST_F(ControllerAccess, DramWaitWithoutTheWaitFlagGivesUpOnBusy) {
  AttachNew(Link::Bridge);
  QueueStatus(Link::Bridge, 0xAA);
  std::uint8_t status = 0;
  EXPECT_FALSE(WaitDramStatus(kPort, status, false));
  EXPECT_EQ(Sequence(), (Trace{"vendor 00", "data in 1"}));
  // Without the wait flag, a busy reply ends the call after one poll and no time passes.
  EXPECT_EQ(Now(), 0u);
}

// --- bus interface test ---------------------------------------------------------------

Bytes CountingWords(unsigned start) {
  // The 16-bit words start, start+1 and so on are stored little-endian. With start 4096 (0x1000),
  // the buffer begins 00 10 01 10.
  Bytes bytes(kBusTestBytes);
  for (std::size_t k = 0; k < kBusTestBytes / 2; ++k) {
    const auto value = static_cast<std::uint16_t>(start + k);
    bytes[2 * k] = static_cast<std::uint8_t>(value);
    bytes[2 * k + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

struct BusCase {
  const char* name;
  int faultyPass;  // -1: none
  enum class Fault { None, FlippedBit, WriteFails, ReadFails } fault;
  bool result;
  // The number of commands expected to be recorded when the round returns.
  std::size_t commands;
};

TEST_F(ControllerAccess, BusTestRoundWritesAndReadsTenCountingPasses) {
  using Fault = BusCase::Fault;
  // Each pass writes its counting words and reads them back, 10 passes of 2 commands. A flipped
  // bit in pass 7 ends the round after that pass's read, at 16 commands. A failed write in pass 0
  // stops at 1. A failed read in pass 9 still comes after all 20.
  const BusCase cases[] = {
      {"all passes clean", -1, Fault::None, true, 20},
      {"bit flipped in pass 7", 7, Fault::FlippedBit, false, 16},
      {"write fails in pass 0", 0, Fault::WriteFails, false, 1},
      {"read fails in pass 9", 9, Fault::ReadFails, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(Link::UsbPath);
    storage->clearRecords();
    for (int pass = 0; pass < kBusTestPasses; ++pass) {
      const bool faulty = pass == c.faultyPass;
      Queue(faulty && c.fault == Fault::WriteFails ? AnswerTransportFailure(EIO) : ScriptedAnswer{});
      // Pass p counts from 4096 + 11p, so pass 7 starts at 4173.
      Bytes readBack = CountingWords(4096 + 11 * static_cast<unsigned>(pass));
      // Flips bit 2 in the high byte of word 1000.
      if (faulty && c.fault == Fault::FlippedBit) readBack[2 * 1000 + 1] ^= 0x04;
      Queue(faulty && c.fault == Fault::ReadFails ? AnswerTransportFailure(EIO) : AnswerWithData(readBack));
    }
    Bytes buffer(kBusTestBytes);
    EXPECT_EQ(BusTestRound(kPort, buffer, 1), c.result);

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.commands);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const bool write = i % 2 == 0;
      EXPECT_EQ(Describe(sent[i]), write ? "vendor 04 01 B0 02 10" : "vendor 03 01 B0 02 10") << i;
      EXPECT_EQ(sent[i].length, kBusTestBytes);
      if (write) {
        EXPECT_EQ(sent[i].dataOut, CountingWords(4096 + 11 * static_cast<unsigned>(i / 2))) << "pass " << i / 2;
      }
    }
  }
}

TEST_F(ControllerAccess, BusTestRefusesABufferUnder32K) {
  AttachNew(Link::UsbPath);
  Bytes small(kBusTestBytes - 1);
  EXPECT_FALSE(BusTestRound(kPort, small, 0));
  // kBusTestBytes - 1 is refused before any device is opened.
  EXPECT_TRUE(storage->opens().empty()) << "a buffer under 32 KiB is refused unsent";
}

// --- flash pages ----------------------------------------------------------------------

TEST_F(ControllerAccess, BlockPagesOfAllChannelsAreReadOneChannelAfterAnother) {
  // Four sectors per page makes each channel's page 2048 bytes.
  UseGeometry(4);
  AttachNew(Link::UsbPath);
  constexpr std::size_t kPage = 4 * 512;
  for (int channel = 0; channel < 8; ++channel) {
    Queue(AnswerWithData(Filled(kPage, static_cast<std::uint8_t>(0x10 + channel))));
  }
  // Eight pages plus 16 guard bytes of 0xEE, which show any write past the pages.
  Bytes buffer(8 * kPage + 16, 0xEE);
  const FlashPageAddress address{.channel = kAllChannels, .chipEnable = 1, .block = 0x0345, .page = 0x0006,
                                 .bch24 = 1, .extra = 2};
  ASSERT_TRUE(ReadBlockPages(kPort, address, buffer));

  Trace expected;
  for (int channel = 0; channel < 8; ++channel) {
    // Each channel gets its own command: channel, then chip enable 01, block 03 45 and page 00 06
    // with their high bytes first, then bch24 01 and extra 02.
    expected.push_back("vendor 89 " + Hex(static_cast<std::uint8_t>(channel)) + " 01 03 45 00 06 01 02");
  }
  EXPECT_EQ(Sequence(), expected);
  for (const auto& command : Sent()) EXPECT_EQ(command.length, kPage);
  for (int channel = 0; channel < 8; ++channel) {
    EXPECT_EQ(Bytes(buffer.begin() + channel * kPage, buffer.begin() + (channel + 1) * kPage),
              Filled(kPage, static_cast<std::uint8_t>(0x10 + channel)))
        << "channel " << channel;
  }
  EXPECT_EQ(buffer[8 * kPage], 0xEE) << "nothing written past the eight pages";
}

TEST_F(ControllerAccess, BlockPagesStopAtTheFirstFailedChannel) {
  UseGeometry(4);
  AttachNew(Link::UsbPath);
  // Channels 0 to 2 succeed and channel 3 fails, so reading stops at four commands.
  QueueOk(3);
  Queue(AnswerTransportFailure(EIO));
  Bytes buffer(8 * 4 * 512);
  EXPECT_FALSE(ReadBlockPages(kPort, {.channel = kAllChannels}, buffer));
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(ControllerAccess, BlockPageOfOneChannelLandsAtThatChannelsPlace) {
  UseGeometry(4);
  AttachNew(Link::UsbPath);
  constexpr std::size_t kPage = 4 * 512;
  Queue(AnswerWithData(Filled(kPage, 0x33)));
  Bytes buffer(8 * kPage, 0xEE);
  // Channel 5's page lands at 5 × 2048 = 10240. The trimmed trace shows a zero chip enable and
  // block 00 07, and the bytes on both sides stay 0xEE.
  ASSERT_TRUE(ReadBlockPages(kPort, {.channel = 5, .block = 7}, buffer));
  EXPECT_EQ(Sequence(), Trace{"vendor 89 05 00 00 07"});
  EXPECT_EQ(buffer[5 * kPage], 0x33);
  EXPECT_EQ(buffer[5 * kPage - 1], 0xEE);
  EXPECT_EQ(buffer[6 * kPage], 0xEE);
}

TEST_F(ControllerAccess, BlockPagesThatDoNotFitTheBufferAreRefusedUnsent) {
  struct Case {
    const char* name;
    std::uint8_t sectorsPerPage;
    std::uint8_t channel;
    std::size_t bufferSize;
  };
  // 32 sectors per page make 16 KiB pages, and eight of them need 128 KiB. Channel 7 needs 8 ×
  // 2048 bytes, but the buffer holds only 7 × 2048. Zero sectors per page is refused outright.
  const Case cases[] = {
      {"32 sectors per page on 8 channels exceed 64 KiB", 32, kAllChannels, k64K},
      {"eight pages one byte short", 4, kAllChannels, 8 * 2048 - 1},
      {"channel 7 beyond the buffer", 4, 7, 7 * 2048},
      {"no geometry", 0, kAllChannels, k64K},
  };
  AttachNew(Link::UsbPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the geometry changes between cases; the drive stays attached once for all of them, and
    // opens() must still be empty at the end.
    UseGeometry(c.sectorsPerPage);
    Bytes buffer(c.bufferSize);
    EXPECT_FALSE(ReadBlockPages(kPort, {.channel = c.channel}, buffer));
  }
  EXPECT_TRUE(storage->opens().empty());
}

// A physical page reply: each 16 KiB step holds one channel, the plane-0
// page at +0 and the plane-1 page at +p, filled with base + step and
// base + 0x10 + step.
Bytes PhysicalReply(std::size_t sectors, std::size_t pageBytes, std::uint8_t base) {
  Bytes reply(sectors * 512, 0x00);
  // Steps are 16 KiB apart. With 64 sectors (32 KiB) and 4 KiB pages, step 0 has the base value at
  // 0 to 4095 and base+0x10 at 4096 to 8191, and step 1 has base+1 and base+0x11 at 16384.
  // Everything else stays zero.
  for (std::size_t step = 0; step * 16384 < reply.size(); ++step) {
    std::fill_n(reply.begin() + step * 16384, pageBytes, static_cast<std::uint8_t>(base + step));
    std::fill_n(reply.begin() + step * 16384 + pageBytes, pageBytes, static_cast<std::uint8_t>(base + 0x10 + step));
  }
  return reply;
}

struct PhysicalCase {
  const char* name;
  const char* dateCode;
  std::uint16_t planeSelector;
  Trace sent;
  std::vector<std::uint8_t> channelFill;  // what each channel's place holds afterwards
};

// Rows with the date code "120101" or an empty code expect two reads, with selector bytes 0F then
// F0. Rows with "110222" or "100811" expect the 04 08 read followed by 8C 03 B0 03. An even plane
// selector gathers plane-0 pages: 0x10 and 0x11 from the first reply, 0x30 and 0x31 from the
// second. An odd selector gathers the plane-1 pages 0x20, 0x21, 0x40 and 0x41.
const PhysicalCase kPhysical[] = {
    {"newer firmware, even plane", "120101", 4,
     {"vendor 04 0F 02 01 23 00 05 01", "vendor 04 F0 02 01 23 00 05 01"}, {0x10, 0x11, 0x30, 0x31}},
    {"newer firmware, odd plane", "", 5,
     {"vendor 04 0F 02 01 23 00 05 01", "vendor 04 F0 02 01 23 00 05 01"}, {0x20, 0x21, 0x40, 0x41}},
    {"older firmware, even plane", "110222", 0,
     {"vendor 04 08 02 01 23 00 05 01", "vendor 8C 03 B0 03"}, {0x10, 0x11, 0x30, 0x31}},
    {"older firmware, odd plane", "100811", 1,
     {"vendor 04 08 02 01 23 00 05 01", "vendor 8C 03 B0 03"}, {0x20, 0x21, 0x40, 0x41}},
};

class PhysicalPage : public ControllerAccess, public ::testing::WithParamInterface<PhysicalCase> {};

TEST_P(PhysicalPage, ReadsBothHalvesAndGathersThePlanePages) {
  const PhysicalCase& c = GetParam();
  UseGeometry(8, c.dateCode);
  AttachNew(Link::UsbPath);
  constexpr std::size_t kPage = 8 * 512;
  constexpr std::size_t kSectors = 64;  // two channels of 16 KiB per read
  Queue(AnswerWithData(PhysicalReply(kSectors, kPage, 0x10)));
  Queue(AnswerWithData(PhysicalReply(kSectors, kPage, 0x30)));
  Bytes buffer(k64K, 0xEE);
  const FlashPageAddress address{.channel = kAllChannels, .chipEnable = 2, .block = 0x0123, .page = 5, .bch24 = 1};
  ASSERT_TRUE(ReadFlashPage(kPort, address, c.planeSelector, buffer, kSectors));
  EXPECT_EQ(Sequence(), c.sent);
  for (const auto& command : Sent()) EXPECT_EQ(command.length, kSectors * 512);
  for (std::size_t channel = 0; channel < c.channelFill.size(); ++channel) {
    EXPECT_EQ(Bytes(buffer.begin() + channel * kPage, buffer.begin() + (channel + 1) * kPage),
              Filled(kPage, c.channelFill[channel]))
        << "channel " << channel;
  }
  // Four 4 KiB channel pages fill 16 KiB, and the rest of the 64 KiB buffer, which started at
  // 0xEE, must come back zeroed.
  EXPECT_EQ(Bytes(buffer.begin() + 4 * kPage, buffer.end()), Filled(k64K - 4 * kPage, 0)) << "the rest is zeroed";
}

INSTANTIATE_TEST_SUITE_P(Firmware, PhysicalPage, ::testing::ValuesIn(kPhysical), [](const auto& testCase) {
  std::string name = testCase.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST_F(ControllerAccess, PhysicalPageOfSixteenSectorPagesFillsTheWhole64K) {
  // Sixteen sectors per page make 8 KiB pages. Each 128-sector reply is 64 KiB, four steps, so
  // eight channels fill the whole buffer.
  UseGeometry(16, "120101");
  AttachNew(Link::UsbPath);
  constexpr std::size_t kPage = 16 * 512;
  Queue(AnswerWithData(PhysicalReply(128, kPage, 0x50)));
  Queue(AnswerWithData(PhysicalReply(128, kPage, 0x70)));
  Bytes buffer(k64K);
  ASSERT_TRUE(ReadFlashPage(kPort, {.channel = kAllChannels}, 1, buffer, 128));
  for (std::size_t channel = 0; channel < 8; ++channel) {
    // Selector 1 is odd, so the buffer takes plane-1 values: 0x50 + 0x10 + step from the first
    // reply and 0x70 + 0x10 + step from the second. Channel 6, for example, holds 0x82.
    const auto fill = static_cast<std::uint8_t>((channel < 4 ? 0x60 + channel : 0x80 + channel - 4));
    EXPECT_EQ(buffer[channel * kPage], fill) << channel;
    EXPECT_EQ(buffer[(channel + 1) * kPage - 1], fill) << channel;
  }
}

TEST_F(ControllerAccess, PhysicalPageReadFailureIsReportedWithAZeroedBuffer) {
  struct Case {
    const char* name;
    int failingRead;
    std::size_t commands;
  };
  const Case cases[] = {{"first read fails", 0, 1}, {"second read fails", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(Link::UsbPath);
    storage->clearRecords();
    // In the second case, the first read succeeds with real data, and the buffer must still end up
    // all zeros.
    if (c.failingRead == 1) Queue(AnswerWithData(PhysicalReply(64, 4096, 0x10)));
    Queue(AnswerTransportFailure(EIO));
    Bytes buffer(k64K, 0xEE);
    EXPECT_FALSE(ReadFlashPage(kPort, {.channel = kAllChannels}, 0, buffer, 64));
    EXPECT_EQ(Sent().size(), c.commands);
    EXPECT_EQ(buffer, Filled(k64K, 0));
  }
}

TEST_F(ControllerAccess, PhysicalPagesBeyond64KAreRefusedUnsent) {
  struct Case {
    const char* name;
    std::uint8_t sectorsPerPage;
    std::size_t sectors;
    std::uint16_t planeSelector;
    std::size_t bufferSize;
  };
  // 129 sectors are 66048 bytes, over 64 KiB. A buffer 512 bytes short, zero sectors per page and
  // zero sectors are all refused before any device is opened.
  const Case cases[] = {
      {"32 sectors per page, eight channels", 32, 256, 0, k64K},
      {"reply over 64 KiB", 16, 129, 0, k64K},
      {"buffer under 64 KiB", 8, 64, 0, k64K - 512},
      {"no geometry", 0, 64, 0, k64K},
      {"no sectors", 8, 0, 0, k64K},
  };
  AttachNew(Link::UsbPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseGeometry(c.sectorsPerPage);
    Bytes buffer(c.bufferSize);
    EXPECT_FALSE(ReadFlashPage(kPort, {.channel = kAllChannels}, c.planeSelector, buffer, c.sectors));
  }
  EXPECT_TRUE(storage->opens().empty());
}

TEST_F(ControllerAccess, LoaderHeaderIsFoundInTheFirstBlockThatCarriesIt) {
  UseGeometry(4);
  AttachNew(Link::UsbPath);
  constexpr std::size_t kPage = 4 * 512;
  Bytes header(kPage, 0);
  // Fifteen characters plus the terminator. The copy includes the terminator, so byte 15 is part
  // of what must match.
  const char text[] = "LDBK BLOCKS V30";
  std::copy(std::begin(text), std::end(text), header.begin());
  // The table bytes 3, 4, 5 and so on start at offset 560 of the page.
  for (std::size_t i = 0; i < kLoaderHeaderTableSize; ++i) header[560 + i] = static_cast<std::uint8_t>(3 + i);
  Bytes almost = header;
  almost[15] = '!';  // the terminator belongs to the text

  // Block 0's eight channels come back blank. Block 1's channel 0 holds the near miss, and its
  // seven other channels are blank. Block 2's channel 0 holds the header.
  QueueOk(8);                             // block 0: blank
  Queue(AnswerWithData(almost));          // block 1: a near miss
  QueueOk(7);
  Queue(AnswerWithData(header));          // block 2: the header on channel 0
  Bytes buffer(8 * kPage);
  LoaderHeaderTable table{};
  std::uint8_t fileCount = 0;
  ASSERT_TRUE(ReadLoaderHeaderInfo(kPort, buffer, table, fileCount));
  EXPECT_EQ(fileCount, 3);
  EXPECT_TRUE(std::equal(table.begin(), table.end(), header.begin() + 560));

  const auto trace = Sequence();
  // All eight channels of block 2 are still read after the header is found: 3 × 8 = 24 commands.
  // The all-zero first address trims to "vendor 89".
  ASSERT_EQ(trace.size(), 24u);
  EXPECT_EQ(trace[0], "vendor 89");
  EXPECT_EQ(trace[8], "vendor 89 00 00 00 01");
  EXPECT_EQ(trace[16], "vendor 89 00 00 00 02");
  EXPECT_EQ(trace[23], "vendor 89 07 00 00 02");
}

TEST_F(ControllerAccess, NoLoaderHeaderInBlocksZeroToThree) {
  UseGeometry(4);
  AttachNew(Link::UsbPath);
  // Only this one answer is queued for the drive.
  Queue(AnswerTransportFailure(EIO));  // block 0 cannot be read: the next block is tried
  Bytes buffer(8 * 4 * 512);
  LoaderHeaderTable table{};
  std::uint8_t fileCount = 0x77;
  EXPECT_FALSE(ReadLoaderHeaderInfo(kPort, buffer, table, fileCount));
  EXPECT_EQ(fileCount, 0x77);
  // The failure skips block 0's other channels, and blocks 1 to 3 are each read whole: 1 + 3 × 8 =
  // 25 commands. The file count is left untouched.
  EXPECT_EQ(Sent().size(), 1u + 3 * 8);
}

// --- maximum LBA ----------------------------------------------------------------------

Bytes IdentifyWith(std::uint32_t words60, std::uint64_t words100) {
  // Words 60 and 61 hold the 32-bit value and words 100 to 103 the 64-bit value, each low word
  // first, in the 512-byte IDENTIFY layout.
  Bytes identify(512, 0);
  const auto put = [&](std::size_t word, std::uint16_t value) {
    identify[2 * word] = static_cast<std::uint8_t>(value);
    identify[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  put(60, static_cast<std::uint16_t>(words60));
  put(61, static_cast<std::uint16_t>(words60 >> 16));
  for (std::size_t i = 0; i < 4; ++i) put(100 + i, static_cast<std::uint16_t>(words100 >> (16 * i)));
  return identify;
}

TEST_F(ControllerAccess, MaxLbaFromIdentifyTakesThe28Or48BitCount) {
  struct Case {
    const char* name;
    std::optional<Bytes> identify;  // nullopt: the command fails
    std::uint64_t count;
  };
  // When words 60 and 61 are below 0x0FFFFFFF, their count is taken and the 48-bit words are
  // ignored. At 0x0FFFFFFF the 48-bit count is used instead, unless it is zero or all ones in its
  // low 32 bits or in all 64 bits, which give 0. A count of 7,814,037,168 needs more than 32 bits
  // and comes back whole.
  const Case cases[] = {
      {"28-bit count", IdentifyWith(0x0DF9'4BB0, 0x0DF9'4BB0), 0x0DF9'4BB0},
      {"28-bit count, 48-bit words ignored", IdentifyWith(0x0000'2000, 0x1234'5678), 0x2000},
      {"48-bit count below 2 TiB", IdentifyWith(0x0FFF'FFFF, 0x3A38'6030), 0x3A38'6030},
      {"48-bit count of 4 TB kept whole", IdentifyWith(0x0FFF'FFFF, 7'814'037'168ULL), 7'814'037'168ULL},
      {"no 48-bit count", IdentifyWith(0x0FFF'FFFF, 0), 0},
      {"48-bit words all ones", IdentifyWith(0x0FFF'FFFF, 0xFFFF'FFFF), 0},
      {"blank IDENTIFY of ones", IdentifyWith(0x0FFF'FFFF, ~0ULL), 0},
      {"IDENTIFY fails", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(Link::Bridge);
    storage->clearRecords();
    Queue(c.identify ? AnswerWithData(*c.identify) : AnswerTransportFailure(EIO));
    EXPECT_EQ(ReadMaxLbaFromIdentify(kPort), c.count);
    // IDENTIFY is sent exactly once, even when it fails.
    EXPECT_EQ(Sequence(), Trace{"identify"});
  }
}

TEST_F(ControllerAccess, MaxLbaAndSectorCountOnEachPath) {
  struct Case {
    const char* name;
    Link link;
    ScriptedAnswer answer;
    std::uint64_t maxLba;
    std::uint64_t sectorCount;
  };
  // READ CAPACITY returns the last LBA big-endian, followed by the block length. For 0x00001FFF
  // with a 512-byte length, the maximum LBA is 0x1FFF and the count 0x2000. A one-sector drive
  // gives 0 and 1. A failure gives 0 for both, not 1.
  const Case cases[] = {
      {"USB: the last LBA, the count one more", Link::UsbPath, AnswerWithData({0x00, 0x00, 0x1F, 0xFF, 0, 0, 2, 0}),
       0x1FFF, 0x2000},
      {"USB: one-sector drive", Link::UsbPath, AnswerWithData({0, 0, 0, 0, 0, 0, 2, 0}), 0, 1},
      {"USB: failed read is 0 for both", Link::UsbPath, AnswerTransportFailure(EIO), 0, 0},
      {"SATA: the IDENTIFY count for both", Link::Bridge, AnswerWithData(IdentifyWith(0x2000, 0)), 0x2000, 0x2000},
      {"SATA: 48-bit count", Link::NativeAta, AnswerWithData(IdentifyWith(0x0FFF'FFFF, 0x2'0000'0000ULL)),
       0x2'0000'0000ULL, 0x2'0000'0000ULL},
      {"SATA: failed IDENTIFY", Link::Bridge, AnswerTransportFailure(EIO), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(c.link);
    storage->clearRecords();
    // The answer is queued twice, because each of the two calls sends its own command.
    Queue(c.answer);
    Queue(c.answer);
    EXPECT_EQ(ReadMaxLba(kPort), c.maxLba);
    EXPECT_EQ(ReadSectorCount(kPort), c.sectorCount);
    // Native ATA commands do not go through a CDB that Describe can read, so that link is checked
    // through the recorded ATA command register, 0xEC (IDENTIFY DEVICE), and its "ata" text is
    // never compared.
    const Trace expected(2, c.link == Link::UsbPath ? "read capacity" : c.link == Link::Bridge ? "identify" : "ata");
    if (c.link != Link::NativeAta) {
      EXPECT_EQ(Sequence(), expected);
    } else {
      ASSERT_EQ(Sent().size(), 2u);
      EXPECT_EQ(Sent()[0].current.command, 0xEC);
    }
  }
  // Unknown ports give 0 for both values.
  EXPECT_EQ(ReadMaxLba(50), 0u);
  EXPECT_EQ(ReadSectorCount(-1), 0u);
}

// --- LBA patterns ---------------------------------------------------------------------

Bytes Pattern(std::size_t sectors, std::uint32_t lba) {
  Bytes bytes(sectors * 512);
  FillLbaPattern(bytes, sectors, lba);
  return bytes;
}

TEST_F(ControllerAccess, LbaPatternWordsCountFromLbaTimes256AndWrap) {
  const Bytes bytes = Pattern(2, 0x1234);
  // Word i is lba × 256 + i, truncated to 16 bits. For LBA 0x1234 that is 0x123400, giving 0x3400,
  // with word 0x100 at 0x3500. For LBA 0xFF, word 0x100 reaches 0x10000, which wraps to 0x0000.
  EXPECT_EQ(WordOf(bytes, 0), 0x3400);
  EXPECT_EQ(WordOf(bytes, 0xFF), 0x34FF);
  EXPECT_EQ(WordOf(bytes, 0x100), 0x3500);
  const Bytes wrapped = Pattern(1, 0xFF);
  EXPECT_EQ(WordOf(wrapped, 0), 0xFF00);
  EXPECT_EQ(WordOf(wrapped, 0xFF), 0xFFFF);
  EXPECT_EQ(WordOf(Pattern(2, 0xFF), 0x100), 0x0000);
}

// The pattern goes a sector at a time where whole sectors fit: every word of
// a long run and of a buffer ending inside a sector still follows the rule.
TEST_F(ControllerAccess, LbaPatternHoldsForEveryWordOfLongAndCutBuffers) {
  struct Case {
    std::size_t sectors;
    std::uint32_t lba;
    std::size_t bufferBytes;  // less than the sectors take: the fill stops at its end
  };
  // With LBA 0xFFFFFFFF, lba × 256 wraps in 32 bits to 0xFFFFFF00, so word i is 0xFF00 + i. A
  // 3-byte buffer gets one word, 0x0900, and half a word left untouched.
  const Case cases[] = {
      {128, 0, 128 * 512}, {128, 0xFF, 128 * 512}, {3, 0xFFFF'FFFF, 3 * 512}, {2, 0x1234, 700}, {1, 9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " sectors at " << c.lba << " in " << c.bufferBytes << " bytes");
    Bytes bytes(c.bufferBytes + 2, 0xEE);
    // Only the first bufferBytes are handed over, so the two trailing 0xEE guard bytes show any
    // write past the end.
    FillLbaPattern(std::span(bytes).first(c.bufferBytes), c.sectors, c.lba);
    for (std::size_t i = 0; i < c.bufferBytes / 2; ++i) {
      ASSERT_EQ(WordOf(bytes, i), static_cast<std::uint16_t>(c.lba * 256 + i)) << "word " << i;
    }
    if (c.bufferBytes % 2 == 1) {
      EXPECT_EQ(bytes[c.bufferBytes - 1], 0xEE) << "half a word is not written";
    }
    EXPECT_EQ(bytes[c.bufferBytes], 0xEE);
  }
}

// The check compares whole sectors first: the record still names the first
// differing word, in the first sector or deep in a 64 KiB read, by either byte.
TEST_F(ControllerAccess, VerifyRecordsTheFirstDifferingWordWhereverItLies) {
  constexpr std::uint32_t kLba = 0x00AB'CDEF;
  struct Case {
    std::size_t flippedByte;
    std::size_t laterFlippedByte;  // a second difference further on, not the one reported
  };
  // The cases pair a difference with a later one. Byte 511 is the high byte of word 255, the last
  // word of sector 0, with another difference in sector 1. The last byte of the 64 KiB read is
  // flipped alone: when both indexes are equal, the second flip is skipped.
  const Case cases[] = {{0, 1}, {1, 2 * 1000}, {2 * 255 + 1, 2 * 256}, {2 * 256, 2 * 256 + 1},
                        {2 * 30000, 2 * 32767 + 1}, {2 * 32767 + 1, 2 * 32767 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flippedByte);
    AttachNew(Link::UsbPath);
    Bytes corrupt = Pattern(128, kLba);
    corrupt[c.flippedByte] ^= 0x40;
    if (c.laterFlippedByte != c.flippedByte) corrupt[c.laterFlippedByte] ^= 0x01;
    Queue(AnswerWithData(corrupt));
    Bytes buffer(128 * 512);
    EXPECT_FALSE(VerifyLbaPattern(kPort, buffer, 128, kLba));
    const std::size_t word = c.flippedByte / 2;
    // For flipped byte 1 (word 0), the expected word is 0xEF00 and the actual word is 0xEF00 ^
    // 0x4000 = 0xAF00.
    const auto expected = static_cast<std::uint16_t>(kLba * 256 + word);
    // The record consists of little-endian 32-bit fields: kind at 0, LBA at 4, expected word at 8,
    // actual word at 12 and word index at 16.
    EXPECT_EQ(U32At(buffer, 0), kLbaMismatchKind);
    EXPECT_EQ(U32At(buffer, 4), kLba);
    EXPECT_EQ(U32At(buffer, 8), expected);
    EXPECT_EQ(U32At(buffer, 12), WordOf(corrupt, word));
    EXPECT_EQ(U32At(buffer, 16), word);
  }
  AttachNew(Link::UsbPath);
  Queue(AnswerWithData(Pattern(128, kLba)));
  Bytes buffer(128 * 512);
  EXPECT_TRUE(VerifyLbaPattern(kPort, buffer, 128, kLba));
}

TEST_F(ControllerAccess, WriteVerifyPassesWhenTheReadBackMatches) {
  AttachNew(Link::Bridge);
  constexpr std::uint32_t kLba = 0x0001'0203;
  QueueOk(2);
  Queue(AnswerWithData(Pattern(4, kLba)));
  Bytes buffer(4 * 512);
  EXPECT_TRUE(WriteVerifyLbaPattern(kPort, buffer, 4, kLba));
  // The bridge path flushes between the write and the read-back, and the written payload is the
  // pattern itself.
  EXPECT_EQ(Sequence(), (Trace{"write10", "flush", "read10"}));
  EXPECT_EQ(Sent()[0].dataOut, Pattern(4, kLba));
  // A single 10 ms settle is expected after the flush.
  EXPECT_EQ(Now(), 10u);
}

TEST_F(ControllerAccess, WriteVerifyRecordsTheFirstMismatch) {
  AttachNew(Link::UsbPath);  // FLUSH CACHE has no meaning here and is not sent
  constexpr std::uint32_t kLba = 77;
  Bytes corrupt = Pattern(2, kLba);
  // Two words differ; only word 300, the first, is recorded.
  corrupt[2 * 300] ^= 0x01;
  corrupt[2 * 400] ^= 0x01;
  QueueOk();
  Queue(AnswerWithData(corrupt));
  Bytes buffer(2 * 512);
  EXPECT_FALSE(WriteVerifyLbaPattern(kPort, buffer, 2, kLba));
  EXPECT_EQ(Sequence(), (Trace{"write10", "read10"}));
  EXPECT_EQ(U32At(buffer, 0), kLbaMismatchKind);
  EXPECT_EQ(U32At(buffer, 4), kLba);
  // 77 × 256 + 300 = 20012 (0x4E2C) is expected, and the actual word is 0x4E2D, that value with
  // its low bit flipped.
  EXPECT_EQ(U32At(buffer, 8), static_cast<std::uint16_t>(kLba * 256 + 300));
  EXPECT_EQ(U32At(buffer, 12), static_cast<std::uint16_t>((kLba * 256 + 300) ^ 0x01));
  EXPECT_EQ(U32At(buffer, 16), 300u);
}

TEST_F(ControllerAccess, WriteVerifyStopsAtAFailedStep) {
  struct Case {
    const char* name;
    int failingCommand;
    Trace sent;
    std::optional<std::uint32_t> recordKind;  // the transfer's failure record
  };
  // A failed write or read leaves its kind and the LBA at the start of the buffer. For a failed
  // flush, this test checks no record.
  const Case cases[] = {
      {"write fails", 0, {"write10"}, kLbaWriteFailureKind},
      {"flush fails", 1, {"write10", "flush"}, std::nullopt},
      {"read fails", 2, {"write10", "flush", "read10"}, kLbaReadFailureKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachNew(Link::Bridge);
    storage->clearRecords();
    QueueOk(c.failingCommand);
    Queue(AnswerTransportFailure(EIO));
    Bytes buffer(512, 0xEE);
    EXPECT_FALSE(WriteVerifyLbaPattern(kPort, buffer, 1, 0x0BAD));
    EXPECT_EQ(Sequence(), c.sent);
    if (c.recordKind) {
      EXPECT_EQ(U32At(buffer, 0), *c.recordKind);
      EXPECT_EQ(U32At(buffer, 4), 0x0BADu);
    }
  }
}

TEST_F(ControllerAccess, VerifyZeroesTheBufferBeforeTheRead) {
  AttachNew(Link::UsbPath);
  Queue(AnswerWithData(Pattern(1, 5)));
  Bytes buffer = Pattern(1, 5);
  // The buffer is two sectors, and only the first holds the pattern; everything from byte 512 on
  // is 0xEE.
  buffer.resize(1024, 0xEE);
  EXPECT_TRUE(VerifyLbaPattern(kPort, buffer, 1, 5));
  EXPECT_EQ(Sequence(), Trace{"read10"});
  // Byte 600 lies past the one sector read, so it keeps its 0xEE.
  EXPECT_EQ(buffer[600], 0xEE) << "only the sectors read are zeroed";
}

TEST_F(ControllerAccess, PatternAndOnesWritesFillOnlyTheSectorsWritten) {
  AttachNew(Link::UsbPath);
  Bytes buffer(3 * 512, 0x11);
  EXPECT_TRUE(WriteLbaOnes(kPort, buffer, 2, 9));
  EXPECT_TRUE(WriteLbaPattern(kPort, buffer, 2, 9));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The ones write sends 0xFF across exactly two sectors, and the third sector of the caller's
  // buffer keeps its 0x11.
  EXPECT_EQ(sent[0].dataOut, Filled(2 * 512, 0xFF));
  EXPECT_EQ(sent[1].dataOut, Pattern(2, 9));
  EXPECT_EQ(buffer[2 * 512], 0x11);

  // Four sectors do not fit a three-sector buffer, so both calls are refused before any command,
  // and the count of sent commands stays at 2.
  EXPECT_FALSE(WriteLbaPattern(kPort, buffer, 4, 9)) << "four sectors do not fit three";
  EXPECT_FALSE(WriteVerifyLbaPattern(kPort, buffer, 4, 9));
  EXPECT_EQ(Sent().size(), 2u);
}

// --- ports and dumps ------------------------------------------------------------------

TEST_F(ControllerAccess, UnknownPortsGetFalseWithoutACommand) {
  Bytes buffer(k64K);
  std::uint8_t status = 0;
  LoaderHeaderTable table{};
  for (const int port : {-1, 50, 1000}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(SetVendorMode(port, true));
    EXPECT_FALSE(SwitchRunMode(port, 0, 0));
    EXPECT_FALSE(RunRamCode(port));
    EXPECT_FALSE(RunOperationAndWait(port, 1, 0, status, true));
    EXPECT_FALSE(WaitDramStatus(port, status, true));
    EXPECT_FALSE(BusTestRound(port, buffer, 0));
    EXPECT_FALSE(ReadBlockPages(port, {.channel = kAllChannels}, buffer));
    EXPECT_FALSE(ReadFlashPage(port, {.channel = kAllChannels}, 0, buffer, 64));
    EXPECT_FALSE(ReadLoaderHeaderInfo(port, buffer, table, status));
    EXPECT_FALSE(WriteVerifyLbaPattern(port, buffer, 1, 0));
    EXPECT_FALSE(VerifyLbaPattern(port, buffer, 1, 0));
    EXPECT_EQ(ReadMaxLbaFromIdentify(port), 0u);
    EXPECT_EQ(ReadMaxLbaFromCapacity(port), 0u);
  }
  // Besides returning false or 0, none of these calls opens a device or waits on the clock.
  EXPECT_TRUE(storage->opens().empty());
  EXPECT_EQ(Now(), 0u);
}

class RawDumps : public ControllerAccess {
 protected:
  // Each test gets a temporary directory named by process id and test name, and the working
  // directory moves into it, so dumps written under the working directory land there.
  void SetUp() override {
    ControllerAccess::SetUp();
    previousDirectory_ = std::filesystem::current_path();
    directory_ = std::filesystem::temp_directory_path() /
                 ("ctrl-dumps-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run that had the same process id and test name.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    std::filesystem::current_path(directory_);
  }
  void TearDown() override {
    // The working directory is restored before the directory is removed, so later tests do not run
    // inside a deleted directory.
    std::filesystem::current_path(previousDirectory_);
    std::filesystem::remove_all(directory_);
    ControllerAccess::TearDown();
  }

  // Each port's dumps go into a folder of its own.
  std::optional<Bytes> Dump(const char* name) const {
    char folder[16];
    // The folder name is "Port" followed by the port number plus one, in two digits. A kPort of 0
    // would give "Port01".
    std::snprintf(folder, sizeof folder, "Port%02d", kPort + 1);
    std::ifstream file(directory_ / folder / name, std::ios::binary);
    if (!file) return std::nullopt;
    // Reads the whole file as bytes; a missing file gives nullopt.
    return Bytes(std::istreambuf_iterator<char>(file), {});
  }

  std::filesystem::path previousDirectory_;
  std::filesystem::path directory_;
};

TEST_F(RawDumps, RamCodeTransfersAreDumpedWhenTheSwitchIsOn) {
  UseGeometry(8, "", true);
  AttachNew(Link::UsbPath);
  Bytes image(4 * 512);
  // Four sectors of i × 3 bytes. The buffer is padded with 0xEE to eight sectors, so a dump that
  // is too long would show.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3);
  Bytes buffer = image;
  buffer.resize(8 * 512, 0xEE);
  ASSERT_TRUE(WriteRamCode(kPort, buffer, 4, 0));
  EXPECT_EQ(Dump("11_RCO.raw"), image) << "exactly the sectors written";

  Queue(AnswerWithData(Bytes(2 * 512, 0x6B)));
  ASSERT_TRUE(ReadRamCode(kPort, buffer, 2, 0));
  EXPECT_EQ(Dump("12_RCI.raw"), Bytes(2 * 512, 0x6B));
}

TEST_F(RawDumps, NothingIsDumpedWhenTheSwitchIsOffOrTheTransferFails) {
  // The fixture's SetUp publishes the dump switch off, so the first two transfers must write no
  // files.
  AttachNew(Link::UsbPath);
  Bytes buffer(4 * 512, 0x01);
  ASSERT_TRUE(WriteRamCode(kPort, buffer, 4, 0));
  ASSERT_TRUE(ReadRamCode(kPort, buffer, 4, 0));
  EXPECT_FALSE(Dump("11_RCO.raw"));
  EXPECT_FALSE(Dump("12_RCI.raw"));

  // With the switch now on, both transfers fail, and a failed transfer must leave no dump either.
  UseGeometry(8, "", true);
  Queue(AnswerTransportFailure(EIO));
  Queue(AnswerTransportFailure(EIO));
  EXPECT_FALSE(WriteRamCode(kPort, buffer, 4, 0));
  EXPECT_FALSE(ReadRamCode(kPort, buffer, 4, 0));
  EXPECT_FALSE(Dump("11_RCO.raw"));
  EXPECT_FALSE(Dump("12_RCI.raw"));
}

}  // namespace
}  // namespace devlib::test
