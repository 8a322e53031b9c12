#pragma once
// JPEG pictures, decoded with libjpeg into 8-bit RGB rows: the pictures the
// windows show.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::jpeg {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, three bytes a pixel
};

struct Decoded {
  std::optional<RgbImage> image{};  // nothing when the data is no JPEG picture
  // The picture's data was corrupt or cut short: libjpeg went on and filled
  // what was missing with grey. `error` then holds its first warning.
  bool damaged = false;
  std::string error{};  // libjpeg's reason
};

// Refuses pictures beyond 8192 pixels a side, so damaged sizes cannot ask for
// huge buffers.
Decoded decode(std::span<const std::uint8_t> data);

}  // namespace platform::jpeg
