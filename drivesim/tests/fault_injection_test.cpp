// Injected faults as the host meets them: every kind at each front end, the
// phases of a tunnelled vendor command, the fields a rule matches on, and
// how a rule counts the commands it sees.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "drivesim/drive.h"
#include "platform/clock.h"
#include "vendor_host.h"

namespace drivesim::test {
namespace {

// Every probe buffer starts filled with this byte, so any byte the drive did not write still reads
// as kFill and the tests can tell exactly how far a reply reached.
constexpr std::uint8_t kFill = 0x5a;  // what the host's buffer holds before a command
// Passed as the time-out of every probe that run sends, so a Timeout fault costs 10 × 1000 = 10000
// ms on the virtual clock, and a Stuck command ends only once its time line has moved that far.
constexpr std::uint32_t kProbeTimeoutSeconds = 10;

// The commands the cases send: INQUIRY and READ (10) as SCSI commands,
// IDENTIFY DEVICE as an ATA PASS-THROUGH (12) or as a native task file.
enum class Probe { Inquiry, Read10, SatIdentify, AtaIdentify };

// What the host saw of one command.
struct Seen {
  // False when the command never completed at the transport level; then failed, senseKey and error
  // all stay at their defaults.
  bool transportOk = false;
  bool timedOut = false;
  int osError = 0;
  bool failed = false;          // CHECK CONDITION, or ERR in the returned status
  std::uint8_t senseKey = 0;    // of a CHECK CONDITION
  std::uint8_t error = 0;       // the ATA error register, where one came back
  std::size_t transferred = 0;
  Bytes buffer;
};

// Folds a SCSI outcome into a Seen; failed needs both a completed transport and a non-zero SCSI
// status, so a transport failure leaves failed false and senseKey 0, which is what
// kTransportFailure expects.
Seen fromScsi(const ScsiOutcome& o, Bytes buffer) {
  Seen seen{.transportOk = o.transportOk,
            .timedOut = o.timedOut,
            .osError = o.osError,
            .failed = o.transportOk && o.scsiStatus != 0,
            .transferred = o.transferred,
            .buffer = std::move(buffer)};
  // The sense key is read only for a failed command, so a command that passed keeps senseKey 0 and
  // compares equal to Expect's default.
  if (seen.failed) seen.senseKey = senseKey(o);
  // The ATA Status Return descriptor of descriptor-format sense: the error register at 3.
  if (seen.failed && o.sense[0] == 0x72 && o.sense[8] == 0x09) seen.error = o.sense[11];
  // The buffer is moved in by the caller after the command, so Seen holds the host's bytes exactly
  // as the command left them, kFill included.
  return seen;
}

// Sends one probe with a fresh kFill buffer and the shared probe time-out, and reports what came
// back; the default stop token never requests a stop, so only the hang tests, which pass their own
// token, can end a command early.
Seen run(Device& device, Probe probe, std::stop_token stop = {}) {
  switch (probe) {
    case Probe::Inquiry: {
      // 36 bytes, the same as the allocation length in byte 4 of the CDB, so a clean INQUIRY fills
      // the whole buffer.
      Bytes buffer(36, kFill);
      const auto o = scsi(device, {0x12, 0, 0, 0, 36, 0}, Direction::In, buffer, stop, kProbeTimeoutSeconds);
      return fromScsi(o, std::move(buffer));
    }
    case Probe::Read10: {
      // The READ (10) CDB asks for logical block 8 with a transfer length of one block;
      // SkipCountsOnlyCommandsTheKindApplies writes that same block first and reads it back.
      Bytes buffer(kSector, kFill);
      const auto o = scsi(device, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, Direction::In, buffer, stop, kProbeTimeoutSeconds);
      return fromScsi(o, std::move(buffer));
    }
    case Probe::SatIdentify: {
      Bytes buffer(kSector, kFill);
      // The ATA PASS-THROUGH (12) form of IDENTIFY DEVICE, used on every path except Sata; see
      // identifyProbe.
      const auto o = scsi(device, {0xa1, 0x08, 0x0b, 0, 1, 0, 0, 0, 0xe0, 0xec, 0, 0}, Direction::In, buffer, stop,
                          kProbeTimeoutSeconds);
      return fromScsi(o, std::move(buffer));
    }
    case Probe::AtaIdentify: {
      Bytes buffer(kSector, kFill);
      AtaCommand command;
      command.current = {0, 1, 0, 0, 0, 0xe0, 0xec};
      command.direction = Direction::In;
      command.data = buffer;
      command.timeoutSeconds = kProbeTimeoutSeconds;
      // The caller's token moves into the command, so a stop requested while the drive holds a
      // native IDENTIFY reaches it the same way as on the SCSI probes.
      command.stop = std::move(stop);
      const AtaOutcome o = device.ata(command);
      // On a native task file the error register comes back in the returned task file's features
      // slot; it is read only when ERR is set, so a passing command reports error 0.
      return Seen{.transportOk = o.transportOk,
                  .timedOut = o.timedOut,
                  .osError = o.osError,
                  .failed = o.transportOk && ataFailed(o),
                  .error = o.transportOk && ataFailed(o) ? o.current.features : std::uint8_t{0},
                  .transferred = o.transferred,
                  .buffer = std::move(buffer)};
    }
  }
  // Reached only for a value outside the enum; a default Seen reads as a transport failure that
  // moved no data.
  return {};
}

// The probe each path carries IDENTIFY DEVICE with.
Probe identifyProbe(HostPath path) { return path == HostPath::Sata ? Probe::AtaIdentify : Probe::SatIdentify; }

// A match set field by field; the fields left out take every command.
struct Match {
  // Each field is an optional, and one left empty matches every command; the
  // emptyMatchTakesEverything case relies on this.
  FaultMatch fields{};
  // Every setter returns *this, so calls chain, as in Match().block(7).page(3), and each call
  // narrows the match further.
  Match& scsiOpcode(std::uint8_t v) { return set(fields.scsiOpcode, v); }
  Match& ataCommand(std::uint8_t v) { return set(fields.ataCommand, v); }
  Match& subOp(std::uint8_t v) { return set(fields.subOp, v); }
  Match& phase(TunnelPhase v) { return set(fields.phase, v); }
  Match& block(std::uint16_t v) { return set(fields.block, v); }
  Match& page(std::uint16_t v) { return set(fields.page, v); }
  // Lets a Match stand wherever a FaultMatch is wanted, as in MatchCase::match and
  // FaultRule::match.
  operator FaultMatch() const { return fields; }

 private:
  template <typename T, typename V>
  Match& set(std::optional<T>& field, V value) {
    field = static_cast<T>(value);
    return *this;
  }
};

// --- every kind at each front end ------------------------------------------------------

// How much of the reply a clean command gives arrives, and in what shape.
enum class Arrives { Whole, Nothing, Half, TenBytes, Zeros, BadFirstByte };

// Every default describes a clean command, so a case names only what its fault changes; kClean is
// this type with nothing set.
struct Expect {
  bool transportOk = true;
  bool timedOut = false;
  int osError = 0;
  bool failed = false;
  std::uint8_t senseKey = 0;
  std::uint8_t error = 0;
  Arrives arrives = Arrives::Whole;
  // Measured as the tickMs difference across the faulted command alone, so a fault that costs no
  // time expects 0.
  std::uint64_t elapsedMs = 0;  // on the caller's virtual clock
};

struct OutcomeCase {
  const char* name;
  HostPath path;
  Probe probe;
  FaultRule rule;
  Expect expect;
};

constexpr Expect kClean{};
// A transport failure reports EIO, moves no data, and is not a timeout or a SCSI failure.
constexpr Expect kTransportFailure{.transportOk = false, .osError = EIO, .arrives = Arrives::Nothing};
// ENODEV marks the unplug cases; the test body checks that exactly these cases leave the drive
// unplugged.
constexpr Expect kUnplugged{.transportOk = false, .osError = ENODEV, .arrives = Arrives::Nothing};
// A timed-out command costs exactly the probe time-out on the virtual clock: 10 seconds is 10000
// ms.
constexpr Expect kTimedOut{
    .transportOk = false, .timedOut = true, .arrives = Arrives::Nothing, .elapsedMs = kProbeTimeoutSeconds * 1000};

// A rule of the given kind with an empty match, so it takes the first command its kind applies to.
FaultRule rule(FaultKind kind) { return FaultRule{.kind = kind, .match = {}}; }
// asc and ascq default to zero; the host's Seen keeps only the sense key, so the cases compare
// that alone.
FaultRule checkCondition(std::uint8_t key, std::uint8_t asc = 0, std::uint8_t ascq = 0) {
  return FaultRule{.kind = FaultKind::CheckCondition, .match = {}, .senseKey = key, .asc = asc, .ascq = ascq};
}
FaultRule ataError(std::uint8_t error) { return FaultRule{.kind = FaultKind::AtaError, .match = {}, .ataError = error}; }
// nullopt asks for the shortened reply the Half cases expect (half of what a clean command moves);
// a count asks for that many bytes, capped at the reply's length, as
// shortReplyNeverMoreThanTheReply shows.
FaultRule shortReply(std::optional<std::size_t> bytes) {
  return FaultRule{.kind = FaultKind::ShortReply, .match = {}, .replyBytes = bytes};
}

// Parameterised by OutcomeCase; the fast clock member is in place for the whole test, so tickMs
// differences count virtual milliseconds.
class FaultOutcome : public LineTest, public ::testing::WithParamInterface<OutcomeCase> {
 protected:
  platform::clock::ScopedFastClock clock;
};

// The same command runs clean first, so that each case says only what the
// fault does to the reply the drive gives.
TEST_P(FaultOutcome, TheHostSeesWhatTheFaultPromises) {
  const OutcomeCase& c = GetParam();
  Drive& drive = line->addDrive(configFor(c.path));
  auto device = open(devicePathOf(c.path));
  // The same probe on the same handle runs without a fault first; its transferred count and bytes
  // become the reference that every Arrives shape is built from.
  const Seen clean = run(*device, c.probe);
  ASSERT_TRUE(clean.transportOk && !clean.failed) << "the command without a fault";
  // More than 10 bytes must arrive clean, or the TenBytes cases could not tell a shortened reply
  // from a whole one.
  ASSERT_GT(clean.transferred, 10u);

  // Injected only after the clean run, so that run cannot consume or be counted by the rule.
  drive.injectFault(c.rule);
  const std::uint64_t before = platform::clock::tickMs();
  const Seen seen = run(*device, c.probe);
  EXPECT_EQ(platform::clock::tickMs() - before, c.expect.elapsedMs);

  const Expect& e = c.expect;
  EXPECT_EQ(seen.transportOk, e.transportOk);
  EXPECT_EQ(seen.timedOut, e.timedOut);
  EXPECT_EQ(seen.osError, e.osError);
  EXPECT_EQ(seen.failed, e.failed);
  EXPECT_EQ(seen.senseKey, e.senseKey);
  EXPECT_EQ(seen.error, e.error);

  // The expected host buffer starts as all kFill, the state before the command, and is then
  // overwritten with only what the case says arrives.
  Bytes expected(clean.buffer.size(), kFill);
  // Whole, Zeros and BadFirstByte keep the clean count; Nothing drops it to 0, Half takes clean/2
  // (an INQUIRY of 36 bytes gives 18), and TenBytes takes 10.
  std::size_t arrived = clean.transferred;
  switch (e.arrives) {
    case Arrives::Whole: break;
    case Arrives::Nothing: arrived = 0; break;
    case Arrives::Half: arrived = clean.transferred / 2; break;
    case Arrives::TenBytes: arrived = 10; break;
    case Arrives::Zeros:
    case Arrives::BadFirstByte: break;
  }
  // The first arrived bytes come from the clean reply, and the rest stay kFill, so a fault that
  // writes past what it reports fails the buffer comparison.
  std::copy_n(clean.buffer.begin(), arrived, expected.begin());
  // Zeros keeps the full length but replaces every arrived byte with 0, so transferred still
  // equals the clean count.
  if (e.arrives == Arrives::Zeros) std::fill_n(expected.begin(), arrived, std::uint8_t{0});
  // BadSignature changes only byte 0 of an otherwise whole reply.
  if (e.arrives == Arrives::BadFirstByte) expected[0] = 0xe4;
  EXPECT_EQ(seen.transferred, arrived);
  EXPECT_EQ(seen.buffer, expected) << "what arrives, and the caller's bytes beyond it untouched";

  // Only the ENODEV expectations come from an unplug, so every other case must leave the drive
  // plugged.
  const bool drivePulled = e.osError == ENODEV;
  EXPECT_EQ(drive.plugged(), !drivePulled);
}

// One row per fault kind and front end; the rows that expect kClean show where a kind does not
// apply (a CHECK CONDITION on a native task file, an ATA error on INQUIRY or behind OwnUsb, an
// oversized short reply, an open failure during a command).
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultOutcome,
    ::testing::Values(
        OutcomeCase{"transportUsb", HostPath::OwnUsb, Probe::Inquiry, rule(FaultKind::TransportFailure),
                    kTransportFailure},
        OutcomeCase{"transportBridge", HostPath::Bridge, Probe::SatIdentify, rule(FaultKind::TransportFailure),
                    kTransportFailure},
        OutcomeCase{"transportSata", HostPath::Sata, Probe::AtaIdentify, rule(FaultKind::TransportFailure),
                    kTransportFailure},
        // CHECK CONDITION: the rule's sense and no data; NO SENSE and RECOVERED ERROR only report.
        OutcomeCase{"checkConditionUsb", HostPath::OwnUsb, Probe::Inquiry, checkCondition(0x05, 0x24),
                    {.failed = true, .senseKey = 0x05, .arrives = Arrives::Nothing}},
        OutcomeCase{"checkConditionBridge", HostPath::Bridge, Probe::SatIdentify, checkCondition(0x03, 0x11),
                    {.failed = true, .senseKey = 0x03, .arrives = Arrives::Nothing}},
        OutcomeCase{"checkConditionSataScsi", HostPath::Sata, Probe::Inquiry, checkCondition(0x02, 0x04, 0x01),
                    {.failed = true, .senseKey = 0x02, .arrives = Arrives::Nothing}},
        OutcomeCase{"noSenseDataArrives", HostPath::OwnUsb, Probe::Inquiry, checkCondition(0x00),
                    {.failed = true, .senseKey = 0x00}},
        OutcomeCase{"recoveredDataArrives", HostPath::Bridge, Probe::Read10, checkCondition(0x01, 0x17),
                    {.failed = true, .senseKey = 0x01}},
        OutcomeCase{"checkConditionNotOnAtaTaskFiles", HostPath::Sata, Probe::AtaIdentify, checkCondition(0x05),
                    kClean},
        // ERR with the rule's error register, where the command reaches the ATA device.
        OutcomeCase{"ataErrorNative", HostPath::Sata, Probe::AtaIdentify, ataError(0x04),
                    {.failed = true, .error = 0x04, .arrives = Arrives::Nothing}},
        OutcomeCase{"ataErrorThroughSat", HostPath::Bridge, Probe::SatIdentify, ataError(0x04),
                    {.failed = true, .senseKey = 0x0b, .error = 0x04, .arrives = Arrives::Nothing}},
        OutcomeCase{"ataErrorUncorrectableRead", HostPath::Bridge, Probe::Read10, ataError(0x40),
                    {.failed = true, .senseKey = 0x03, .arrives = Arrives::Nothing}},
        OutcomeCase{"ataErrorAbortedRead", HostPath::Sata, Probe::Read10, ataError(0x04),
                    {.failed = true, .senseKey = 0x0b, .arrives = Arrives::Nothing}},
        OutcomeCase{"ataErrorNotOnInquiry", HostPath::Bridge, Probe::Inquiry, ataError(0x04), kClean},
        OutcomeCase{"ataErrorNotBehindTheOwnInterface", HostPath::OwnUsb, Probe::Read10, ataError(0x04), kClean},
        OutcomeCase{"timeoutUsb", HostPath::OwnUsb, Probe::Inquiry, rule(FaultKind::Timeout), kTimedOut},
        OutcomeCase{"timeoutBridge", HostPath::Bridge, Probe::SatIdentify, rule(FaultKind::Timeout), kTimedOut},
        OutcomeCase{"timeoutSata", HostPath::Sata, Probe::AtaIdentify, rule(FaultKind::Timeout), kTimedOut},
        OutcomeCase{"delayUsb", HostPath::OwnUsb, Probe::Inquiry, FaultRule{.kind = FaultKind::Delay, .match = {}, .delayMs = 250},
                    {.elapsedMs = 250}},
        OutcomeCase{"delaySata", HostPath::Sata, Probe::AtaIdentify,
                    FaultRule{.kind = FaultKind::Delay, .match = {}, .delayMs = 4000}, {.elapsedMs = 4000}},
        OutcomeCase{"badSignatureUsb", HostPath::OwnUsb, Probe::Inquiry, rule(FaultKind::BadSignature),
                    {.arrives = Arrives::BadFirstByte}},
        OutcomeCase{"badSignatureBridge", HostPath::Bridge, Probe::SatIdentify, rule(FaultKind::BadSignature),
                    {.arrives = Arrives::BadFirstByte}},
        OutcomeCase{"badSignatureSata", HostPath::Sata, Probe::AtaIdentify, rule(FaultKind::BadSignature),
                    {.arrives = Arrives::BadFirstByte}},
        OutcomeCase{"shortReplyHalfUsb", HostPath::OwnUsb, Probe::Inquiry, shortReply(std::nullopt),
                    {.arrives = Arrives::Half}},
        OutcomeCase{"shortReplyHalfBridge", HostPath::Bridge, Probe::SatIdentify, shortReply(std::nullopt),
                    {.arrives = Arrives::Half}},
        OutcomeCase{"shortReplyBytesSata", HostPath::Sata, Probe::AtaIdentify, shortReply(10),
                    {.arrives = Arrives::TenBytes}},
        OutcomeCase{"shortReplyBytesUsb", HostPath::OwnUsb, Probe::Read10, shortReply(10),
                    {.arrives = Arrives::TenBytes}},
        OutcomeCase{"shortReplyNeverMoreThanTheReply", HostPath::Sata, Probe::AtaIdentify, shortReply(4096), kClean},
        OutcomeCase{"zeroReplyUsb", HostPath::OwnUsb, Probe::Inquiry, rule(FaultKind::ZeroReply),
                    {.arrives = Arrives::Zeros}},
        OutcomeCase{"zeroReplyBridge", HostPath::Bridge, Probe::SatIdentify, rule(FaultKind::ZeroReply),
                    {.arrives = Arrives::Zeros}},
        OutcomeCase{"zeroReplySata", HostPath::Sata, Probe::AtaIdentify, rule(FaultKind::ZeroReply),
                    {.arrives = Arrives::Zeros}},
        OutcomeCase{"unplugUsb", HostPath::OwnUsb, Probe::Inquiry, rule(FaultKind::Unplug), kUnplugged},
        OutcomeCase{"unplugBridge", HostPath::Bridge, Probe::SatIdentify, rule(FaultKind::Unplug), kUnplugged},
        OutcomeCase{"unplugSata", HostPath::Sata, Probe::AtaIdentify, rule(FaultKind::Unplug), kUnplugged},
        OutcomeCase{"openFailureTakesNoCommand", HostPath::Bridge, Probe::Inquiry, rule(FaultKind::OpenFailure),
                    kClean}),
    CaseName{});

// --- whether the drive runs a command that a fault takes -------------------------------

struct RunsCase {
  const char* name;
  // The rule is pinned to SET FEATURES, and drive.vendorMode() turning true is the evidence that
  // the drive ran the command.
  HostPath path;  // a tunnel path: vendor mode is what SET FEATURES changes
  FaultRule rule;
  bool runs;
};

class FaultedCommandRuns : public LineTest, public ::testing::WithParamInterface<RunsCase> {
 protected:
  platform::clock::ScopedFastClock clock;
};

TEST_P(FaultedCommandRuns, OnlyFaultsThatLetTheCommandThroughChangeTheDrive) {
  const RunsCase& c = GetParam();
  Drive& drive = line->addDrive(configFor(c.path));
  auto device = open(devicePathOf(c.path));
  FaultRule rule = c.rule;
  // Pinning the ATA command to 0xef keeps the rule off anything else the path sends, so the rule
  // can take only the SET FEATURES command.
  rule.match.ataCommand = 0xef;
  drive.injectFault(rule);
  // Bridge carries SET FEATURES inside a SCSI CDB; Sata sends it as a task file; both go through
  // the same matched ATA command.
  if (c.path == HostPath::Bridge) {
    scsi(*device, setFeaturesCdb(0xdc, 0x4b));
  } else {
    ata(*device, setFeatures(0xdc, 0x4b));
  }
  // runs is true only for faults that still hand the command to the drive: RECOVERED ERROR, NO
  // SENSE, a delay, and a reply fault on a command with no data; a transport failure, ATA error,
  // timeout or ILLEGAL REQUEST leaves vendor mode off.
  EXPECT_EQ(drive.vendorMode(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultedCommandRuns,
    ::testing::Values(RunsCase{"transportFailure", HostPath::Sata, rule(FaultKind::TransportFailure), false},
                      RunsCase{"ataError", HostPath::Sata, ataError(0x04), false},
                      RunsCase{"ataErrorThroughSat", HostPath::Bridge, ataError(0x04), false},
                      RunsCase{"timeout", HostPath::Bridge, rule(FaultKind::Timeout), false},
                      RunsCase{"illegalRequest", HostPath::Bridge, checkCondition(0x05, 0x24), false},
                      RunsCase{"recoveredError", HostPath::Bridge, checkCondition(0x01), true},
                      RunsCase{"noSense", HostPath::Bridge, checkCondition(0x00), true},
                      RunsCase{"delay", HostPath::Sata, FaultRule{.kind = FaultKind::Delay, .match = {}, .delayMs = 30}, true},
                      RunsCase{"replyFaultOnANonDataCommand", HostPath::Sata, rule(FaultKind::ZeroReply), true}),
    CaseName{});

// --- a command that hangs --------------------------------------------------------------

class HangingCommand : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  // Sends the path's IDENTIFY on a thread of its own and hands back once the
  // drive holds it; `end` then ends the hang, and the outcome comes back.
  Seen hangThenEnd(Drive& drive, Device& device, std::stop_source stop, const std::function<void()>& end) {
    // The hang rule is armed before the log is cleared, and the log is cleared before the sender
    // starts, so the first log entry can only be this command.
    drive.injectFault(rule(FaultKind::Hang));
    drive.wire().clear();
    Seen seen;
    // The std::stop_source copy in this frame shares its stop state with the caller's, so a
    // request_stop on either ends the command; seen is written on the sender thread and read only
    // after join.
    std::thread sender([&] { seen = run(device, identifyProbe(GetParam()), stop.get_token()); });
    // The drive logs a command as it takes it; the hang starts right after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls on wall time, not the fast clock, because the drive is waiting on another thread; the
    // 10-second bound keeps a lost command from blocking the test for ever.
    while (drive.wire().entries().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(drive.wire().entries().empty()) << "the command reached the drive";
    // Ends the hang only after the drive has logged the command, so the stop or unplug lands while
    // the command is held, not before it is sent.
    end();
    sender.join();
    return seen;
  }

  platform::clock::ScopedFastClock clock;
};

TEST_P(HangingCommand, EndsWhenTheCallerStopsAndTheDriveAnswersAfterwards) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  auto device = open(devicePathOf(GetParam()));
  std::stop_source stop;
  // The lambda asks for a stop on the same source whose token the sender's command carries.
  const Seen seen = hangThenEnd(drive, *device, stop, [&] { stop.request_stop(); });
  EXPECT_FALSE(seen.transportOk);
  EXPECT_EQ(seen.osError, ECANCELED);
  // A cancelled IDENTIFY writes nothing into the host buffer.
  EXPECT_EQ(seen.buffer, Bytes(kSector, kFill));
  EXPECT_TRUE(drive.plugged());
  // A clean IDENTIFY on the same handle right after shows the hang rule took one command and the
  // handle survived the stop.
  const Seen next = run(*device, identifyProbe(GetParam()));
  EXPECT_TRUE(next.transportOk && !next.failed) << "the rule fired once";
}

TEST_P(HangingCommand, EndsWhenTheDriveIsUnplugged) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  auto device = open(devicePathOf(GetParam()));
  // A default stop_source is never stopped here, so only the unplug can end the command.
  const Seen seen = hangThenEnd(drive, *device, std::stop_source(), [&] { drive.unplug(); });
  EXPECT_FALSE(seen.transportOk);
  EXPECT_EQ(seen.osError, ENODEV);
  // Plugging back in does not revive the handle opened before the unplug; the next command on it
  // still fails with ENODEV.
  drive.plug();
  EXPECT_EQ(run(*device, identifyProbe(GetParam())).osError, ENODEV) << "the old handle stays dead";
}

INSTANTIATE_TEST_SUITE_P(Paths, HangingCommand, ::testing::Values(HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

// The USB path has no IDENTIFY probe, so it hangs an INQUIRY instead, outside the HangingCommand
// fixture.
TEST_F(LineTest, AHangingUsbCommandEndsAtTheStop) {
  platform::clock::ScopedFastClock clock;
  Drive& drive = line->addDrive(configFor(HostPath::OwnUsb));
  auto device = open(kUsbPath);
  drive.injectFault(rule(FaultKind::Hang));
  std::stop_source stop;
  Seen seen;
  std::thread sender([&] { seen = run(*device, Probe::Inquiry, stop.get_token()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for a SCSI-layer log entry, the same signal hangThenEnd takes from any entry; the log is
  // not cleared here because nothing ran on this drive before the fault.
  while (drive.wire().entries(Layer::Scsi).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.request_stop();
  sender.join();
  EXPECT_EQ(seen.osError, ECANCELED);
  const auto entries = drive.wire().entries(Layer::Scsi);
  // Exactly one SCSI entry: the hung INQUIRY, with the note the drive writes when a stop ends a
  // hang.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].note, "fault: hung until stopped");
}

// --- a command stuck where no stop reaches it ----------------------------------------

// As an SG_IO call inside the kernel: the caller's stop does not end it; it
// returns once the caller's time line has moved on by the command's own
// time-out, and an unplug ends it at once. The sender's line is moved by the
// test, so its time-out can be measured on virtual time.
class StuckCommand : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  // The name of the time line the sender thread is bound to; moveLine binds the test thread to the
  // same name to move that line's time on.
  static constexpr const char* kLine = "stuck sender";

  // Sends the path's probe on a thread bound to kLine; back once the drive holds it.
  void send(Drive& drive, Device& device) {
    // As in hangThenEnd, the rule is armed and the log cleared before the sender starts, so the
    // first log entry is the stuck command.
    drive.injectFault(rule(FaultKind::Stuck));
    drive.wire().clear();
    sender = std::thread([this, &device] {
      // Binding the sender to kLine puts its command's time-out on that line, so it runs out only
      // when moveLine moves the line.
      const platform::clock::ScopedTimeLine bound(kLine);
      // OwnUsb has no IDENTIFY probe, so INQUIRY stands in there; the other paths use their own
      // IDENTIFY.
      seen = run(device, GetParam() == HostPath::OwnUsb ? Probe::Inquiry : identifyProbe(GetParam()), stop.get_token());
      // Written on the sender thread and read by stillHeld on the test thread, hence the atomic.
      returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (drive.wire().entries().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(drive.wire().entries().empty()) << "the command reached the drive";
  }
  // Whether the sender is still held after a moment of wall time.
  bool stillHeld() {
    // A 20 ms wall-time pause gives a command that was about to end time to do so before returned
    // is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !returned;
  }
  static void moveLine(std::uint64_t ms) {
    // Binds the test thread to kLine only for this sleep, so sleepMs moves the sender's time line
    // and not the test's own.
    const platform::clock::ScopedTimeLine bound(kLine);
    platform::clock::sleepMs(ms);
  }

  platform::clock::ScopedFastClock clock;
  std::stop_source stop;
  std::atomic<bool> returned{false};
  Seen seen;
  std::thread sender;
};

TEST_P(StuckCommand, IgnoresTheStopAndEndsTimedOutAfterItsOwnTimeOut) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  auto device = open(devicePathOf(GetParam()));
  send(drive, *device);
  // The stop is requested before any virtual time passes, so a command that honoured it would
  // already have returned.
  stop.request_stop();
  EXPECT_TRUE(stillHeld()) << "a stop reached the stuck command";
  // 10000 - 1 = 9999 ms leaves the line one millisecond short of the time-out, and the command
  // must still be held.
  moveLine(kProbeTimeoutSeconds * 1000 - 1);
  EXPECT_TRUE(stillHeld()) << "it ended before its time-out";
  // The last millisecond brings the line to exactly 10000 ms, the probe time-out, and the command
  // ends timed out.
  moveLine(1);
  sender.join();
  EXPECT_TRUE(seen.timedOut);
  // The drive logs this note when the stuck command ends by its time-out.
  EXPECT_EQ(drive.wire().entries().back().note, "fault: stuck until its time-out");
}

TEST_P(StuckCommand, EndsWhenTheDriveIsUnplugged) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  auto device = open(devicePathOf(GetParam()));
  send(drive, *device);
  // The command is held before the unplug, so the ENODEV below comes from the unplug and not from
  // an earlier failure.
  EXPECT_TRUE(stillHeld());
  drive.unplug();
  sender.join();
  EXPECT_EQ(seen.osError, ENODEV);
}

INSTANTIATE_TEST_SUITE_P(Paths, StuckCommand, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

// --- an unplug as the command arrives --------------------------------------------------

class UnplugFault : public LineTest, public ::testing::WithParamInterface<HostPath> {
 protected:
  platform::clock::ScopedFastClock clock;
};

TEST_P(UnplugFault, HandlesDieAndThePlugBringsTheDriveBackPoweredUp) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  auto device = open(devicePathOf(GetParam()));
  VendorHost host(*device, GetParam());
  // Vendor mode is turned on before the fault, so seeing it off at the end shows the drive came
  // back powered up afresh.
  ASSERT_TRUE(host.vendorMode(true));
  const Probe probe = GetParam() == HostPath::OwnUsb ? Probe::Inquiry : identifyProbe(GetParam());
  drive.injectFault(rule(FaultKind::Unplug));

  // The unplug rule fails the command that meets it with ENODEV and leaves the drive unplugged.
  EXPECT_EQ(run(*device, probe).osError, ENODEV);
  EXPECT_FALSE(drive.plugged());
  EXPECT_EQ(run(*device, probe).osError, ENODEV) << "later commands on the handle";
  // Opening the path anew while unplugged fails too: no device comes back and the error is ENODEV.
  const auto reopened = platform::storage::open(devicePathOf(GetParam()), platform::storage::Sharing::Shared);
  EXPECT_EQ(reopened.device, nullptr);
  EXPECT_EQ(reopened.osError, ENODEV);

  // After the plug the old handle stays dead, and only a handle opened afterwards reaches the
  // drive.
  drive.plug();
  EXPECT_EQ(run(*device, probe).osError, ENODEV) << "a handle of the earlier plug-in";
  auto fresh = open(devicePathOf(GetParam()));
  const Seen seen = run(*fresh, probe);
  EXPECT_TRUE(seen.transportOk && !seen.failed);
  EXPECT_FALSE(drive.vendorMode()) << "powered up afresh";
}

TEST_P(UnplugFault, AReplugFailsTheCommandAndEveryEarlierHandleButTheDriveIsBackAtOnce) {
  Drive& drive = line->addDrive(configFor(GetParam()));
  auto device = open(devicePathOf(GetParam()));
  VendorHost host(*device, GetParam());
  ASSERT_TRUE(host.vendorMode(true));
  const Probe probe = GetParam() == HostPath::OwnUsb ? Probe::Inquiry : identifyProbe(GetParam());
  // Replug is unplug and plug in one step: the command and every handle opened before it fail, yet
  // the drive is plugged again at once.
  drive.injectFault(rule(FaultKind::Replug));

  EXPECT_EQ(run(*device, probe).osError, ENODEV);
  EXPECT_TRUE(drive.plugged());
  EXPECT_EQ(run(*device, probe).osError, ENODEV) << "a handle of the earlier plug-in";
  auto fresh = open(devicePathOf(GetParam()));
  const Seen seen = run(*fresh, probe);
  EXPECT_TRUE(seen.transportOk && !seen.failed);
  EXPECT_FALSE(drive.vendorMode()) << "powered up afresh";
}

INSTANTIATE_TEST_SUITE_P(Paths, UnplugFault, ::testing::Values(HostPath::OwnUsb, HostPath::Bridge, HostPath::Sata),
                         [](const auto& p) { return std::string(hostPathName(p.param)); });

// An unplug fails the command in flight at once, whatever it waits for.
struct InFlightCase {
  const char* name;
  HostPath path;
  FaultRule rule;
};

class UnplugInFlight : public LineTest, public ::testing::WithParamInterface<InFlightCase> {
 protected:
  platform::clock::ScopedFastClock clock;
  // Binds the test thread itself to the "port" time line, the line the timer below counts on.
  platform::clock::ScopedTimeLine timeLine{"port"};
};

TEST_P(UnplugInFlight, FailsTheCommandAsUnpluggedWhenThePlugIsPulled) {
  Drive& drive = line->addDrive(configFor(GetParam().path));
  auto device = open(devicePathOf(GetParam().path));
  drive.injectFault(GetParam().rule);
  // Fires on the waiting thread when its time line reaches the deadline.
  const platform::clock::Timer pull = platform::clock::startTimer("port", 1000, [&drive] { drive.unplug(); });
  const std::uint64_t before = platform::clock::tickMs();
  const Seen seen = run(*device, identifyProbe(GetParam().path));
  EXPECT_FALSE(seen.transportOk);
  EXPECT_FALSE(seen.timedOut);
  EXPECT_EQ(seen.osError, ENODEV);
  // Exactly 1000 ms elapse on the virtual clock: the wait ended at the unplug, not at its own
  // time-out or delay.
  EXPECT_EQ(platform::clock::tickMs() - before, 1000u) << "the wait ends with the unplug";
  EXPECT_EQ(seen.buffer, Bytes(kSector, kFill));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, UnplugInFlight,
    ::testing::Values(InFlightCase{"timeoutSata", HostPath::Sata, rule(FaultKind::Timeout)},
                      InFlightCase{"timeoutBridge", HostPath::Bridge, rule(FaultKind::Timeout)},
                      InFlightCase{"delaySata", HostPath::Sata,
                                   FaultRule{.kind = FaultKind::Delay, .match = {}, .delayMs = 5000}},
                      InFlightCase{"delayBridge", HostPath::Bridge,
                                   FaultRule{.kind = FaultKind::Delay, .match = {}, .delayMs = 5000}}),
    CaseName{});

// --- the phases of a tunnelled vendor command ------------------------------------------

struct PhaseCase {
  const char* name;
  HostPath path;
  FaultRule rule;
  // Three bytes, the length signature() returns.
  std::optional<Bytes> signature;       // the signature sector's first bytes; nothing: the read fails
  std::optional<std::uint8_t> registerValue;  // the register byte by the reply rule; nothing: failed
  std::optional<std::uint8_t> pending;  // the sub-op left awaiting its data phase
  // Set when the controller log shows a register-read command, found by command byte 2 being 0x84.
  bool controllerRan;                   // the register read reached the controller
};

FaultRule inPhase(FaultKind kind, TunnelPhase phase) {
  // The rule matches only commands in the given tunnel phase, so each case fails one step of the
  // tunnel and leaves the others alone.
  FaultRule r = rule(kind);
  r.match.phase = phase;
  return r;
}

class TunnelPhases : public LineTest, public ::testing::WithParamInterface<PhaseCase> {
 protected:
  // Reads the signature sector over the path's tunnel with kSet2 and returns its first three
  // bytes, or nullopt if the read failed.
  std::optional<Bytes> signature(Device& device) {
    Bytes data(kSector, kFill);
    bool ok = false;
    if (GetParam().path == HostPath::Bridge) {
      // Bridge wraps the tunnel read in a CDB and judges it by SCSI status; Sata sends the task
      // file and judges it by the returned ERR.
      const auto o = scsi(device, tunnelCdb(kSet2, false, 1, 0xff), Direction::In, data);
      ok = o.transportOk && o.scsiStatus == 0;
    } else {
      const auto o = ata(device, tunnelRegisters(kSet2.read, 1, 0xff), Direction::In, data, true);
      ok = o.transportOk && !ataFailed(o);
    }
    if (!ok) return std::nullopt;
    // Only the first three bytes are compared, the length of kFirmwareSignature.
    return Bytes(data.begin(), data.begin() + 3);
  }

  platform::clock::ScopedFastClock clock;
};

// The signature sector first, then a register read (command sector and data phase).
TEST_P(TunnelPhases, EachPhaseFailsOnItsOwn) {
  const PhaseCase& c = GetParam();
  Drive& drive = line->addDrive(configFor(c.path));
  auto device = open(devicePathOf(c.path));
  VendorHost host(*device, c.path);
  ASSERT_TRUE(host.vendorMode(true));
  // Its payload carries the address bytes of the later readRegister(0x00020010) call and 0x3c, the
  // value every case that reads the register back expects.
  ASSERT_TRUE(host.send(0x85, {0x00, 0x02, 0x00, 0x10, 0x3c}));
  drive.injectFault(c.rule);
  // Cleared after the setup commands so the controller scan below sees only the commands sent
  // while the fault is armed.
  drive.wire().clear();

  EXPECT_EQ(signature(*device), c.signature);
  EXPECT_EQ(host.readRegister(0x00020010), c.registerValue);
  EXPECT_EQ(drive.pendingSubOp(), c.pending);
  bool ran = false;
  // 0x84 is the sub-op the register read uses (the subOpUsb match case fails RegisterAt7 with it),
  // so ran tells whether the read reached the controller.
  for (const auto& e : drive.wire().entries(Layer::Controller)) ran = ran || e.command[2] == 0x84;
  EXPECT_EQ(ran, c.controllerRan);
}

// The three bytes a clean signature read returns; the BadSignature case expects the same bytes
// with only the first changed.
const Bytes kFirmwareSignature{0xe5, 'K', 'W'};

// A command-sector fault fails the register read before anything is left pending; a lost or
// timed-out data phase leaves 0x84 pending without the controller running; a bad signature on the
// data phase runs the controller but loses the value; signature-read faults touch only the
// signature.
INSTANTIATE_TEST_SUITE_P(
    Phases, TunnelPhases,
    ::testing::Values(
        PhaseCase{"commandSectorLost", HostPath::Sata,
                  inPhase(FaultKind::TransportFailure, TunnelPhase::CommandSector), kFirmwareSignature, std::nullopt,
                  std::nullopt, false},
        PhaseCase{"commandSectorAborted", HostPath::Bridge, inPhase(FaultKind::AtaError, TunnelPhase::CommandSector),
                  kFirmwareSignature, std::nullopt, std::nullopt, false},
        PhaseCase{"dataPhaseLost", HostPath::Bridge, inPhase(FaultKind::TransportFailure, TunnelPhase::DataPhase),
                  kFirmwareSignature, std::nullopt, 0x84, false},
        PhaseCase{"dataPhaseTimedOut", HostPath::Sata, inPhase(FaultKind::Timeout, TunnelPhase::DataPhase),
                  kFirmwareSignature, std::nullopt, 0x84, false},
        PhaseCase{"dataPhaseBadSignature", HostPath::Sata, inPhase(FaultKind::BadSignature, TunnelPhase::DataPhase),
                  kFirmwareSignature, std::nullopt, std::nullopt, true},
        PhaseCase{"signatureReadLost", HostPath::Bridge,
                  inPhase(FaultKind::TransportFailure, TunnelPhase::SignatureRead), std::nullopt, 0x3c, std::nullopt,
                  true},
        PhaseCase{"signatureReadBadSignature", HostPath::Sata,
                  inPhase(FaultKind::BadSignature, TunnelPhase::SignatureRead), Bytes{0xe4, 'K', 'W'}, 0x3c,
                  std::nullopt, true},
        PhaseCase{"signatureReadZeros", HostPath::Bridge, inPhase(FaultKind::ZeroReply, TunnelPhase::SignatureRead),
                  Bytes{0, 0, 0}, 0x3c, std::nullopt, true},
        // A command sector carries data out: reply faults pass it by.
        PhaseCase{"replyFaultOnTheCommandSector", HostPath::Sata,
                  inPhase(FaultKind::ZeroReply, TunnelPhase::CommandSector), kFirmwareSignature, 0x3c, std::nullopt,
                  true}),
    CaseName{});

// --- the fields a rule matches on ------------------------------------------------------

// The commands the match cases send.
enum class Step { Inquiry, ReadCapacity, Read10, Identify, RegisterAt7, Read7p3, Read7p4, Read8p3, Erase7, Erase8 };

struct MatchCase {
  const char* name;
  HostPath path;
  FaultMatch match;
  std::vector<std::pair<Step, bool>> steps;  // the command and whether it passes
};

class MatchFields : public LineTest, public ::testing::WithParamInterface<MatchCase> {
 protected:
  // Sends one step on the fixture's device or vendor host and reports whether it passed; device
  // and host are fixture members so this helper can reach them.
  bool perform(Step step) {
    const HostPath path = GetParam().path;
    Bytes sector(kSector, kFill);
    switch (step) {
      case Step::Inquiry: {
        const Seen seen = run(*device, Probe::Inquiry);
        return seen.transportOk && !seen.failed;
      }
      case Step::ReadCapacity: {
        Bytes data(8);
        const auto o = scsi(*device, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::In, data);
        return o.transportOk && o.scsiStatus == 0;
      }
      case Step::Read10: {
        const Seen seen = run(*device, Probe::Read10);
        return seen.transportOk && !seen.failed;
      }
      case Step::Identify: {
        const Seen seen = run(*device, identifyProbe(path));
        return seen.transportOk && !seen.failed;
      }
      // Bytes 5..6 of this block read as block 7, but a register read addresses no flash.
      case Step::RegisterAt7: return host->readRegister(0x00000007).has_value();
      // Step names take the second and third address bytes as block and page: {…,7,0,3,…} is block
      // 7, page 3.
      case Step::Read7p3: return host->send(0x89, {0, 0, 0, 7, 0, 3, 0, 0}, Direction::In, sector);
      case Step::Read7p4: return host->send(0x89, {0, 0, 0, 7, 0, 4, 0, 0}, Direction::In, sector);
      case Step::Read8p3: return host->send(0x89, {0, 0, 0, 8, 0, 3, 0, 0}, Direction::In, sector);
      // An erase carries a block but no page, which is why pageLeavesErasesAlone expects Erase7 to
      // pass.
      case Step::Erase7: return host->send(0x8b, {0, 0, 0, 7});
      case Step::Erase8: return host->send(0x8b, {0, 0, 0, 8});
    }
    return false;
  }

  platform::clock::ScopedFastClock clock;
  std::unique_ptr<Device> device;
  // An optional because a VendorHost needs the device, which exists only once the test body has
  // opened it.
  std::optional<VendorHost> host;
};

TEST_P(MatchFields, OnlyCommandsWithEveryFieldSetFail) {
  const MatchCase& c = GetParam();
  Drive& drive = line->addDrive(configFor(c.path));
  device = open(devicePathOf(c.path));
  host.emplace(*device, c.path);
  ASSERT_TRUE(host->vendorMode(true));
  // times = -1 keeps the rule firing on every matching command, so each step in a case tests the
  // match on its own rather than the rule's count.
  drive.injectFault(FaultRule{.kind = FaultKind::TransportFailure, .match = c.match, .times = -1});
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(perform(c.steps[i].first), c.steps[i].second) << "step " << i;
  }
}

using S = Step;

// Each row lists steps with their expected result; every command that fails has every set field
// matching, and the everyField row lets through everything but Read7p3.
INSTANTIATE_TEST_SUITE_P(
    Fields, MatchFields,
    ::testing::Values(
        MatchCase{"scsiOpcode", HostPath::Bridge, Match().scsiOpcode(0x12),
                  {{S::Inquiry, false}, {S::ReadCapacity, true}, {S::Identify, true}, {S::RegisterAt7, true}}},
        MatchCase{"scsiOpcodeOfThePassThrough", HostPath::Bridge, Match().scsiOpcode(0xa1),
                  {{S::Inquiry, true}, {S::Identify, false}, {S::RegisterAt7, false}}},
        MatchCase{"scsiOpcodeOfTheVendorBlock", HostPath::OwnUsb, Match().scsiOpcode(0xff),
                  {{S::Inquiry, true}, {S::RegisterAt7, false}, {S::Erase8, false}}},
        MatchCase{"ataCommandInsideSat", HostPath::Bridge, Match().ataCommand(0xec),
                  {{S::Identify, false}, {S::Inquiry, true}, {S::RegisterAt7, true}}},
        MatchCase{"ataCommandNative", HostPath::Sata, Match().ataCommand(0xec),
                  {{S::Identify, false}, {S::RegisterAt7, true}}},
        MatchCase{"ataCommandOfTheTunnelRead", HostPath::Sata, Match().ataCommand(0x86),
                  {{S::RegisterAt7, false}, {S::Erase7, true}, {S::Identify, true}}},
        MatchCase{"ataCommandOfTheTranslatedRead", HostPath::Bridge, Match().ataCommand(0x25),
                  {{S::Read10, false}, {S::Inquiry, true}, {S::Identify, true}}},
        MatchCase{"subOpUsb", HostPath::OwnUsb, Match().subOp(0x84),
                  {{S::RegisterAt7, false}, {S::Read7p3, true}, {S::Inquiry, true}}},
        MatchCase{"subOpTunnel", HostPath::Sata, Match().subOp(0x89),
                  {{S::Read7p3, false}, {S::RegisterAt7, true}, {S::Erase7, true}}},
        MatchCase{"subOpInItsDataPhase", HostPath::Bridge, Match().subOp(0x84).phase(TunnelPhase::DataPhase),
                  {{S::RegisterAt7, false}, {S::Read7p3, true}, {S::Identify, true}}},
        MatchCase{"blockUsb", HostPath::OwnUsb, Match().block(7),
                  {{S::Read7p3, false}, {S::Read7p4, false}, {S::Erase7, false}, {S::Read8p3, true},
                   {S::Erase8, true}, {S::RegisterAt7, true}}},
        MatchCase{"blockTunnel", HostPath::Bridge, Match().block(7),
                  {{S::Read7p3, false}, {S::Erase7, false}, {S::Read8p3, true}, {S::RegisterAt7, true}}},
        MatchCase{"pageLeavesErasesAlone", HostPath::Sata, Match().page(3),
                  {{S::Read7p3, false}, {S::Read8p3, false}, {S::Read7p4, true}, {S::Erase7, true}}},
        MatchCase{"blockAndPage", HostPath::OwnUsb, Match().block(7).page(3),
                  {{S::Read7p3, false}, {S::Read8p3, true}, {S::Read7p4, true}, {S::Erase7, true}}},
        MatchCase{"everyField", HostPath::Bridge,
                  Match().scsiOpcode(0xa1).ataCommand(0x88).subOp(0x89).phase(TunnelPhase::CommandSector).block(7).page(3),
                  {{S::Read7p3, false}, {S::Read7p4, true}, {S::RegisterAt7, true}, {S::Identify, true}}},
        MatchCase{"emptyMatchTakesEverything", HostPath::Sata, {},
                  {{S::Identify, false}, {S::Inquiry, false}, {S::ReadCapacity, false}}}),
    CaseName{});

// --- how a rule counts -----------------------------------------------------------------

struct CountCase {
  const char* name;
  // skip matching commands pass before the rule fires, then it fires times times; -1 never runs
  // out and 0 never fires.
  int skip, times;
  const char* pattern;  // one INQUIRY per character: P passes, F fails
};

class RuleCounting : public LineTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(RuleCounting, SkipThenTimes) {
  Drive& drive = line->addDrive(configFor(HostPath::OwnUsb));
  auto device = open(kUsbPath);
  // The match on INQUIRY keeps the rule off the READ CAPACITY (10) sent before each probe.
  drive.injectFault(FaultRule{.kind = FaultKind::TransportFailure,
                              .match = Match().scsiOpcode(0x12),
                              .skip = GetParam().skip,
                              .times = GetParam().times});
  std::string seen;
  for (std::size_t i = 0; GetParam().pattern[i] != '\0'; ++i) {
    Bytes data(8);
    // An unmatched command sent before each INQUIRY must pass and must not move the rule's count,
    // or the pattern below would shift.
    EXPECT_TRUE(scsi(*device, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::In, data).transportOk)
        << "another opcode neither fails nor counts";
    // Example: skip 1, times 2 gives P for the first INQUIRY, F for the next two, then P once the
    // rule is spent: "PFFPP".
    seen += run(*device, Probe::Inquiry).transportOk ? 'P' : 'F';
  }
  EXPECT_EQ(seen, GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(Counts, RuleCounting,
                         ::testing::Values(CountCase{"first", 0, 1, "FPPPP"}, CountCase{"third", 2, 1, "PPFPP"},
                                           CountCase{"twoAfterOne", 1, 2, "PFFPP"},
                                           CountCase{"every", 0, -1, "FFFFF"},
                                           CountCase{"everyAfterTwo", 2, -1, "PPFFF"},
                                           CountCase{"none", 0, 0, "PPPPP"}),
                         CaseName{});

// A rule counts a command against its skip only when its kind applies to it.
TEST_F(LineTest, SkipCountsOnlyCommandsTheKindApplies) {
  Drive& sata = line->addDrive(configFor(HostPath::Sata));
  auto device = open(kSataPath);
  // A CHECK CONDITION rule after one skip; it applies only to SCSI commands.
  sata.injectFault(FaultRule{.kind = FaultKind::CheckCondition, .match = {}, .skip = 1});
  // Native IDENTIFY task files pass and do not count towards the skip.
  EXPECT_TRUE(run(*device, Probe::AtaIdentify).transportOk) << "a task file is no SCSI command";
  EXPECT_FALSE(run(*device, Probe::AtaIdentify).failed);
  EXPECT_FALSE(run(*device, Probe::Inquiry).failed) << "the first SCSI command is the skipped one";
  EXPECT_TRUE(run(*device, Probe::Inquiry).failed);

  Drive& usb = line->addDrive(configFor(HostPath::OwnUsb));
  auto usbDevice = open(kUsbPath);
  // BadSignature with skip 1; the WRITE (10) sent next carries data out, so it is no command this
  // kind applies to.
  usb.injectFault(FaultRule{.kind = FaultKind::BadSignature, .match = {}, .skip = 1});
  Bytes out(kSector, 0x11);
  // The WRITE (10) puts 0x11 into the same block the READ (10) probe reads, so the first read
  // shows real data.
  EXPECT_EQ(scsi(*usbDevice, {0x2a, 0, 0, 0, 0, 8, 0, 0, 1, 0}, Direction::Out, out).scsiStatus, 0);
  EXPECT_EQ(run(*usbDevice, Probe::Read10).buffer[0], 0x11) << "the write did not count: this read is skipped";
  // The second read is the one the rule fires on, and its first byte comes back changed.
  EXPECT_EQ(run(*usbDevice, Probe::Read10).buffer[0], 0xe4);

  Drive& bridge = line->addDrive(configFor(HostPath::Bridge));
  auto bridgeDevice = open(kBridgePath);
  // An ATA error rule only counts commands that reach the ATA device.
  bridge.injectFault(FaultRule{.kind = FaultKind::AtaError, .match = {}, .skip = 1});
  EXPECT_FALSE(run(*bridgeDevice, Probe::Inquiry).failed) << "INQUIRY reaches no ATA device";
  EXPECT_FALSE(run(*bridgeDevice, Probe::SatIdentify).failed);
  EXPECT_TRUE(run(*bridgeDevice, Probe::SatIdentify).failed);
}

// The first rule that fires takes the command; the rules after it never see it.
TEST_F(LineTest, TheFirstRuleThatFiresTakesTheCommand) {
  Drive& drive = line->addDrive(configFor(HostPath::OwnUsb));
  auto device = open(kUsbPath);
  // No times given: the rule fires once, as the passing second command shows.
  drive.injectFault(rule(FaultKind::TransportFailure));
  // Added second, so it sees a command only when the first rule does not fire.
  drive.injectFault(FaultRule{.kind = FaultKind::CheckCondition, .match = {}, .skip = 1});
  // The first rule takes this command, and the second rule never sees it, so its skip is still 1.
  EXPECT_FALSE(run(*device, Probe::Inquiry).transportOk);
  // The first rule is spent, so the second rule now counts this command as its skip and lets it
  // pass.
  const Seen second = run(*device, Probe::Inquiry);
  EXPECT_TRUE(second.transportOk && !second.failed) << "the second rule's skip";
  // The second rule fires here; it also has no times, so it fires once.
  EXPECT_TRUE(run(*device, Probe::Inquiry).failed);
  // Both rules are spent, so the command passes.
  EXPECT_TRUE(run(*device, Probe::Inquiry).transportOk);

  // A rule that never runs out fails every command until clearFaults drops all rules.
  drive.injectFault(FaultRule{.kind = FaultKind::TransportFailure, .match = {}, .times = -1});
  EXPECT_FALSE(run(*device, Probe::Inquiry).transportOk);
  drive.clearFaults();
  EXPECT_TRUE(run(*device, Probe::Inquiry).transportOk);
}

// --- opens -----------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  FaultRule rule;
  const char* pattern;  // one open per character: P opens, F fails with EIO
};

// Parameterised by OpenCase; opens need no time, so no fast clock.
class OpenFaults : public LineTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFaults, OpensFailAsTheRuleCounts) {
  Drive& drive = line->addDrive(configFor(HostPath::Bridge));
  drive.injectFault(GetParam().rule);
  std::string seen;
  for (std::size_t i = 0; GetParam().pattern[i] != '\0'; ++i) {
    // Each pass opens the path anew; a null device is a failed open, which must report EIO.
    const auto opened = platform::storage::open(kBridgePath, platform::storage::Sharing::Shared);
    seen += opened.device ? 'P' : 'F';
    if (!opened.device) {
      EXPECT_EQ(opened.osError, EIO);
    }
  }
  EXPECT_EQ(seen, GetParam().pattern);
}

// OpenFailure counts opens with the same skip and times rules as commands; a rule with any match
// field set never takes an open, and other kinds leave opens alone.
INSTANTIATE_TEST_SUITE_P(
    Rules, OpenFaults,
    ::testing::Values(OpenCase{"twice", FaultRule{.kind = FaultKind::OpenFailure, .match = {}, .times = 2}, "FFP"},
                      OpenCase{"afterOne", FaultRule{.kind = FaultKind::OpenFailure, .match = {}, .skip = 1}, "PFP"},
                      OpenCase{"always", FaultRule{.kind = FaultKind::OpenFailure, .match = {}, .times = -1}, "FFF"},
                      OpenCase{"aMatchFieldTakesNoOpen",
                               FaultRule{.kind = FaultKind::OpenFailure, .match = Match().scsiOpcode(0x12)}, "PPP"},
                      OpenCase{"otherKindsTakeNoOpen", FaultRule{.kind = FaultKind::TransportFailure, .match = {}, .times = -1},
                               "PPP"}),
    CaseName{});

}  // namespace
}  // namespace drivesim::test
