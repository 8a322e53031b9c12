/*
 * Keeps the drive's user data in 128-sector chunks, either in memory or in an image file. Host
 * reads and writes split each request at chunk boundaries and pass every piece to loadPiece or
 * storeInChunk. A chunk written whole with 0xFF becomes a mark in onesRuns_, and any other written
 * chunk gets an entry in chunks_. The injected read and write errors are checked before any bytes
 * move. Corrupted words are applied only to the copy handed back, so the stored data stays as
 * written.
 */
#include "lba_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace drivesim::detail {
namespace {

constexpr std::uint8_t kOnes = 0xff;

bool allOnes(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == kOnes; });
}

// The first of `lbas` inside [lba, lba + sectors), if any.
std::optional<std::uint64_t> firstIn(const std::vector<std::uint64_t>& lbas, std::uint64_t lba, std::uint64_t sectors) {
  for (const std::uint64_t bad : lbas) {
    // Comparing `bad - lba` avoids computing lba + sectors, which could overflow; with lba 10 and
    // 4 sectors, LBA 13 gives 3 and matches, 14 gives 4 and does not.
    if (bad >= lba && bad - lba < sectors) return bad;
  }
  return std::nullopt;
}

}  // namespace

LbaStore::LbaStore(const DriveConfig& config)
    : sectorCount_(config.sectorCount),
      direct_(config.imageDirect),
      readErrors_(config.lbaReadErrors),
      writeErrors_(config.lbaWriteErrors),
      corruptions_(config.corruptedSectors) {
  if (!config.imageFile.empty()) openImage(config.imageFile);
}

LbaStore::~LbaStore() {
  if (imageFd_ >= 0) ::close(imageFd_);
}

void LbaStore::openImage(const std::string& file) {
  // Leaves imageError_ set, so fileBacked() stays true and the data never falls back to memory;
  // every later host read and write then fails.
  const auto failed = [&](const std::string& what) {
    imageError_ = file + ": " + what;
    if (imageFd_ >= 0) ::close(imageFd_);
    imageFd_ = -1;
  };
  imageFd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (direct_ ? O_DIRECT : 0), 0644);
  if (imageFd_ < 0) return failed(std::system_category().message(errno));
  // A direct image needs the aligned buffer to yield a whole chunk; an empty span is taken as
  // having no memory for it.
  if (direct_ && bounce_.first(kChunkBytes).empty()) return failed("no memory for direct transfers");
  struct stat status {};
  if (::fstat(imageFd_, &status) != 0) return failed(std::system_category().message(errno));
  if (!S_ISREG(status.st_mode)) return failed("not a regular file");
  const auto bytes = static_cast<std::uint64_t>(status.st_size);
  // A file already big enough is left as it is; with 1000 sectors a 512000-byte file returns here,
  // while a 511999-byte one floors to 999 sectors and is grown.
  if (bytes / kSectorBytes >= sectorCount_) return;
  if (::ftruncate(imageFd_, static_cast<off_t>(sectorCount_ * kSectorBytes)) != 0) {
    failed(std::system_category().message(errno));
  }
}

std::optional<std::uint64_t> LbaStore::read(std::uint64_t lba, std::span<std::uint8_t> out) const {
  const std::uint64_t sectors = out.size() / kSectorBytes;
  if (const auto bad = firstIn(readErrors_, lba, sectors)) return bad;
  // Either an I/O failure or an image error reports the request's first LBA, not the sector that
  // failed.
  if (!readAll(lba, out)) return lba;
  for (const auto& c : corruptions_) {
    // The mask's low byte goes to the word's first byte; word 3 of the second sector of the
    // request lands at 512 + 6 = 518.
    if (c.lba < lba || c.lba - lba >= sectors || c.word >= kSectorBytes / 2) continue;
    const std::size_t at = static_cast<std::size_t>(c.lba - lba) * kSectorBytes + 2u * c.word;
    out[at] ^= static_cast<std::uint8_t>(c.mask);
    out[at + 1] ^= static_cast<std::uint8_t>(c.mask >> 8);
  }
  return std::nullopt;
}

void LbaStore::readStored(std::uint64_t lba, std::span<std::uint8_t> out) const {
  if (!readAll(lba, out)) std::fill(out.begin(), out.end(), std::uint8_t{0});
}

bool LbaStore::readAll(std::uint64_t lba, std::span<std::uint8_t> out) const {
  if (!imageError_.empty()) return false;
  std::size_t offset = 0;
  // Splits at chunk boundaries: 16 sectors from LBA 120 become 8 in chunk 0 (from sector 120) and
  // 8 in chunk 1; trailing bytes short of a sector are left untouched.
  while (offset + kSectorBytes <= out.size()) {
    const std::uint64_t chunk = lba / kChunkSectors;
    const std::size_t first = static_cast<std::size_t>(lba % kChunkSectors);
    const std::size_t sectors = std::min(kChunkSectors - first, (out.size() - offset) / kSectorBytes);
    if (!loadPiece(chunk, first, out.subspan(offset, sectors * kSectorBytes))) return false;
    lba += sectors;
    offset += sectors * kSectorBytes;
  }
  return true;
}

bool LbaStore::loadPiece(std::uint64_t chunk, std::size_t firstSector, std::span<std::uint8_t> part) const {
  // The mark is checked first because in the file such a chunk is a hole that would read as zeros.
  if (inOnesRun(chunk)) {
    std::fill(part.begin(), part.end(), kOnes);
    return true;
  }
  if (!fileBacked()) {
    if (const auto found = chunks_.find(chunk); found != chunks_.end()) {
      const auto from = found->second.bytes.begin() + static_cast<std::ptrdiff_t>(firstSector * kSectorBytes);
      std::copy_n(from, part.size(), part.begin());
    } else {
      std::fill(part.begin(), part.end(), std::uint8_t{0});
    }
    return true;
  }
  // A direct read lands in the part itself when the part is aligned for it
  // (as a whole chunk of the drive's reply buffer is), else in the aligned
  // buffer first; a part never passes a chunk.
  const bool bounced = direct_ && !AlignedBuffer::aligned(part.data());
  const std::span<std::uint8_t> into = bounced ? bounce_.first(part.size()) : part;
  std::size_t done = 0;
  const std::uint64_t at = (chunk * kChunkSectors + firstSector) * kSectorBytes;
  while (done < part.size()) {
    const ssize_t got = ::pread(imageFd_, into.data() + done, part.size() - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;  // past the end of a file cut since: nothing written there
    done += static_cast<std::size_t>(got);
  }
  if (bounced) std::copy_n(into.begin(), done, part.begin());
  // Bytes the file did not supply, past a short read, read as zeros like unwritten data.
  std::fill(part.begin() + static_cast<std::ptrdiff_t>(done), part.end(), std::uint8_t{0});
  return true;
}

bool LbaStore::putInFile(std::uint64_t chunk, std::size_t firstSector, std::span<const std::uint8_t> part) {
  // A direct write goes from the part itself when the part is aligned for it
  // (as a host's page-aligned buffer is), else through the aligned buffer.
  if (direct_ && !AlignedBuffer::aligned(part.data())) {
    const std::span<std::uint8_t> aligned = bounce_.first(part.size());
    std::copy(part.begin(), part.end(), aligned.begin());
    part = aligned;
  }
  std::size_t done = 0;
  const std::uint64_t at = (chunk * kChunkSectors + firstSector) * kSectorBytes;
  while (done < part.size()) {
    const ssize_t put = ::pwrite(imageFd_, part.data() + done, part.size() - done, static_cast<off_t>(at + done));
    if (put < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure rather than looping forever.
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::optional<std::uint64_t> LbaStore::write(std::uint64_t lba, std::span<const std::uint8_t> in) {
  if (const auto bad = firstIn(writeErrors_, lba, in.size() / kSectorBytes)) return bad;
  if (!imageError_.empty()) return lba;
  std::size_t offset = 0;
  while (offset + kSectorBytes <= in.size()) {
    const std::uint64_t chunk = lba / kChunkSectors;
    const std::size_t first = static_cast<std::size_t>(lba % kChunkSectors);
    const std::size_t sectors = std::min(kChunkSectors - first, (in.size() - offset) / kSectorBytes);
    // Pieces before the failing one stay stored; the LBA returned is where the failing piece
    // starts.
    if (!storeInChunk(chunk, first, in.subspan(offset, sectors * kSectorBytes))) return lba;
    lba += sectors;
    offset += sectors * kSectorBytes;
  }
  return std::nullopt;
}

bool LbaStore::storeInChunk(std::uint64_t chunk, std::size_t firstSector, std::span<const std::uint8_t> part) {
  const bool ones = allOnes(part);
  // Only a whole chunk becomes a mark; if punching the hole fails, the code falls through and
  // writes the 0xFF bytes like any other data.
  if (ones && part.size() == kChunkBytes) {
    // In the file the chunk becomes a hole; where holes cannot be made, the bytes go in.
    const bool marked = !fileBacked() || ::fallocate(imageFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                                     static_cast<off_t>(chunk * kChunkBytes),
                                                     static_cast<off_t>(kChunkBytes)) == 0;
    if (marked) {
      chunks_.erase(chunk);
      addOnesChunk(chunk);
      return true;
    }
  }
  // A partial all-0xFF write into a marked chunk changes nothing it would read back.
  if (ones && inOnesRun(chunk)) return true;  // nothing changes
  DataChunk* data = materialise(chunk);
  if (data == nullptr) return false;
  if (fileBacked()) {
    if (!putInFile(chunk, firstSector, part)) return false;
  } else {
    std::copy(part.begin(), part.end(), data->bytes.begin() + static_cast<std::ptrdiff_t>(firstSector * kSectorBytes));
  }
  // In file mode DataChunk has no bytes, but it still records which sectors were written for
  // storedSectors().
  for (std::size_t s = firstSector; s < firstSector + part.size() / kSectorBytes; ++s) data->written.set(s);
  return true;
}

std::size_t LbaStore::storedSectors() const {
  std::size_t sectors = 0;
  // Every chunk of a run counts all 128 sectors; a run 4..6 gives 384.
  for (const auto& [first, last] : onesRuns_) sectors += static_cast<std::size_t>(last - first + 1) * kChunkSectors;
  for (const auto& entry : chunks_) sectors += entry.second.written.count();
  return sectors;
}

bool LbaStore::inOnesRun(std::uint64_t chunk) const {
  // The run that could hold the chunk is the last one starting at or before it; with a run 2..5,
  // chunk 4 finds it and 5 >= 4.
  auto after = onesRuns_.upper_bound(chunk);
  if (after == onesRuns_.begin()) return false;
  return std::prev(after)->second >= chunk;
}

// Joins the chunk to the runs next to it.
void LbaStore::addOnesChunk(std::uint64_t chunk) {
  if (inOnesRun(chunk)) return;
  std::uint64_t first = chunk;
  std::uint64_t last = chunk;
  const auto after = onesRuns_.upper_bound(chunk);
  if (after != onesRuns_.end() && after->first == chunk + 1) {
    last = after->second;
    onesRuns_.erase(after);
  }
  // The lookup is repeated because erasing `after` invalidated it; with runs 0..2 and 4..7, adding
  // 3 joins both into 0..7.
  const auto before = onesRuns_.upper_bound(chunk);
  if (before != onesRuns_.begin() && std::prev(before)->second + 1 == chunk) {
    first = std::prev(before)->first;
    onesRuns_.erase(std::prev(before));
  }
  onesRuns_[first] = last;
}

// Splits the run that holds the chunk around it.
void LbaStore::removeOnesChunk(std::uint64_t chunk) {
  // The chunk must lie in a run; removing 3 from 0..7 leaves 0..2 and 4..7.
  auto run = std::prev(onesRuns_.upper_bound(chunk));
  const std::uint64_t first = run->first;
  const std::uint64_t last = run->second;
  onesRuns_.erase(run);
  if (first < chunk) onesRuns_[first] = chunk - 1;
  if (chunk < last) onesRuns_[chunk + 1] = last;
}

// The chunk with bytes of its own: all 0xFF and written when it stood in a
// run, zeros and unwritten when it was never written. With an image file the
// bytes go there (the part of the chunk that lies on the drive); nullptr when
// the file takes them not.
LbaStore::DataChunk* LbaStore::materialise(std::uint64_t chunk) {
  if (const auto found = chunks_.find(chunk); found != chunks_.end()) return &found->second;
  DataChunk data;
  if (inOnesRun(chunk)) {
    if (fileBacked()) {
      const std::uint64_t first = chunk * kChunkSectors;
      // Only the sectors that lie on the drive are filled; with 1000 sectors, chunk 7 starts at
      // 896 and gets 104, and a chunk wholly past the end gets none.
      const std::uint64_t onDrive =
          first < sectorCount_ ? std::min<std::uint64_t>(kChunkSectors, sectorCount_ - first) : 0;
      const std::vector<std::uint8_t> ones(static_cast<std::size_t>(onDrive) * kSectorBytes, kOnes);
      // The 0xFF bytes are written into the hole before the mark is removed, so a failure leaves
      // the chunk still marked and still reading as 0xFF.
      if (!putInFile(chunk, 0, ones)) return nullptr;
    } else {
      data.bytes.assign(kChunkBytes, kOnes);
    }
    removeOnesChunk(chunk);
    data.written.set();
  } else if (!fileBacked()) {
    // A never-written file-backed chunk holds no bytes, since the file keeps them.
    data.bytes.assign(kChunkBytes, 0);
  }
  return &chunks_.emplace(chunk, std::move(data)).first->second;
}

}  // namespace drivesim::detail
