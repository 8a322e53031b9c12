/*
 * Holds the station's per-port tables and barcodes, and the helpers that keep them in step with
 * the device library. A hub walk fills ScanPortTable from scratch, and the scanner then copies or
 * merges it into PortTable. Clearing a port or setting its device path changes the station's
 * record only after the library accepts the same change for that port.
 */
#include "station/port_record.h"

#include <algorithm>

namespace fleetburn {
namespace {

// Port 0 gets timer id 1, port 1 gets 2, and so on, so no port's id is 0.
constexpr std::array<int, kPortSlots> TimerIds() {
  std::array<int, kPortSlots> ids{};
  for (std::size_t port = 0; port < kPortSlots; ++port) ids[port] = static_cast<int>(port) + 1;
  return ids;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns null for ports outside the slot range, so callers can check once.
PortRecord* RecordOf(int port) {
  if (port < 0 || static_cast<std::size_t>(port) >= kPortSlots) return nullptr;
  return &PortTable[static_cast<std::size_t>(port)];
}

}  // namespace

PortRecordTable PortTable;
PortRecordTable ScanPortTable;
int PortCount = 0;
std::array<int, kPortSlots> PortTimerIds = TimerIds();
std::array<devlib::FixedText<40>, kPortSlots> BarcodeSerials;
std::array<devlib::FixedText<18>, kPortSlots> BarcodeUids;
int SelectedPort = 0;
int ActivePortCount = 0;

std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
  // Example: for "aé" and maxBytes 2, byte 2 continues "é", so the cut steps back to 1 and the
  // result is "a".
  if (text.size() <= maxBytes) return text;
  // The byte after the cut continues a character: step back to that
  // character's first byte (a sequence has at most three continuation bytes).
  std::size_t cut = maxBytes;
  for (int steps = 0; steps < 3 && cut > 0 && IsContinuationByte(text[cut]); ++steps) --cut;
  if (IsContinuationByte(text[cut])) return text.substr(0, maxBytes);  // not UTF-8: cut the bytes
  return text.substr(0, cut);
}

void CopyHubPortsToScanTable(const devlib::HubPortTable& ports) {
  // Slots whose port is absent stay as default records with hubState 0.
  ScanPortTable.fill(PortRecord{});
  for (std::size_t slot = 0; slot < kPortSlots; ++slot) {
    const devlib::HubPortInfo& port = ports[slot];
    if (!port.present) continue;
    PortRecord& record = ScanPortTable[slot];
    // hubState 1 marks a slot where the walk found a port present.
    record.hubState = 1;
    record.usbVendorId = port.vendorId;
    record.usbProductId = port.productId;
    record.usbSerial = port.serial;
    record.hubPath = port.hubPath;
    record.hubPort = port.hubPort;
    record.driverKeyName = port.driverKeyName;
    record.deviceInstanceId = port.deviceInstanceId;
  }
}

int ScanHubPorts() {
  ScanPortTable.fill(PortRecord{});
  // The total is the library's own count and may be larger than the table.
  const int total = devlib::EnumerateRootHubs();
  CopyHubPortsToScanTable(devlib::LastHubPortTable());
  return total;
}

// The library's record goes first: while the port's worker is alive it
// refuses, and the station's record must not tell another story.
bool ClearPortRecord(int port) {
  PortRecord* record = RecordOf(port);
  if (record == nullptr || !devlib::ClearPortDrive(port)) return false;
  *record = PortRecord{};
  // Empty barcodes make the next scan ask for them again.
  BarcodeSerials[static_cast<std::size_t>(port)] = {};
  BarcodeUids[static_cast<std::size_t>(port)] = {};
  return true;
}

bool SamePlace(const PortRecord& before, const PortRecord& now) {
  // Only the position on the hub is compared, so a different drive on the same hub port still
  // counts as the same place.
  return before.hubPath == now.hubPath && before.hubPort == now.hubPort;
}

bool SetPortDevicePath(int port, const std::string& devicePath) {
  PortRecord* record = RecordOf(port);
  if (record == nullptr || !devlib::SetPortPath(port, devicePath)) return false;
  // The station keeps its old path when the library refuses the new one.
  record->devicePath = devicePath;
  return true;
}

}  // namespace fleetburn
