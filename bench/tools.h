#pragma once
// What the benchmarks share: finding and running the standard tools they
// compare with, and sizes given on the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The tool's path on PATH (and the system folders); none when missing.
std::optional<std::string> FindTool(const std::string& name);

// "512M", "64G", "2T": bytes; none for anything else or 0.
std::optional<std::uint64_t> ParseSize(const std::string& text);

struct ToolRun {
  bool ok = false;
  std::uint64_t bytesRead = 0;     // what the process received from its read calls
  std::uint64_t bytesWritten = 0;  // what the process handed to its write calls
  std::string errorOutput;         // what it wrote to its standard error
};

// Runs the tool with its standard output discarded and its standard error
// kept; reads the process's I/O counts before it is reaped.
ToolRun RunCounted(const std::vector<std::string>& argv);

}  // namespace bench
