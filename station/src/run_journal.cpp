/*
 * Keeps a small journal of a run's end, so that rows meant for the result log and the counters
 * meant for VADID.log can still be finished after a crash. The journal holds a magic line, the
 * log's path, the log offset where the rows start, the two counters and the rows' byte count, then
 * a blank line and the rows themselves. ReplayRunJournal reads a journal left on disk, appends
 * whatever part of the rows the log lacks, and then writes the counters. It removes the journal
 * only after both succeed, and a journal that cannot be parsed is renamed aside.
 */
#include "station/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/private_profile.h"

namespace fleetburn {
namespace {

constexpr std::string_view kMagic = "Fleetburn run journal 1";

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Trailing text, a sign or an empty string gives nothing, so "12x" and "" are both rejected.
std::optional<std::uint64_t> NumberOf(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The line at `at`, without its LF; `at` moves past it. Nothing when no LF follows.
std::optional<std::string_view> NextLine(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// The value of "key=value" on the next line.
std::optional<std::string_view> NextValue(std::string_view text, std::size_t& at, std::string_view key) {
  const std::optional<std::string_view> line = NextLine(text, at);
  // The key must be followed at once by '=', so "Offsetx=5" fails for "Offset"; an empty value
  // after '=' still passes here.
  if (!line || !line->starts_with(key) || line->size() <= key.size() || (*line)[key.size()] != '=') {
    return std::nullopt;
  }
  return line->substr(key.size() + 1);
}

std::optional<std::string> ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A read cut short by an I/O error gives nothing rather than a shorter text.
  if (in.bad()) return std::nullopt;
  return text;
}

// Puts the journal's rows at its place in its log: nothing to do when they
// stand there; the rest written when an append was cut off. Empty when they
// are in place, else why not.
std::string PutRows(const RunJournal& journal) {
  // Without O_CREAT a missing log fails instead of being made anew; writes go at explicit offsets,
  // not by appending.
  const int fd = ::open(journal.log.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return journal.log.string() + " cannot be opened: " + ErrnoText(errno);
  std::string problem;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    problem = journal.log.string() + " cannot be measured: " + ErrnoText(errno);
  } else if (static_cast<std::uint64_t>(status.st_size) < journal.offset ||
             static_cast<std::uint64_t>(status.st_size) > journal.offset + journal.rows.size()) {
    problem = journal.log.string() + " has changed since the run's end began";
  } else {
    // The bytes already past the offset must be a prefix of the rows, and only the remainder is
    // written. At size 1120 in the example above, 120 bytes are checked and 180 are written at
    // 1120; after a complete append nothing is written.
    std::string tail(static_cast<std::size_t>(status.st_size) - journal.offset, '\0');
    const ssize_t read = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(journal.offset));
    if (read != static_cast<ssize_t>(tail.size())) {
      problem = journal.log.string() + " cannot be read";
    } else if (!std::string_view(journal.rows).starts_with(tail)) {
      problem = journal.log.string() + " has changed since the run's end began";
    } else {
      std::string_view rest = std::string_view(journal.rows).substr(tail.size());
      auto at = static_cast<off_t>(status.st_size);
      while (!rest.empty() && problem.empty()) {
        const ssize_t written = ::pwrite(fd, rest.data(), rest.size(), at);
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure with EIO, since retrying it could loop
        // forever.
        if (written <= 0) {
          problem = journal.log.string() + " cannot be written: " + ErrnoText(written < 0 ? errno : EIO);
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
        at += written;
      }
      // The rows are synced before the caller goes on to the counters and to removing the journal.
      if (problem.empty() && ::fsync(fd) != 0) problem = journal.log.string() + " cannot be synced: " + ErrnoText(errno);
    }
  }
  ::close(fd);
  return problem;
}

}  // namespace

std::string RunJournalText(const RunJournal& journal) {
  // The fields go in the order ParseRunJournal reads them; the empty line ends the header.
  std::string text(kMagic);
  text += "\nLog=" + journal.log.string();
  text += "\nOffset=" + std::to_string(journal.offset);
  text += "\nTotalTestCount=" + std::to_string(journal.totalTestCount);
  text += "\nNumberOfPass=" + std::to_string(journal.numberOfPass);
  text += "\nRowsBytes=" + std::to_string(journal.rows.size());
  text += "\n\n";
  text += journal.rows;
  return text;
}

bool ParseRunJournal(std::string_view text, RunJournal& journal) {
  std::size_t at = 0;
  // A missing LF gives nullopt, which never equals the magic line.
  if (NextLine(text, at) != kMagic) return false;
  const std::optional<std::string_view> log = NextValue(text, at, "Log");
  const std::optional<std::string_view> offset = NextValue(text, at, "Offset");
  const std::optional<std::string_view> total = NextValue(text, at, "TotalTestCount");
  const std::optional<std::string_view> pass = NextValue(text, at, "NumberOfPass");
  const std::optional<std::string_view> rows = NextValue(text, at, "RowsBytes");
  if (!log || !offset || !total || !pass || !rows || NextLine(text, at) != "") return false;
  const std::optional<std::uint64_t> offsetValue = NumberOf(*offset);
  const std::optional<std::uint64_t> totalValue = NumberOf(*total);
  const std::optional<std::uint64_t> passValue = NumberOf(*pass);
  const std::optional<std::uint64_t> rowBytes = NumberOf(*rows);
  // RowsBytes must equal exactly the bytes left after the blank line, so a cut-off or extended
  // journal is rejected. The counters must fit 32 bits, and passes may not exceed the total.
  if (!offsetValue || !totalValue || !passValue || !rowBytes || *totalValue > UINT32_MAX || *passValue > *totalValue ||
      *rowBytes != text.size() - at) {
    return false;
  }
  journal.log = std::string(*log);
  journal.offset = *offsetValue;
  journal.totalTestCount = static_cast<std::uint32_t>(*totalValue);
  journal.numberOfPass = static_cast<std::uint32_t>(*passValue);
  journal.rows = std::string(text.substr(at));
  return true;
}

std::string SaveRunJournal(const std::filesystem::path& file, const RunJournal& journal) {
  return platform::files::saveFileAtomically(file, RunJournalText(journal));
}

void ClearRunJournal(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

JournalReplay ReplayRunJournal(const std::filesystem::path& journalFile, const std::filesystem::path& vadidLog) {
  JournalReplay replay;
  std::error_code error;
  // No journal, or a failure to check for one, means there is nothing to replay, and found stays
  // false.
  if (!std::filesystem::exists(journalFile, error)) return replay;
  replay.found = true;
  const std::optional<std::string> text = ReadWhole(journalFile);
  RunJournal journal;
  if (!text || !ParseRunJournal(*text, journal)) {
    std::filesystem::path aside = journalFile;
    aside += ".damaged";
    // A failed rename is ignored; the message still names the aside file.
    std::filesystem::rename(journalFile, aside, error);
    replay.problem = "The record of the last run's end, " + journalFile.string() +
                     ", is damaged (kept as " + aside.filename().string() +
                     "): that run's rows or counters may be missing from the result log and VADID.log.";
    return replay;
  }
  // When the rows cannot be put in place, the counters are not written and the journal stays for
  // another try.
  if (std::string problem = PutRows(journal); !problem.empty()) {
    replay.problem = "The last run's end could not be finished from " + journalFile.string() + ": " + problem + ".";
    return replay;
  }
  const bool total =
      platform::profile::writeString("TestRecord", "TotalTestCount", std::to_string(journal.totalTestCount), vadidLog);
  const bool pass =
      platform::profile::writeString("TestRecord", "NumberOfPass", std::to_string(journal.numberOfPass), vadidLog);
  if (!total || !pass) {
    replay.problem = "The last run's counters could not be written to " + vadidLog.string() + ".";
    return replay;
  }
  // The journal is removed only here, after the rows and both counters are in place.
  ClearRunJournal(journalFile);
  replay.finished = true;
  return replay;
}

}  // namespace fleetburn
