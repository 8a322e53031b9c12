#pragma once
// printf-style formatting into a text of whatever length the output takes:
// the lines of reports, logs and pages that both programs build.

#include <string>

namespace devlib {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace devlib
