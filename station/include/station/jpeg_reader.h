#pragma once
// JPEG pictures the station shows (the board layout pictures of the error
// dialog), read from their files.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/jpeg_picture.h"

namespace fleetburn {

// The picture in `file`; nothing, with the reason in `error`, when it cannot
// be read, is no whole JPEG picture (damaged data decodes with grey in place
// of what is missing, which the station must not show as the picture), or is
// larger than 8192 pixels a side.
std::optional<platform::jpeg::RgbImage> ReadJpegFile(const std::filesystem::path& file, std::string& error);

}  // namespace fleetburn
