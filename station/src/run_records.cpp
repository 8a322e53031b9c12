/*
 * Writes the end of a run. For each active port that was not stopped, it maps the port's error
 * detail buffers. It then gathers these with the port table, the current flash parameters, the
 * yield counters, the journal path and the run's start and end times into one RunRecordsInput for
 * WriteRunRecords. The error reports that come back are applied to their ports' records. A journal
 * problem is only logged, while a log that could not be written is logged with its rows, shown in
 * an error box, and makes the call return false.
 */
#include "station/run_records.h"

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "platform/debug.h"
#include "station/port_record.h"

namespace fleetburn {
namespace {

// The caption and error style of the box shown when the result log cannot be written.
constexpr platform::prompt::MessageStyle kLogOpenFailureBox{kLogOpenFailureCaption, platform::prompt::MessageKind::Error};

}  // namespace

// Copies the six date and time fields one to one.
LogTime LogTimeOf(const devlib::LocalTime& time) {
  return LogTime{time.year, time.month, time.day, time.hour, time.minute, time.second};
}

bool WriteRunEnd(ResultLogState& log, const RunEnd& end, const devlib::SettingsRecord& counters,
                 const std::filesystem::path& journal, platform::prompt::Prompt& prompt) {
  // The details stay mapped while the reports read them.
  std::array<std::shared_ptr<devlib::PortBuffers>, kPortSlots> held;
  // A slot stays an empty span for a port that is inactive, stopped, or whose buffers could not be
  // mapped.
  std::array<std::span<const std::uint8_t>, kPortSlots> details{};
  for (const int port : end.activePorts) {
    const PortRecord& record = PortTable[static_cast<std::size_t>(port)];
    if (end.stopped[static_cast<std::size_t>(port)]) continue;
    // The shared pointer stays in held until the function returns, so the mapping outlives the
    // span taken from it below.
    held[static_cast<std::size_t>(port)] = devlib::MappedPortBuffers(port);
    if (held[static_cast<std::size_t>(port)] == nullptr) continue;
    details[static_cast<std::size_t>(port)] = held[static_cast<std::size_t>(port)]->PortErrorBuffers(
        devlib::DetailTable::First, static_cast<int>(record.errorCode));
  }
  // Held for the whole call, since input keeps only the raw pointer.
  const std::shared_ptr<const devlib::FlashParams> part = devlib::CurrentFlashParams();
  RunRecordsInput input;
  input.records = PortTable;
  input.portCount = PortCount;
  input.activePorts = end.activePorts;
  input.errorDetails = details;
  input.flashParams = part.get();
  input.checkList = end.run.checkList;
  input.totalTestCount = counters.TotalTestCount;
  input.numberOfPass = counters.NumberOfPass;
  input.journal = journal;
  input.startTime = LogTimeOf(end.start);
  input.endTime = LogTimeOf(end.end);
  input.singleExecuteResult = end.singleExecuteResult;
  const RunRecordsResult written = WriteRunRecords(log, input);
  // Each report names its port, which indexes PortTable directly.
  for (const ErrorReport& report : written.reports) ApplyErrorReport(report, PortTable[static_cast<std::size_t>(report.port)]);
  if (!written.journalProblem.empty()) {
    platform::debug::output("fleetburn: the run's journal could not be saved (" + written.journalProblem +
                                "); a kill before the counters are saved would leave them short of the rows",
                            platform::debug::Level::Warning);
  }
  // On failure the rows go to debug output, so they are still recorded somewhere, before the
  // operator is told.
  if (written.logWritten) return true;
  platform::debug::output("fleetburn: " + written.failure + " " + written.detail + "; the run's rows:\n" + written.rows,
                          platform::debug::Level::Warning);
  prompt.message(written.failure, kLogOpenFailureBox);
  return false;
}

}  // namespace fleetburn
