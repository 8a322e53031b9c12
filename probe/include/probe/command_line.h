#pragma once
// Blockprobe's unattended use: the keywords a line script puts on the command
// line, the texts and files they produce, the exit codes, and the read/write
// test behind both the button and the "rwtest" keyword. No Qt: the window
// and the program run these, tests check them directly.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "probe/info_pages.h"

namespace blockprobe {

inline constexpr const char* kRwTestKeyword = "rwtest";
inline constexpr const char* kDumpSsdInfoKeyword = "dumpssdinfo";
inline constexpr const char* kDumpBadInfoKeyword = "dumpbadinfo";
inline constexpr const char* kDumpSsdRawKeyword = "dumpssdraw";

inline constexpr const char* kRwTestPassed = "R/W Test successfully";
inline constexpr const char* kRwTestFailed = "R/W Test Fail";
// A drive the system will not let be written: this, then why.
inline constexpr const char* kRwTestNotRun = "R/W Test not run, nothing was written: ";
inline constexpr const char* kRwTestQuestion =
    "The R/W test overwrites data on the drive: LBA 0 (its partition table) and sectors across the whole disk. "
    "Run it?";

// "dumpssdinfo" with no name after it writes this report.
inline constexpr const char* kReportFallbackName = "SSDInfo";

// How the program ends. A run that met more than one failure ends with the
// first one's code.
enum ExitCode : int {
  kExitOk = 0,
  kExitRwTestFailed = 1,
  kExitReportNotWritten = 2,  // a report file could not be written (the reason is on standard error)
  kExitNoDrive = 3,           // a keyword that closes the program, and no drive to act on
  kExitDriveDataNotRead = 4,  // a report written without the drive's data, which could not be read (both say why)
  kExitRwTestRefused = 5,     // the read/write test wrote nothing: the system will not let the drive be written
};

// A report line in place of drive data that was never read, before the reason.
inline constexpr const char* kSsdInfoNotRead = "SSD Info not read: ";

// The program's command line: word 0 is the program, the arguments follow.
// Keywords are case-sensitive substrings of an argument ("xrwtest" holds
// "rwtest"); the program's own path is never searched, so a folder whose
// name holds a keyword sets nothing off.
class CommandLine {
 public:
  CommandLine() = default;
  explicit CommandLine(std::vector<std::string> words);

  bool Has(std::string_view keyword) const;
  // A keyword that closes the program once acted on: nobody need be there.
  bool Unattended() const;
  // The base name of the "dumpssdinfo" report: the third word as it stands
  // (the second argument), else kReportFallbackName.
  std::string ReportBaseName() const;
  bool ReportNameGiven() const;

 private:
  std::vector<std::string> words_;
};

// Why the "SSD Info" values shown are not the drive's own, in the fill's
// order (the window's messages); empty when they are.
std::vector<std::string_view> SsdInfoNotReadReasons(const InfoPages& pages);

// The "dumpssdinfo" report of the pages shown: the seven USB identity lines
// (labels alone on the SATA path), then the "SSD Info" edits in their order,
// CR LF where the edits end in it; the file ends with the firmware text. A
// drive whose values are not its own gets, in place of the edits, one line
// per reason: kSsdInfoNotRead and the reason, CR LF.
std::string SsdInfoReportText(const InfoPages& pages);

// Replaces `file` with `bytes`, whole (see platform::files::saveFileAtomically).
// Empty when written, else why not.
std::string WriteTextFile(const std::filesystem::path& file, std::string_view bytes);

// The read/write test of the drive in `slot` (which must be listed): probes
// across the whole capacity, LBA 0 and the last sector overwritten.
bool RunRwTest(int slot);

}  // namespace blockprobe
