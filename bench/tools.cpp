/*
 * Helpers the benchmarks share. They find tools on PATH, parse sizes, and run a tool with its
 * standard output discarded and its standard error captured. For each run they read the /proc I/O
 * counts before reaping, and they summarize rounds. Compare keeps only the rounds where both sides
 * have a time and hands each list to SpreadOf.
 */
#include "tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

std::optional<std::string> FindTool(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Appended last, so entries on PATH win.
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty entries are skipped, not taken as the current folder.
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseSize(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Text with no leading digits, or a value of 0, is refused.
  if (end == text.c_str() || value == 0) return std::nullopt;
  const std::string unit(end);
  // "4G" gives 4 << 30 = 4294967296; a missing unit or any other suffix is refused.
  if (unit == "M") return value << 20;
  if (unit == "G") return value << 30;
  if (unit == "T") return value << 40;
  return std::nullopt;
}

ToolRun RunCounted(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int errorPipe[2];
  // On failure the default ToolRun comes back with ok false.
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed so that read sees end of file once the child exits.
  close(errorPipe[1]);
  ToolRun run;
  // Read to the end before the wait, so that a tool with much to say cannot block on a full pipe.
  for (char chunk[4096]; spawned == 0;) {
    const ssize_t got = read(errorPipe[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.errorOutput.append(chunk, static_cast<std::size_t>(got));
  }
  close(errorPipe[0]);
  if (spawned != 0) return {};
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its /proc entry is still there to read; waitpid below
  // then reaps it.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") run.bytesRead = value;
    if (key == "wchar:") run.bytesWritten = value;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

namespace {

double Median(const std::vector<double>& sorted) {
  const std::size_t middle = sorted.size() / 2;
  // For {1, 2, 3, 4}: middle is 2, giving (2 + 3) / 2 = 2.5.
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

}  // namespace

std::filesystem::path ProgramFolder() {
  std::error_code error;
  // On error read_symlink yields an empty path, so the folder is empty too.
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

void InTurn(int round, const std::function<void()>& ours, const std::function<void()>& reference) {
  // Round 0 runs ours first, round 1 the reference first, and so on.
  if (round % 2 == 0) {
    ours();
    reference();
  } else {
    reference();
    ours();
  }
}

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // front() needs at least one value; Compare only calls this with a non-empty list.
  return {values.front(), Median(values), values.back()};
}

std::optional<Comparison> Compare(const std::vector<Round>& rounds, double (*ratio)(double ours, double reference)) {
  std::vector<double> ratios, ours, references;
  for (const Round& round : rounds) {
    if (!round.ours || !round.reference) continue;
    ratios.push_back(ratio(*round.ours, *round.reference));
    ours.push_back(*round.ours);
    references.push_back(*round.reference);
  }
  if (ratios.empty()) return std::nullopt;
  return Comparison{static_cast<int>(ratios.size()), SpreadOf(ratios), SpreadOf(ours).median,
                    SpreadOf(references).median};
}

bool AllSucceeded(const std::vector<Round>& rounds) {
  // An empty list of rounds counts as all succeeded.
  return std::all_of(rounds.begin(), rounds.end(),
                     [](const Round& round) { return round.ours.has_value() && round.reference.has_value(); });
}

}  // namespace bench
