/*
 * Checks the SG_IO ATA path of the pass-through device against a fake kernel: what goes out, and
 * how the reply is read back. SgIoDeviceTest supplies `device` and `kernel`. Each test sets
 * `kernel.reply`, calls device->ata once, then checks the CDB and sg header the kernel recorded,
 * or the AtaOutcome. The CDB suite fixes the ATA PASS-THROUGH (16) encoding, and the sense suite
 * fixes how descriptor and fixed sense become registers again. The transport suite and the last
 * two tests cover kernel and host failures, a stop requested in advance and data coming in.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "sg_io_fake_kernel.h"

namespace platform::storage::sgio {
namespace {

using testing::KernelReply;
using testing::SgIoDeviceTest;
using Bytes = std::vector<std::uint8_t>;

// SCSI status bytes the fake kernel is told to return: GOOD and CHECK CONDITION.
constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;
// Driver status a reply carries when it holds sense bytes; the sense suite sets it only for
// non-empty sense.
constexpr std::uint16_t kDriverSense = 0x08;

// Sets only the current registers, direction, DMA flag and buffer; previous registers, the
// extended flag, timeout and stop token keep AtaCommand's defaults, so tests set those on the
// result.
AtaCommand command(AtaRegisters current, Direction direction = Direction::None, bool useDma = false,
                   std::span<std::uint8_t> data = {}) {
  AtaCommand built;
  built.current = current;
  built.direction = direction;
  built.useDma = useDma;
  built.data = data;
  return built;
}

// The command as sent (registers, 48-bit flag, direction, DMA, buffer size) and the 16 CDB bytes
// and sg direction it must produce.
struct CdbCase {
  const char* name;
  AtaRegisters current;
  AtaRegisters previous;
  bool extended;
  Direction direction;
  bool useDma;
  std::size_t dataBytes;
  Bytes expectedCdb;
  int expectedDirection;
};

void PrintTo(const CdbCase& c, std::ostream* os) { *os << c.name; }

class SgIoAtaCdb : public SgIoDeviceTest, public ::testing::WithParamInterface<CdbCase> {};

// Each case is sent once with a 10-second timeout, which the header must carry in milliseconds: 10
// × 1000 = 10'000.
TEST_P(SgIoAtaCdb, IsAtaPassThrough16WithCheckCondition) {
  const CdbCase& c = GetParam();
  // A zero-size buffer is what turns a case that names a direction into a non-data one.
  Bytes data(c.dataBytes);
  AtaCommand sent = command(c.current, c.direction, c.useDma, data);
  sent.previous = c.previous;
  sent.extended = c.extended;
  sent.timeoutSeconds = 10;
  device->ata(sent);

  ASSERT_EQ(kernel.calls, 1);
  EXPECT_EQ(kernel.cdb, c.expectedCdb);
  EXPECT_EQ(kernel.header.dxfer_direction, c.expectedDirection);
  // With SG_DXFER_NONE the length must be 0 even when a direction was asked for, as in
  // DirectionWithoutDataIsNonData.
  EXPECT_EQ(kernel.header.dxfer_len, c.expectedDirection == SG_DXFER_NONE ? 0 : c.dataBytes);
  EXPECT_EQ(kernel.header.timeout, 10'000u);
}

// Names for the useDma and extended arguments in the table below.
constexpr bool kPio = false;
constexpr bool kDma = true;
constexpr bool k28Bit = false;
constexpr bool k48Bit = true;

// Byte 1 holds the protocol with the extend flag in bit 0: 0x06 non-data, 0x08 PIO in, 0x0a PIO
// out, 0x0c DMA, and 0x07 and 0x0d for their 48-bit forms. Byte 2 is 0x20 with no data, 0x2e in
// and 0x26 out. Bytes 3 to 12 pair each register's previous byte with its current one (features,
// count, LBA low, mid, high), then come device, command and control. Previous bytes appear only
// when extended, so the 9s in HighOrderBytesOnlyWhenExtended are dropped.
INSTANTIATE_TEST_SUITE_P(
    Commands, SgIoAtaCdb,
    ::testing::Values(
        CdbCase{"NonData", {.features = 0x02, .command = 0xef}, {}, k28Bit, Direction::None, kPio, 0,
                {0x85, 0x06, 0x20, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xef, 0}, SG_DXFER_NONE},
        CdbCase{"PioIn", {.count = 1, .command = 0xec}, {}, k28Bit, Direction::In, kPio, 512,
                {0x85, 0x08, 0x2e, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xec, 0}, SG_DXFER_FROM_DEV},
        CdbCase{"PioOut",
                {.count = 1, .lbaLow = 0x10, .lbaMid = 0x20, .lbaHigh = 0x30, .device = 0xe0, .command = 0x30},
                {}, k28Bit, Direction::Out, kPio, 512,
                {0x85, 0x0a, 0x26, 0, 0, 0, 0x01, 0, 0x10, 0, 0x20, 0, 0x30, 0xe0, 0x30, 0}, SG_DXFER_TO_DEV},
        CdbCase{"DmaIn", {.count = 8, .lbaLow = 0x01, .device = 0xe0, .command = 0xc8}, {}, k28Bit, Direction::In,
                kDma, 4096, {0x85, 0x0c, 0x2e, 0, 0, 0, 0x08, 0, 0x01, 0, 0, 0, 0, 0xe0, 0xc8, 0},
                SG_DXFER_FROM_DEV},
        CdbCase{"DmaOut", {.count = 1, .device = 0xe0, .command = 0xca}, {}, k28Bit, Direction::Out, kDma, 512,
                {0x85, 0x0c, 0x26, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0xe0, 0xca, 0}, SG_DXFER_TO_DEV},
        CdbCase{"Dma48WithHighOrderBytes",
                {.features = 0xf0, .count = 0x02, .lbaLow = 0x11, .lbaMid = 0x22, .lbaHigh = 0x33, .device = 0x40,
                 .command = 0x25},
                {.features = 0x0f, .count = 0x01, .lbaLow = 0x44, .lbaMid = 0x55, .lbaHigh = 0x66}, k48Bit,
                Direction::In, kDma, 1024,
                {0x85, 0x0d, 0x2e, 0x0f, 0xf0, 0x01, 0x02, 0x44, 0x11, 0x55, 0x22, 0x66, 0x33, 0x40, 0x25, 0},
                SG_DXFER_FROM_DEV},
        CdbCase{"NonData48", {.device = 0x40, .command = 0x27}, {}, k48Bit, Direction::None, kPio, 0,
                {0x85, 0x07, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x27, 0}, SG_DXFER_NONE},
        CdbCase{"HighOrderBytesOnlyWhenExtended", {.count = 1, .command = 0xf8},
                {.features = 9, .count = 9, .lbaLow = 9, .lbaMid = 9, .lbaHigh = 9}, k28Bit, Direction::None, kPio,
                0, {0x85, 0x06, 0x20, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xf8, 0}, SG_DXFER_NONE},
        CdbCase{"DirectionWithoutDataIsNonData", {.command = 0xc8}, {}, k28Bit, Direction::In, kDma, 0,
                {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc8, 0}, SG_DXFER_NONE}),
    [](const auto& test) { return std::string(test.param.name); });

// The SCSI status and sense the fake kernel returns, the extended flag of the command, and the
// outcome expected back.
struct SenseCase {
  const char* name;
  std::uint8_t scsiStatus;
  Bytes sense;
  bool extended;
  bool transportOk;
  int osError;
  AtaRegisters current;
  AtaRegisters previous;
};

void PrintTo(const SenseCase& c, std::ostream* os) { *os << c.name; }

// Registers in their order: error, count, LBA low, mid, high, device, status.
constexpr AtaRegisters kReturned{0x00, 0x01, 0x02, 0x03, 0x04, 0x40, 0x50};
// What the outcome reports when a failure brings no readable registers (sense cut short,
// pass-through refused, CHECK CONDITION without sense): error 0x04, status 0x51, the rest zero.
constexpr AtaRegisters kAborted{.features = 0x04, .command = 0x51};

// An 8-byte header plus an additional length of 0x0e = 14, which is one descriptor of type 0x09
// and length 0x0c. Its bytes 10 to 21 hold the extend byte, the error, the high/low pairs of count
// and LBA, then device and status, and so decode to kReturned.
const Bytes kDescriptorSense = {0x72, 0x01, 0x00, 0x1d, 0, 0, 0, 0x0e,  //
                                0x09, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x40, 0x50};

// Takes the buffer by value, so the constant stays as it is; needs non-empty sense.
Bytes withFirstByte(Bytes sense, std::uint8_t first) {
  sense[0] = first;
  return sense;
}

class SgIoAtaReturn : public SgIoDeviceTest, public ::testing::WithParamInterface<SenseCase> {};

// The reply mirrors a real one: the masked status is the status shifted right one bit (0x02 gives
// 0x01), and the driver status flags sense only when some is present. The extended flag of the
// command decides whether previous registers are read back.
TEST_P(SgIoAtaReturn, DecodesTheRegistersFromTheSense) {
  const SenseCase& c = GetParam();
  kernel.reply = {.status = c.scsiStatus,
                  .maskedStatus = static_cast<std::uint8_t>(c.scsiStatus >> 1),
                  .driverStatus = c.sense.empty() ? std::uint16_t{0} : kDriverSense,
                  .sense = c.sense};
  AtaCommand sent = command({.command = 0xf8});
  sent.extended = c.extended;
  const AtaOutcome outcome = device->ata(sent);

  EXPECT_EQ(outcome.transportOk, c.transportOk);
  EXPECT_EQ(outcome.osError, c.osError);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.current, c.current);
  EXPECT_EQ(outcome.previous, c.previous);
}

// The 0x09 descriptor is found past others: DescriptorAfterAnother skips a 2 + 6-byte one. A
// descriptor length of 0x0e is read like 0x0c, and code 0x73 or GOOD status like 0x72 with CHECK
// CONDITION. Sense key 0x0b with status 0x50 still gives error 0x04 and status 0x51. In fixed
// sense, byte 8 flags of 0xe0 on an extended command fail with EOVERFLOW but keep the low
// registers, while 0x80 alone succeeds.
INSTANTIATE_TEST_SUITE_P(
    Senses, SgIoAtaReturn,
    ::testing::Values(
        SenseCase{"Descriptor", kCheckCondition, kDescriptorSense, false, true, 0, kReturned, {}},
        SenseCase{"DeferredDescriptor", kCheckCondition, withFirstByte(kDescriptorSense, 0x73), false, true, 0,
                  kReturned, {}},
        SenseCase{"GoodWithDescriptor", kGood, kDescriptorSense, false, true, 0, kReturned, {}},
        SenseCase{"DescriptorDeviceError",
                  kCheckCondition,
                  {0x72, 0x0b, 0x00, 0x00, 0, 0, 0, 0x0e,  //
                   0x09, 0x0c, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x51},
                  false, true, 0, {.features = 0x04, .device = 0x40, .command = 0x51}, {}},
        SenseCase{"DescriptorHighOrderBytes",
                  kCheckCondition,
                  {0x72, 0x01, 0x00, 0x1d, 0, 0, 0, 0x0e,  //
                   0x09, 0x0c, 0x01, 0x00, 0xaa, 0x11, 0xbb, 0x22, 0xcc, 0x33, 0xdd, 0x44, 0xe0, 0x50},
                  true, true, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0xe0, 0x50},
                  {.count = 0xaa, .lbaLow = 0xbb, .lbaMid = 0xcc, .lbaHigh = 0xdd}},
        SenseCase{"DescriptorAfterAnother",
                  kCheckCondition,
                  {0x72, 0x01, 0x00, 0x1d, 0, 0, 0, 0x16,  //
                   0x02, 0x06, 0, 0, 0, 0, 0, 0,           //
                   0x09, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x40, 0x50},
                  false, true, 0, kReturned, {}},
        SenseCase{"DescriptorLengthCountingItsHeader",
                  kCheckCondition,
                  {0x72, 0x01, 0x00, 0x1d, 0, 0, 0, 0x0e,  //
                   0x09, 0x0e, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x40, 0x50},
                  false, true, 0, kReturned, {}},
        SenseCase{"DescriptorCutShort", kCheckCondition, Bytes(kDescriptorSense.begin(), kDescriptorSense.begin() + 16),
                  false, true, 0, kAborted, {}},
        // ABORTED COMMAND with a clean status (a bus error, say) is still a failure.
        SenseCase{"DescriptorFailedWithCleanStatus",
                  kCheckCondition,
                  {0x72, 0x0b, 0x00, 0x00, 0, 0, 0, 0x0e,  //
                   0x09, 0x0c, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x50},
                  false, true, 0, {.features = 0x04, .device = 0x40, .command = 0x51}, {}},
        SenseCase{"Fixed",
                  kCheckCondition,
                  {0x70, 0, 0x01, 0x00, 0x50, 0x40, 0x01, 0x0a, 0x00, 0x02, 0x03, 0x04, 0x00, 0x1d, 0, 0, 0, 0},
                  false, true, 0, kReturned, {}},
        SenseCase{"FixedDeviceErrorMarkedValid",
                  kCheckCondition,
                  {0xf0, 0, 0x0b, 0x10, 0x51, 0x40, 0x00, 0x0a, 0x00, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0},
                  false, true, 0, {.features = 0x10, .device = 0x40, .command = 0x51}, {}},
        SenseCase{"FixedExtendedWithZeroHighOrder",
                  kCheckCondition,
                  {0xf0, 0, 0x01, 0x00, 0x50, 0x40, 0x01, 0x0a, 0x80, 0x02, 0x03, 0x04, 0x00, 0x1d, 0, 0, 0, 0},
                  true, true, 0, kReturned, {}},
        // The fixed format only flags non-zero high-order bytes; it cannot carry them.
        SenseCase{"FixedHighOrderBytesLost",
                  kCheckCondition,
                  {0xf0, 0, 0x01, 0x00, 0x50, 0x40, 0x01, 0x0a, 0xe0, 0x02, 0x03, 0x04, 0x00, 0x1d, 0, 0, 0, 0},
                  true, false, EOVERFLOW, kReturned, {}},
        // Linux 6.1's libata fails a pass-through with fixed sense, no VALID
        // bit, and the registers from byte 8: error, status, device, count.
        // Captured from ata_piix: SET FEATURES DCh, which the disk aborts ...
        SenseCase{"LibataFixedDeviceError",
                  kCheckCondition,
                  {0x70, 0, 0x0b, 0, 0, 0, 0, 0x0a, 0x04, 0x41, 0xe0, 0x4b, 0, 0, 0, 0, 0, 0},
                  false, true, 0, {.features = 0x04, .count = 0x4b, .device = 0xe0, .command = 0x41}, {}},
        // ... and READ SECTORS EXT past the end: byte 16 flags the 48-bit
        // command, the LBA does not fit in the 18 bytes handed back.
        SenseCase{"LibataFixedDeviceErrorExtended",
                  kCheckCondition,
                  {0x70, 0, 0x0b, 0, 0, 0, 0, 0x0a, 0x04, 0x41, 0xe0, 0x01, 0, 0, 0, 0, 0xa0, 0x78},
                  true, true, 0, {.features = 0x04, .count = 0x01, .device = 0xe0, .command = 0x41}, {}},
        // The same layout for an uncorrectable read: the drive's UNC, not a made-up ABRT.
        SenseCase{"LibataFixedMediumError",
                  kCheckCondition,
                  {0x70, 0, 0x03, 0, 0, 0, 0, 0x0a, 0x40, 0x51, 0xe0, 0x01, 0x11, 0x04, 0, 0, 0, 0x10},
                  false, true, 0, {.features = 0x40, .count = 0x01, .device = 0xe0, .command = 0x51}, {}},
        SenseCase{"PassThroughRefused",
                  kCheckCondition,
                  {0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0},
                  false, true, 0, kAborted, {}},
        SenseCase{"CheckConditionWithoutSense", kCheckCondition, {}, false, true, 0, kAborted, {}},
        SenseCase{"GoodWithoutSense", kGood, {}, false, true, 0, {.command = 0x50}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

// A reply that fails below the device, with the OS error and timeout flag the outcome must report.
struct TransportCase {
  const char* name;
  KernelReply reply;
  int osError;
  bool timedOut;
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class SgIoAtaTransport : public SgIoDeviceTest, public ::testing::WithParamInterface<TransportCase> {};

// Even HostErrorWithRegisters, which carries CHECK CONDITION and readable descriptor sense, must
// come out as a transport failure.
TEST_P(SgIoAtaTransport, FailureIsNotADeviceAnswer) {
  const TransportCase& c = GetParam();
  kernel.reply = c.reply;
  const AtaOutcome outcome = device->ata(command({.command = 0xe5}));
  EXPECT_FALSE(outcome.transportOk);
  EXPECT_EQ(outcome.osError, c.osError);
  EXPECT_EQ(outcome.timedOut, c.timedOut);
}

// An ioctl result of -1 passes its errno on as osError. A host status of 0x03 is reported as a
// timeout with osError 0, and 0x07 as a failure with osError 0.
INSTANTIATE_TEST_SUITE_P(
    Failures, SgIoAtaTransport,
    ::testing::Values(TransportCase{"IoctlFails", {.result = -1, .error = EIO}, EIO, false},
                      TransportCase{"HostTimedOut", {.hostStatus = 0x03}, 0, true},
                      // Registers from a command the host failed are not to be trusted.
                      TransportCase{"HostErrorWithRegisters",
                                    {.status = kCheckCondition, .hostStatus = 0x07, .driverStatus = kDriverSense,
                                     .sense = kDescriptorSense},
                                    0, false}),
    [](const auto& test) { return std::string(test.param.name); });

// A stop already requested makes ata return ECANCELED before any ioctl, so kernel.calls stays 0.
TEST_F(SgIoDeviceTest, AtaStopRequestedBeforeSendingSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  AtaCommand stopped = command({.command = 0xec});
  stopped.stop = stop.get_token();
  const AtaOutcome outcome = device->ata(stopped);
  EXPECT_FALSE(outcome.transportOk);
  EXPECT_EQ(outcome.osError, ECANCELED);
  EXPECT_EQ(kernel.calls, 0);
}

// A one-sector PIO read. The fake fills 512 bytes with 1, 2, … wrapping after 255, and resid 0
// makes all 512 count as transferred into the caller's buffer. CHECK CONDITION with descriptor
// sense is not a transport failure here.
TEST_F(SgIoDeviceTest, AtaDataInReachesTheCaller) {
  Bytes identify(512);
  kernel.reply.dataIn.resize(512);
  std::iota(kernel.reply.dataIn.begin(), kernel.reply.dataIn.end(), std::uint8_t{1});
  kernel.reply.resid = 0;
  kernel.reply.status = kCheckCondition;
  kernel.reply.sense = kDescriptorSense;
  const AtaOutcome outcome = device->ata(command({.count = 1, .command = 0xec}, Direction::In, kPio, identify));
  EXPECT_TRUE(outcome.transportOk);
  EXPECT_EQ(outcome.transferred, 512u);
  EXPECT_EQ(identify, kernel.reply.dataIn);
}

}  // namespace
}  // namespace platform::storage::sgio
