// The transfers that set how long a drive spends on the line, against dd
// doing the same work in the same run: the read/write test's write pass and
// verify pass over the whole drive, the disk image dump and its write-back.
//
// Ours run on an emulated drive whose user data is a sparse image file
// written past the page cache, with its wire log off; dd moves the same
// bytes in the same 64 KiB blocks on the same kind of file (for the write
// pass a sparse file of the drive's size too), with direct I/O on the
// drive's side. It prints, for each, the bytes each moved (dd's as dd itself
// reports them) and our throughput as a ratio of dd's (above 1: ours is
// faster).
//
//   bench_rw [--dir FOLDER] [--keep] [SIZE]      SIZE: 64M, 4G, ... (default 4G)
//
// FOLDER must lie on a file system that takes direct I/O (tmpfs does not;
// default: the current folder). Exit status: 0 when every transfer of ours
// and of dd succeeded, 1 otherwise, 77 when dd is missing or the folder
// takes no direct I/O.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
using Seconds = std::chrono::duration<double>;

constexpr int kPort = 0;
constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kBlockBytes = 65536;
constexpr const char* kDrivePath = "\\\\?\\usbstor#disk&ven_tolvane&prod_bench#rw0";

struct Transfer {
  bool ok = false;
  std::uint64_t bytes = 0;
  Seconds time{};
  double throughput() const { return static_cast<double>(bytes) / std::max(time.count(), 1e-9); }
};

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

// A sparse file of `bytes`, as the drive's image starts out: dd's write pass goes into one.
bool MakeSparse(const fs::path& file, std::uint64_t bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) ::close(fd);
  return made;
}

Transfer Dd(const std::string& dd, std::vector<std::string> operands, std::uint64_t bytes) {
  operands.insert(operands.begin(), dd);
  operands.push_back("bs=64K");
  operands.push_back("count=" + std::to_string(bytes / kBlockBytes));
  const Clock::time_point start = Clock::now();
  const bench::ToolRun run = bench::RunCounted(operands);
  Transfer transfer;
  transfer.time = Clock::now() - start;
  const std::optional<std::uint64_t> copied = DdCopiedBytes(run.errorOutput);
  transfer.ok = run.ok && copied.has_value();
  transfer.bytes = copied.value_or(0);
  return transfer;
}

// The write and verify passes of one whole-drive cycle, split where the
// gauge turns green.
struct TestPasses {
  Transfer write;
  Transfer verify;
};

TestPasses RunTestPasses(std::uint64_t driveBytes) {
  std::vector<std::uint8_t> buffer(fleetburn::kRwBufferBytes);
  Clock::time_point verifyStart{};
  bool writing = false;
  fleetburn::CycleProgress progress([&](const fleetburn::CycleGauge& gauge) {
    if (!gauge.shown) return;
    if (gauge.colour == fleetburn::kCycleGaugeRed) writing = true;
    if (writing && gauge.colour == fleetburn::kCycleGaugeGreen && verifyStart == Clock::time_point{})
      verifyStart = Clock::now();
  });
  const Clock::time_point start = Clock::now();
  const bool ok =
      fleetburn::RWTestPercentageWithProgress(kPort, buffer, {.percentage = 100, .writeOnly = false, .cycles = 1},
                                              progress);
  const Clock::time_point end = Clock::now();
  if (verifyStart == Clock::time_point{}) verifyStart = end;
  // The flush and the settling pause lie between the passes; the pause is
  // on the virtual clock and costs nothing.
  return {{ok, driveBytes, verifyStart - start}, {ok, driveBytes, end - verifyStart}};
}

Transfer Dump(const fs::path& image, std::uint64_t bytes) {
  Transfer transfer;
  const Clock::time_point start = Clock::now();
  transfer.ok = fleetburn::ReadGhostImg(kDrivePath, image, static_cast<std::uint32_t>(bytes >> 20), &transfer.bytes);
  transfer.time = Clock::now() - start;
  return transfer;
}

// The write-back moves the whole image file.
Transfer WriteBack(const fs::path& image) {
  Transfer transfer;
  const Clock::time_point start = Clock::now();
  transfer.ok = fleetburn::FlushGhostImg(kDrivePath, image);
  transfer.time = Clock::now() - start;
  std::error_code error;
  transfer.bytes = fs::file_size(image, error);
  if (error) transfer.ok = false;
  return transfer;
}

bool Report(const char* what, const Transfer& ours, const Transfer& dd) {
  std::printf("%-13s ours %llu bytes at %7.1f MB/s, dd %llu bytes at %7.1f MB/s: ratio %.3f%s\n", what,
              static_cast<unsigned long long>(ours.bytes), ours.throughput() / 1e6,
              static_cast<unsigned long long>(dd.bytes), dd.throughput() / 1e6,
              ours.throughput() / std::max(dd.throughput(), 1e-9),
              ours.ok && dd.ok ? "" : (ours.ok ? "  (dd FAILED)" : "  (ours FAILED)"));
  std::fflush(stdout);
  return ours.ok && dd.ok;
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
  for (const fs::path& file : {driveImage, ddDisk, ourDump, ddDump}) fs::remove(file, error);

  drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(kDrivePath);
  config.sectorCount = bytes / kSectorBytes;
  config.imageFile = driveImage.string();
  config.imageDirect = true;
  config.wireLog = false;
  auto line = std::make_shared<drivesim::Line>();
  line->addDrive(config);
  drivesim::installLine(line);
  if (!devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn) || !devlib::SetPortTransport(kPort, kDrivePath, 1, 0) || !devlib::ApplyVendorOpcodeSet(kPort)) {
    std::fprintf(stderr, "bench_rw: the port could not be set up\n");
    return 1;
  }
  const devlib::PortWork work = devlib::BeginPortWork(kPort, {});

  std::printf("bench_rw: a %llu MiB drive in %s, 64 KiB commands, against dd bs=64K\n",
              static_cast<unsigned long long>(bytes >> 20), dir.c_str());
  // Ours first, then dd on its own files.
  const TestPasses passes = RunTestPasses(bytes);
  if (!MakeSparse(ddDisk, bytes)) {
    std::fprintf(stderr, "bench_rw: %s cannot be made\n", ddDisk.c_str());
    return 1;
  }
  const Transfer ddWrite =
      Dd(*dd, {"if=/dev/zero", "of=" + ddDisk.string(), "oflag=direct", "conv=notrunc,fsync"}, bytes);
  const Transfer ddVerify = Dd(*dd, {"if=" + ddDisk.string(), "of=/dev/null", "iflag=direct"}, bytes);
  const Transfer ourDumpRun = Dump(ourDump, bytes);
  const Transfer ddDumpRun =
      Dd(*dd, {"if=" + driveImage.string(), "of=" + ddDump.string(), "iflag=direct", "conv=fsync"}, bytes);
  const Transfer ourWrite = WriteBack(ourDump);
  const Transfer ddWriteBack =
      Dd(*dd, {"if=" + ddDump.string(), "of=" + ddDisk.string(), "oflag=direct", "conv=notrunc,fsync"}, bytes);

  bool ok = Report("write pass", passes.write, ddWrite);
  ok = Report("verify pass", passes.verify, ddVerify) && ok;
  ok = Report("image dump", ourDumpRun, ddDumpRun) && ok;
  ok = Report("image write", ourWrite, ddWriteBack) && ok;

  drivesim::installLine(nullptr);
  if (!keep)
    for (const fs::path& file : {driveImage, ddDisk, ourDump, ddDump}) fs::remove(file, error);
  return ok ? 0 : 1;
}
