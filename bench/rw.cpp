// The transfers that set how long a drive spends on the line, against a
// reference doing the same work in the same run: the read/write test's
// write pass and verify pass over the whole drive, the disk image dump and
// its write-back.
//
// Ours run on an emulated drive whose user data is a sparse image file
// written and read past the page cache, with its wire log off. The
// reference moves the same bytes in the same 64 KiB blocks on the same kind
// of file, with direct I/O on the drive's side, one block after the other:
//   write pass   bench_lba_pattern writes the test's LBA pattern, made by the
//                device library's own code; neither side syncs
//   verify pass  bench_lba_pattern reads it back and compares every block
//                with the pattern, as the test does
//   image dump   dd: the drive's image into a new file, both synced at the end
//   write-back   dd: that file onto the drive, its page cache dropped first;
//                neither syncs (the drive side is direct)
// Each round starts from fresh sparse drive images; ours and the reference
// take turns at going first. It prints, for each transfer, the min, median and max over
// the rounds of our throughput as a ratio of the reference's (above 1: ours
// is faster) and each side's median time.
//
//   bench_rw [--dir FOLDER] [--keep] [SIZE]      SIZE: 64M, 4G, ... (default 4G)
//
// FOLDER must lie on a file system that takes direct I/O (tmpfs does not;
// default: the current folder). Exit status: 0 when every transfer of ours
// and of the reference succeeded, 1 otherwise, 77 when dd is missing or the folder
// takes no direct I/O.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "drivesim/line.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "station/disk_image.h"
#include "station/rw_percentage.h"
#include "tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Round;

constexpr int kPort = 0;
constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kBlockBytes = 65536;
constexpr double kGoal = 0.95;
constexpr const char* kDrivePath = "\\\\?\\usbstor#disk&ven_tolvane&prod_bench#rw0";

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Whether files in `dir` can be opened for direct I/O.
bool TakesDirectIo(const fs::path& dir) {
  const fs::path probe = dir / "bench-rw-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
  const bool direct = fd >= 0;
  if (fd >= 0) ::close(fd);
  std::error_code ignored;
  fs::remove(probe, ignored);
  return direct;
}

// The count of dd's closing "N bytes (...) copied, ..." line; none without it.
std::optional<std::uint64_t> DdCopiedBytes(const std::string& report) {
  const std::size_t copied = report.rfind(" copied");
  if (copied == std::string::npos) return std::nullopt;
  const std::size_t line = report.rfind('\n', copied);
  const char* first = report.c_str() + (line == std::string::npos ? 0 : line + 1);
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(first, &end, 10);
  if (end == first) return std::nullopt;
  return bytes;
}

// A sparse file of `bytes`, as a drive's image starts out.
bool MakeSparse(const fs::path& file, std::uint64_t bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) ::close(fd);
  return made;
}

// Writes the file's dirty pages and drops its cached ones, so that the next
// read of it comes from the disk.
bool DropCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

void Complain(const char* what, const std::string& why) {
  std::fprintf(stderr, "bench_rw: %s: %s\n", what, why.c_str());
}

// The reference side; each transfer's seconds when it ended well (and dd
// said it copied all the bytes).
class Reference {
 public:
  Reference(std::string dd, fs::path pattern, std::uint64_t bytes)
      : dd_(std::move(dd)), pattern_(std::move(pattern)), bytes_(bytes) {}

  std::optional<double> write(const fs::path& disk) const { return patternPass("write pass", "write", disk); }
  std::optional<double> verify(const fs::path& disk) const { return patternPass("verify pass", "check", disk); }
  std::optional<double> dump(const fs::path& disk, const fs::path& image) const {
    return dd("image dump", {"if=" + disk.string(), "of=" + image.string(), "iflag=direct", "conv=fsync"});
  }
  std::optional<double> writeBack(const fs::path& image, const fs::path& disk) const {
    return dd("write-back", {"if=" + image.string(), "of=" + disk.string(), "oflag=direct", "conv=notrunc"});
  }

 private:
  std::optional<double> patternPass(const char* what, const char* mode, const fs::path& disk) const {
    const Clock::time_point start = Clock::now();
    const bench::ToolRun run =
        bench::RunCounted({pattern_.string(), mode, disk.string(), std::to_string(bytes_ / kSectorBytes)});
    const double seconds = SecondsSince(start);
    if (run.ok) return seconds;
    Complain(what, "the reference failed: " + run.errorOutput);
    return std::nullopt;
  }

  std::optional<double> dd(const char* what, std::vector<std::string> operands) const {
    operands.insert(operands.begin(), dd_);
    operands.push_back("bs=64K");
    operands.push_back("count=" + std::to_string(bytes_ / kBlockBytes));
    const Clock::time_point start = Clock::now();
    const bench::ToolRun run = bench::RunCounted(operands);
    const double seconds = SecondsSince(start);
    if (run.ok && DdCopiedBytes(run.errorOutput) == bytes_) return seconds;
    Complain(what, "dd failed: " + run.errorOutput);
    return std::nullopt;
  }

  std::string dd_;
  fs::path pattern_;
  std::uint64_t bytes_;
};

// Our side: the station's own transfers on an emulated drive.
class Ours {
 public:
  Ours(fs::path image, std::uint64_t bytes) : image_(std::move(image)), bytes_(bytes) {}

  // The port that reaches the drive; once, before the first round.
  static bool setUpPort() {
    return devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn) &&
           devlib::SetPortTransport(kPort, kDrivePath, 1, 0) && devlib::ApplyVendorOpcodeSet(kPort);
  }

  // A new drive on a fresh sparse image, where the port looks.
  bool fresh() {
    drivesim::installLine(nullptr);
    std::error_code ignored;
    fs::remove(image_, ignored);
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(kDrivePath);
    config.sectorCount = bytes_ / kSectorBytes;
    config.imageFile = image_.string();
    config.imageDirect = true;
    config.wireLog = false;
    auto line = std::make_shared<drivesim::Line>();
    line->addDrive(config);
    drivesim::installLine(line);
    return fs::exists(image_, ignored);
  }

  // The write and verify passes of one whole-drive cycle, split where the
  // gauge turns green. The flush and the settling pause lie between them;
  // the pause is on the virtual clock and costs nothing.
  void testPasses(Round& write, Round& verify) const {
    // The port's own work buffer, as the station's worker passes it.
    const std::shared_ptr<devlib::PortBuffers> buffers = devlib::PortBuffersOf(kPort);
    if (buffers == nullptr) {
      Complain("read/write test", "the port's buffers could not be had");
      return;
    }
    std::optional<Clock::time_point> verifyStart;
    bool writing = false;
    fleetburn::CycleProgress progress([&](const fleetburn::CycleGauge& gauge) {
      if (!gauge.shown) return;
      if (gauge.colour == fleetburn::kCycleGaugeRed) writing = true;
      if (writing && gauge.colour == fleetburn::kCycleGaugeGreen && !verifyStart) verifyStart = Clock::now();
    });
    const devlib::PortWork work = devlib::BeginPortWork(kPort, {});
    const Clock::time_point start = Clock::now();
    const bool ok = fleetburn::RWTestPercentageWithProgress(
        kPort, buffers->workBuffer1(), {.percentage = 100, .writeOnly = false, .cycles = 1}, progress);
    const Clock::time_point end = Clock::now();
    if (!ok || !verifyStart) {
      Complain("read/write test", "our side failed");
      return;
    }
    write.ours = std::chrono::duration<double>(*verifyStart - start).count();
    verify.ours = std::chrono::duration<double>(end - *verifyStart).count();
  }

  std::optional<double> dump(const fs::path& image) const {
    const Clock::time_point start = Clock::now();
    std::uint64_t dumped = 0;
    const bool ok = fleetburn::ReadGhostImg(kDrivePath, image, static_cast<std::uint32_t>(bytes_ >> 20), &dumped);
    const double seconds = SecondsSince(start);
    if (ok && dumped == bytes_) return seconds;
    Complain("image dump", "our side failed");
    return std::nullopt;
  }

  std::optional<double> writeBack(const fs::path& image) const {
    const Clock::time_point start = Clock::now();
    const bool ok = fleetburn::FlushGhostImg(kDrivePath, image);
    const double seconds = SecondsSince(start);
    if (ok) return seconds;
    Complain("write-back", "our side failed");
    return std::nullopt;
  }

 private:
  fs::path image_;
  std::uint64_t bytes_;
};

// Our throughput over the reference's, of the same bytes.
double ThroughputRatio(double ours, double reference) { return reference / std::max(ours, 1e-9); }

bool Report(const char* what, const std::vector<Round>& rounds) {
  const std::optional<bench::Comparison> comparison = bench::Compare(rounds, &ThroughputRatio);
  if (!comparison) {
    std::printf("%-12s no round succeeded on both sides\n", what);
    return false;
  }
  const bench::Spread& ratio = comparison->ratio;
  std::printf("%-12s our throughput / the reference's min %.3f median %.3f max %.3f over %d rounds; medians ours %.2f s, "
              "reference %.2f s;"
              " goal >= %.2f: %s\n",
              what, ratio.min, ratio.median, ratio.max, comparison->rounds, comparison->oursMedian,
              comparison->referenceMedian, kGoal, ratio.median >= kGoal ? "met" : "MISSED");
  std::fflush(stdout);
  return bench::AllSucceeded(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::current_path();
  bool keep = false;
  std::uint64_t bytes = std::uint64_t{4} << 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else if (const auto size = bench::ParseSize(arg); size && *size % (std::uint64_t{1} << 20) == 0) {
      bytes = *size;
    } else {
      std::fprintf(stderr, "usage: bench_rw [--dir FOLDER] [--keep] [SIZE]  (SIZE like 64M, 4G: whole MiB)\n");
      return 2;
    }
  }
  const std::optional<std::string> dd = bench::FindTool("dd");
  if (!dd) {
    std::fprintf(stderr, "bench_rw: dd is needed\n");
    return 77;
  }
  const fs::path pattern = bench::ProgramFolder() / "bench_lba_pattern";
  if (::access(pattern.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_rw: %s is missing; build the bench_lba_pattern target\n", pattern.c_str());
    return 1;
  }
  std::error_code error;
  fs::create_directories(dir, error);
  if (!TakesDirectIo(dir)) {
    std::fprintf(stderr, "bench_rw: %s takes no direct I/O (tmpfs?); give --dir a folder on disk\n", dir.c_str());
    return 77;
  }
  platform::debug::installSink([](platform::debug::Level, std::optional<int>, std::string_view) {});
  const platform::clock::ScopedFastClock virtualPauses;

  const fs::path driveImage = dir / "bench-rw-drive.img";
  const fs::path ddDisk = dir / "bench-rw-dd.img";
  const fs::path ourDump = dir / "bench-rw-dump-ours.img";
  const fs::path ddDump = dir / "bench-rw-dump-dd.img";
  const std::array files{driveImage, ddDisk, ourDump, ddDump};
  for (const fs::path& file : files) fs::remove(file, error);

  std::printf("bench_rw: a %llu MiB drive in %s, 64 KiB commands, %d rounds each side\n",
              static_cast<unsigned long long>(bytes >> 20), dir.c_str(), bench::kRounds);
  std::fflush(stdout);
  Ours ours(driveImage, bytes);
  const Reference reference(*dd, pattern, bytes);
  if (!ours.fresh() || !Ours::setUpPort()) {
    std::fprintf(stderr, "bench_rw: the port could not be set up\n");
    return 1;
  }
  std::vector<Round> write(bench::kRounds), verify(bench::kRounds), dump(bench::kRounds), writeBack(bench::kRounds);
  for (int k = 0; k < bench::kRounds; ++k) {
    const auto index = static_cast<std::size_t>(k);
    if (!ours.fresh() || !MakeSparse(ddDisk, bytes)) {
      std::fprintf(stderr, "bench_rw: the drives could not be set up in %s\n", dir.c_str());
      return 1;
    }
    bench::InTurn(
        k, [&] { ours.testPasses(write[index], verify[index]); },
        [&] {
          write[index].reference = reference.write(ddDisk);
          verify[index].reference = reference.verify(ddDisk);
        });
    bench::InTurn(
        k, [&] { dump[index].ours = ours.dump(ourDump); },
        [&] { dump[index].reference = reference.dump(driveImage, ddDump); });
    if (!DropCache(ourDump) || !DropCache(ddDump)) {
      std::fprintf(stderr, "bench_rw: the dumps' cached pages could not be dropped\n");
      return 1;
    }
    bench::InTurn(
        k, [&] { writeBack[index].ours = ours.writeBack(ourDump); },
        [&] { writeBack[index].reference = reference.writeBack(ddDump, ddDisk); });
  }

  bool ok = Report("write pass", write);
  ok = Report("verify pass", verify) && ok;
  ok = Report("image dump", dump) && ok;
  ok = Report("write-back", writeBack) && ok;

  drivesim::installLine(nullptr);
  if (!keep)
    for (const fs::path& file : files) fs::remove(file, error);
  return ok ? 0 : 1;
}
