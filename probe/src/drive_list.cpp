/*
 * Finds the drives this program can examine and records each one in a numbered slot. The device
 * tree's disk interfaces are walked in order, and each one with a known bus that does not hold the
 * running system is probed in the next free slot. IDE/SATA and SCSI disks go through the
 * vendor-mode controller test and IDENTIFY; USB and SBP2 disks go through the bridge's IDENTIFY or
 * INQUIRY. A successful probe stores its DeviceEntry in the file's entries array and its text in
 * the returned list at the same index, and slots past the last listed one are cleared. Probing
 * also sets devlib's port records and the process-wide opcode set.
 */
#include "probe/drive_list.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string_view>

#include "devlib/debug_print.h"
#include "devlib/drive_state.h"
#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/usb_disk_scan.h"
#include "devlib/vendor_protocol.h"
#include "platform/clock.h"
#include "platform/storage.h"
#include "probe/info_text.h"

namespace blockprobe {
namespace {

namespace pd = platform::devices;
namespace ps = platform::storage;

constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kRotationRateByte = 2 * 217;  // low byte of IDENTIFY word 217
constexpr std::uint8_t kNonRotatingMedium = 1;
constexpr std::uint64_t kSignatureRetryMs = 200;
constexpr int kWrongSignatureAttempts = 5;  // further attempts after a wrong signature
constexpr int kFailedReadAttempts = 1;      // further attempts after a failed switch or read
constexpr std::uint8_t kSignature[] = {0xE5, 'K', 'W'};
constexpr std::uint8_t kIdentifyCommand = 0xEC;
constexpr std::uint8_t kSmartReturnStatus = 0xDA;
constexpr std::uint8_t kDriveHead = 0xA0;
constexpr std::uint32_t kSmartTimeoutSeconds = 10;
constexpr std::uint8_t kOpcodeSetForTunnel = 2;
constexpr std::uint8_t kOpcodeSetWithoutUdma = 1;
constexpr int kPioOnlyBridgeChipType = 1;
constexpr std::size_t kInquiryVendorOffset = 8;
constexpr std::size_t kInquiryProductOffset = 16;

// Indexed by slot, alongside devlib's port records; filled by GetTolvaneDevice and read through
// DeviceEntryOf.
std::array<DeviceEntry, kDeviceSlots> entries;
// Returned for slots out of range.
const DeviceEntry kClearedEntry{};

enum class Bus { IdeSata, Scsi, Usb, Sbp2 };

// The bus as the device tree knows it, not as a path's text spells it.
std::optional<Bus> BusOf(pd::DeviceTree::BusKind kind) {
  switch (kind) {
    case pd::DeviceTree::BusKind::Ide: return Bus::IdeSata;
    case pd::DeviceTree::BusKind::Scsi: return Bus::Scsi;
    case pd::DeviceTree::BusKind::Usb: return Bus::Usb;
    case pd::DeviceTree::BusKind::Sbp2: return Bus::Sbp2;
    case pd::DeviceTree::BusKind::Other: break;
  }
  return std::nullopt;
}

// The slot's own set is what its commands use; the process-wide one follows
// the last drive looked at.
void UseOpcodeSet(devlib::PortIoRecord& slot, std::uint8_t opcodeSet) {
  devlib::SetVendorOpcodeSet(opcodeSet);
  slot.opcodeSet = opcodeSet;
}

void PointSlot(int index, const std::string& path, bool usbPath, bool nativeAta) {
  devlib::SetPortTransport(index, path, usbPath ? 1 : 0, nativeAta ? 1 : 0);
  // Every probe starts with the tunnel opcode set; ListUsbDrive may replace it for a PIO-only
  // bridge.
  UseOpcodeSet(*devlib::PortIo(index), kOpcodeSetForTunnel);
}

// A slot with no port record only loses its entry.
void ClearSlot(int index) {
  entries[static_cast<std::size_t>(index)] = DeviceEntry{};
  devlib::PortIoRecord* slot = devlib::PortIo(index);
  if (slot == nullptr) return;
  devlib::SetPortTransport(index, "", 0, 0);
  slot->opcodeSet = devlib::kStartOpcodeSet;
}

std::span<const std::uint8_t> FieldOf(const std::array<std::uint8_t, 512>& identify, AtaTextField field) {
  return std::span<const std::uint8_t>(identify).subspan(field.offset, field.length);
}

template <std::size_t N>
std::span<const std::uint8_t> BytesOf(const std::array<char, N>& text) {
  // N - 1 bytes, which leaves out the last char that the INQUIRY copy never writes.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), N - 1};
}

// IDE/SATA and SCSI: the controller test, then IDENTIFY through the ATA pass-through.
std::optional<std::string> ListAtaDrive(int index, const pd::DeviceTree::DiskInterface& disk, int driveNumber,
                                        Bus bus, DeviceEntry& entry) {
  const bool ide = bus == Bus::IdeSata;
  PointSlot(index, disk.openPath, false, ide);
  devlib::DebugPrint(ide ? "DEVICE_IDE" : "DEVICE_SCSI");
  // A drive failing the controller test is not listed, and the next disk reuses this slot.
  if (!IsOwnController(index)) return std::nullopt;
  entry.busType = ide ? kBusTypeIdeSata : kBusTypeScsi;
  // driveNumber is the disk's position in the tree list; SmartIoctl does not use it.
  if (!IdentifyDevice(disk.openPath, driveNumber, entry.busType, entry.identify)) return std::nullopt;
  // Only IDE/SATA entries carry the volume tag.
  if (ide) entry.volumeTag = disk.volumeTag;
  return AtaEntryText(ide ? kBusTextIdeSata : kBusTextScsi, FieldOf(entry.identify, kAtaModelField),
                      FieldOf(entry.identify, kAtaSerialField), entry.volumeTag);
}

// USB and SBP2: the bridge decides between IDENTIFY through it and INQUIRY.
std::optional<std::string> ListUsbDrive(int index, const pd::DeviceTree::DiskInterface& disk, Bus bus,
                                        DeviceEntry& entry) {
  devlib::PortIoRecord& slot = *devlib::PortIo(index);
  PointSlot(index, disk.openPath, true, false);
  devlib::DebugPrint("DEVICE_USB");
  const int chipType = devlib::GetBridgeChipType(index);
  if (chipType == devlib::kChipTypeUnsupported) return std::nullopt;
  entry.busType = kBusTypeUsb;
  if (devlib::IsSataBridgeType(chipType)) {
    // Both transport flags are set to 0 before IDENTIFY goes through the bridge.
    devlib::SetPortTransportFlags(index, 0, 0);
    if (chipType == kPioOnlyBridgeChipType) UseOpcodeSet(slot, kOpcodeSetWithoutUdma);
    std::array<std::uint8_t, kSectorBytes> identify{};
    if (!devlib::GetIdentifyData(index, identify, 1)) return std::nullopt;
    // Only the serial and model fields are copied into the entry, with the bytes of each 16-bit
    // word swapped as ATA strings are stored. The rest of entry.identify stays zero.
    for (const AtaTextField field : {kAtaSerialField, kAtaModelField}) {
      std::copy_n(identify.begin() + static_cast<std::ptrdiff_t>(field.offset), field.length,
                  entry.identify.begin() + static_cast<std::ptrdiff_t>(field.offset));
      devlib::SwapBytePairs(std::span<std::uint8_t>(entry.identify).subspan(field.offset, field.length),
                            field.length);
    }
    return AtaEntryText(kBusTextUsbSata, FieldOf(entry.identify, kAtaModelField),
                        FieldOf(entry.identify, kAtaSerialField), entry.volumeTag);
  }
  std::array<std::uint8_t, devlib::kInquiryLength> inquiry{};
  if (devlib::InquiryDevice(index, inquiry) != devlib::kCommandOk) return std::nullopt;
  // Copies size - 1 bytes, so the zero-initialised last byte stays a terminator.
  std::copy_n(inquiry.begin() + kInquiryVendorOffset, entry.inquiryVendor.size() - 1, entry.inquiryVendor.begin());
  std::copy_n(inquiry.begin() + kInquiryProductOffset, entry.inquiryProduct.size() - 1,
              entry.inquiryProduct.begin());
  return InquiryEntryText(bus == Bus::Sbp2 ? kBusTextSbp2 : kBusTextUsb, BytesOf(entry.inquiryVendor),
                          BytesOf(entry.inquiryProduct), entry.volumeTag);
}

// The disk interfaces of the tree in its order, the first kInterfacePathLimit
// of them.
std::vector<pd::DeviceTree::DiskInterface> EnumerateDiskInterfaces(pd::DeviceTree& tree) {
  std::vector<pd::DeviceTree::DiskInterface> disks = tree.listDiskInterfaces();
  if (disks.size() > static_cast<std::size_t>(kInterfacePathLimit)) {
    devlib::DebugPrint("%zu disk interfaces, only the first %d are looked at", disks.size(), kInterfacePathLimit);
    disks.resize(kInterfacePathLimit);
  }
  return disks;
}

}  // namespace

const DeviceEntry& DeviceEntryOf(int slot) {
  // A slot out of range gets an empty entry rather than an error.
  if (slot < 0 || slot >= kDeviceSlots) return kClearedEntry;
  return entries[static_cast<std::size_t>(slot)];
}

std::vector<std::string> GetTolvaneDevice() { return GetTolvaneDevice(*pd::currentDeviceTree()); }

std::vector<std::string> GetTolvaneDevice(pd::DeviceTree& tree) {
  const std::vector<pd::DeviceTree::DiskInterface> disks = EnumerateDiskInterfaces(tree);
  devlib::DebugPrint("nDevice = %d", static_cast<int>(disks.size()));

  // There are no more slots than both the entries array and devlib's port records hold.
  const int slots = std::min(kDeviceSlots, devlib::PortIoCount());
  std::vector<std::string> texts;
  int listed = 0;
  for (std::size_t position = 0; position < disks.size(); ++position) {
    // Stops only when a disk interface remains after every slot is filled.
    if (listed == slots) {
      devlib::DebugPrint("%d drives listed, the other disk interfaces are left out", listed);
      break;
    }
    const pd::DeviceTree::DiskInterface& disk = disks[position];
    const std::optional<Bus> bus = BusOf(disk.busKind);
    if (!bus) continue;
    // The probe switches a drive into vendor mode and reads through the
    // tunnel: commands that mean something else to another maker's disk.
    if (disk.holdsRunningSystem) {
      devlib::DebugPrint("%s holds the running system; it is not probed", disk.openPath.c_str());
      continue;
    }
    DeviceEntry entry{};
    entry.path = disk.openPath;
    // listed is the slot the probe uses; position only feeds driveNumber.
    const std::optional<std::string> text =
        *bus == Bus::IdeSata || *bus == Bus::Scsi ? ListAtaDrive(listed, disk, static_cast<int>(position), *bus, entry)
                                                  : ListUsbDrive(listed, disk, *bus, entry);
    // A failed probe consumes no slot; its port record is overwritten by the next probe or cleared
    // below.
    if (!text) continue;
    entries[static_cast<std::size_t>(listed)] = std::move(entry);
    texts.push_back(*text);
    ++listed;
  }
  // Clears slots from an earlier listing that now hold no drive.
  for (int slot = listed; slot < kDeviceSlots; ++slot) ClearSlot(slot);
  return texts;
}

bool IsOwnController(int slot) {
  const std::shared_ptr<const devlib::PortTransport> transport = devlib::PortTransportOf(slot);
  if (transport == nullptr || transport->devicePath.empty()) return false;
  std::array<std::uint8_t, kSectorBytes> buffer{};
  // Only a drive whose IDENTIFY reports a non-rotating medium goes on to the vendor-mode test.
  if (!devlib::GetIdentifyData(slot, buffer, 1) || buffer[kRotationRateByte] != kNonRotatingMedium) return false;
  buffer[0] = 0;
  // One count for every kind of miss: a drive that keeps answering with a
  // wrong signature gets six tries, one whose switch or read fails two.
  int attempts = 0;
  for (;;) {
    // Each try switches to vendor mode again before reading one sector through the tunnel; the
    // reply's first three bytes must equal kSignature.
    const bool read = devlib::SwitchVendorMode(slot, true) && devlib::TunnelRead(slot, buffer, 1, devlib::kCommandSectorTag);
    if (read && std::equal(std::begin(kSignature), std::end(kSignature), buffer.begin())) return true;
    ++attempts;
    // A false return from the sleep ends the test with false.
    if (!platform::clock::sleepMs(kSignatureRetryMs, transport->stop)) return false;
    // Trace: when every read fails, attempts is 2 after the second try, which exceeds
    // kFailedReadAttempts, so the test ends.
    if (attempts > (read ? kWrongSignatureAttempts : kFailedReadAttempts)) return false;
  }
}

bool IdentifyDevice(const std::string& path, int driveNumber, int busType, std::span<std::uint8_t> buffer) {
  if ((busType != kBusTypeIdeSata && busType != kBusTypeScsi) || buffer.size() < kSectorBytes) return false;
  // Registers in the order features, count, LBA low, mid, high, device, command and a last byte:
  // an IDENTIFY of one sector.
  std::array<std::uint8_t, 8> registers{0, 1, 0, 0, 0, kDriveHead, kIdentifyCommand, 0};
  if (SmartIoctl(path, driveNumber, registers, buffer, true) < 0) return false;
  for (const AtaTextField field : {kAtaModelField, kAtaFirmwareField, kAtaSerialField}) {
    FixAtaString(buffer.subspan(field.offset, field.length));
  }
  return true;
}

int SmartIoctl(const std::string& path, int /*driveNumber*/, std::array<std::uint8_t, 8>& registers,
               std::span<std::uint8_t> buffer, bool dataIn) {
  // A data-in command needs a full sector to copy into.
  if (dataIn && buffer.size() < kSectorBytes) return -1;
  const ps::OpenOutcome opened = ps::open(path, ps::Sharing::Shared);
  if (!opened.device) return -1;
  // The command reads into a local sector, which is copied to buffer only after a status without
  // the error bit.
  std::array<std::uint8_t, kSectorBytes> data{};
  ps::AtaCommand command;
  // The device register is always kDriveHead, whatever registers[5] holds.
  command.current = {.features = registers[0],
                     .count = registers[1],
                     .lbaLow = registers[2],
                     .lbaMid = registers[3],
                     .lbaHigh = registers[4],
                     .device = kDriveHead,
                     .command = registers[6]};
  command.direction = dataIn ? ps::Direction::In : ps::Direction::None;
  if (dataIn) command.data = data;
  command.timeoutSeconds = kSmartTimeoutSeconds;
  const ps::AtaOutcome outcome = opened.device->ata(command);
  // A transport failure or the error bit in the returned status register gives -1.
  if (!outcome.transportOk || (outcome.current.command & ps::kAtaStatusErr) != 0) return -1;
  if (dataIn) std::copy(data.begin(), data.end(), buffer.begin());
  // For the SMART return-status subcommand, which carries no data, the returned registers are
  // written back into registers so the caller can read the status; registers[7] is kept.
  if (!dataIn && registers[0] == kSmartReturnStatus) {
    const ps::AtaRegisters& back = outcome.current;
    registers = {back.features, back.count, back.lbaLow, back.lbaMid, back.lbaHigh, back.device, back.command,
                 registers[7]};
  }
  return 0;
}

// Returns 1 when the device tree rescan succeeds, and 0 otherwise.
int RescanDevices() { return pd::currentDeviceTree()->rescan() ? 1 : 0; }

}  // namespace blockprobe
