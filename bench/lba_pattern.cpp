// The reference side of bench_rw's read/write test passes: the test's LBA
// pattern, made by the device library's own code, written into a file or
// read back from it and compared, in the same 64 KiB blocks as the test and
// with direct I/O, one block after the other in one process, as the test
// does; nothing else.
//
//   bench_lba_pattern write FILE SECTORS     the pattern of LBAs 0 .. SECTORS - 1 into FILE (not cut)
//   bench_lba_pattern check FILE SECTORS     exit status 1 at the first block that differs or cannot be read

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "devlib/controller_access.h"

namespace {

constexpr std::size_t kSectorBytes = 512;
constexpr std::size_t kBlockSectors = 128;
constexpr std::size_t kBlockBytes = kBlockSectors * kSectorBytes;
constexpr std::size_t kDirectAlignment = 4096;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t, FreeDeleter>;

AlignedBytes AlignedBlock() {
  return AlignedBytes(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, kBlockBytes)));
}

bool Move(bool writing, int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const auto at = static_cast<off_t>(offset);
    const ssize_t moved = writing ? pwrite(fd, bytes.data(), bytes.size(), at) : pread(fd, bytes.data(), bytes.size(), at);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(moved));
    offset += static_cast<std::uint64_t>(moved);
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_lba_pattern write|check FILE SECTORS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string mode = argv[1];
  const char* file = argv[2];
  char* end = nullptr;
  const unsigned long long sectors = std::strtoull(argv[3], &end, 10);
  if (*end != '\0' || sectors == 0 || sectors > 0xFFFFFFFFull || (mode != "write" && mode != "check")) return Usage();
  const bool writing = mode == "write";

  const int fd = open(file, (writing ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
  const AlignedBytes block = AlignedBlock();
  if (fd < 0 || !block) {
    std::fprintf(stderr, "bench_lba_pattern: %s: %s\n", file, std::strerror(errno));
    return 1;
  }
  const std::span<std::uint8_t> data(block.get(), kBlockBytes);
  std::uint8_t expected[kBlockBytes];
  for (std::uint64_t lba = 0; lba < sectors; lba += kBlockSectors) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSectors, sectors - lba));
    const std::size_t bytes = count * kSectorBytes;
    if (writing) {
      devlib::FillLbaPattern(data, count, static_cast<std::uint32_t>(lba));
    } else {
      devlib::FillLbaPattern(expected, count, static_cast<std::uint32_t>(lba));
    }
    if (!Move(writing, fd, data.first(bytes), lba * kSectorBytes)) {
      std::fprintf(stderr, "bench_lba_pattern: %s at LBA %llu: %s\n", file, static_cast<unsigned long long>(lba),
                   std::strerror(errno));
      close(fd);
      return 1;
    }
    if (!writing && std::memcmp(data.data(), expected, bytes) != 0) {
      std::fprintf(stderr, "bench_lba_pattern: the block at LBA %llu differs\n", static_cast<unsigned long long>(lba));
      close(fd);
      return 1;
    }
  }
  const int closed = close(fd);
  return closed == 0 ? 0 : 1;
}
