/*
 * Checks the MBR partition layout: the partition size worked out from a disk geometry, the bytes
 * of sector 0, fresh disk signatures, and the writing of that sector onto image files, a loop
 * device and a drive emulated by drivesim. ImageDisk gives each test its own directory and a
 * zero-filled image. EmulatedDisk adds a drivesim line whose drive answers to the drive path and
 * keeps its sectors in that image, so a written sector can be read back both from the drive and
 * from the file. After a layout, the volume tests find the partition node, open it, then lock,
 * dismount, flush, size and close it.
 */
#include "devlib/disk_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "devlib/fat32_format.h"
#include "drivesim/line.h"
#include "drivesim/wire_log.h"
#include "platform/block_io.h"
#include "platform/clock.h"

namespace devlib {
namespace {

namespace fs = std::filesystem;
using platform::block::Geometry;
using Bytes = std::vector<std::uint8_t>;

// Sectors in one cylinder with 255 heads of 63 sectors: 16065. Every size below is built from
// whole cylinders of this.
constexpr std::uint64_t kCylinder = 255 * 63;
// The path the emulated drive is registered under, and the one the layout and volume calls are
// given.
constexpr const char* kDrivePath = "\\\\?\\usbstor#disk&ven_tolvane&prod_ssd&rev_1.00#0001#{53f56307}";

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Returns fewer bytes than asked when the file ends early, and none when it cannot be opened,
// because gcount reports only what was actually read.
Bytes FileBytes(const fs::path& file, std::uint64_t offset, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool AllZero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Runs the command through the shell and collects its standard output. Stderr appears only where
// the command redirects it, and a failed popen gives an empty string.
std::string RunTool(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) out += chunk.data();
    ::pclose(pipe);
  }
  return out;
}

// command -v prints the tool's path only when the tool is found, so any output means it is there.
bool Have(const char* tool) { return !RunTool(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

template <typename Info>
std::string CaseName(const Info& info) {
  // Uses each case's name as the test's suffix, so names must be unique and made of letters,
  // digits and underscores.
  return info.param.name;
}

// --- The partition's size ---

struct SizeCase {
  const char* name;
  Geometry geometry;
  std::uint64_t sectors;
};

class PartitionSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PartitionSize, IsWholeCylindersLessTheFirstTrack) {
  // Whole cylinders less the 63-sector first track: 100 x 16065 - 63 = 1606437. A spare part
  // cylinder adds nothing, and anything under one cylinder or with a zero field gives 0. Above
  // 2^32 sectors the count stops at 267349 cylinders, the most whose 4294961622 sectors still fit
  // the entry's 32-bit field; 267350 cylinders would need 4294977750 sectors.
  EXPECT_EQ(PartitionSectors(GetParam().geometry), GetParam().sectors);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, PartitionSize,
    ::testing::Values(SizeCase{"HundredCylinders", {100 * kCylinder, 512, 255, 63}, 1606437},
                      SizeCase{"RemainderUnused", {101 * kCylinder - 1, 512, 255, 63}, 1606437},
                      SizeCase{"OneCylinder", {kCylinder, 512, 255, 63}, kCylinder - 63},
                      SizeCase{"UnderOneCylinder", {kCylinder - 1, 512, 255, 63}, 0},
                      SizeCase{"NoCapacity", {0, 512, 255, 63}, 0},
                      SizeCase{"NoSectorSize", {100 * kCylinder, 0, 255, 63}, 0},
                      SizeCase{"NoHeads", {100 * kCylinder, 512, 0, 63}, 0},
                      SizeCase{"LargeSectors", {100 * kCylinder, 4096, 255, 63}, 1606437},
                      SizeCase{"TwoTiB", {std::uint64_t{1} << 32, 512, 255, 63}, 267349 * kCylinder - 63},
                      SizeCase{"BeyondTheEntrysReach", {std::uint64_t{1} << 34, 512, 255, 63},
                               267349 * kCylinder - 63}),
    CaseName<::testing::TestParamInfo<SizeCase>>);

// --- Sector 0 ---

TEST(Mbr, HundredCylindersGiveTheEntryTheSignatureAndTheMark) {
  const Geometry g{100 * kCylinder + 500, 512, 255, 63};
  const auto mbr = ComposeMbr(g, 0x1234abcd);
  // Bytes 446 to 461 are the first of four 16-byte partition entries. The 500 sectors past the
  // hundredth cylinder do not count toward it.
  const Bytes entry(mbr.begin() + 446, mbr.begin() + 462);
  // Not active, CHS 0/1/1 to 99/254/63, type 0x0B, LBA 63, 1 606 437 sectors.
  EXPECT_EQ(entry, (Bytes{0x00, 0x01, 0x01, 0x00, 0x0b, 0xfe, 0x3f, 0x63, 0x3f, 0x00, 0x00, 0x00, 0x25, 0x83, 0x18,
                          0x00}));
  // Bytes 440 to 443 hold the signature, little-endian, followed by two zero bytes. Bytes 462 to
  // 509 are the other three entries, and 510 and 511 hold the 0x55 0xAA boot signature.
  EXPECT_EQ(Le32(&mbr[440]), 0x1234abcdu);
  EXPECT_EQ(mbr[444], 0);
  EXPECT_EQ(mbr[445], 0);
  EXPECT_TRUE(AllZero(Bytes(mbr.begin() + 462, mbr.begin() + 510))) << "one entry only";
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xaa);
}

TEST(Mbr, BeyondCylinder1023TheChsEndIsTheLargestAddress) {
  // At 2^32 sectors the end lies past what CHS can address. The start stays at head 1, sector 1,
  // cylinder 0, while the end saturates to head 254, sector 63, cylinder 1023. The LBA count at
  // 458 carries the real size.
  const auto mbr = ComposeMbr({std::uint64_t{1} << 32, 512, 255, 63}, 1);
  EXPECT_EQ(Bytes(mbr.begin() + 447, mbr.begin() + 450), (Bytes{0x01, 0x01, 0x00}));
  EXPECT_EQ(Bytes(mbr.begin() + 451, mbr.begin() + 454), (Bytes{0xfe, 0xff, 0xff}));
  EXPECT_EQ(Le32(&mbr[458]), 267349 * kCylinder - 63);
}

struct MessageCase {
  std::size_t at;
  std::string text;
};

// The messages are packed back to back, each followed by its NUL. "Invalid partition table" has 23
// characters, so its NUL sits at 323 and the next message starts at 324. "Missing operating
// system" ends with its NUL at 379, which is why bytes 380 to 439 must stay zero.
TEST(Mbr, TheLoaderShowsEachMessageFromItsOffset) {
  const auto mbr = ComposeMbr({100 * kCylinder, 512, 255, 63}, 1);
  const std::vector<MessageCase> messages{
      {300, "Invalid partition table"}, {324, "Error loading operating system"}, {355, "Missing operating system"}};
  const Bytes code(mbr.begin(), mbr.begin() + 300);
  for (const MessageCase& m : messages) {
    EXPECT_EQ(std::string(mbr.begin() + static_cast<std::ptrdiff_t>(m.at),
                          mbr.begin() + static_cast<std::ptrdiff_t>(m.at + m.text.size())),
              m.text);
    EXPECT_EQ(mbr[m.at + m.text.size()], 0) << m.text << " ends with a NUL";
    // The loader runs from 0000:0600 and points SI at the text before printing it.
    const std::uint16_t address = static_cast<std::uint16_t>(0x600 + m.at);
    // 0xBE is the x86 opcode that loads SI with a 16-bit immediate, stored low byte first. For
    // offset 300 the address is 0x72C, so the loader must contain BE 2C 07.
    const Bytes load{0xbe, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)};
    EXPECT_NE(std::search(code.begin(), code.end(), load.begin(), load.end()), code.end()) << m.text;
  }
  EXPECT_EQ(mbr[0], 0xfa) << "the loader starts at byte 0";
  EXPECT_TRUE(AllZero(Bytes(mbr.begin() + 380, mbr.begin() + 440)));
}

TEST(DiskSignature, EveryDriveGetsItsOwnAndNoneIsZero) {
  std::set<std::uint32_t> seen;
  // All 2000 calls must return non-zero values, and the set catches any value returned twice.
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t signature = NewDiskSignature();
    EXPECT_NE(signature, 0u);
    EXPECT_TRUE(seen.insert(signature).second) << "signature given twice";
  }
}

// --- Writing the layout on image files ---

class ImageDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::block::installBackend(nullptr);
    // mkdtemp replaces the trailing XXXXXX in place, hence the writable string buffer. A fatal
    // failure here ends SetUp, and gtest then skips the test body.
    std::string dir = ::testing::TempDir() + "disklayout_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    image_ = dir_ / "disk.img";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void MakeImage(std::uint64_t sectors) {
    // Creates the file empty, then resize_file extends it with zero bytes to the full size, so
    // anything not written later still reads as zero.
    std::ofstream(image_, std::ios::binary).close();
    fs::resize_file(image_, sectors * 512);
  }

  fs::path dir_;
  fs::path image_;
};

// The image has 777 sectors past its hundredth cylinder. The signature the call chose is read back
// from the file, so the whole sector can be compared to ComposeMbr with that same signature.
TEST_F(ImageDisk, ThePartitionTableIsWhatTheToolsRead) {
  MakeImage(100 * kCylinder + 777);
  ASSERT_TRUE(PartitionDiskMbr(image_.string()));
  const Bytes sector0 = FileBytes(image_, 0, 512);
  ASSERT_EQ(sector0.size(), 512u);
  const std::uint32_t signature = Le32(&sector0[440]);
  const auto expected = ComposeMbr({100 * kCylinder + 777, 512, 255, 63}, signature);
  EXPECT_EQ(sector0, Bytes(expected.begin(), expected.end()));
  EXPECT_TRUE(AllZero(FileBytes(image_, 512, 200 * 512))) << "only sector 0 is written";
  EXPECT_EQ(fs::file_size(image_), (100 * kCylinder + 777) * 512);

  // These checks run only when the tools are installed. blkid reports the MBR signature as PTUUID
  // in eight lowercase hex digits, which %08x reproduces; uuid holds those eight digits plus the
  // NUL.
  if (Have("blkid")) {
    const std::string found = RunTool("blkid -p -o export " + image_.string());
    EXPECT_NE(found.find("PTTYPE=dos"), std::string::npos) << found;
    char uuid[16];
    std::snprintf(uuid, sizeof uuid, "%08x", signature);
    EXPECT_NE(found.find(std::string("PTUUID=") + uuid), std::string::npos) << found;
  }
  if (Have("sfdisk")) {
    const std::string dump = RunTool("sfdisk --dump " + image_.string());
    // The spacing matches the columns of sfdisk's dump output; LBA 63 and 1606437 sectors are the
    // values in the entry.
    EXPECT_NE(dump.find("start=          63, size=     1606437, type=b"), std::string::npos) << dump;
  }

  ASSERT_TRUE(PartitionDiskEx(image_.string(), 0));
  EXPECT_NE(Le32(FileBytes(image_, 440, 4).data()), signature) << "a layout written again gets a new signature";
}

struct RefusedDisk {
  const char* name;
  std::uint64_t sectors;  // the image's size; none is made for `missing`
  bool missing;
};

class ImageDiskRefused : public ImageDisk, public ::testing::WithParamInterface<RefusedDisk> {};

TEST_P(ImageDiskRefused, WhenNoPartitionFitsAndNothingIsWritten) {
  // A refused layout must leave the image's size and sector 0 untouched, and must not create a
  // file at a missing path.
  if (!GetParam().missing) MakeImage(GetParam().sectors);
  EXPECT_FALSE(PartitionDiskMbr(image_.string()));
  EXPECT_FALSE(PartitionDiskEx(image_.string(), 0));
  if (!GetParam().missing) {
    EXPECT_EQ(fs::file_size(image_), GetParam().sectors * 512);
    EXPECT_TRUE(AllZero(FileBytes(image_, 0, 512)));
  } else {
    EXPECT_FALSE(fs::exists(image_));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageDiskRefused,
                         ::testing::Values(RefusedDisk{"Empty", 0, false},
                                           RefusedDisk{"UnderOneCylinder", kCylinder - 1, false},
                                           RefusedDisk{"Missing", 0, true}),
                         CaseName<::testing::TestParamInfo<RefusedDisk>>);

TEST_F(ImageDisk, AnImageFileHasNoVolume) {
  MakeImage(100 * kCylinder);
  ASSERT_TRUE(PartitionDiskMbr(image_.string()));
  // Sentinel values: a call that finds no volume must leave the reference as it was.
  VolumeRef letter{"unchanged", "kept"};
  EXPECT_EQ(FindDriveLetter(image_.string(), letter), 0);
  EXPECT_EQ(letter, (VolumeRef{"unchanged", "kept"}));
}

// --- On a loop device, where the machine allows one ---

TEST_F(ImageDisk, OnALoopDeviceTheTableReachesTheImage) {
  // Attaching a loop device needs root. losetup --find --show prints the device it attached, and
  // the trailing newline is stripped below.
  if (::geteuid() != 0 || !Have("losetup")) GTEST_SKIP() << "needs root and losetup";
  MakeImage(100 * kCylinder);
  std::string loop = RunTool("losetup --find --show " + image_.string() + " 2>/dev/null");
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  if (loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop device could be attached here";
  const bool written = PartitionDiskMbr(loop);
  // Detached before the ASSERT, because a failing ASSERT leaves the test at once and would keep
  // the device attached.
  RunTool("losetup -d " + loop);
  ASSERT_TRUE(written);
  const Bytes sector0 = FileBytes(image_, 0, 512);
  // The table is read from the image file itself, which shows the write went through the loop
  // device.
  const auto expected = ComposeMbr({100 * kCylinder, 512, 255, 63}, Le32(&sector0[440]));
  EXPECT_EQ(sector0, Bytes(expected.begin(), expected.end()));
}

// --- Through the emulated drive ---

class EmulatedDisk : public ImageDisk {
 protected:
  void SetUp() override {
    // The line is installed after the base setup and removed before the base teardown deletes the
    // directory holding its image.
    ImageDisk::SetUp();
    drivesim::installLine(line_);
  }
  void TearDown() override {
    drivesim::installLine(nullptr);
    ImageDisk::TearDown();
  }

  drivesim::Drive& Add(std::uint64_t sectors, void (*adjust)(drivesim::DriveConfig&) = nullptr) {
    // Each drive starts from the ownUsb configuration for kDrivePath, is backed by the fixture's
    // image file, and is then changed by the optional adjust hook.
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(kDrivePath);
    config.sectorCount = sectors;
    config.imageFile = image_.string();
    if (adjust != nullptr) adjust(config);
    return line_->addDrive(config);
  }

  std::shared_ptr<drivesim::Line> line_ = std::make_shared<drivesim::Line>();
  platform::clock::ScopedFastClock clock_;
};

TEST_F(EmulatedDisk, TheLayoutLandsInTheDrivesImageAndItsVolumeAppears) {
  // volumeAppearsAfter = 2 makes the first two FindDriveLetter calls find nothing and the third
  // find the volume.
  drivesim::Drive& drive = Add(100 * kCylinder + 1234, [](drivesim::DriveConfig& c) { c.volumeAppearsAfter = 2; });
  ASSERT_TRUE(PartitionDiskEx(kDrivePath, 0));
  const Bytes sector0 = drive.userSectors(0, 1);
  const auto expected = ComposeMbr({100 * kCylinder + 1234, 512, 255, 63}, Le32(&sector0[440]));
  EXPECT_EQ(sector0, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(FileBytes(image_, 0, 512), sector0);
  // Only sector 0 was written, so the drive holds one stored sector.
  EXPECT_EQ(drive.storedSectorCount(), 1u);

  VolumeRef letter;
  EXPECT_EQ(FindDriveLetter(kDrivePath, letter), 0);
  EXPECT_EQ(FindDriveLetter(kDrivePath, letter), 0);
  ASSERT_EQ(FindDriveLetter(kDrivePath, letter), 1);
  EXPECT_EQ(letter.node, drivesim::diskNodeOf(kDrivePath) + "-part1");

  VolumeHandle handle = OpenDriveLetter(letter);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(LockVolume(handle));
  EXPECT_TRUE(DismountVolume(handle));
  // Closing invalidates the handle; after that, close, lock and dismount all fail on it.
  EXPECT_TRUE(CloseDriveHandle(handle));
  EXPECT_FALSE(handle);
  EXPECT_FALSE(CloseDriveHandle(handle)) << "the invalid handle does not close";
  EXPECT_FALSE(LockVolume(handle));
  EXPECT_FALSE(DismountVolume(handle));
}

struct EmulatedRefusal {
  const char* name;
  std::uint64_t sectors;
  void (*adjust)(drivesim::DriveConfig&);
  bool tableWritten;  // sector 0 holds the table afterwards
};

class EmulatedDiskRefused : public EmulatedDisk, public ::testing::WithParamInterface<EmulatedRefusal> {};

TEST_P(EmulatedDiskRefused, FailsTheLayoutAndFindsNoVolume) {
  drivesim::Drive& drive = Add(GetParam().sectors, GetParam().adjust);
  EXPECT_FALSE(PartitionDiskEx(kDrivePath, 0));
  const Bytes sector0 = drive.userSectors(0, 1);
  // Only RereadBusy writes the table: the write succeeds, but the failed rescan still fails the
  // layout. No volume is found in any case.
  EXPECT_EQ(sector0[510] == 0x55 && sector0[511] == 0xaa, GetParam().tableWritten);
  VolumeRef letter;
  EXPECT_EQ(FindDriveLetter(kDrivePath, letter), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedDiskRefused,
    ::testing::Values(
        EmulatedRefusal{"UnderOneCylinder", kCylinder - 1, nullptr, false},
        EmulatedRefusal{"WriteErrorAtSectorZero", 100 * kCylinder,
                        [](drivesim::DriveConfig& c) { c.lbaWriteErrors = {0}; }, false},
        EmulatedRefusal{"SystemDisk", 100 * kCylinder, [](drivesim::DriveConfig& c) { c.systemDisk = true; }, false},
        EmulatedRefusal{"RereadBusy", 100 * kCylinder, [](drivesim::DriveConfig& c) { c.rescanBusy = true; }, true}),
    CaseName<::testing::TestParamInfo<EmulatedRefusal>>);

TEST_F(EmulatedDisk, AnUnpluggedDriveIsNotLaidOut) {
  // Neither an unplugged drive nor an unknown path may receive a sector.
  drivesim::Drive& drive = Add(100 * kCylinder);
  drive.unplug();
  EXPECT_FALSE(PartitionDiskMbr(kDrivePath));
  EXPECT_FALSE(PartitionDiskMbr("/dev/no-such-drive"));
  EXPECT_EQ(drive.storedSectorCount(), 0u);
}

TEST_F(EmulatedDisk, AVolumeThatCannotBeLockedOpensButDoesNotLock) {
  Add(100 * kCylinder, [](drivesim::DriveConfig& c) { c.volumeLockFails = true; });
  ASSERT_TRUE(PartitionDiskMbr(kDrivePath));
  VolumeRef letter;
  ASSERT_EQ(FindDriveLetter(kDrivePath, letter), 1);
  VolumeHandle handle = OpenDriveLetter(letter);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(LockVolume(handle));
  EXPECT_TRUE(CloseDriveHandle(handle));

  EXPECT_FALSE(OpenDriveLetter(VolumeRef{}));
  EXPECT_FALSE(OpenDriveLetter(VolumeRef{"/dev/no-such-volume", ""}));
}

TEST_F(EmulatedDisk, AFormattedVolumeTellsTheSpaceThatMtoolsSees) {
  if (!Have("mdir") || !Have("mcopy")) GTEST_SKIP() << "needs mtools";
  Add(600 * kCylinder);
  ASSERT_TRUE(PartitionDiskMbr(kDrivePath));
  {
    // The device is opened in its own scope, so it is closed again before mtools read the image.
    auto opened = platform::block::openBlockDevice(kDrivePath);
    ASSERT_TRUE(opened.device) << opened.error;
    ASSERT_EQ(FormatFat32Volume(*opened.device, 0, "LINE", kPartitionStartSector), 1);
  }
  VolumeRef letter;
  ASSERT_EQ(FindDriveLetter(kDrivePath, letter), 1);
  // mtools reach the partition inside the image through the @@ byte offset, which is the start
  // sector times 512.
  const std::string volume = "-i " + image_.string() + "@@" + std::to_string(kPartitionStartSector * 512) + " ";
  // mdir ends with "<n> bytes free"; the digits may be grouped by blanks.
  const auto toolFree = [&] {
    const std::string listing = RunTool("mdir " + volume + "-a :: 2>&1");
    const std::size_t at = listing.rfind(" bytes free");
    std::string digits;
    // Scans from the start of the line holding " bytes free" up to that phrase, keeping only
    // digits, so any grouping blanks drop out.
    for (std::size_t i = listing.rfind("\n", at) + 1; i < at; ++i)
      if (std::isdigit(static_cast<unsigned char>(listing[i]))) digits += listing[i];
    return digits.empty() ? std::uint64_t{0} : std::stoull(digits);
  };

  std::uint64_t total = 0, free = 0;
  ASSERT_TRUE(GetVolumeSpace(letter, total, free));
  EXPECT_EQ(free, toolFree());
  EXPECT_LT(free, total);
  // A lower bound: the total must exceed the size of 590 cylinders less 64 MiB.
  EXPECT_GT(total, 590 * kCylinder * 512 - (std::uint64_t{64} << 20)) << "the data area of the partition";

  const fs::path payload = dir_ / "payload.bin";
  std::ofstream(payload, std::ios::binary) << std::string(3 << 20, 'x');
  // 2>&1 folds mcopy's messages into the output and echo $? appends its exit status, so "0\n"
  // means mcopy printed nothing and succeeded.
  ASSERT_EQ(RunTool("mcopy " + volume + payload.string() + " ::/ 2>&1; echo $?"), "0\n");
  std::uint64_t totalAfter = 0, freeAfter = 0;
  ASSERT_TRUE(GetVolumeSpace(letter, totalAfter, freeAfter));
  EXPECT_EQ(totalAfter, total);
  EXPECT_EQ(freeAfter, toolFree());
  // Copying the 3 MiB file must lower free space by at least its size, while the total stays the
  // same.
  EXPECT_LE(freeAfter + (3u << 20), free);
}

TEST_F(EmulatedDisk, AVolumeWithoutAFileSystemOrLetterTellsNoSpace) {
  Add(100 * kCylinder);
  ASSERT_TRUE(PartitionDiskMbr(kDrivePath));
  VolumeRef letter;
  ASSERT_EQ(FindDriveLetter(kDrivePath, letter), 1);
  // Sentinels of 7 show that a failed call leaves both outputs untouched.
  std::uint64_t total = 7, free = 7;
  EXPECT_FALSE(GetVolumeSpace(letter, total, free)) << "the partition is not formatted";
  EXPECT_FALSE(GetVolumeSpace(VolumeRef{}, total, free));
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(free, 7u);
}

TEST_F(EmulatedDisk, EveryVolumeRequestIsLoggedWithItsOutcome) {
  drivesim::Drive& drive = Add(100 * kCylinder, [](drivesim::DriveConfig& c) { c.volumeDismountFails = true; });
  ASSERT_TRUE(PartitionDiskMbr(kDrivePath));
  VolumeRef letter;
  ASSERT_EQ(FindDriveLetter(kDrivePath, letter), 1);
  // Clearing the log drops the partitioning traffic, so only this test's volume requests remain.
  drive.wire().clear();
  VolumeHandle handle = OpenDriveLetter(letter);
  EXPECT_TRUE(FlushVolume(handle));
  EXPECT_TRUE(LockVolume(handle));
  EXPECT_FALSE(DismountVolume(handle));
  EXPECT_TRUE(CloseDriveHandle(handle));
  // The flush after close fails and adds no note, so four notes remain, in call order.
  EXPECT_FALSE(FlushVolume(handle));
  std::vector<std::string> notes;
  for (const drivesim::WireEntry& entry : drive.wire().entries(drivesim::Layer::Volume)) notes.push_back(entry.note);
  EXPECT_EQ(notes, (std::vector<std::string>{"flush", "lock", "dismount failed", "close"}));
}

TEST(LinuxVolume, UsageIsWhatTheFileSystemTellsWithReservedBlocksFree) {
  platform::block::installBackend(nullptr);
  // GNU stat -f prints total blocks, free blocks including those reserved for root, and the block
  // size. The free figure is compared against that count, reserved blocks included.
  const std::string fields = RunTool("stat -f -c '%b %f %S' /dev/shm 2>/dev/null");
  std::uint64_t blocks = 0, freeBlocks = 0, blockSize = 0;
  if (std::sscanf(fields.c_str(), "%lu %lu %lu", &blocks, &freeBlocks, &blockSize) != 3) GTEST_SKIP() << "no stat -f";
  const auto usage = platform::block::volumeUsage({"", "/dev/shm"});
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->totalBytes, blocks * blockSize);
  // Others may write there meanwhile; the figure is near.
  EXPECT_NEAR(static_cast<double>(usage->freeBytes), static_cast<double>(freeBlocks * blockSize), 64.0 * 1048576);
  EXPECT_FALSE(platform::block::volumeUsage({"/dev/loop0", ""}).has_value()) << "not mounted";
}

}  // namespace
}  // namespace devlib
