// The read/write test's LBA pattern for dd's side of bench_rw: written to
// standard output for dd to write, or read from standard input (what dd
// read) and compared, in the same 64 KiB blocks the test moves and with the
// device library's own pattern.
//
//   bench_lba_pattern write SECTORS     the pattern of LBAs 0 .. SECTORS - 1
//   bench_lba_pattern check SECTORS     exit status 1 at the first block that differs or is missing

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "devlib/controller_access.h"

namespace {

constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kBlockSectors = 128;

bool WriteAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

bool ReadAll(std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t got = read(STDIN_FILENO, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_lba_pattern write|check SECTORS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string mode = argv[1];
  char* end = nullptr;
  const unsigned long long sectors = std::strtoull(argv[2], &end, 10);
  if (*end != '\0' || sectors == 0 || sectors > 0xFFFFFFFFull || (mode != "write" && mode != "check")) return Usage();
  const bool writing = mode == "write";

  std::vector<std::uint8_t> expected(kBlockSectors * kSectorBytes);
  std::vector<std::uint8_t> found(expected.size());
  for (std::uint64_t lba = 0; lba < sectors; lba += kBlockSectors) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSectors, sectors - lba));
    const std::size_t bytes = count * kSectorBytes;
    devlib::FillLbaPattern(expected, count, static_cast<std::uint32_t>(lba));
    if (writing) {
      if (!WriteAll(std::span(expected).first(bytes))) return 1;
      continue;
    }
    if (!ReadAll(std::span(found).first(bytes))) {
      std::fprintf(stderr, "bench_lba_pattern: the data ends before LBA %llu\n", static_cast<unsigned long long>(lba));
      return 1;
    }
    if (std::memcmp(found.data(), expected.data(), bytes) != 0) {
      std::fprintf(stderr, "bench_lba_pattern: the block at LBA %llu differs\n", static_cast<unsigned long long>(lba));
      return 1;
    }
  }
  return 0;
}
