#include "platform/jpeg_picture.h"

#include <csetjmp>
#include <cstdio>

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace platform::jpeg {
namespace {

constexpr JDIMENSION kLargestSide = 8192;

// libjpeg's default error handler ends the process; this one jumps back.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool damaged;  // libjpeg warned of corrupt or missing data and went on
};

void jumpBack(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// A warning (level -1) means the data is damaged; the first one is kept.
void noteWarning(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  if (!manager->damaged) (*info->err->format_message)(info, manager->message);
  manager->damaged = true;
}

// Every object with a destructor lives outside the function that may longjmp.
bool decodeInto(std::span<const std::uint8_t> data, jpeg_decompress_struct& info, ErrorManager& errors,
                RgbImage& image, std::vector<std::uint8_t>& pixels) {
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jumpBack;
  errors.base.emit_message = noteWarning;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > kLargestSide ||
      info.image_height > kLargestSide) {
    std::snprintf(errors.message, sizeof errors.message, "picture of %ux%u pixels refused", info.image_width,
                  info.image_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
  pixels.assign(stride * info.output_height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

Decoded decode(std::span<const std::uint8_t> data) {
  Decoded result;
  if (data.empty()) {
    result.error = "no picture data";
    return result;
  }
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  RgbImage image;
  std::vector<std::uint8_t> pixels;
  const bool decoded = decodeInto(data, info, errors, image, pixels);
  result.error = errors.message;
  if (!decoded) return result;
  image.pixels = std::move(pixels);
  result.image = std::move(image);
  result.damaged = errors.damaged;
  return result;
}

}  // namespace platform::jpeg
