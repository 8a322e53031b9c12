#pragma once
// What the targets of the files share: a scratch folder of the process under
// /tmp, set as the program's directory (names without a directory land in
// it) and removed when the process ends, and a debug output that goes
// nowhere, as a fuzzer run would drown in the lines of refused files.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/debug.h"
#include "platform/paths.h"

namespace fuzz_files {

class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view target)
      : path_(std::filesystem::temp_directory_path() /
              ("tolvane-" + std::string(target) + "-" + std::to_string(::getpid()))) {
    removeLeftOvers("tolvane-" + std::string(target) + "-");
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    platform::paths::setProgramDirectory(path_);
    platform::debug::installSink([](platform::debug::Level, std::optional<int>, std::string_view) {});
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  // A run that found a crash ends by abort, and one that ran its time ends
  // without destructors: their folders go when the next run starts.
  static void removeLeftOvers(const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string digits = name.substr(prefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(digits));
      if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(entry.path(), error);
    }
  }

  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz_files
