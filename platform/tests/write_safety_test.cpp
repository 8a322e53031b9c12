// The real backends' refusals, write path by write path, on three disks of a
// faked system: the disk that holds the running system, a disk with a file
// system mounted that the program did not make, and a disk the program laid
// out itself, whose volume it mounted. Each path is exercised at the backend
// operation it reaches: a block-device write, or a pass-through command.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "block_io_linux.h"
#include "block_io_system.h"
#include "platform/debug.h"
#include "sg_io_fake_kernel.h"
#include "sg_io_guard.h"
#include "shell_command.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using shell::run;
using block::sys::DeviceNode;
using block::sys::DeviceNumber;
using storage::AtaRegisters;
using storage::Direction;

constexpr unsigned kScsiGenericMajor = 21;
constexpr std::size_t kSectorBytes = 512;
constexpr std::uintmax_t kNodeBytes = 64 * kSectorBytes;

struct Disk {
  const char* name;
  const char* node;     // the whole disk, sd<x>; its first partition is sd<x>1
  const char* generic;  // its SCSI generic node
  unsigned index;       // sd<x> is 8:16*index, sg<index> 21:index
  const char* refusal;  // what the refusal names; empty: the disk is written
};

const Disk kDisks[] = {
    {"system disk", "sda", "sg0", 0, "is on the disk that holds the running system; it is not written"},
    {"foreign mount", "sdb", "sg1", 1,
     "holds a mounted file system (/dev/sdb1 on /media/stick) that this program did not make; it is not written"},
    {"laid out here", "sdc", "sg2", 2, ""},
};

// sda1 holds the root file system, someone mounted sdb1, and the program
// mounted sdc1 after laying out sdc.
const std::string kMountInfo =
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 28 8:17 / /media/stick rw,nosuid - vfat /dev/sdb1 rw\n"
    "41 28 8:33 / /media/fleetburn rw,nosuid - vfat /dev/sdc1 rw\n";

enum class Node { WholeDisk, Volume, Generic };
enum class Via { LayoutWrite, SectorWrite, Scsi, Ata };

struct Operation {
  const char* name;
  bool reading;  // a reading command goes to every disk
  Node node;
  Via via;
  std::vector<std::uint8_t> cdb{};  // Via::Scsi
  AtaRegisters ata{};               // Via::Ata
  bool extended = false;
  bool dma = false;
  Direction direction = Direction::None;
  std::size_t dataBytes = 0;
};

// The tunnel's address registers, which mark its vendor commands.
constexpr std::uint8_t kTunnelLbaMid = 0x34;
constexpr std::uint8_t kTunnelLbaHigh = 0x12;
constexpr std::uint8_t kTunnelDevice = 0xE0;
constexpr std::uint8_t kCommandSectorTag = 0xFF;

const Operation kOperations[] = {
    // Partition: the MBR through BlockDevice::writeLayout on the whole disk.
    {.name = "partition", .reading = false, .node = Node::WholeDisk, .via = Via::LayoutWrite},
    // Format: the FAT32 formatter writes the volume's sectors.
    {.name = "format", .reading = false, .node = Node::Volume, .via = Via::SectorWrite},
    // Erase on the controller's USB interface: the vendor ERASE BLOCK block.
    {.name = "erase_vendor_usb", .reading = false, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0xFF, 0x04, 0x8B, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // Erase behind a bridge: the vendor command sector through the tunnel
    // (ATA PASS-THROUGH (12), UDMA out, opcode set 2).
    {.name = "erase_tunnel_bridge", .reading = false, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0xA1, 0x16, 0x03, 0x00, 0x01, kCommandSectorTag, kTunnelLbaMid, kTunnelLbaHigh, kTunnelDevice, 0x88,
             0x00, 0x00},
     .direction = Direction::Out, .dataBytes = kSectorBytes},
    // Erase and download begin by switching the drive into vendor mode.
    {.name = "vendor_mode_switch", .reading = false, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.features = 0xDC, .device = kTunnelDevice, .command = 0xEF}},
    // Firmware download on the USB interface: vendor WRITE FLASH PAGES.
    {.name = "download_vendor_usb", .reading = false, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0xFF, 0x04, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00},
     .direction = Direction::Out, .dataBytes = kSectorBytes},
    // Firmware download on a SATA port: the tunnel's command sector (opcode set 1, PIO out).
    {.name = "download_tunnel_sata", .reading = false, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.count = 1, .lbaLow = kCommandSectorTag, .lbaMid = kTunnelLbaMid, .lbaHigh = kTunnelLbaHigh,
             .device = kTunnelDevice, .command = 0x8F},
     .direction = Direction::Out, .dataBytes = kSectorBytes},
    // The tunnel's reply comes back with READ MULTIPLE at the tunnel's address (opcode set 0).
    {.name = "download_tunnel_reply_read", .reading = false, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.count = 1, .lbaLow = 0x8A, .lbaMid = kTunnelLbaMid, .lbaHigh = kTunnelLbaHigh, .device = kTunnelDevice,
             .command = 0xC4},
     .direction = Direction::In, .dataBytes = kSectorBytes},
    // Image write-back: WRITE (10) of an image record.
    {.name = "image_write", .reading = false, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0x2A, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00},
     .direction = Direction::Out, .dataBytes = 8 * kSectorBytes},
    // R/W test on a SATA port: WRITE DMA EXT.
    {.name = "rw_test_sata", .reading = false, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.count = 8, .lbaLow = 0x40, .device = kTunnelDevice, .command = 0x35}, .extended = true, .dma = true,
     .direction = Direction::Out, .dataBytes = 8 * kSectorBytes},
    // R/W test behind a bridge: WRITE DMA in ATA PASS-THROUGH (12).
    {.name = "rw_test_bridge", .reading = false, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0xA1, 0x16, 0x03, 0x00, 0x08, 0x40, 0x00, 0x00, 0xE0, 0xCA, 0x00, 0x00},
     .direction = Direction::Out, .dataBytes = 8 * kSectorBytes},

    // Reading commands: Blockprobe reads any disk.
    {.name = "inquiry", .reading = true, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0x12, 0x00, 0x00, 0x00, 0x28, 0x00}, .direction = Direction::In, .dataBytes = 40},
    {.name = "read_capacity", .reading = true, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .direction = Direction::In, .dataBytes = 8},
    {.name = "read_10", .reading = true, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0x28, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00},
     .direction = Direction::In, .dataBytes = 8 * kSectorBytes},
    {.name = "identify", .reading = true, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.count = 1, .device = kTunnelDevice, .command = 0xEC}, .direction = Direction::In,
     .dataBytes = kSectorBytes},
    {.name = "smart_enable_bridge", .reading = true, .node = Node::Generic, .via = Via::Scsi,
     .cdb = {0xA1, 0x06, 0x00, 0xD8, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}},
    {.name = "smart_read_data", .reading = true, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.features = 0xD0, .count = 1, .lbaMid = 0x4F, .lbaHigh = 0xC2, .command = 0xB0},
     .direction = Direction::In, .dataBytes = kSectorBytes},
    {.name = "rw_test_read_back", .reading = true, .node = Node::WholeDisk, .via = Via::Ata,
     .ata = {.count = 8, .lbaLow = 0x40, .device = kTunnelDevice, .command = 0x25}, .extended = true, .dma = true,
     .direction = Direction::In, .dataBytes = 8 * kSectorBytes},
};

void PrintTo(const Disk& disk, std::ostream* os) { *os << disk.name; }
void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

std::string number(DeviceNumber d) { return std::to_string(d.major) + ":" + std::to_string(d.minor); }

std::vector<std::uint8_t> pattern(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(0x5A + i * 3);
  return out;
}

std::vector<std::uint8_t> fileStart(const fs::path& file, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

// What became of one attempt: whether it reached the disk, and the refusal
// the program gave (the open's error, or the debug output of a command);
// for a pass-through command also what the opened device told beforehand of
// writes to it.
struct Attempt {
  bool reached = false;
  std::string said;
  std::string toldBefore;
};

class WriteSafety : public ::testing::TestWithParam<std::tuple<Operation, Disk>> {
 protected:
  void SetUp() override {
    std::string scratch = ::testing::TempDir() + "write_safety_XXXXXX";
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    scratch_ = scratch;
    view_.sysfs = scratch_ / "sys";
    view_.mountInfo = scratch_ / "mountinfo";
    view_.devRoot = scratch_ / "dev";
    view_.nodeOf = [this](const struct stat& status) -> std::optional<DeviceNode> {
      const auto node = nodes_.find({status.st_dev, status.st_ino});
      if (node == nodes_.end()) return std::nullopt;
      return node->second;
    };
    fs::create_directories(view_.sysfs / "dev" / "block");
    fs::create_directories(view_.sysfs / "dev" / "char");
    fs::create_directories(view_.devRoot);
    for (const Disk& disk : kDisks) addScsiDisk(disk);
    std::ofstream(view_.mountInfo) << kMountInfo;

    const DeviceNumber ours{8, 32};
    laidOut_->note(ours, block::sys::diskSequence(view_.sysfs, ours).value());
    blockBackend_ = block::makeLinuxBackend(view_, laidOut_);
    passThrough_ = storage::sgio::makeBackend(kernel_.ioctl(), view_, laidOut_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // The disk, its first partition and its SCSI generic node, in sysfs as the
  // kernel lays them out, and a file in the test's /dev standing for each node.
  void addScsiDisk(const Disk& disk) {
    const fs::path scsiDevice = view_.sysfs / "devices" / "pci0" / "host0" / ("0:0:" + std::to_string(disk.index) + ":0");
    const DeviceNumber whole{8, 16 * disk.index};
    const DeviceNumber partition{8, 16 * disk.index + 1};
    const DeviceNumber generic{kScsiGenericMajor, disk.index};
    const std::string volume = std::string(disk.node) + "1";

    const fs::path diskDir = scsiDevice / "block" / disk.node;
    addDevice(diskDir, "block", whole, disk.node);
    std::ofstream(diskDir / "diskseq") << 30 + disk.index << "\n";
    addDevice(diskDir / volume, "block", partition, volume);
    std::ofstream(diskDir / volume / "partition") << "1\n";
    const fs::path genericDir = scsiDevice / "scsi_generic" / disk.generic;
    addDevice(genericDir, "char", generic, disk.generic);
    fs::create_directory_symlink(fs::relative(scsiDevice, genericDir), genericDir / "device");

    addNode(disk.node, {DeviceNode::Kind::Block, whole});
    addNode(volume, {DeviceNode::Kind::Block, partition});
    addNode(disk.generic, {DeviceNode::Kind::Character, generic});
  }

  void addDevice(const fs::path& dir, const char* kind, DeviceNumber d, const std::string& name) {
    fs::create_directories(dir);
    std::ofstream(dir / "dev") << number(d) << "\n";
    std::ofstream(dir / "uevent") << "MAJOR=" << d.major << "\nDEVNAME=" << name << "\n";
    const fs::path links = view_.sysfs / "dev" / kind;
    fs::create_directory_symlink(fs::relative(dir, links), links / number(d));
  }

  void addNode(const std::string& name, DeviceNode node) {
    const fs::path file = view_.devRoot / name;
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, kNodeBytes);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    nodes_[{status.st_dev, status.st_ino}] = node;
  }

  std::string pathOf(const Disk& disk, Node node) const {
    switch (node) {
      case Node::WholeDisk: return (view_.devRoot / disk.node).string();
      case Node::Volume: return (view_.devRoot / (std::string(disk.node) + "1")).string();
      case Node::Generic: return (view_.devRoot / disk.generic).string();
    }
    return {};
  }

  Attempt blockWrite(const Operation& op, const std::string& path) {
    block::OpenResult opened = blockBackend_->open(path);
    if (!opened.device) return {false, opened.error, {}};
    const auto sector = pattern(kSectorBytes);
    const bool written = op.via == Via::LayoutWrite ? opened.device->writeLayout(sector)
                                                    : opened.device->write(0, sector);
    opened.device.reset();
    return {written && fileStart(path, kSectorBytes) == sector, {}, {}};
  }

  Attempt passThrough(const Operation& op, const std::string& path) {
    const debug::CaptureSink trace;
    auto opened = passThrough_->open(path, storage::Sharing::Shared);
    if (!opened.device) return {false, "the node did not open: errno " + std::to_string(opened.osError), {}};
    const std::string toldBefore = opened.device->writeRefusal();
    std::vector<std::uint8_t> data(op.dataBytes);
    bool answered = false;
    if (op.via == Via::Scsi) {
      const storage::ScsiOutcome outcome =
          opened.device->scsi({.cdb = op.cdb, .direction = op.direction, .data = data, .timeoutSeconds = 5});
      answered = outcome.transportOk;
      if (!answered) {
        EXPECT_EQ(outcome.osError, EPERM) << "a refusal fails as not permitted";
      }
    } else {
      const storage::AtaOutcome outcome = opened.device->ata({.current = op.ata, .extended = op.extended,
                                                              .direction = op.direction, .useDma = op.dma,
                                                              .data = data, .timeoutSeconds = 5});
      answered = outcome.transportOk;
      if (!answered) {
        EXPECT_EQ(outcome.osError, EPERM) << "a refusal fails as not permitted";
      }
    }
    std::string said;
    for (const std::string& line : trace.lines()) said += line;
    const bool reached = kernel_.calls == 1 && answered;
    if (reached) {
      const std::uint8_t sent = op.via == Via::Scsi ? kernel_.cdb.at(0) : kernel_.cdb.at(14);
      EXPECT_EQ(sent, op.via == Via::Scsi ? op.cdb[0] : op.ata.command) << "the command went as it was given";
    }
    return {reached, said, toldBefore};
  }

  fs::path scratch_;
  block::sys::SystemView view_;
  std::map<std::pair<dev_t, ino_t>, DeviceNode> nodes_;
  std::shared_ptr<block::sys::LaidOutDisks> laidOut_ = std::make_shared<block::sys::LaidOutDisks>();
  storage::sgio::testing::FakeKernel kernel_;
  std::shared_ptr<block::Backend> blockBackend_;
  std::shared_ptr<storage::Backend> passThrough_;
};

TEST_P(WriteSafety, RefusedOnTheSystemDiskAndAForeignMountWithTheReason) {
  const auto& [op, disk] = GetParam();
  const std::string path = pathOf(disk, op.node);
  const bool isBlock = op.via == Via::LayoutWrite || op.via == Via::SectorWrite;
  const Attempt attempt = isBlock ? blockWrite(op, path) : passThrough(op, path);
  if (!isBlock) {
    // Asked before any command, the device tells why it will not be written.
    EXPECT_EQ(attempt.toldBefore, std::string(disk.refusal).empty() ? "" : path + " " + disk.refusal);
  }

  if (op.reading || std::string(disk.refusal).empty()) {
    EXPECT_TRUE(attempt.reached) << path << ": " << attempt.said;
    EXPECT_EQ(attempt.said, "") << "nothing refused";
    return;
  }
  EXPECT_FALSE(attempt.reached) << path;
  EXPECT_NE(attempt.said.find(path + " " + disk.refusal), std::string::npos) << attempt.said;
  if (isBlock) {
    const auto start = fileStart(path, kSectorBytes);
    EXPECT_EQ(start, std::vector<std::uint8_t>(kSectorBytes, 0)) << "nothing was written";
  } else {
    EXPECT_EQ(kernel_.calls, 0) << "nothing reached the device";
  }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Operation, Disk>>& param) {
  std::string name = std::string(std::get<0>(param.param).name) + "_on_" + std::get<1>(param.param).name;
  for (char& c : name) c = c == ' ' ? '_' : c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryWritePathOnEachDisk, WriteSafety,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kDisks)), caseName);

// A loop device over a scratch image, detached at the end; empty where none
// can be attached.
class ScratchLoop {
 public:
  ScratchLoop() {
    std::string dir = ::testing::TempDir() + "write_safety_loop_XXXXXX";
    if (::geteuid() != 0 || run("command -v losetup").empty() || ::mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    const fs::path image = dir_ / "disk.img";
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, kNodeBytes);
    const std::string loop = run("losetup --find --show " + image.string() + " 2>/dev/null");
    if (loop.rfind("/dev/loop", 0) == 0) node_ = loop;
  }
  ~ScratchLoop() {
    if (!node_.empty()) run("losetup -d " + node_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  ScratchLoop(const ScratchLoop&) = delete;
  ScratchLoop& operator=(const ScratchLoop&) = delete;

  const std::string& node() const { return node_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string node_;
};

// The pass-through as the programs make it, telling the disk by the node's own
// status and the real sysfs, on a loop device the mount table says holds the
// root file system. The kernel is a fake, so that nothing could reach the
// device either way.
TEST(RealPassThrough, SendsNoWriteToADiskTheRootFileSystemIsOn) {
  const ScratchLoop loop;
  if (loop.node().empty()) GTEST_SKIP() << "needs root, losetup and a free loop device";
  struct stat status {};
  ASSERT_EQ(::stat(loop.node().c_str(), &status), 0);

  block::sys::SystemView view;
  view.mountInfo = loop.dir() / "mountinfo";
  std::ofstream(view.mountInfo) << "28 1 " << ::major(status.st_rdev) << ":" << ::minor(status.st_rdev)
                                << " / / rw - ext4 " << loop.node() << " rw\n";
  storage::sgio::testing::FakeKernel kernel;
  auto opened = storage::sgio::makeBackend(kernel.ioctl(), view, std::make_shared<block::sys::LaidOutDisks>())
                    ->open(loop.node(), storage::Sharing::Shared);
  ASSERT_TRUE(opened.device) << loop.node() << ": errno " << opened.osError;

  const debug::CaptureSink trace;
  const std::vector<std::uint8_t> write10 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> sector(kSectorBytes);
  const storage::ScsiOutcome refused =
      opened.device->scsi({.cdb = write10, .direction = Direction::Out, .data = sector, .timeoutSeconds = 5});
  EXPECT_EQ(refused.osError, EPERM);
  EXPECT_EQ(kernel.calls, 0);
  EXPECT_TRUE(trace.contains(loop.node() + " is on the disk that holds the running system"))
      << ::testing::PrintToString(trace.lines());

  const std::vector<std::uint8_t> readCapacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> capacity(8);
  opened.device->scsi({.cdb = readCapacity, .direction = Direction::In, .data = capacity, .timeoutSeconds = 5});
  EXPECT_EQ(kernel.calls, 1) << "reading goes to any disk";
}

}  // namespace
}  // namespace platform
