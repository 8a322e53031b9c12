// The sense data a command's failure brings back, as the device library and
// the platform's ATA pass-through read it.
//
// Input: byte 0 flags (bit 0 transport ok, bit 1 timed out, bit 2 a 48-bit
// command), byte 1 the SCSI status, then the sense bytes (at most the 32 the
// platform keeps). The same bytes also give a register set that goes through
// the emulator's ATA Status Return descriptor and must come back unchanged.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_check.h"
#include "platform/storage.h"
#include "sat.h"          // drivesim: the emulated translator's sense
#include "scripted_port.h"
#include "scsi_sense.h"   // devlib
#include "scsi_target.h"  // drivesim: fixed-format sense
#include "sg_io_ata.h"    // platform

namespace {

using platform::storage::AtaOutcome;
using platform::storage::AtaRegisters;
using platform::storage::kAtaStatusErr;
using platform::storage::ScsiOutcome;

constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;

// The sense key as SPC places it: byte 2 of fixed (70h/71h) and byte 1 of
// descriptor (72h/73h) sense; nothing for another response code or sense too
// short to hold the key.
std::optional<std::uint8_t> SenseKeyOf(const ScsiOutcome& scsi) {
  if (scsi.senseLength == 0) return std::nullopt;
  const std::uint8_t code = scsi.sense[0] & 0x7F;
  if ((code == 0x70 || code == 0x71) && scsi.senseLength >= 3) return scsi.sense[2] & 0x0F;
  if ((code == 0x72 || code == 0x73) && scsi.senseLength >= 2) return scsi.sense[1] & 0x0F;
  return std::nullopt;
}

void CheckCommandSucceeded(const ScsiOutcome& scsi) {
  const bool succeeded = devlib::detail::ScsiCommandSucceeded(scsi);
  devlib::detail::ReportScsiFailure(0x28, 30, scsi);
  if (!scsi.transportOk || scsi.timedOut) {
    FUZZ_CHECK(!succeeded, "a command that did not come back never succeeds");
    return;
  }
  if (scsi.scsiStatus == kGood) {
    FUZZ_CHECK(succeeded, "GOOD status is success");
    return;
  }
  if (scsi.scsiStatus != kCheckCondition) {
    FUZZ_CHECK(!succeeded, "a status other than GOOD and CHECK CONDITION is a failure");
    return;
  }
  const std::optional<std::uint8_t> key = SenseKeyOf(scsi);
  const bool cleanKey = key && *key <= 0x01;
  FUZZ_CHECK(succeeded == cleanKey,
             "CHECK CONDITION succeeds exactly when readable sense says NO SENSE or RECOVERED ERROR");
}

void CheckAtaOutcome(const ScsiOutcome& scsi, bool extended) {
  const AtaOutcome ata = platform::storage::sgio::ataOutcomeFrom(scsi, extended);
  FUZZ_CHECK(ata.timedOut == scsi.timedOut, "the time-out is passed on");
  FUZZ_CHECK(ata.transferred == scsi.transferred, "the transferred count is passed on");
  if (!scsi.transportOk) {
    FUZZ_CHECK(!ata.transportOk, "a transport failure stays one");
    FUZZ_CHECK(ata.osError == scsi.osError, "the error number of a transport failure is passed on");
    return;
  }
  FUZZ_CHECK(ata.transportOk || ata.osError == EOVERFLOW,
             "a command that came back gives registers, or the overflow of a 48-bit answer cut short");
  if (!ata.transportOk) {
    FUZZ_CHECK(extended, "only a 48-bit answer can lose its high-order bytes");
    return;
  }
  // A failed command never reads as success: a failing sense key or a status
  // other than GOOD without registers leaves ERR in the status register.
  const std::optional<std::uint8_t> key = SenseKeyOf(scsi);
  if (scsi.scsiStatus == kCheckCondition && key && *key > 0x01) {
    FUZZ_CHECK((ata.current.command & kAtaStatusErr) != 0, "a failing sense key sets ERR");
  }
  if (scsi.senseLength == 0 && scsi.scsiStatus != kGood) {
    FUZZ_CHECK((ata.current.command & kAtaStatusErr) != 0, "a refused pass-through reads as an aborted command");
  }
}

AtaRegisters RegistersFrom(const std::uint8_t* bytes) {
  return {.features = bytes[0], .count = bytes[1], .lbaLow = bytes[2], .lbaMid = bytes[3],
          .lbaHigh = bytes[4], .device = bytes[5], .command = bytes[6]};
}

// The emulator's translator writes the registers into an ATA Status Return
// descriptor; the platform must read back what it wrote.
void CheckStatusReturnRoundTrip(const std::uint8_t* bytes, bool extended, bool checkCondition) {
  drivesim::detail::SatRequest request;
  request.ata.extended = extended;
  request.checkCondition = checkCondition;
  drivesim::detail::AtaResult result;
  result.current = RegistersFrom(bytes);
  result.previous = RegistersFrom(bytes + 7);
  result.transferred = bytes[14];
  const drivesim::detail::ScsiResult answer = drivesim::detail::satAnswer(request, result);

  ScsiOutcome scsi;
  scsi.transportOk = true;
  scsi.scsiStatus = answer.status;
  scsi.sense = answer.sense;
  scsi.senseLength = answer.senseLength;
  scsi.transferred = answer.transferred;
  const AtaOutcome ata = platform::storage::sgio::ataOutcomeFrom(scsi, extended);
  FUZZ_CHECK(ata.transportOk, "the emulator's answer is read as one that came back");
  FUZZ_CHECK(ata.transferred == result.transferred, "the emulator's transferred count comes back");
  if (answer.senseLength == 0) {
    FUZZ_CHECK(!result.failed() && ata.current.command == 0x50, "an answer without registers is a clean status");
    return;
  }
  FUZZ_CHECK(ata.current == result.current, "the returned registers come back as the device gave them");
  AtaRegisters high{};
  if (extended) {
    high = {.count = result.previous.count, .lbaLow = result.previous.lbaLow, .lbaMid = result.previous.lbaMid,
            .lbaHigh = result.previous.lbaHigh};
  }
  FUZZ_CHECK(ata.previous == high, "the high-order bytes come back for a 48-bit command only");
  FUZZ_CHECK(devlib::detail::ScsiCommandSucceeded(scsi) == !result.failed(),
             "the library reads the translator's sense key as the device's success");
}

// The emulator's fixed-format sense of a failed SCSI command.
void CheckFixedSenseRoundTrip(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  const drivesim::detail::ScsiResult answer = drivesim::detail::checkCondition(key & 0x0F, asc, ascq, "");
  ScsiOutcome scsi;
  scsi.transportOk = true;
  scsi.scsiStatus = answer.status;
  scsi.sense = answer.sense;
  scsi.senseLength = answer.senseLength;
  FUZZ_CHECK(devlib::detail::ScsiCommandSucceeded(scsi) == ((key & 0x0F) <= 0x01),
             "fixed-format sense is read by its sense key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_answers::SilenceDebugOutput();
  if (size < 2) return 0;
  ScsiOutcome scsi;
  scsi.transportOk = (data[0] & 0x01) != 0;
  scsi.timedOut = (data[0] & 0x02) != 0;
  scsi.osError = scsi.transportOk ? 0 : EIO;
  scsi.scsiStatus = data[1];
  scsi.senseLength = std::min(size - 2, scsi.sense.size());
  std::copy_n(data + 2, scsi.senseLength, scsi.sense.begin());
  scsi.transferred = data[0] >> 4;
  const bool extended = (data[0] & 0x04) != 0;

  CheckCommandSucceeded(scsi);
  CheckAtaOutcome(scsi, extended);

  if (size >= 2 + 15) {
    CheckStatusReturnRoundTrip(data + 2, extended, (data[0] & 0x08) != 0);
    CheckFixedSenseRoundTrip(data[2], data[3], data[4]);
  }
  return 0;
}
