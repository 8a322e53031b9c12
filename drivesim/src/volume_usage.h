#pragma once
// What the system would tell of a FAT32 volume mounted from a drive's first
// partition: its size and free space, from the boot sector and the FAT.

#include <cstdint>
#include <optional>

#include "platform/block_io.h"

namespace drivesim {
class Drive;
}

namespace drivesim::detail {

// None when the first partition (or, without a partition table, the disk
// itself) holds no FAT32 file system the system would mount.
std::optional<platform::block::VolumeUsage> fat32Usage(const Drive& drive);

}  // namespace drivesim::detail
