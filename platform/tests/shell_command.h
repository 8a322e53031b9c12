#pragma once
// A shell command's standard output, trailing blanks and line ends cut: for
// the tests that attach loop devices with losetup.

#include <stdio.h>

#include <array>
#include <string>

namespace platform::shell {

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) out += chunk.data();
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace platform::shell
