// The disk image tools on emulated drives: the raw and record write-backs
// (what reaches the drive, in which commands, under a taken volume), the
// dump, the boot-area check, the used space and GenImage from the prompt to
// an image that mtools and fsck.fat read back from a second drive.

#include "station/disk_image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devlib/disk_layout.h"
#include "devlib/fat32_format.h"
#include "drivesim/config.h"
#include "drivesim/faults.h"
#include "drivesim/line.h"
#include "drivesim/wire_log.h"
#include "platform/block_io.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "station/port_record.h"

namespace fleetburn {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Command = std::pair<std::uint32_t, std::uint32_t>;  // a READ / WRITE (10): LBA, sectors

constexpr std::size_t kSector = 512;
constexpr std::uint32_t kBlockSectors = 128;
constexpr std::uint64_t kCylinder = 255 * 63;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpWrite10 = 0x2A;
constexpr std::uint8_t kFill = 0x5A;  // what a drive holds before a write-back
const std::string kFail = "Dump Image Fail";

// 40 cylinders: a FAT32 volume of one-sector clusters whose FATs (4943
// sectors each) and root cluster end at LBA 9982, so GenImage dumps 5 MiB.
constexpr std::uint64_t kFormattedSectors = 40 * kCylinder;
constexpr std::uint64_t kFormattedDumpMB = 5;

std::string DrivePath(int n) { return "\\\\?\\usbstor#disk&ven_tolvane&prod_image#" + std::to_string(n); }

// Bytes 1..251 over and over: never "NT" at 16390 (the record mark), never all zeros.
Bytes Pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251 + 1);
  return bytes;
}

Bytes Filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One record: 32 sectors of data, the LBA they go to (LE at 16384) and the mark "NT" at 16390.
Bytes Record(std::uint32_t lba, std::uint8_t seed, bool mark) {
  Bytes record = Pattern(kImageRecordDataBytes, seed);
  record.resize(kImageRecordBytes, 0);
  for (int i = 0; i < 4; ++i) record[kImageRecordLbaOffset + i] = static_cast<std::uint8_t>(lba >> (8 * i));
  if (mark) {
    record[kImageMarkOffset] = 'N';
    record[kImageMarkOffset + 1] = 'T';
  }
  return record;
}

Bytes RecordData(const Bytes& record) { return Bytes(record.begin(), record.begin() + kImageRecordDataBytes); }

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const fs::path& path, std::uint64_t offset = 0, std::size_t count = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (offset >= size) return {};
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(count, size - offset));
  Bytes bytes(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

// Sectors written or read through the system's block device of the drive (no SCSI command).
void PutSectors(const std::string& path, std::uint64_t lba, const Bytes& bytes) {
  auto opened = platform::block::openBlockDevice(path);
  ASSERT_TRUE(opened.device) << opened.error;
  ASSERT_TRUE(opened.device->write(lba, bytes));
}

// Changes byte 100 of one sector on the drive.
void SpoilSector(const drivesim::Drive& drive, std::uint64_t lba) {
  Bytes sector = drive.userSectors(lba, 1);
  sector[100] ^= 0xFF;
  PutSectors(drive.config().path, lba, sector);
}

std::uint32_t Be(const std::vector<std::uint8_t>& cdb, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | cdb[at + i];
  return value;
}

std::vector<Command> Commands(drivesim::Drive& drive, std::uint8_t opcode) {
  std::vector<Command> commands;
  for (const drivesim::WireEntry& entry : drive.wire().entries(drivesim::Layer::Scsi)) {
    if (!entry.command.empty() && entry.command[0] == opcode) {
      commands.emplace_back(Be(entry.command, 2, 4), Be(entry.command, 7, 2));
    }
  }
  return commands;
}

// The volume requests and the writes, in the order the drive saw them.
std::vector<std::string> Trail(drivesim::Drive& drive) {
  std::vector<std::string> trail;
  for (const drivesim::WireEntry& entry : drive.wire().entries()) {
    if (entry.layer == drivesim::Layer::Volume) {
      trail.push_back(entry.note);
    } else if (entry.layer == drivesim::Layer::Scsi && !entry.command.empty() && entry.command[0] == kOpWrite10) {
      trail.push_back("W " + std::to_string(Be(entry.command, 2, 4)) + "+" + std::to_string(Be(entry.command, 7, 2)));
    }
  }
  return trail;
}

drivesim::FaultRule FailingCommand(std::uint8_t opcode, int skip, int times = 1) {
  drivesim::FaultRule rule;
  rule.kind = drivesim::FaultKind::CheckCondition;
  rule.match.scsiOpcode = opcode;
  rule.skip = skip;
  rule.times = times;
  return rule;
}

struct CommandRun {
  int exitCode = -1;
  std::string output;
};

CommandRun RunCommand(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::optional<std::string> FindTool(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

template <typename Info>
std::string CaseName(const Info& info) {
  return info.param.name;
}

// A fresh line and temporary folder (the program's directory) per test, on the fast clock.
class DiskImage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = ::testing::TempDir() + "diskimage_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    image_ = dir_ / "image.img";
    drivesim::installLine(line_);
    platform::paths::setProgramDirectory(dir_);
  }
  void TearDown() override {
    platform::paths::setProgramDirectory({});
    drivesim::installLine(nullptr);
    fs::remove_all(dir_);
  }

  drivesim::Drive& AddDrive(std::uint64_t sectors, int n = 1,
                            const std::function<void(drivesim::DriveConfig&)>& adjust = {}) {
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(DrivePath(n));
    config.sectorCount = sectors;
    if (adjust) adjust(config);
    return line_->addDrive(config);
  }

  // The drive's first `sectors` sectors filled with kFill.
  void Prefill(drivesim::Drive& drive, std::uint32_t sectors) {
    PutSectors(drive.config().path, 0, Filled(sectors * kSector, kFill));
  }

  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<drivesim::Line> line_ = std::make_shared<drivesim::Line>();
  fs::path dir_;
  fs::path image_;
};

// --- Writing an image back ---

// What the drive holds over a range after the write-back.
struct Region {
  std::uint64_t lba;
  Bytes bytes;
};

struct WriteBackCase {
  const char* name;
  std::optional<Bytes> file;  // none: no image file
  bool written;               // what FlushGhostImg answers
  std::vector<Command> writes;
  std::vector<Region> drive;
};

std::vector<WriteBackCase> WriteBackCases() {
  const Bytes oneBlock = Pattern(kImageBlockBytes);
  const Bytes oneOver = Pattern(kImageBlockBytes + 1);
  const Bytes twoBlocks = Pattern(2 * kImageBlockBytes);
  Bytes secondBlock(kImageBlockBytes, 0);
  secondBlock[0] = oneOver.back();

  const Bytes first = Record(300, 1, true), second = Record(10, 2, false), third = Record(2000, 3, false);
  const Bytes unmarkedFirst = Record(300, 1, false), markedSecond = Record(10, 2, true);
  const Bytes markOnlyLater = Concat({unmarkedFirst, markedSecond});
  Bytes markOnlyLaterPadded = markOnlyLater;
  markOnlyLaterPadded.resize(kImageBlockBytes, 0);

  // A dump of a nearly blank drive whose byte 16390 happens to read "NT":
  // taken for three records, all for LBA 0.
  Bytes rawWithMark(kImageBlockBytes, 0);
  rawWithMark[0] = 0xEB;
  rawWithMark[kImageMarkOffset] = 'N';
  rawWithMark[kImageMarkOffset + 1] = 'T';

  return {
      {"Missing", std::nullopt, false, {}, {{0, Filled(4 * kImageBlockBytes, kFill)}}},
      {"Empty", Bytes{}, false, {}, {{0, Filled(4 * kImageBlockBytes, kFill)}}},
      {"OneBlock", oneBlock, true, {{0, 128}}, {{0, oneBlock}, {128, Filled(3 * kImageBlockBytes, kFill)}}},
      {"OneByteOverABlock",
       oneOver,
       true,
       {{0, 128}, {128, 128}},
       {{0, Bytes(oneOver.begin(), oneOver.end() - 1)}, {128, secondBlock}, {256, Filled(2 * kImageBlockBytes, kFill)}}},
      {"TwoBlocks", twoBlocks, true, {{0, 128}, {128, 128}}, {{0, twoBlocks}, {256, Filled(2 * kImageBlockBytes, kFill)}}},
      {"OneRecord",
       first,
       true,
       {{300, 32}},
       {{0, Filled(300 * kSector, kFill)}, {300, RecordData(first)}, {332, Filled(180 * kSector, kFill)}}},
      {"ThreeRecordsAndATail",
       Concat({first, second, third, Pattern(100)}),
       true,
       {{300, 32}, {10, 32}, {2000, 32}},
       {{0, Filled(10 * kSector, kFill)},
        {10, RecordData(second)},
        {42, Filled(258 * kSector, kFill)},
        {300, RecordData(first)},
        {332, Filled(180 * kSector, kFill)},
        {2000, RecordData(third)},
        {2032, Bytes(kSector, 0)}}},
      {"MarkOnlyInALaterRecord",
       markOnlyLater,
       true,
       {{0, 128}},
       {{0, markOnlyLaterPadded}, {128, Filled(kImageBlockBytes, kFill)}}},
      {"RawDumpWithTheMark",
       rawWithMark,
       true,
       {{0, 32}, {0, 32}, {0, 32}},
       {{0, Bytes(kImageRecordDataBytes, 0)}, {32, Filled(96 * kSector, kFill)}}},
  };
}

class WriteBack : public DiskImage, public ::testing::WithParamInterface<WriteBackCase> {};

// Raw images go in 64 KiB commands from LBA 0, the last padded with zeros;
// record images (by record 0's mark) go record by record to their LBAs.
TEST_P(WriteBack, PutsTheImageOnTheDriveInItsCommands) {
  const WriteBackCase& row = GetParam();
  drivesim::Drive& drive = AddDrive(4096);
  Prefill(drive, 4 * kBlockSectors);
  if (row.file) WriteFile(image_, *row.file);
  drive.wire().clear();

  EXPECT_EQ(FlushGhostImg(drive.config().path, image_), row.written);
  EXPECT_EQ(Commands(drive, kOpWrite10), row.writes);
  for (const Region& region : row.drive) {
    EXPECT_TRUE(drive.userSectors(region.lba, static_cast<std::uint32_t>(region.bytes.size() / kSector)) ==
                region.bytes)
        << "the drive differs from LBA " << region.lba;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, WriteBack, ::testing::ValuesIn(WriteBackCases()),
                         CaseName<::testing::TestParamInfo<WriteBackCase>>);

// --- The drive's volume around a write-back ---

struct VolumeCase {
  const char* name;
  bool records;  // the image's form: three records, else three raw blocks
  bool volume;   // the drive carries a partition table, hence a volume
  void (*adjust)(drivesim::DriveConfig&);
  std::optional<int> failingWrite;  // the k-th WRITE (10), from 0, fails
  bool stopped;                     // the stop is requested before the write-back
  bool written;
  std::vector<std::string> trail;  // volume requests and writes (per unit: W0, W1, W2)
  int unitsWritten;                // the image's first units that reach the drive
};

constexpr std::uint32_t kRecordLbas[] = {1000, 2000, 3000};

std::vector<std::string> Expand(const std::vector<std::string>& trail, bool records) {
  std::vector<std::string> out;
  for (const std::string& step : trail) {
    if (step.size() == 2 && step[0] == 'W') {
      const int unit = step[1] - '0';
      out.push_back(records ? "W " + std::to_string(kRecordLbas[unit]) + "+32"
                            : "W " + std::to_string(unit * kBlockSectors) + "+128");
    } else {
      out.push_back(step);
    }
  }
  return out;
}

void LockFails(drivesim::DriveConfig& c) { c.volumeLockFails = true; }
void DismountFails(drivesim::DriveConfig& c) { c.volumeDismountFails = true; }

std::vector<VolumeCase> VolumeCases() {
  std::vector<VolumeCase> cases;
  for (const bool records : {false, true}) {
    const auto named = [&](const char* raw, const char* record) { return records ? record : raw; };
    const std::vector<VolumeCase> forms{
        {named("RawOnAVolume", "RecordsOnAVolume"), records, true, nullptr, std::nullopt, false, true,
         {"lock", "W0", "W1", "W2", "dismount", "close"}, 3},
        {named("RawWithoutAVolume", "RecordsWithoutAVolume"), records, false, nullptr, std::nullopt, false, true,
         {"W0", "W1", "W2"}, 3},
        {named("RawLockFails", "RecordsLockFails"), records, true, LockFails, std::nullopt, false, false,
         {"lock failed", "close"}, 0},
        {named("RawDismountFails", "RecordsDismountFails"), records, true, DismountFails, std::nullopt, false, false,
         {"lock", "W0", "W1", "W2", "dismount failed", "close"}, 3},
        {named("RawWriteFailsInTheMiddle", "RecordsWriteFailsInTheMiddle"), records, true, nullptr, 1, false, false,
         {"lock", "W0", "W1", "dismount", "close"}, 1},
        {named("RawStopped", "RecordsStopped"), records, true, nullptr, std::nullopt, true, false,
         {"lock", "dismount", "close"}, 0},
    };
    cases.insert(cases.end(), forms.begin(), forms.end());
  }
  return cases;
}

class WriteBackVolume : public DiskImage, public ::testing::WithParamInterface<VolumeCase> {};

// The volume is locked before the first write and dismounted and closed after
// the last, whatever came of the writes; a volume that is not taken gets no write.
TEST_P(WriteBackVolume, IsTakenAroundTheWrites) {
  const VolumeCase& row = GetParam();
  drivesim::Drive& drive = AddDrive(100 * kCylinder, 1, [&](drivesim::DriveConfig& c) {
    if (row.adjust != nullptr) row.adjust(c);
  });
  const std::string path = drive.config().path;
  if (row.volume) {
    ASSERT_TRUE(devlib::PartitionDiskMbr(path));
    devlib::VolumeRef letter;
    ASSERT_EQ(devlib::FindDriveLetter(path, letter), 1);
  }

  // Where each unit of the image goes and what it holds.
  std::vector<Region> units;
  Bytes file;
  for (int u = 0; u < 3; ++u) {
    if (row.records) {
      const Bytes record = Record(kRecordLbas[u], static_cast<std::uint8_t>(u + 1), u == 0);
      file = Concat({file, record});
      units.push_back({kRecordLbas[u], RecordData(record)});
    } else {
      const Bytes block = Pattern(kImageBlockBytes, static_cast<std::uint8_t>(u + 1));
      file = Concat({file, block});
      units.push_back({static_cast<std::uint64_t>(u) * kBlockSectors, block});
    }
  }
  WriteFile(image_, file);
  std::vector<Bytes> before;
  for (const Region& unit : units) {
    before.push_back(drive.userSectors(unit.lba, static_cast<std::uint32_t>(unit.bytes.size() / kSector)));
  }
  if (row.failingWrite) drive.injectFault(FailingCommand(kOpWrite10, *row.failingWrite));
  drive.wire().clear();

  std::stop_source stop;
  if (row.stopped) stop.request_stop();
  EXPECT_EQ(FlushGhostImg(path, image_, stop.get_token()), row.written);
  EXPECT_EQ(Trail(drive), Expand(row.trail, row.records));
  for (std::size_t u = 0; u < units.size(); ++u) {
    const Bytes now = drive.userSectors(units[u].lba, static_cast<std::uint32_t>(units[u].bytes.size() / kSector));
    EXPECT_TRUE(now == (static_cast<int>(u) < row.unitsWritten ? units[u].bytes : before[u])) << "unit " << u;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, WriteBackVolume, ::testing::ValuesIn(VolumeCases()),
                         CaseName<::testing::TestParamInfo<VolumeCase>>);

// --- The dump ---

struct DumpCase {
  const char* name;
  std::uint64_t driveSectors;
  std::uint32_t sizeMB;
  std::optional<int> failingRead;  // the k-th READ (10), from 0, fails
  bool dumped;
  std::uint64_t bytes;  // the file's size and dumpedBytes
};

class Dump : public DiskImage, public ::testing::WithParamInterface<DumpCase> {};

// The file is made anew and holds the drive's sectors from LBA 0 in whole
// 64 KiB blocks: on a failed read the blocks before it, at the drive's end a
// last block padded with zeros.
TEST_P(Dump, HoldsTheDrivesSectorsInWholeBlocks) {
  const DumpCase& row = GetParam();
  drivesim::Drive& drive = AddDrive(row.driveSectors);
  PutSectors(drive.config().path, 0, Pattern(row.driveSectors * kSector, 7));
  WriteFile(image_, Filled(3 * kMiB, 0xA5));  // an older, longer image
  if (row.failingRead) drive.injectFault(FailingCommand(kOpRead10, *row.failingRead));
  drive.wire().clear();

  std::uint64_t dumped = 12345;
  EXPECT_EQ(ReadGhostImg(drive.config().path, image_, row.sizeMB, &dumped), row.dumped);
  EXPECT_EQ(dumped, row.bytes);
  const Bytes file = ReadFile(image_);
  ASSERT_EQ(file.size(), row.bytes);
  const std::uint64_t fromDrive = std::min<std::uint64_t>(row.bytes / kSector, row.driveSectors);
  Bytes expected = drive.userSectors(0, static_cast<std::uint32_t>(fromDrive));
  expected.resize(row.bytes, 0);
  EXPECT_TRUE(file == expected) << "the file differs from the drive";

  // 128 sectors a read, none past the drive's end, none after a failure.
  std::vector<Command> reads;
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{row.sizeMB} * 2048, row.driveSectors);
  for (std::uint64_t lba = 0; lba < end; lba += kBlockSectors) {
    reads.emplace_back(static_cast<std::uint32_t>(lba),
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockSectors, end - lba)));
  }
  if (row.failingRead) reads.resize(static_cast<std::size_t>(*row.failingRead) + 1);
  EXPECT_EQ(Commands(drive, kOpRead10), reads);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Dump,
    ::testing::Values(DumpCase{"TwoMiB", 10000, 2, std::nullopt, true, 2 * kMiB},
                      DumpCase{"NothingAsked", 10000, 0, std::nullopt, true, 0},
                      DumpCase{"ReadFailsAtTheFourthBlock", 10000, 2, 3, false, 3 * kImageBlockBytes},
                      DumpCase{"ReadFailsAtTheFirstBlock", 10000, 2, 0, false, 0},
                      // 1000 sectors: seven whole blocks, then 104 sectors and 24 of zeros.
                      DumpCase{"DriveSmallerThanTheDump", 1000, 1, std::nullopt, true, 8 * kImageBlockBytes},
                      DumpCase{"DriveOfWholeBlocks", 1024, 1, std::nullopt, true, 8 * kImageBlockBytes}),
    CaseName<::testing::TestParamInfo<DumpCase>>);

// --- The boot area read back against the image ---

struct CheckCase {
  const char* name;
  Bytes image;                              // written onto the blank drive first
  std::optional<std::uint64_t> spoiledLba;  // then this sector changed on the drive
  std::optional<drivesim::FaultRule> fault;
  bool removeImage;
  bool passes;
};

std::vector<CheckCase> CheckCases() {
  // LBA 0 starts with a jump: the check reads LBA 0 to 127.
  Bytes atZero = Pattern(kImageBlockBytes);
  atZero[0] = 0xEB;
  // LBA 0 holds a table: the check reads LBA 63 to 190; one block covers 63 to 127.
  Bytes behindTable = Pattern(kImageBlockBytes);
  behindTable[0] = 0xFA;
  Bytes behindTableTwoBlocks = Pattern(2 * kImageBlockBytes);
  behindTableTwoBlocks[0] = 0x33;
  // Records for LBA 0 (with the jump), 40 and 200.
  Bytes bootRecord = Record(0, 1, true);
  bootRecord[0] = 0xEB;
  const Bytes records = Concat({bootRecord, Record(40, 2, false), Record(200, 3, false)});
  Bytes laterBootRecord = Record(0, 9, false);
  laterBootRecord[0] = 0xEB;
  const Bytes overlapping = Concat({bootRecord, laterBootRecord});

  const auto readFails = [](int skip, int times) { return FailingCommand(kOpRead10, skip, times); };
  return {
      {"RawAsWritten", atZero, std::nullopt, std::nullopt, false, true},
      {"RawSpoiledAtLba0", atZero, 0, std::nullopt, false, false},
      {"RawSpoiledAtLba127", atZero, 127, std::nullopt, false, false},
      {"RawSpoiledBeyondTheRead", atZero, 128, std::nullopt, false, true},
      {"BehindATableAsWritten", behindTable, std::nullopt, std::nullopt, false, true},
      {"BehindATableSpoiledAtLba0", behindTable, 0, std::nullopt, false, false},
      {"BehindATableSpoiledAtLba63", behindTable, 63, std::nullopt, false, false},
      {"BehindATableSpoiledAtLba127", behindTable, 127, std::nullopt, false, false},
      {"BehindATableSpoiledPastTheImage", behindTable, 150, std::nullopt, false, true},
      {"BehindATableTwoBlocksSpoiledAtLba150", behindTableTwoBlocks, 150, std::nullopt, false, false},
      {"RecordsAsWritten", records, std::nullopt, std::nullopt, false, true},
      {"RecordsSpoiledInARecord", records, 45, std::nullopt, false, false},
      {"RecordsSpoiledBetweenRecords", records, 35, std::nullopt, false, true},
      {"RecordsSpoiledBeyondTheRead", records, 200, std::nullopt, false, true},
      {"LaterRecordForTheSameLba", overlapping, std::nullopt, std::nullopt, false, true},
      {"EveryReadFails", atZero, std::nullopt, readFails(0, -1), false, false},
      {"ReadAtLba0Fails", atZero, std::nullopt, readFails(0, 1), false, false},
      {"ReadAtLba63Fails", behindTable, std::nullopt, readFails(1, 1), false, false},
      {"ImageGone", atZero, std::nullopt, std::nullopt, true, false},
  };
}

class Check : public DiskImage, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, JudgesTheSectorsTheImageCovers) {
  const CheckCase& row = GetParam();
  drivesim::Drive& drive = AddDrive(4096);
  WriteFile(image_, row.image);
  ASSERT_TRUE(FlushGhostImg(drive.config().path, image_));
  if (row.spoiledLba) SpoilSector(drive, *row.spoiledLba);
  if (row.fault) drive.injectFault(*row.fault);
  if (row.removeImage) fs::remove(image_);
  EXPECT_EQ(CheckImgPattern(drive.config().path, image_), row.passes);
}

INSTANTIATE_TEST_SUITE_P(Images, Check, ::testing::ValuesIn(CheckCases()),
                         CaseName<::testing::TestParamInfo<CheckCase>>);

// The bytes this process has read from files and devices so far.
std::uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A record image is read once for the boot area, and of its records only
// those that reach into it whole: a large image costs its target LBAs, not
// its size twice.
TEST_F(DiskImage, TheCheckReadsOnlyTheRecordsOfTheBootArea) {
  constexpr std::uint32_t kRecords = 1000;
  constexpr std::uint32_t kFirstTarget = 1000;
  drivesim::Drive& drive = AddDrive(kFirstTarget + kRecords * 32);
  Bytes bootRecord = Record(0, 1, true);
  bootRecord[0] = 0xEB;
  Bytes image = bootRecord;
  for (std::uint32_t r = 0; r < kRecords; ++r) {
    const Bytes record = Record(kFirstTarget + r * 32, static_cast<std::uint8_t>(r), false);
    image.insert(image.end(), record.begin(), record.end());
  }
  WriteFile(image_, image);
  ASSERT_TRUE(FlushGhostImg(drive.config().path, image_));

  const std::uint64_t before = BytesReadSoFar();
  ASSERT_NE(before, 0u) << "no /proc/self/io to count with";
  EXPECT_TRUE(CheckImgPattern(drive.config().path, image_));
  EXPECT_LT(BytesReadSoFar() - before, image.size() / 8);
  SpoilSector(drive, 20);
  EXPECT_FALSE(CheckImgPattern(drive.config().path, image_)) << "the boot record is still held against the drive";
}

// --- Formatted drives ---

// The FAT32 volume the formatter lays out at LBA 63, as its boot sector tells it.
struct FatVolume {
  std::uint32_t reserved = 0;
  std::uint32_t fatSectors = 0;
  std::uint32_t perCluster = 0;

  std::uint64_t fatLba() const { return 63 + reserved; }
  std::uint64_t clusterLba(std::uint32_t cluster) const {
    return 63 + reserved + 2 * std::uint64_t{fatSectors} + std::uint64_t{cluster - 2} * perCluster;
  }
};

class FormattedDrive : public DiskImage {
 protected:
  // A drive with the station's layout and a FAT32 volume on it; `imageFile` backs it when given.
  drivesim::Drive& Formatted(int n, const fs::path& imageFile = {}) {
    drivesim::Drive& drive = AddDrive(kFormattedSectors, n, [&](drivesim::DriveConfig& c) {
      c.imageFile = imageFile.string();
    });
    const std::string path = drive.config().path;
    EXPECT_TRUE(devlib::PartitionDiskMbr(path));
    auto opened = platform::block::openBlockDevice(path);
    EXPECT_TRUE(opened.device) << opened.error;
    if (opened.device) {
      EXPECT_EQ(devlib::FormatFat32Volume(*opened.device, 0, "LINE", 63), 1);
    }
    return drive;
  }

  static FatVolume VolumeOf(const drivesim::Drive& drive) {
    const Bytes boot = drive.userSectors(63, 1);
    FatVolume volume;
    volume.reserved = static_cast<std::uint32_t>(boot[14] | boot[15] << 8);
    volume.fatSectors =
        static_cast<std::uint32_t>(boot[36] | boot[37] << 8 | boot[38] << 16 | static_cast<std::uint32_t>(boot[39]) << 24);
    volume.perCluster = boot[13];
    return volume;
  }

  // Sets `count` FAT entries from `first` to `value` in both FATs.
  static void SetFatEntries(const drivesim::Drive& drive, std::uint32_t first, std::uint32_t count,
                            std::uint32_t value) {
    const FatVolume volume = VolumeOf(drive);
    const std::uint64_t firstSector = first / 128, lastSector = (first + count - 1) / 128;
    const auto sectors = static_cast<std::uint32_t>(lastSector - firstSector + 1);
    for (std::uint64_t fat = 0; fat < 2; ++fat) {
      const std::uint64_t lba = volume.fatLba() + fat * volume.fatSectors + firstSector;
      Bytes bytes = drive.userSectors(lba, sectors);
      for (std::uint32_t e = first; e < first + count; ++e) {
        const std::size_t at = (e - firstSector * 128) * 4;
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
      PutSectors(drive.config().path, lba, bytes);
    }
  }
};

struct UsedSpaceCase {
  const char* name;
  std::uint32_t clustersTaken;  // beyond the root directory's
  std::uint64_t usedMB;
};

class UsedSpace : public FormattedDrive, public ::testing::WithParamInterface<UsedSpaceCase> {};

// One-sector clusters: 2048 of them (the root's among them) make a MiB.
TEST_P(UsedSpace, IsWholeMiBUsedPlusOne) {
  drivesim::Drive& drive = Formatted(1);
  ASSERT_EQ(VolumeOf(drive).perCluster, 1u);
  if (GetParam().clustersTaken > 0) SetFatEntries(drive, 3, GetParam().clustersTaken, 0x0FFFFFFF);
  devlib::VolumeRef letter;
  ASSERT_EQ(devlib::FindDriveLetter(drive.config().path, letter), 1);
  EXPECT_EQ(GetUsedSpaceMB(letter), GetParam().usedMB);
}

INSTANTIATE_TEST_SUITE_P(Volumes, UsedSpace,
                         ::testing::Values(UsedSpaceCase{"RootOnly", 0, 1},
                                           UsedSpaceCase{"JustUnderAMiB", 2046, 1},
                                           UsedSpaceCase{"OneMiB", 2047, 2},
                                           UsedSpaceCase{"ThreeMiBAndABit", 3 * 2048 + 10, 4}),
                         CaseName<::testing::TestParamInfo<UsedSpaceCase>>);

TEST_F(DiskImage, UsedSpaceOfNoVolumeOrOneThatCannotBeAskedIsOne) {
  drivesim::Drive& drive = AddDrive(100 * kCylinder);
  ASSERT_TRUE(devlib::PartitionDiskMbr(drive.config().path));
  devlib::VolumeRef unformatted;
  ASSERT_EQ(devlib::FindDriveLetter(drive.config().path, unformatted), 1);
  EXPECT_EQ(GetUsedSpaceMB(unformatted), 1u) << "no file system on the partition";
  EXPECT_EQ(GetUsedSpaceMB(devlib::VolumeRef{}), 1u);
  EXPECT_EQ(GetUsedSpaceMB(devlib::VolumeRef{"/dev/no-such-volume", ""}), 1u);
}

// --- GenImage ---

class GenImageTest : public FormattedDrive {
 protected:
  // Port `slot` holds the drive (a USB device attached).
  void Attach(int slot, const drivesim::Drive& drive) {
    PortRecord& port = (*ports_)[static_cast<std::size_t>(slot)];
    port.hubState = 1;
    port.devicePath = drive.config().path;
  }
  PortRecord& Port(int slot) { return (*ports_)[static_cast<std::size_t>(slot)]; }

  std::string Success(std::uint64_t mb, const fs::path& image) const {
    return "Dump " + std::to_string(mb) + "MB image to " + image.string() + " successfully";
  }

  platform::prompt::ScriptedPrompt prompt_;
  std::unique_ptr<PortRecordTable> ports_ = std::make_unique<PortRecordTable>();
};

struct GenFailureCase {
  const char* name;
  bool cancel;
  int attachedSlot;  // -1: none
  int portCount;
  std::optional<drivesim::FaultRule> fault;
  std::vector<std::uint64_t> readErrors;  // on the medium
  std::vector<std::string> messages;
};

const std::vector<std::string> kFailed{kFail};

class GenImageFailure : public GenImageTest, public ::testing::WithParamInterface<GenFailureCase> {};

TEST_P(GenImageFailure, TellsTheFailureOrNothing) {
  const GenFailureCase& row = GetParam();
  drivesim::Drive& drive = AddDrive(kFormattedSectors, 1, [&](drivesim::DriveConfig& c) {
    c.lbaReadErrors = row.readErrors;
  });
  ASSERT_TRUE(devlib::PartitionDiskMbr(drive.config().path));
  {
    auto opened = platform::block::openBlockDevice(drive.config().path);
    ASSERT_TRUE(opened.device);
    ASSERT_EQ(devlib::FormatFat32Volume(*opened.device, 0, "LINE", 63), 1);
  }
  if (row.attachedSlot >= 0) Attach(row.attachedSlot, drive);
  if (row.fault) drive.injectFault(*row.fault);
  drive.wire().clear();
  prompt_.answer(row.cancel ? std::nullopt : std::optional<std::string>(image_.string()));

  GenImage(prompt_, *ports_, row.portCount);
  EXPECT_EQ(prompt_.messages(), row.messages);
  if (row.messages.empty()) {
    EXPECT_FALSE(fs::exists(image_));
    EXPECT_TRUE(drive.wire().entries().empty()) << "the drive was not to be touched";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GenImageFailure,
    ::testing::Values(
        GenFailureCase{"Cancelled", true, 0, 4, std::nullopt, {}, kFailed},
        GenFailureCase{"NoDriveAttached", false, -1, 4, std::nullopt, {}, {}},
        GenFailureCase{"DriveBeyondThePortsAsked", false, 2, 2, std::nullopt, {}, {}},
        GenFailureCase{"BootReadFails", false, 1, 4, FailingCommand(kOpRead10, 0, -1), {}, kFailed},
        GenFailureCase{"BootReadAtLba0Fails", false, 0, 4, FailingCommand(kOpRead10, 0, 1), {}, kFailed},
        GenFailureCase{"BootReadAtLba63Fails", false, 0, 4, FailingCommand(kOpRead10, 1, 1), {}, kFailed},
        // The last sector of the 5 MiB dump, which the format never reads back.
        GenFailureCase{"DumpReadFails", false, 0, 4, std::nullopt, {kFormattedDumpMB * 2048 - 1}, kFailed}),
    CaseName<::testing::TestParamInfo<GenFailureCase>>);

// A formatted drive gives its FATs and used space; a blank one a MiB, or
// what it has when that is less. The port keeps the drive's volume, or none.
TEST_F(GenImageTest, DumpsTheDrivesStartAndRecordsItsVolume) {
  struct Row {
    const char* name;
    bool formatted;
    std::uint64_t sectors;
    std::uint64_t bytes;  // the image's size
    std::uint64_t mb;     // as the message tells it
  };
  int n = 0;
  for (const Row& row : {Row{"Formatted", true, kFormattedSectors, kFormattedDumpMB * kMiB, kFormattedDumpMB},
                         Row{"Blank", false, kFormattedSectors, kMiB, 1},
                         Row{"BlankAndSmall", false, 1000, 8 * kImageBlockBytes, 1}}) {
    SCOPED_TRACE(row.name);
    drivesim::Drive& drive = row.formatted ? Formatted(++n) : AddDrive(row.sectors, ++n);
    const fs::path image = dir_ / (std::string(row.name) + ".img");
    Attach(1, drive);
    Port(1).driveLetter = devlib::VolumeRef{"/dev/stale-volume", "/media/stale"};
    drive.wire().clear();
    prompt_.answer(image.string());

    GenImage(prompt_, *ports_, 4);
    EXPECT_EQ(prompt_.takeMessages(), std::vector<std::string>{Success(row.mb, image)});
    Bytes expected = drive.userSectors(0, static_cast<std::uint32_t>(std::min(row.bytes / kSector, row.sectors)));
    expected.resize(row.bytes, 0);
    EXPECT_TRUE(ReadFile(image) == expected) << "the file differs from the drive";
    if (row.formatted) {
      EXPECT_EQ(Port(1).driveLetter.node, drivesim::diskNodeOf(drive.config().path) + "-part1");
      // The volume is flushed before the first sector is read.
      const auto entries = drive.wire().entries();
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.front().layer, drivesim::Layer::Volume);
      EXPECT_EQ(entries.front().note, "flush");
    } else {
      EXPECT_EQ(Port(1).driveLetter, devlib::VolumeRef{});
    }
  }
}

// Answers an input box with the text it offers.
class TakesTheOffer final : public platform::prompt::Prompt {
 public:
  using Prompt::message;
  void message(std::string_view text, const platform::prompt::MessageStyle&) override { messages.emplace_back(text); }
  std::optional<std::string> input(std::string_view, std::string_view, std::string_view initial) override {
    offered = initial;
    return std::string(initial);
  }
  std::string offered;
  std::vector<std::string> messages;
};

TEST_F(GenImageTest, OffersVadidImgInTheProgramsDirectory) {
  drivesim::Drive& drive = AddDrive(4096);
  Attach(0, drive);
  TakesTheOffer prompt;
  GenImage(prompt, *ports_, 1);
  const fs::path expected = dir_ / "VADID.img";
  EXPECT_EQ(prompt.offered, expected.string());
  EXPECT_EQ(prompt.messages, std::vector<std::string>{Success(1, expected)});
  EXPECT_EQ(fs::file_size(expected), kMiB);
}

// A dump that carries the record mark is written back as records: GenImage says so.
TEST_F(GenImageTest, WarnsOfAnImageThatReadsAsRecords) {
  drivesim::Drive& drive = AddDrive(4096);
  Bytes sector(kSector, 0);
  sector[kImageMarkOffset % kSector] = 'N';
  sector[kImageMarkOffset % kSector + 1] = 'T';
  PutSectors(drive.config().path, kImageMarkOffset / kSector, sector);
  Attach(0, drive);
  prompt_.answer(image_.string());
  GenImage(prompt_, *ports_, 1);
  const std::vector<std::string> messages = prompt_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], Success(1, image_));
  EXPECT_EQ(messages[1].rfind("Warning: " + image_.string() + " holds \"NT\"", 0), 0u) << messages[1];
}

// The FATs and used space come to 5 MiB; a cluster allocated further in
// stretches the dump to the cluster's end, found in whichever part of the FAT
// (16384 entries a read) it lies. A cluster that starts a MiB takes one more.
TEST_F(GenImageTest, DumpReachesTheEndOfTheHighestAllocatedCluster) {
  struct Row {
    std::uint32_t cluster;
    std::uint64_t mb;
  };
  // Cluster n lies at LBA 9979 + n.
  for (const Row& row : {Row{6405, 9}, Row{16384, 13}, Row{39173, 25}}) {
    SCOPED_TRACE(row.cluster);
    drivesim::Drive& drive = Formatted(static_cast<int>(row.cluster));
    const FatVolume volume = VolumeOf(drive);
    ASSERT_EQ(volume.perCluster, 1u);
    ASSERT_EQ(volume.clusterLba(row.cluster), 9979 + std::uint64_t{row.cluster});
    SetFatEntries(drive, row.cluster, 1, 0x0FFFFFFF);
    const Bytes data = Pattern(kSector, 99);
    PutSectors(drive.config().path, volume.clusterLba(row.cluster), data);

    const fs::path image = dir_ / ("c" + std::to_string(row.cluster) + ".img");
    Attach(0, drive);
    prompt_.answer(image.string());
    GenImage(prompt_, *ports_, 1);
    EXPECT_EQ(prompt_.takeMessages(), std::vector<std::string>{Success(row.mb, image)});
    EXPECT_EQ(fs::file_size(image), row.mb * kMiB);
    EXPECT_EQ(ReadFile(image, volume.clusterLba(row.cluster) * kSector, kSector), data);
    fs::remove(image);
  }
}

// A dump of a drive with a file on it, written back onto a blank drive, is a
// volume that fsck.fat and mtools find sound, with the file as it was.
TEST_F(GenImageTest, RoundTripsAFormattedDriveWithAFile) {
  const std::optional<std::string> fsck = FindTool("fsck.fat");
  const std::optional<std::string> mcopy = FindTool("mcopy");
  const std::optional<std::string> mdir = FindTool("mdir");
  if (!fsck || !mcopy || !mdir) GTEST_SKIP() << "needs fsck.fat and mtools";
  constexpr std::uint64_t kPartitionOffset = 63 * kSector;

  const fs::path sourceImage = dir_ / "source.img";
  drivesim::Drive& source = Formatted(1, sourceImage);
  const fs::path payload = dir_ / "payload.bin";
  const Bytes content = Pattern(300 * 1024, 42);
  WriteFile(payload, content);
  const std::string sourceVolume = "'" + sourceImage.string() + "@@" + std::to_string(kPartitionOffset) + "'";
  const CommandRun copied = RunCommand(*mcopy + " -i " + sourceVolume + " " + payload.string() + " ::/PAYLOAD.BIN");
  ASSERT_EQ(copied.exitCode, 0) << copied.output;

  Attach(0, source);
  prompt_.answer(image_.string());
  GenImage(prompt_, *ports_, 1);
  // The file's 600 clusters end past LBA 10240: the dump takes a sixth MiB,
  // which the FATs and used space alone (5 MiB) would have cut off.
  ASSERT_EQ(prompt_.takeMessages(), std::vector<std::string>{Success(6, image_)});
  const Bytes image = ReadFile(image_);
  ASSERT_EQ(image.size(), 6 * kMiB);

  const fs::path copyImage = dir_ / "copy.img";
  drivesim::Drive& copy = AddDrive(kFormattedSectors, 2, [&](drivesim::DriveConfig& c) {
    c.imageFile = copyImage.string();
  });
  ASSERT_TRUE(FlushGhostImg(copy.config().path, image_));
  EXPECT_TRUE(copy.userSectors(0, static_cast<std::uint32_t>(image.size() / kSector)) == image);
  EXPECT_TRUE(CheckImgPattern(copy.config().path, image_));
  devlib::VolumeRef letter;
  EXPECT_EQ(devlib::FindDriveLetter(copy.config().path, letter), 1) << "the table was read again";

  // fsck.fat takes no offset: the partition as a file of its own, the rest of it blank as on the drive.
  const fs::path partition = dir_ / "partition.img";
  WriteFile(partition, ReadFile(copyImage, kPartitionOffset, image.size() - kPartitionOffset));
  fs::resize_file(partition, (kFormattedSectors / kCylinder * kCylinder - 63) * kSector);
  const CommandRun checked = RunCommand(*fsck + " -n '" + partition.string() + "'");
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  EXPECT_EQ(std::count(checked.output.begin(), checked.output.end(), '\n'), 2) << checked.output;

  const std::string copyVolume = "'" + copyImage.string() + "@@" + std::to_string(kPartitionOffset) + "'";
  const CommandRun listed = RunCommand(*mdir + " -i " + copyVolume + " ::");
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("PAYLOAD  BIN"), std::string::npos) << listed.output;
  const fs::path back = dir_ / "back.bin";
  const CommandRun fetched = RunCommand(*mcopy + " -i " + copyVolume + " ::/PAYLOAD.BIN " + back.string());
  ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
  EXPECT_TRUE(ReadFile(back) == content) << "the file came back changed";
}

}  // namespace
}  // namespace fleetburn
