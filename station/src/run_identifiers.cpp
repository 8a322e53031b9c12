/*
 * Gives each active port its serial number and unique ID for a run, taking a scanned barcode
 * first, then the reuse queue, then the station's current number, which counts up as it is handed
 * out. All work is done on copies of the current serial, current UID and reuse queue. The copies
 * are written back only once every port has its numbers, so a refusal over a used-up range leaves
 * the caller's numbers and queue as they were.
 */
#include "station/run_identifiers.h"

#include <span>
#include <string_view>
#include <utility>

#include "devlib/device_helpers.h"

namespace fleetburn {

namespace {

// False when the range is used up.
template <std::size_t N>
bool Advance(devlib::FixedText<N>& number, bool decimal) {
  std::span<char> text(number.data(), devlib::FixedText<N>::kCapacity);
  return decimal ? devlib::IncrementDecimalSerial(text) : devlib::IncrementHexSerial(text);
}

std::string UsedUpText(std::string_view what, std::string_view number, std::string_view page) {
  // An empty number means none was ever entered, which needs a different message from a range that
  // ran out.
  if (number.empty()) {
    return "No " + std::string(what) + " is set to count up from. Enter one on the " + std::string(page) + " page.";
  }
  return "The " + std::string(what) + " range is used up: " + std::string(number) +
         " cannot advance without repeating a number or changing its prefix. Enter a new " + std::string(what) +
         " on the " + std::string(page) + " page.";
}

}  // namespace

IdentifierAssignment AssignIdentifiers(const std::vector<int>& activePorts, const IdentifierRules& rules,
                                       devlib::FixedText<22>& currentSerial, devlib::FixedText<12>& currentUid,
                                       const std::array<devlib::FixedText<40>, kPortSlots>& barcodeSerials,
                                       const std::array<devlib::FixedText<18>, kPortSlots>& barcodeUids,
                                       std::deque<std::string>& reuse) {
  // Numbers count up, and reused serials go out, only when a download runs and the run does not
  // claim new drives.
  const bool advancing = !rules.claimNew && rules.downloadEnabled;
  devlib::FixedText<22> serial = currentSerial;
  devlib::FixedText<12> uid = currentUid;
  std::deque<std::string> reusable = reuse;
  IdentifierAssignment assigned;
  for (const int port : activePorts) {
    if (port < 0 || port >= static_cast<int>(kPortSlots)) continue;
    const auto slot = static_cast<std::size_t>(port);
    PortIdentifiers ids{port, {}, {}, false};
    // A barcode label wins over the queue and the counter; the flag tells the caller not to offer
    // this serial for reuse later.
    if (rules.barcodeSerials && !barcodeSerials[slot].empty()) {
      ids.serialNumber = barcodeSerials[slot].str();
      ids.serialFromBarcode = true;
    } else if (rules.reuseSerials && advancing && !reusable.empty()) {
      ids.serialNumber = reusable.front();
      reusable.pop_front();
    } else {
      // The port takes the current number and the counter then moves past it, so the next port
      // starts at the following number. A failed advance refuses the whole run, even though this
      // port already has its number.
      ids.serialNumber = serial.str();
      if (rules.snAutoInc && advancing && !Advance(serial, rules.snDecimal)) {
        return {{}, UsedUpText("serial number", ids.serialNumber, "Device Setting")};
      }
    }
    if (rules.barcodeUids && !barcodeUids[slot].empty()) {
      ids.uniqueId = barcodeUids[slot].str();
    } else {
      ids.uniqueId = uid.str();
      if (rules.uidAutoInc && advancing && !Advance(uid, rules.uidDecimal)) {
        return {{}, UsedUpText("unique ID", ids.uniqueId, "Identify Setting")};
      }
    }
    assigned.ports.push_back(std::move(ids));
  }
  currentSerial = serial;
  currentUid = uid;
  reuse = std::move(reusable);
  return assigned;
}

}  // namespace fleetburn
