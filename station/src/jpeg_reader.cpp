/*
 * Reads a whole file into memory and decodes it as JPEG; an image is returned only when decoding
 * produced one without damage, otherwise `error` gets the reason and nothing is returned.
 */
#include "station/jpeg_reader.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace fleetburn {

std::optional<platform::jpeg::RgbImage> ReadJpegFile(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot open " + file.string();
    return std::nullopt;
  }
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  platform::jpeg::Decoded decoded = platform::jpeg::decode(data);
  if (!decoded.image || decoded.damaged) {
    error = decoded.error;
    return std::nullopt;
  }
  return std::move(decoded.image);
}

}  // namespace fleetburn
