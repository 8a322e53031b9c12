/*
 * Points the standard output descriptor at a temporary file while the capture lives, keeping a
 * duplicate of the old one. restore() hands it back just once, so text() and the destructor can
 * both call it; text() then reads the file from its start.
 */
#include "testsupport/standard_output_capture.h"

#include <unistd.h>

namespace testsupport {

StandardOutputCapture::StandardOutputCapture() : file_(std::tmpfile()), saved_(-1) {
  if (file_ == nullptr) return;
  // Flushing first keeps output buffered before the capture from landing in the file.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ >= 0) ::dup2(::fileno(file_), STDOUT_FILENO);
}

StandardOutputCapture::~StandardOutputCapture() {
  restore();
  if (file_ != nullptr) std::fclose(file_);
}

std::string StandardOutputCapture::text() {
  restore();
  if (file_ == nullptr) return "<no file to capture the standard output in>";
  std::string written;
  std::rewind(file_);
  for (int c; (c = std::fgetc(file_)) != EOF;) written.push_back(static_cast<char>(c));
  return written;
}

void StandardOutputCapture::restore() {
  if (saved_ < 0) return;
  // Flushing here sends output still buffered during the capture into the file before the
  // descriptor switches back.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace testsupport
