// A native SATA port: the ATA device takes task files directly, and SCSI
// commands through a translator that behaves as libata's does.

#include <variant>

#include "bytes.h"
#include "front_end.h"
#include "sat.h"

namespace drivesim::detail {
namespace {

// Holds a reference to the ATA device, which must outlive it. SCSI commands are translated onto
// that device, and ATA task files go to it unchanged.
class SataPortFrontEnd final : public FrontEndDevice {
 public:
  explicit SataPortFrontEnd(AtaDevice& ata) : ata_(ata) {}

  // READ CAPACITY(10) reports the device's current sector count. There is no SERVICE ACTION IN
  // case, so READ CAPACITY(16) is answered as an invalid opcode.
  ScsiResult scsi(std::span<const std::uint8_t> cdb, const HostData& host, const CommandFaults& faults) override {
    switch (cdb[0]) {
      case kInquiry: return inquiry(cdb, host, identity());
      case kReadCapacity10: return readCapacity10(cdb, host, ata_.currentSectors());
      case kRead10:
      case kWrite10:
      case kRead16:
      case kWrite16: return translateBlockIo(ata_, cdb, host, faults);
      case kAtaPassThrough12:
      case kAtaPassThrough16: return passThrough(cdb, host, faults);
      default: return invalidOpcode(cdb[0]);
    }
  }

  // The fault's ATA error, if any, goes to the device along with the command.
  AtaResult ata(const platform::storage::AtaCommand& command, const CommandFaults& faults) override {
    return ata_.execute(command, faults.ataError);
  }

  CommandKey classifyScsi(std::span<const std::uint8_t> cdb, const HostData& host) const override {
    return keyOfTranslatedScsi(ata_, cdb, host);
  }

  CommandKey classifyAta(const platform::storage::AtaCommand& command) const override {
    return keyOfAtaCommand(ata_, command);
  }

  bool onUsb() const override { return false; }

 private:
  // libata: vendor "ATA", the first 16 model characters, and the last four
  // characters of the firmware revision unless they are blank.
  InquiryIdentity identity() const {
    // The firmware text is padded to 8 characters with spaces. For example, 1.2 becomes 1.2
    // followed by five spaces, so characters 4 to 7 are blank and the revision is 1.2 and a space,
    // while ABCDEFGH gives EFGH. Model text beyond 16 characters is cut.
    const std::string model = ata_.modelText();
    std::string firmware = ata_.firmwareText();
    firmware.resize(8, ' ');
    std::string revision = firmware.substr(4, 4);
    if (revision == "    ") revision = firmware.substr(0, 4);
    return {"ATA", model.substr(0, 16), revision, "", false};
  }

  // A CDB that parseSat rejects is answered as it refused. Otherwise the ATA result is translated
  // back to SCSI, and the note names the ATA command byte.
  ScsiResult passThrough(std::span<const std::uint8_t> cdb, const HostData& host, const CommandFaults& faults) {
    const auto parsed = parseSat(cdb, host);
    if (const auto* refusal = std::get_if<ScsiResult>(&parsed)) return *refusal;
    const SatRequest& request = std::get<SatRequest>(parsed);
    ScsiResult answer = satAnswer(request, ata_.execute(request.ata, faults.ataError));
    answer.note = "ATA PASS-THROUGH to " + bytes::hex(request.ata.current.command);
    return answer;
  }

  AtaDevice& ata_;
};

}  // namespace

std::unique_ptr<FrontEndDevice> makeSataPort(AtaDevice& ata) { return std::make_unique<SataPortFrontEnd>(ata); }

}  // namespace drivesim::detail
