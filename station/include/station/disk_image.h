#pragma once
// The disk image a line copies onto every drive it makes: dumping the start
// of an attached drive into an image file, writing an image back onto a
// drive, and reading the written drive's boot sector back against it. All
// drive access is READ (10) and WRITE (10) on the drive's device path.
//
// An image file is raw (the drive's sectors from LBA 0, in 64 KiB blocks) or
// a sequence of 16 392-byte records, each 32 sectors and the LBA they go to.
// A file whose bytes 16390 and 16391 read "NT" is taken for the record form;
// images stored on the lines rely on that mark.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "devlib/disk_layout.h"
#include "platform/prompt.h"
#include "station/port_record.h"

namespace fleetburn {

inline constexpr std::size_t kImageBlockBytes = 65536;  // a raw image moves 128 sectors a command
inline constexpr std::size_t kImageRecordBytes = 16392;
inline constexpr std::size_t kImageRecordDataBytes = 16384;  // 32 sectors
inline constexpr std::size_t kImageRecordLbaOffset = 16384;
inline constexpr std::size_t kImageMarkOffset = 16390;  // "NT": the record form

// Whether an image starting with `head` is in the record form.
bool IsRecordImage(std::span<const std::uint8_t> head);

// Dumps `sizeMB` MiB from LBA 0 of the drive into the image file, which is
// created anew, in whole 64 KiB blocks. The dump stops at the drive's
// capacity; the block holding its end is zero-padded. True when every block
// was read and written; on false the file holds the blocks done before.
// `dumpedBytes`, when given, receives the size of the file.
bool ReadGhostImg(std::string_view devicePath, const std::filesystem::path& imagePath, std::uint32_t sizeMB,
                  std::uint64_t* dumpedBytes = nullptr);

// The used space of the volume in MiB, plus one; 1 for no volume or one whose
// file system cannot be asked.
std::uint64_t GetUsedSpaceMB(const devlib::VolumeRef& letter);

// Writes the image onto the drive: a raw image in 64 KiB commands from LBA 0
// (a short last block padded with zeros), a record image through
// FlushGhostNTFSImg. A volume the drive carries is locked before the first
// write and dismounted after the last, so that no mounted file system is
// written under; the system then reads the partition table again. False
// when the file is missing or empty, the volume cannot be taken, a write
// fails, or `stop` is requested; sectors written stay written.
bool FlushGhostImg(std::string_view devicePath, const std::filesystem::path& imagePath, std::stop_token stop = {});
// The record form: each whole record's 32 sectors at its LBA; a trailing part
// of a record is ignored.
bool FlushGhostNTFSImg(std::string_view devicePath, const std::filesystem::path& imagePath,
                       std::stop_token stop = {});

// Reads the drive's boot sector back: 64 KiB at LBA 0, then at LBA 63 when
// LBA 0 does not start with 0xEB (behind a partition table). False when a
// read fails, the image cannot be read, or a sector read differs from the
// image where the image wrote it; sectors it did not write are not judged.
bool CheckImgPattern(std::string_view devicePath, const std::filesystem::path& imagePath,
                     std::stop_token stop = {});

// The image path GenImage offers: VADID.img in the program's directory.
std::string DefaultDumpImagePath();

// GenImage: asks for the image path, then dumps the start of the first
// attached drive among the first `portCount` ports: its file system's FATs
// and used space, and for FAT32 at least up to its highest allocated
// cluster. The volume is flushed first, so that files just copied are in
// the image. Records the drive's volume in its port record. Tells the
// outcome through `prompt`; silent when no drive is attached.
void GenImage(platform::prompt::Prompt& prompt, PortRecordTable& ports, int portCount);

}  // namespace fleetburn
