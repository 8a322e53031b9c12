#include "station/jpeg_reader.h"

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace fleetburn {
namespace {

constexpr JDIMENSION kLargestSide = 8192;

// libjpeg's own error handler ends the process; this one jumps back.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool damaged;  // libjpeg warned of corrupt or missing data and went on
};

void JumpBack(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// A warning (level -1) means the data is damaged: libjpeg fills what is
// missing with grey, which the station must not show as the picture.
void NoteWarning(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  if (!manager->damaged) (*info->err->format_message)(info, manager->message);
  manager->damaged = true;
}

// Nothing with a destructor is created here: longjmp would skip it.
bool DecodeInto(std::span<const std::uint8_t> data, jpeg_decompress_struct& info, ErrorManager& errors,
                RgbPicture& picture) {
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JumpBack;
  errors.base.emit_message = NoteWarning;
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
  picture.rgb.assign(stride * info.output_height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture.rgb.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  picture.width = static_cast<int>(info.output_width);
  picture.height = static_cast<int>(info.output_height);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return !errors.damaged;
}

}  // namespace

RgbPicture DecodeJpeg(std::span<const std::uint8_t> data, std::string& error) {
  if (data.empty()) {
    error = "no picture data";
    return {};
  }
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  RgbPicture picture;
  if (!DecodeInto(data, info, errors, picture)) {
    error = errors.message;
    return {};
  }
  return picture;
}

RgbPicture ReadJpegFile(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot open " + file.string();
    return {};
  }
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return DecodeJpeg(data, error);
}

}  // namespace fleetburn
