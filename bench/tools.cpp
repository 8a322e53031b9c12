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
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseSize(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || value == 0) return std::nullopt;
  const std::string unit(end);
  if (unit == "M") return value << 20;
  if (unit == "G") return value << 30;
  if (unit == "T") return value << 40;
  return std::nullopt;
}

namespace {

// Reads the pipe to its end, so that a tool with much to say cannot block on a full pipe.
std::string ReadToEnd(int fd) {
  std::string text;
  for (char chunk[4096];;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// Starts the tool with the given descriptors as its standard input and
// output (-1: /dev/null) and `errorFd` as its standard error; 0 when it could not start.
pid_t Spawn(const std::vector<std::string>& argv, int inputFd, int outputFd, int errorFd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

bool ExitedClean(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(const std::vector<double>& sorted) {
  const std::size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

}  // namespace

ToolRun RunCounted(const std::vector<std::string>& argv) {
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = Spawn(argv, -1, -1, errorPipe[1]);
  close(errorPipe[1]);
  ToolRun run;
  if (pid != 0) run.errorOutput = ReadToEnd(errorPipe[0]);
  close(errorPipe[0]);
  if (pid == 0) return {};
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") run.bytesRead = value;
    if (key == "wchar:") run.bytesWritten = value;
  }
  run.ok = ExitedClean(pid);
  return run;
}

ToolRun RunPipeline(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  int errorPipe[2];
  int dataPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return {};
  if (pipe2(dataPipe, O_CLOEXEC) != 0) {
    close(errorPipe[0]);
    close(errorPipe[1]);
    return {};
  }
  const pid_t writer = Spawn(first, -1, dataPipe[1], errorPipe[1]);
  close(dataPipe[1]);
  const pid_t reader = Spawn(second, dataPipe[0], -1, errorPipe[1]);
  close(dataPipe[0]);
  close(errorPipe[1]);
  ToolRun run;
  run.errorOutput = ReadToEnd(errorPipe[0]);
  close(errorPipe[0]);
  const bool writerOk = writer != 0 && ExitedClean(writer);
  const bool readerOk = reader != 0 && ExitedClean(reader);
  run.ok = writerOk && readerOk;
  return run;
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

void InTurn(int round, const std::function<void()>& ours, const std::function<void()>& reference) {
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
  return std::all_of(rounds.begin(), rounds.end(),
                     [](const Round& round) { return round.ours.has_value() && round.reference.has_value(); });
}

}  // namespace bench
