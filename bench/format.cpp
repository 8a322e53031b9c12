// Formats large sparse disks with our FAT32 formatter and with mkfs.fat in
// the same run, checks both with fsck.fat -n, and prints how long ours took
// against mkfs.fat and the bytes each wrote.
//
// Each size is formatted on two kinds of disk: a loop device over an image
// file with direct I/O between them, where our read-back of every zeroed
// chunk comes from the disk as on a real drive, and the image file itself,
// where it comes from the page cache. Ours formats a whole disk's partition
// at LBA 63; mkfs.fat gets the same partition (on the loop device at the
// same offset of its file, so that its writes line up as ours do) with our
// cluster size, reserved sectors and FAT count. Both times end with the
// writes synced. Every round starts from fresh sparse files; ours and
// mkfs.fat take turns at going first. The min, median and max over the
// rounds of our time as a ratio of mkfs.fat's are printed.
//
//   bench_format [--dir DIR] [--keep] [SIZE...]     SIZE: 512M, 64G, 2T, ... (default 64G 2T)
//
// The loop device needs root and the loop driver; without them that part
// says why and is skipped. Exit status: 0 both formats clean at every size
// and on every disk formatted, 1 otherwise, 77 when mkfs.fat or fsck.fat is
// missing.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "devlib/disk_layout.h"
#include "devlib/fat32_format.h"
#include "loop_device.h"
#include "platform/block_io.h"
#include "platform/debug.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using bench::FindTool;
using bench::ParseSize;
using bench::Round;
using bench::RunCounted;
using bench::ToolRun;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSectorBytes = 512;
constexpr double kGoal = 0.5;

bool MakeSparseFile(const fs::path& path, std::uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

bool SyncFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Copies the data extents of [offset, offset + length) into a file of its
// own, keeping the holes, so that fsck.fat can check a partition of a sparse
// disk image without reading terabytes of zeros.
bool CutOutSparse(const fs::path& image, std::uint64_t offset, std::uint64_t length, const fs::path& out) {
  const int in = open(image.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = to >= 0 && ftruncate(to, static_cast<off_t>(length)) == 0;
  std::vector<char> buffer(1 << 20);
  off_t at = static_cast<off_t>(offset);
  const auto end = static_cast<off_t>(offset + length);
  while (ok && at < end) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;  // ENXIO: no data after `at`
    const off_t hole = std::min(lseek(in, data, SEEK_HOLE), end);
    for (off_t pos = data; ok && pos < hole;) {
      const auto chunk = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
      const ssize_t got = pread(in, buffer.data(), chunk, pos);
      ok = got > 0 && pwrite(to, buffer.data(), static_cast<std::size_t>(got),
                             pos - static_cast<off_t>(offset)) == got;
      pos += got > 0 ? got : 0;
    }
    at = hole;
  }
  close(in);
  if (to >= 0) close(to);
  return ok;
}

// fsck.fat -n finds nothing to say beyond its banner and the summary line.
bool FsckClean(const std::string& fsck, const fs::path& image) {
  const std::string command = fsck + " -n '" + image.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  int lines = 0;
  for (char line[512]; std::fgets(line, sizeof line, pipe) != nullptr;) {
    if (std::strchr(line, '\n') != nullptr) ++lines;
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines == 2;
}

const char* Verdict(bool clean) { return clean ? "clean" : "NOT CLEAN"; }

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The disk both sides format, and where each side's partition lies.
struct Disk {
  std::uint64_t bytes = 0;
  std::uint64_t partitionSectors = 0;
  std::uint32_t sectorsPerCluster = 0;  // as ours chooses it

  std::uint64_t partitionOffset() const { return devlib::kFat32StartSector * kSectorBytes; }
  std::uint64_t partitionBytes() const { return partitionSectors * kSectorBytes; }
};

// One format of ours or of mkfs.fat.
struct Outcome {
  std::optional<double> seconds;
  std::uint64_t bytesWritten = 0;
};

Outcome FormatOurs(const std::string& target) {
  platform::block::OpenResult opened = platform::block::openBlockDevice(target);
  if (!opened.device) {
    std::fprintf(stderr, "bench_format: cannot open %s: %s\n", target.c_str(), opened.error.c_str());
    return {};
  }
  const Clock::time_point start = Clock::now();
  const bool formatted = devlib::FormatFat32Volume(*opened.device, 0, "BENCH", devlib::kFat32StartSector) == 1;
  const double seconds = SecondsSince(start);
  if (!formatted) std::fprintf(stderr, "bench_format: our format of %s failed\n", target.c_str());
  return {formatted ? std::optional(seconds) : std::nullopt, opened.device->bytesWritten()};
}

// mkfs.fat on a partition of its own, with the layout ours chooses; its
// time includes the sync that our formatter's flush does too.
Outcome FormatTheirs(const std::string& mkfs, const Disk& disk, const std::string& target) {
  const Clock::time_point start = Clock::now();
  const ToolRun run = RunCounted({mkfs, "-F", "32", "-s", std::to_string(disk.sectorsPerCluster), "-R",
                                  std::to_string(devlib::kFat32ReservedSectors), "-f",
                                  std::to_string(devlib::kFat32FatCount), "-h",
                                  std::to_string(devlib::kFat32StartSector), "-n", "BENCH", target});
  const bool formatted = run.ok && SyncFile(target);
  const double seconds = SecondsSince(start);
  if (!formatted) {
    std::fprintf(stderr, "bench_format: mkfs.fat on %s failed: %s\n", target.c_str(), run.errorOutput.c_str());
  }
  return {formatted ? std::optional(seconds) : std::nullopt, run.bytesWritten};
}

double TimeRatio(double ours, double reference) { return ours / std::max(reference, 1e-9); }

// Prints one kind of disk's line; true when every round formatted and both last formats are clean.
bool Report(const std::string& what, const std::vector<Round>& rounds, const Outcome& ours, const Outcome& theirs,
            bool oursClean, bool theirsClean) {
  const std::optional<bench::Comparison> comparison = bench::Compare(rounds, &TimeRatio);
  if (!comparison) {
    std::printf("%s: no round formatted on both sides\n", what.c_str());
  } else {
    const bench::Spread& ratio = comparison->ratio;
    std::printf("%s: our time / mkfs.fat's min %.3f median %.3f max %.3f over %d rounds; medians ours %.3f s, "
                "mkfs.fat %.3f s; bytes written ours %llu, mkfs.fat %llu; fsck.fat -n: ours %s, mkfs.fat %s; "
                "goal <= %.2f: %s\n",
                what.c_str(), ratio.min, ratio.median, ratio.max, comparison->rounds, comparison->oursMedian,
                comparison->referenceMedian, static_cast<unsigned long long>(ours.bytesWritten),
                static_cast<unsigned long long>(theirs.bytesWritten), Verdict(oursClean), Verdict(theirsClean), kGoal,
                ratio.median <= kGoal ? "met" : "MISSED");
  }
  std::fflush(stdout);
  return bench::AllSucceeded(rounds) && oursClean && theirsClean;
}

class SizeBench {
 public:
  SizeBench(std::string size, const Disk& disk, const fs::path& dir, const std::string& mkfs, const std::string& fsck)
      : size_(std::move(size)),
        disk_(disk),
        mkfs_(mkfs),
        fsck_(fsck),
        ours_(dir / ("bench-ours-" + size_ + ".img")),
        theirs_(dir / ("bench-mkfs-" + size_ + ".img")),
        cut_(dir / ("bench-" + size_ + "-partition.img")) {}

  ~SizeBench() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove(ours_, ignored);
    fs::remove(theirs_, ignored);
  }
  void keep() { keep_ = true; }

  // On loop devices over the images; none when no loop device can be had.
  std::optional<bool> onLoopDevices() {
    std::vector<Round> rounds(bench::kRounds);
    Outcome ours, theirs;
    for (int k = 0; k < bench::kRounds; ++k) {
      // mkfs.fat's file holds what lies before the partition too, so that its writes line up as ours do.
      if (!MakeSparseFile(ours_, disk_.bytes) ||
          !MakeSparseFile(theirs_, disk_.partitionOffset() + disk_.partitionBytes())) {
        return failed("cannot create the images in " + ours_.parent_path().string());
      }
      auto ourLoop = bench::LoopDevice::attach(ours_);
      auto theirLoop = bench::LoopDevice::attach(theirs_, disk_.partitionOffset(), disk_.partitionBytes());
      if (const auto* why = std::get_if<std::string>(&ourLoop)) return skipped(*why);
      if (const auto* why = std::get_if<std::string>(&theirLoop)) return skipped(*why);
      const std::string ourDevice = std::get<bench::LoopDevice>(ourLoop).path();
      const std::string theirDevice = std::get<bench::LoopDevice>(theirLoop).path();
      Round& round = rounds[static_cast<std::size_t>(k)];
      bench::InTurn(
          k,
          [&] {
            ours = FormatOurs(ourDevice);
            round.ours = ours.seconds;
          },
          [&] {
            theirs = FormatTheirs(mkfs_, disk_, theirDevice);
            round.reference = theirs.seconds;
          });
    }
    return Report(size_ + " loop device, direct I/O", rounds, ours, theirs,
                  partitionClean(ours_, disk_.partitionOffset()), partitionClean(theirs_, disk_.partitionOffset()));
  }

  // On the image files themselves: mkfs.fat's holds only the partition.
  bool onImageFiles() {
    std::vector<Round> rounds(bench::kRounds);
    Outcome ours, theirs;
    for (int k = 0; k < bench::kRounds; ++k) {
      if (!MakeSparseFile(ours_, disk_.bytes) || !MakeSparseFile(theirs_, disk_.partitionBytes())) {
        return failed("cannot create the images in " + ours_.parent_path().string());
      }
      Round& round = rounds[static_cast<std::size_t>(k)];
      bench::InTurn(
          k,
          [&] {
            ours = FormatOurs(ours_.string());
            round.ours = ours.seconds;
          },
          [&] {
            theirs = FormatTheirs(mkfs_, disk_, theirs_.string());
            round.reference = theirs.seconds;
          });
    }
    return Report(size_ + " image file", rounds, ours, theirs, partitionClean(ours_, disk_.partitionOffset()),
                  partitionClean(theirs_, 0));
  }

 private:
  // The partition at `offset` of the image, checked by fsck.fat on a copy of its data.
  bool partitionClean(const fs::path& image, std::uint64_t offset) const {
    const bool clean = CutOutSparse(image, offset, disk_.partitionBytes(), cut_) && FsckClean(fsck_, cut_);
    std::error_code ignored;
    fs::remove(cut_, ignored);
    return clean;
  }

  bool failed(const std::string& why) const {
    std::printf("%s: %s\n", size_.c_str(), why.c_str());
    return false;
  }
  std::optional<bool> skipped(const std::string& why) const {
    std::printf("%s loop device: skipped, no loop device with direct I/O: %s\n", size_.c_str(), why.c_str());
    std::fflush(stdout);
    return std::nullopt;
  }

  std::string size_;
  Disk disk_;
  std::string mkfs_, fsck_;
  fs::path ours_, theirs_, cut_;
  bool keep_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  bool keep = false;
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else if (ParseSize(arg)) {
      sizes.push_back(arg);
    } else {
      std::fprintf(stderr, "usage: bench_format [--dir DIR] [--keep] [SIZE...]  (SIZE like 512M, 64G, 2T)\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {"64G", "2T"};

  const std::optional<std::string> mkfs = FindTool("mkfs.fat");
  const std::optional<std::string> fsck = FindTool("fsck.fat");
  if (!mkfs || !fsck) {
    std::fprintf(stderr, "bench_format: mkfs.fat and fsck.fat (dosfstools) are needed\n");
    return 77;
  }
  // The formatter's trace is not what this run is about.
  platform::debug::installSink([](platform::debug::Level, std::optional<int>, std::string_view) {});

  std::printf("bench_format: our FAT32 format against mkfs.fat on sparse disks in %s, %d rounds each side\n",
              dir.c_str(), bench::kRounds);
  bool allClean = true;
  for (const std::string& size : sizes) {
    Disk disk;
    disk.bytes = *ParseSize(size);
    platform::block::Geometry geometry;
    geometry.sectorCount = disk.bytes / kSectorBytes;
    geometry.sectorSize = kSectorBytes;
    disk.partitionSectors = devlib::PartitionSectors(geometry);
    disk.sectorsPerCluster = devlib::AutoSectorsPerCluster(disk.partitionSectors, kSectorBytes);
    SizeBench bench(size, disk, dir, *mkfs, *fsck);
    if (keep) bench.keep();
    allClean = bench.onLoopDevices().value_or(true) && allClean;
    allClean = bench.onImageFiles() && allClean;
  }
  return allClean ? 0 : 1;
}
