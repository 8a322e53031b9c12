// The drives' user data as the system's block devices: the sparse image file
// behind the store, block I/O with the medium's faults, the volume the system
// makes of the first partition, and the scenario keys for all of it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "drive_test_support.h"
#include "vendor_host.h"
#include "drivesim/drive.h"
#include "drivesim/line.h"
#include "drivesim/scenario.h"
#include "platform/block_io.h"
#include "platform/devices.h"

namespace drivesim::test {
namespace {

namespace fs = std::filesystem;
namespace block = platform::block;

// Transfers in these tests are placed on and across multiples of these 128 sectors.
constexpr std::size_t kChunk = 128;

// A fixed byte sequence, seed + 13 * i modulo 256: seed 0x11 gives 0x11, 0x1e, 0x2b, and so on.
Bytes pattern(std::size_t bytes, std::uint8_t seed) {
  Bytes out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// Reads at most count bytes; a shorter file gives back fewer bytes (gcount), so a comparison fails
// instead of seeing stale buffer bytes.
Bytes fileBytes(const fs::path& file, std::uint64_t offset, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Sector 0 with one partition entry, as any partitioning tool leaves it.
Bytes tableSector() {
  // The start sector 63 lies at 446 + 8, where volumeStart reads it, and the signature is in the
  // two bytes volumeStart checks.
  Bytes sector(kSector, 0);
  sector[446 + 4] = 0x0b;
  sector[446 + 8] = 63;
  sector[446 + 12] = 0x10;
  sector[510] = 0x55;
  sector[511] = 0xaa;
  return sector;
}

class BlockLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so each test gets its own folder that TearDown
    // removes.
    std::string dir = ::testing::TempDir() + "blockline_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    installLine(line);
  }
  void TearDown() override {
    installLine(nullptr);
    fs::remove_all(dir_);
  }

  Drive& add(DriveConfig config) { return line->addDrive(std::move(config)); }

  // A failed open is reported as a non-fatal expectation with its reason and gives null, so
  // callers still assert before using it.
  std::unique_ptr<block::BlockDevice> openBlock(const std::string& path) {
    auto opened = block::openBlockDevice(path);
    EXPECT_NE(opened.device, nullptr) << opened.error;
    return std::move(opened.device);
  }

  std::shared_ptr<Line> line = std::make_shared<Line>();
  fs::path dir_;
};

// --- The store in an image file ---

TEST_F(BlockLine, TheImageIsASparseRawDiskOfTheDrivesSize) {
  // 2^32 sectors of 512 bytes: the file must report this full size while holding only the two
  // written places.
  const std::uint64_t sectors = std::uint64_t{1} << 32;  // 2 TiB
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.sectorCount = sectors;
  config.imageFile = (dir_ / "drive.img").string();
  Drive& drive = add(config);
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);

  const Bytes first = pattern(2 * kSector, 0x11);
  const Bytes last = pattern(kSector, 0x77);
  ASSERT_TRUE(device->write(63, first));
  ASSERT_TRUE(device->write(sectors - 1, last));
  EXPECT_EQ(fs::file_size(config.imageFile), sectors * kSector);
  EXPECT_EQ(fileBytes(config.imageFile, 63 * kSector, first.size()), first);
  EXPECT_EQ(fileBytes(config.imageFile, (sectors - 1) * kSector, last.size()), last);
  EXPECT_EQ(drive.userSectors(63, 2), first);
  EXPECT_EQ(drive.storedDataBytes(), 0u) << "the file holds the bytes, not memory";

  struct stat status {};
  ASSERT_EQ(::stat(config.imageFile.c_str(), &status), 0);
  // st_blocks counts 512-byte units; under 16 MiB allocated shows the file is sparse.
  EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, std::uint64_t{16} << 20) << "not sparse";

  // The drive's own commands reach the same file.
  auto scsiDevice = platform::storage::open(kUsbPath, platform::storage::Sharing::Exclusive).device;
  ASSERT_NE(scsiDevice, nullptr);
  Bytes read(kSector);
  // READ (10) of one sector at LBA 64, which is the second of the two sectors written at 63.
  const ScsiOutcome o = scsi(*scsiDevice, {0x28, 0, 0, 0, 0, 64, 0, 0, 1, 0}, Direction::In, read);
  ASSERT_TRUE(o.transportOk);
  EXPECT_EQ(o.scsiStatus, 0);
  EXPECT_EQ(read, Bytes(first.begin() + kSector, first.end()));
}

TEST_F(BlockLine, ADirectImageTakesSectorsAtAnyOffsetAndAQuietLogKeepsNothing) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.sectorCount = 8 * kChunk;
  config.imageFile = (dir_ / "direct.img").string();
  config.imageDirect = true;
  // With the wire log off, even the READ below must leave no entries.
  config.wireLog = false;
  Drive& drive = add(config);
  auto opened = block::openBlockDevice(kUsbPath);
  // An open refused with EINVAL's text means direct I/O is not supported by that file system, so
  // the test is skipped, not failed.
  if (!opened.device && opened.error.find("Invalid argument") != std::string::npos)
    GTEST_SKIP() << "the temporary folder's file system takes no direct I/O";
  ASSERT_NE(opened.device, nullptr) << opened.error;

  // Across a chunk's end, from an odd sector, through the drive's own commands too.
  const Bytes data = pattern(3 * kSector, 0x35);
  // Sectors 127 to 129 span the 128-sector boundary; the READ at LBA 128 then takes back the last
  // two.
  ASSERT_TRUE(opened.device->write(kChunk - 1, data));
  EXPECT_EQ(fileBytes(config.imageFile, (kChunk - 1) * kSector, data.size()), data);
  auto scsiDevice = platform::storage::open(kUsbPath, platform::storage::Sharing::Exclusive).device;
  ASSERT_NE(scsiDevice, nullptr);
  Bytes read(2 * kSector);
  const ScsiOutcome o = scsi(*scsiDevice, {0x28, 0, 0, 0, 0, kChunk, 0, 0, 2, 0}, Direction::In, read);
  ASSERT_TRUE(o.transportOk);
  EXPECT_EQ(o.scsiStatus, 0);
  EXPECT_EQ(read, Bytes(data.begin() + kSector, data.end()));
  EXPECT_TRUE(drive.wire().entries().empty());
}

// A direct image's transfers go straight between the file and the memory
// they name where a part of them is aligned for direct I/O (a host's
// page-aligned buffer, the drive's reply) and through a buffer where it is
// not; either way the file holds what the host wrote, the host reads the
// medium's bytes back, and never those of the reply before.
struct DirectTransferCase {
  const char* name;
  HostPath path;
  std::uint64_t lba;
  std::uint16_t sectors;
};

class DirectImageTransfers : public BlockLine, public ::testing::WithParamInterface<DirectTransferCase> {};

// Sectors that all differ: each starts with its own number and `mark`.
Bytes numberedSectors(std::size_t sectors, std::uint8_t mark) {
  Bytes out;
  for (std::size_t n = 0; n < sectors; ++n) {
    Bytes sector = pattern(kSector, static_cast<std::uint8_t>(n + mark));
    for (std::size_t k = 0; k < 4; ++k) sector[k] = static_cast<std::uint8_t>(n >> (8 * k));
    sector[4] = mark;
    out.insert(out.end(), sector.begin(), sector.end());
  }
  return out;
}

// A host buffer that starts on a page, as the station's work buffers do.
class PageAlignedBytes {
 public:
  explicit PageAlignedBytes(const Bytes& bytes)
      : size_(bytes.size()), bytes_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size_ + 4095) / 4096 * 4096))) {
    std::copy(bytes.begin(), bytes.end(), bytes_.get());
  }
  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  Bytes bytes() const { return Bytes(bytes_.get(), bytes_.get() + size_); }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::size_t size_;
  std::unique_ptr<std::uint8_t, FreeDeleter> bytes_;
};

// READ (10) and WRITE (10) on the USB paths, READ and WRITE DMA EXT as task
// files on the SATA port.
bool transfer(platform::storage::Device& device, HostPath path, bool write, std::uint64_t lba,
              std::span<std::uint8_t> data) {
  // The count comes from the span, so data must hold whole sectors. The SCSI CDB puts the LBA
  // big-endian in bytes 2 to 5 and the count in bytes 7 and 8. The ATA form splits both into
  // current and previous register sets for the 48-bit task file.
  const auto sectors = static_cast<std::uint16_t>(data.size() / kSector);
  const auto byteOf = [](std::uint64_t value, int shift) { return static_cast<std::uint8_t>(value >> shift); };
  const Direction direction = write ? Direction::Out : Direction::In;
  if (path != HostPath::Sata) {
    const Bytes cdb{static_cast<std::uint8_t>(write ? 0x2a : 0x28), 0, byteOf(lba, 24), byteOf(lba, 16),
                    byteOf(lba, 8), byteOf(lba, 0), 0, byteOf(sectors, 8), byteOf(sectors, 0), 0};
    const ScsiOutcome o = scsi(device, cdb, direction, data);
    // A SCSI transfer passes only with good status and every byte moved.
    return o.transportOk && o.scsiStatus == 0 && o.transferred == data.size();
  }
  const std::uint8_t command = write ? 0x35 : 0x25;
  const AtaOutcome o =
      ata48(device, {0, byteOf(sectors, 0), byteOf(lba, 0), byteOf(lba, 8), byteOf(lba, 16), 0x40, command},
            {0, byteOf(sectors, 8), byteOf(lba, 24), byteOf(lba, 32), byteOf(lba, 40), 0, 0}, direction, data);
  return !ataFailed(o);
}

TEST_P(DirectImageTransfers, TheFileHoldsWhatTheHostWroteAndGivesItBack) {
  const DirectTransferCase& c = GetParam();
  DriveConfig config = configFor(c.path);
  config.sectorCount = 8 * kChunk;
  config.imageFile = (dir_ / "direct.img").string();
  config.imageDirect = true;
  add(config);
  const std::string path = devicePathOf(c.path);
  {
    auto opened = block::openBlockDevice(path);
    if (!opened.device && opened.error.find("Invalid argument") != std::string::npos)
      GTEST_SKIP() << "the temporary folder's file system takes no direct I/O";
    ASSERT_NE(opened.device, nullptr) << opened.error;
  }
  auto device = platform::storage::open(path, platform::storage::Sharing::Exclusive).device;
  ASSERT_NE(device, nullptr);

  // The whole medium in whole chunks, then the case's sectors over it.
  Bytes medium = numberedSectors(8 * kChunk, 0x21);
  PageAlignedBytes first(medium);
  // The whole medium is written first, so every byte the later reads return is known.
  ASSERT_TRUE(transfer(*device, c.path, true, 0, first.span()));
  const Bytes sectors = numberedSectors(c.sectors, 0x77);
  PageAlignedBytes over(sectors);
  ASSERT_TRUE(transfer(*device, c.path, true, c.lba, over.span()));
  // The expected medium is the first write with the case's sectors copied over it at lba * 512.
  std::copy(sectors.begin(), sectors.end(), medium.begin() + static_cast<std::ptrdiff_t>(c.lba * kSector));
  EXPECT_EQ(fileBytes(config.imageFile, 0, medium.size()), medium);

  // A reply of other bytes first, so that any byte the read leaves unwritten shows.
  PageAlignedBytes other(Bytes(std::size_t{c.sectors} * kSector + 8 * kSector, 0));
  ASSERT_TRUE(transfer(*device, c.path, false, 4 * kChunk, other.span()));
  PageAlignedBytes read(Bytes(std::size_t{c.sectors} * kSector, 0xee));
  ASSERT_TRUE(transfer(*device, c.path, false, c.lba, read.span()));
  EXPECT_EQ(read.bytes(), sectors);
  Bytes unaligned(std::size_t{c.sectors} * kSector + 1, 0xee);
  // subspan(1) puts the buffer one byte off the vector's alignment.
  ASSERT_TRUE(transfer(*device, c.path, false, c.lba, std::span(unaligned).subspan(1)));
  EXPECT_EQ(Bytes(unaligned.begin() + 1, unaligned.end()), sectors) << "into a buffer off any alignment";
}

// Each case keeps lba + sectors within 1024: the largest reaches sector 389.
INSTANTIATE_TEST_SUITE_P(
    Paths, DirectImageTransfers,
    ::testing::Values(DirectTransferCase{"wholeChunksUsb", HostPath::OwnUsb, kChunk, 2 * kChunk},
                      DirectTransferCase{"oddSectorAcrossChunkEndsUsb", HostPath::OwnUsb, kChunk - 1, kChunk + 2},
                      DirectTransferCase{"oddSectorAcrossChunkEndsBridge", HostPath::Bridge, 2 * kChunk - 3,
                                         kChunk + 7},
                      DirectTransferCase{"wholeChunksSata", HostPath::Sata, 0, 3 * kChunk},
                      DirectTransferCase{"oddSectorAcrossChunkEndsSata", HostPath::Sata, kChunk + 5, 2 * kChunk}),
    CaseName{});

TEST_F(BlockLine, AnImageComesWithItsDataAndIsNeverCut) {
  const fs::path image = dir_ / "used.img";
  {
    std::ofstream out(image, std::ios::binary);
    // Writing past a seekp leaves a file with data only at sector 5.
    out.seekp(5 * kSector);
    const Bytes data = pattern(kSector, 0x42);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Grows the file with zeros to 10000 sectors, larger than the drive's 4096.
  fs::resize_file(image, 10000 * kSector);
  DriveConfig config = DriveConfig::sataPort(kSataPath);
  config.sectorCount = 4096;
  config.imageFile = image.string();
  Drive& drive = add(config);
  EXPECT_EQ(drive.userSectors(5, 1), pattern(kSector, 0x42));
  EXPECT_EQ(fs::file_size(image), 10000 * kSector);
  auto device = openBlock(kSataPath);
  ASSERT_NE(device, nullptr);
  // The geometry takes its size from the config, and the file is left at its own length.
  EXPECT_EQ(device->geometry().sectorCount, 4096u) << "the drive's size, not the file's";
}

TEST_F(BlockLine, ChunksOfOnesBecomeHolesAndSplitBackIntoTheFile) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.sectorCount = 8 * kChunk;
  config.imageFile = (dir_ / "ones.img").string();
  Drive& drive = add(config);
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);

  // Four chunks of pattern, then chunks 1 and 2 overwritten with 0xff; the stored count stays at
  // four chunks.
  ASSERT_TRUE(device->write(0, pattern(4 * kChunk * kSector, 0x01)));
  ASSERT_TRUE(device->write(kChunk, Bytes(2 * kChunk * kSector, 0xff)));
  EXPECT_EQ(drive.userSectors(kChunk, 2 * kChunk), Bytes(2 * kChunk * kSector, 0xff));
  EXPECT_EQ(drive.storedSectorCount(), 4 * kChunk);

  const Bytes one = pattern(kSector, 0x99);
  // One sector at offset 3 inside chunk 2, which lies in the run of 0xff chunks.
  ASSERT_TRUE(device->write(2 * kChunk + 3, one));
  Bytes back(kChunk * kSector);
  ASSERT_TRUE(device->read(2 * kChunk, back));
  Bytes expected(kChunk * kSector, 0xff);
  std::copy(one.begin(), one.end(), expected.begin() + 3 * kSector);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(fileBytes(config.imageFile, 2 * kChunk * kSector, expected.size()), expected)
      << "a chunk split out of a run holds its ones in the file";
  EXPECT_EQ(drive.userSectors(kChunk, kChunk), Bytes(kChunk * kSector, 0xff)) << "the rest of the run stays";
}

// The parent folder does not exist, so the image cannot be created. The open reports both its own
// text and the system's error text, reads give zeros, and writes fail.
TEST_F(BlockLine, AnImageThatCannotBeMadeFailsTheOpenWithTheReason) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.imageFile = (dir_ / "no-such-dir" / "drive.img").string();
  Drive& drive = add(config);
  const auto opened = block::openBlockDevice(kUsbPath);
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_NE(opened.error.find("image file cannot be used"), std::string::npos) << opened.error;
  EXPECT_NE(opened.error.find("No such file"), std::string::npos) << opened.error;
  EXPECT_EQ(drive.userSectors(0, 1), Bytes(kSector, 0));

  auto scsiDevice = platform::storage::open(kUsbPath, platform::storage::Sharing::Exclusive).device;
  ASSERT_NE(scsiDevice, nullptr);
  Bytes data(kSector);
  EXPECT_NE(scsi(*scsiDevice, {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Direction::Out, data).scsiStatus, 0)
      << "the medium fails its writes";
}

// --- Block I/O on the drive ---

TEST_F(BlockLine, OpensWithTheAddressableSizeAndTheFixedGeometry) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  // 2,000,000 sectors, while heads and sectors per track stay at 255 and 63.
  config.sectorCount = 2'000'000;
  add(config);
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);
  const block::Geometry g = device->geometry();
  EXPECT_EQ(g.sectorCount, 2'000'000u);
  EXPECT_EQ(g.sectorSize, 512u);
  EXPECT_EQ(g.heads, 255u);
  EXPECT_EQ(g.sectorsPerTrack, 63u);

  const Bytes data = pattern(3 * kSector, 0x30);
  // The last three sectors, 1,999,997 to 1,999,999; bytesWritten then counts the 1536 bytes.
  ASSERT_TRUE(device->write(1'999'997, data));
  Bytes back(data.size());
  ASSERT_TRUE(device->read(1'999'997, back));
  EXPECT_EQ(back, data);
  EXPECT_TRUE(device->flush());
  EXPECT_EQ(device->bytesWritten(), data.size());
}

// Each case is refused in both directions. 200 bytes is not a whole sector; 1000 is past the last
// LBA, 999; 999 with two sectors crosses the end; the largest LBA wraps when the count is added.
struct OutOfRange {
  const char* name;
  std::uint64_t lba;
  std::size_t bytes;
};

void PrintTo(const OutOfRange& c, std::ostream* os) { *os << c.name; }

class BlockRange : public BlockLine, public ::testing::WithParamInterface<OutOfRange> {};

TEST_P(BlockRange, TransfersOutsideWholeSectorsOfTheDriveAreRefused) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.sectorCount = 1000;
  Drive& drive = add(config);
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);
  const Bytes data = pattern(GetParam().bytes, 0x66);
  EXPECT_FALSE(device->write(GetParam().lba, data));
  Bytes back(GetParam().bytes);
  EXPECT_FALSE(device->read(GetParam().lba, back));
  EXPECT_EQ(drive.storedSectorCount(), 0u);
  EXPECT_EQ(device->bytesWritten(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockRange,
                         ::testing::Values(OutOfRange{"partOfASector", 0, 200}, OutOfRange{"pastTheEnd", 1000, 512},
                                           OutOfRange{"acrossTheEnd", 999, 1024},
                                           OutOfRange{"wrappingLba", std::numeric_limits<std::uint64_t>::max(), 1024}),
                         CaseName{});

// Writing 498 to 501 includes the faulty 500, so the whole write fails and stores nothing, while
// 501 alone passes. Reading 699 and 700 hits 700, while 701 and 702 pass.
TEST_F(BlockLine, TheMediumsFaultsFailTheTransferAndStoreNothing) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.lbaWriteErrors = {500};
  config.lbaReadErrors = {700};
  Drive& drive = add(config);
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->write(498, pattern(4 * kSector, 1)));
  EXPECT_EQ(drive.storedSectorCount(), 0u);
  EXPECT_EQ(device->bytesWritten(), 0u);
  EXPECT_TRUE(device->write(501, pattern(kSector, 2)));
  Bytes back(2 * kSector);
  EXPECT_FALSE(device->read(699, back));
  EXPECT_TRUE(device->read(701, back));
}

TEST_F(BlockLine, OpenFailsForNoDriveAnUnpluggedOneAndAnInjectedFault) {
  Drive& drive = add(DriveConfig::ownUsb(kUsbPath));
  EXPECT_NE(block::openBlockDevice("/dev/sdz").error.find("no emulated drive at /dev/sdz"), std::string::npos);

  // With skip 0 and times 2, the first two opens fail.
  drive.injectFault({.kind = FaultKind::OpenFailure, .match = {}, .skip = 0, .times = 2});
  EXPECT_EQ(block::openBlockDevice(kUsbPath).device, nullptr);
  EXPECT_EQ(block::openBlockDevice(kUsbPath).device, nullptr);
  EXPECT_NE(block::openBlockDevice(kUsbPath).device, nullptr) << "the third open passes";

  drive.unplug();
  const auto opened = block::openBlockDevice(kUsbPath);
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_NE(opened.error.find("not plugged in"), std::string::npos) << opened.error;
}

// As on the real system, the node the pass-through opens (the drive's path)
// takes no block I/O: the backend takes the disk node, which the front finds
// through the device tree from either node.
TEST_F(BlockLine, TheBackendTakesOnlyTheDiskNodeWhichTheFrontFindsFromThePath) {
  // The drive's path and its disk node differ. The backend refuses the path with that exact
  // message, while the front's open and reread accept the path by finding the disk node.
  add(DriveConfig::ownUsb(kUsbPath));
  const std::string node = diskNodeOf(kUsbPath);
  EXPECT_NE(node, kUsbPath);

  const auto refused = block::currentBackend()->open(kUsbPath);
  EXPECT_EQ(refused.device, nullptr);
  EXPECT_EQ(refused.error, std::string(kUsbPath) + " is neither a disk nor an image file");
  EXPECT_NE(block::currentBackend()->rereadPartitions(kUsbPath), "");
  EXPECT_EQ(block::currentBackend()->open(node).error, "");

  EXPECT_EQ(platform::devices::currentDeviceTree()->diskBlockNode(kUsbPath), node);
  EXPECT_EQ(platform::devices::currentDeviceTree()->diskBlockNode(node), node);
  EXPECT_EQ(platform::devices::currentDeviceTree()->diskBlockNode("/dev/sdz"), std::nullopt);
  EXPECT_NE(openBlock(kUsbPath), nullptr);
  EXPECT_NE(openBlock(node), nullptr);
  EXPECT_EQ(block::rereadPartitions(kUsbPath), "");
}

// A handle opened before an unplug stays dead after the plug, while a new open works.
TEST_F(BlockLine, AHandleDiesWithTheUnplugAndStaysDeadAfterThePlug) {
  Drive& drive = add(DriveConfig::ownUsb(kUsbPath));
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);
  drive.unplug();
  Bytes data(kSector);
  EXPECT_FALSE(device->write(0, data));
  EXPECT_FALSE(device->read(0, data));
  EXPECT_FALSE(device->flush());
  drive.plug();
  EXPECT_FALSE(device->write(0, data));
  EXPECT_NE(openBlock(kUsbPath), nullptr);
}

// The system disk refuses block opens but takes a shared pass-through open. Even after a
// successful reread of a table written that way, it has no volume.
TEST_F(BlockLine, TheSystemDiskIsNotOpenedAndHasNoVolume) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.systemDisk = true;
  add(config);
  const auto opened = block::openBlockDevice(kUsbPath);
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_NE(opened.error.find("holds the running system"), std::string::npos) << opened.error;

  // Even with a table the system has read, its volume is never the answer.
  auto scsiDevice = platform::storage::open(kUsbPath, platform::storage::Sharing::Shared).device;
  ASSERT_NE(scsiDevice, nullptr);
  Bytes table = tableSector();
  ASSERT_EQ(scsi(*scsiDevice, {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Direction::Out, table).scsiStatus, 0);
  EXPECT_EQ(block::rereadPartitions(kUsbPath), "");
  EXPECT_EQ(block::findVolume(kUsbPath), std::nullopt);
  EXPECT_EQ(block::openVolume({drivesim::diskNodeOf(kUsbPath) + "-part1", ""}), nullptr);
}

// --- The volume of the first partition ---

struct AppearCase {
  const char* name;
  // Passed to volumeAppearsAfter.
  std::uint32_t after;
  bool never;
  // The count of failing findVolume calls after the reread, with the search giving up after 20.
  int queriesWithout;  // -1: never found
};

void PrintTo(const AppearCase& c, std::ostream* os) { *os << c.name; }

class VolumeAppears : public BlockLine, public ::testing::WithParamInterface<AppearCase> {};

// No volume before the table, and none after writing it until the reread. After the reread,
// failing queries are counted; the afterThree case sees three misses and finds it on the fourth.
TEST_P(VolumeAppears, AfterTheTableIsReadAgainAndTheDrivesDelay) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.volumeAppearsAfter = GetParam().after;
  config.volumeNeverAppears = GetParam().never;
  add(config);
  EXPECT_EQ(block::findVolume(kUsbPath), std::nullopt) << "a blank drive has no volume";
  auto device = openBlock(kUsbPath);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(device->write(0, tableSector()));
  EXPECT_EQ(block::findVolume(kUsbPath), std::nullopt) << "the system has not read the new table";
  ASSERT_EQ(block::rereadPartitions(kUsbPath), "");

  int without = 0;
  std::optional<block::Volume> volume;
  // The body is empty: the condition makes the query, stores the result, and stops at 20 tries.
  for (; without < 20 && !(volume = block::findVolume(kUsbPath)); ++without) {
  }
  if (GetParam().queriesWithout < 0) {
    EXPECT_EQ(volume, std::nullopt);
  } else {
    EXPECT_EQ(without, GetParam().queriesWithout);
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(volume->node, drivesim::diskNodeOf(kUsbPath) + "-part1");
    EXPECT_EQ(volume->mountPoint, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeAppears,
                         ::testing::Values(AppearCase{"atOnce", 0, false, 0}, AppearCase{"afterThree", 3, false, 3},
                                           AppearCase{"never", 0, true, -1}),
                         CaseName{});

// The image is written before the drive is added, so its table is known at plug-in without a
// reread.
TEST_F(BlockLine, ATableOnTheDriveAtPlugInIsKnownWithoutAReread) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.imageFile = (dir_ / "table.img").string();
  const Bytes sector = tableSector();
  std::ofstream(config.imageFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(sector.data()), static_cast<std::streamsize>(sector.size()));
  add(config);
  EXPECT_NE(block::findVolume(kUsbPath), std::nullopt);
}

// A rescan-busy drive, an unplugged drive and an unknown path each fail the reread with their own
// reason.
TEST_F(BlockLine, RereadFailsForNoDriveAnUnpluggedOneAndABusyTable) {
  DriveConfig busy = DriveConfig::ownUsb(kUsbPath);
  busy.rescanBusy = true;
  add(busy);
  Drive& gone = add(DriveConfig::sataPort(kSataPath));
  gone.unplug();
  EXPECT_NE(block::rereadPartitions(kUsbPath).find("a partition is in use"), std::string::npos);
  EXPECT_NE(block::rereadPartitions(kSataPath).find("not plugged in"), std::string::npos);
  EXPECT_NE(block::rereadPartitions("/dev/sdz").find("no emulated drive"), std::string::npos);
}

// The lock goes to only one handle at a time; closing the first handle frees it for the second.
// After the unplug, dismount fails and no open succeeds.
TEST_F(BlockLine, AVolumeLocksForOneHandleAtATime) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  Drive& drive = add(config);
  ASSERT_TRUE(openBlock(kUsbPath)->write(0, tableSector()));
  ASSERT_EQ(block::rereadPartitions(kUsbPath), "");
  const auto volume = block::findVolume(kUsbPath);
  ASSERT_TRUE(volume.has_value());

  auto first = block::openVolume(*volume);
  auto second = block::openVolume(*volume);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->lock());
  EXPECT_FALSE(second->lock());
  EXPECT_TRUE(first->dismount());
  first.reset();
  EXPECT_TRUE(second->lock()) << "a closed handle lets go of its lock";

  drive.unplug();
  EXPECT_FALSE(second->dismount());
  EXPECT_EQ(block::openVolume(*volume), nullptr);
  EXPECT_EQ(block::openVolume({"/dev/sdz1", ""}), nullptr);
}

// volumeLockFails refuses only the lock: the open and the dismount still succeed.
TEST_F(BlockLine, AVolumeWhoseLockFailsOpensButDoesNotLock) {
  DriveConfig config = DriveConfig::ownUsb(kUsbPath);
  config.volumeLockFails = true;
  add(config);
  ASSERT_TRUE(openBlock(kUsbPath)->write(0, tableSector()));
  ASSERT_EQ(block::rereadPartitions(kUsbPath), "");
  auto handle = block::openVolume({drivesim::diskNodeOf(kUsbPath) + "-part1", ""});
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->lock());
  EXPECT_TRUE(handle->dismount());
}

// A volume holding a file system this program did not lay out: as from the
// real backends, its disk does not open for writing and the pass-through
// lets only commands that read reach the drive, each refusal as EPERM; the
// open handle says why beforehand.
TEST_F(BlockLine, AForeignVolumeTakesOnlyCommandsThatRead) {
  DriveConfig config = DriveConfig::sataPort(kSataPath);
  config.volumeTag = "E";
  config.foreignVolume = true;
  Drive& drive = add(config);
  const auto why = [](const std::string& node) {
    // The text names whichever node it is given: the disk node for block opens, the path for the
    // pass-through.
    return node + " holds a mounted file system that this program did not make; it is not written";
  };
  // Block I/O goes to the drive's disk node, the pass-through to its path.
  EXPECT_EQ(block::openBlockDevice(kSataPath).error, why(diskNodeOf(kSataPath)));

  auto device = platform::storage::open(kSataPath, platform::storage::Sharing::Shared).device;
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->writeRefusal(), why(kSataPath));
  Bytes sector = tableSector();
  const auto write = scsi(*device, {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Direction::Out, sector);
  EXPECT_EQ(write.osError, EPERM);
  EXPECT_EQ(ata(*device, {0xdc, 0, 0, 0, 0, 0xe0, 0xef}).osError, EPERM) << "the vendor mode switch sets a feature";
  // The wire log is on by default here, so an empty log shows the refused commands never reached
  // the drive.
  EXPECT_TRUE(drive.wire().entries().empty()) << "nothing refused reached the drive";
  EXPECT_EQ(drive.storedSectorCount(), 0u);

  Bytes read(kSector);
  EXPECT_EQ(scsi(*device, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Direction::In, read).scsiStatus, 0);
  EXPECT_EQ(ata(*device, {0, 1, 0, 0, 0, 0xe0, 0xec}, Direction::In, read).osError, 0) << "IDENTIFY reads";

  // The same config, non-foreign, at another path has no write refusal.
  config.foreignVolume = false;
  config.path = "/dev/sdd";
  add(config);
  EXPECT_EQ(platform::storage::open("/dev/sdd", platform::storage::Sharing::Shared).device->writeRefusal(), "");
}

// --- Scenario keys ---

TEST(BlockScenario, KeysSetTheImageAndTheVolumesBehaviour) {
  // Two drives: /dev/sdb sets every key, while /dev/sdc keeps the defaults except for a volume
  // that never appears.
  const auto load = parseScenario(
      "[drive]\npath = /dev/sdb\nfrontend = sata\nimage = /tmp/x.img\nsystemdisk = yes\nrescan = busy\n"
      "volumeappears = 4\nvolumelock = fails\nforeignvolume = yes\n"
      "[drive]\npath = /dev/sdc\nfrontend = sata\nvolumeappears = never\n");
  ASSERT_NE(load.line, nullptr) << load.error;
  const DriveConfig& b = load.line->drive("/dev/sdb")->config();
  EXPECT_EQ(b.imageFile, "/tmp/x.img");
  EXPECT_TRUE(b.systemDisk);
  EXPECT_TRUE(b.foreignVolume);
  EXPECT_TRUE(b.rescanBusy);
  EXPECT_EQ(b.volumeAppearsAfter, 4u);
  EXPECT_FALSE(b.volumeNeverAppears);
  EXPECT_TRUE(b.volumeLockFails);
  const DriveConfig& c = load.line->drive("/dev/sdc")->config();
  EXPECT_TRUE(c.imageFile.empty());
  EXPECT_FALSE(c.systemDisk || c.foreignVolume || c.rescanBusy || c.volumeLockFails);
  EXPECT_TRUE(c.volumeNeverAppears);
}

TEST(BlockScenario, BadValuesNameTheirLine) {
  for (const std::string setting :
       {"image =", "systemdisk = maybe", "foreignvolume = maybe", "rescan = slow", "volumeappears = soon",
        "volumelock = open"}) {
    // The bad setting is always the fourth line, after the section, path and frontend lines;
    // "image =" fails for its empty value.
    const auto load = parseScenario("[drive]\npath = /dev/sdb\nfrontend = sata\n" + setting + "\n");
    EXPECT_EQ(load.line, nullptr) << setting;
    EXPECT_EQ(load.error.rfind("line 4:", 0), 0u) << setting << ": " << load.error;
  }
}

}  // namespace
}  // namespace drivesim::test
