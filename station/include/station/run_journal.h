#pragma once
// The end of a run changes two files that must tell one story: its rows go
// into the result log, its counts into VADID.log. A kill or a power cut
// between the two, or in the middle of the rows, would leave rows that the
// counters do not count, or a row cut off. So before either changes, the
// journal beside VADID.log is saved whole: which log, where its rows begin,
// the rows themselves and the counters they make. Once both files hold
// them, the journal goes. A start that finds one finishes what the last
// run's end began: it puts the rows in place (cutting off a torn append),
// saves the counters, and removes the journal.

#include <cstdint>
#include <filesystem>
#include <string>

#include "devlib/settings_record.h"

namespace fleetburn {

inline constexpr const char* kRunJournalName = "VADID.journal";

struct RunJournal {
  std::filesystem::path log;  // the result log the rows are appended to
  std::uint64_t offset = 0;   // the log's size before them (its header written)
  std::string rows;
  std::uint32_t totalTestCount = 0;  // the counters with the run's ports counted
  std::uint32_t numberOfPass = 0;
};

// Saves the journal whole (a crash leaves it whole or leaves none). Empty
// when saved, else why not.
std::string SaveRunJournal(const std::filesystem::path& file, const RunJournal& journal);

// Removes the journal once the log and the counters hold what it says.
void ClearRunJournal(const std::filesystem::path& file);

struct JournalReplay {
  bool found = false;     // a run's end was left unfinished
  bool finished = false;  // its rows and counters are now in place
  // Why it could not be finished (a damaged journal, a file that cannot be
  // written); empty otherwise.
  std::string problem;
};

// At start-up, before the counters are read: finishes the run's end that a
// journal in `logDir` says was left unfinished. The rows are put at the
// journal's place in its log unless they stand there already; the counters
// are saved into `vadidLog`. A journal that cannot be read is kept aside as
// "<name>.damaged" and named in the problem.
JournalReplay ReplayRunJournal(const std::filesystem::path& journalFile, const std::filesystem::path& vadidLog);

// The text of a journal, and the journal a text holds (false for a damaged one).
std::string RunJournalText(const RunJournal& journal);
bool ParseRunJournal(std::string_view text, RunJournal& journal);

}  // namespace fleetburn
