#pragma once
// What the benchmarks share: finding and running the standard tools they
// compare with, sizes given on the command line, and timing ours against the
// reference in alternating rounds.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The folder this program lies in, where the benchmarks' helpers are built.
std::filesystem::path ProgramFolder();

// Every comparison runs ours and the reference this many times each.
inline constexpr int kRounds = 5;

// One round: how long each side took, in seconds; none for a side that failed.
struct Round {
  std::optional<double> ours;
  std::optional<double> reference;
};

// Runs both, ours first in even rounds and the reference first in odd ones,
// so that neither always meets what the other left behind (a warm cache, a
// disk still writing back).
void InTurn(int round, const std::function<void()>& ours, const std::function<void()>& reference);

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};
// Of at least one value; the median of an even count is the mean of the middle two.
Spread SpreadOf(std::vector<double> values);

// The rounds in which both sides succeeded: the spread of `ratio(ours,
// reference)` over them, and each side's median time.
struct Comparison {
  int rounds = 0;
  Spread ratio;
  double oursMedian = 0;
  double referenceMedian = 0;
};
// None when no round succeeded on both sides.
std::optional<Comparison> Compare(const std::vector<Round>& rounds, double (*ratio)(double ours, double reference));

// Every round succeeded on both sides.
bool AllSucceeded(const std::vector<Round>& rounds);

}  // namespace bench
