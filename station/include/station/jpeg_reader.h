#pragma once
// JPEG pictures the station shows (the board layout pictures of the error
// dialog), decoded through libjpeg into 8-bit RGB rows.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fleetburn {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width x height x 3, row by row

  bool empty() const { return width == 0 || height == 0; }
};

// The picture in `data`; an empty picture, with the reason in `error`, for
// data that is not a whole JPEG picture or one larger than 8192 pixels a side.
RgbPicture DecodeJpeg(std::span<const std::uint8_t> data, std::string& error);

// The picture in `file`; empty, with the reason, when it cannot be read.
RgbPicture ReadJpegFile(const std::filesystem::path& file, std::string& error);

}  // namespace fleetburn
