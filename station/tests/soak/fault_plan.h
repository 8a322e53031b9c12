#pragma once
// The soak's faults: each kind, how it is armed (a line of the drive's
// scenario section or a rule of its fault injector, placed on a given
// command of a given step), and the error code its port must end with.
// A run's plan is drawn from a seeded generator, so that a seed repeats it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drivesim/line.h"

namespace fleetburn::soak {

enum class Fault {
  UnplugInDownload,
  HangInDramTest,
  BadSignatureInDownload,
  CheckConditionInDramTest,
  DamagedTables,
  FlashIdMismatch,
  SlowCommands,
  WriteErrorInRwTest,
  ReplugDuringScan,
  LogFolderFull,  // station-wide: the result log cannot be written that run
};
inline constexpr std::size_t kFaultKinds = 10;
inline constexpr std::size_t kPortFaultKinds = 9;  // the kinds before LogFolderFull

std::string_view FaultName(Fault fault);
// The error code the faulty port must end with; 0: it must pass; none: it
// takes no part in the run.
std::optional<std::uint32_t> ExpectedCode(Fault fault);

struct RunPlan {
  std::map<int, Fault> ports;  // port index -> its fault
  bool logFolderFull = false;
};

class FaultPlanner {
 public:
  explicit FaultPlanner(std::uint32_t seed) : random_(seed) {}
  // The plan of run `run` (0 first) on `portCount` ports: 5 to 10 faulty
  // ports, their kinds dealt from a shuffled deck of every port kind, so
  // that the first nine faults of a soak show each kind once; the log
  // folder fills in the second run and in one run of ten after it. No port
  // has a fault in both of the first two runs.
  RunPlan Next(int run, int portCount);

 private:
  Fault Deal();
  std::mt19937 random_;
  std::vector<Fault> deck_;
  std::set<int> firstRunFaulty_;
};

// The demo line's scenario without the faults it carries (each fault block
// is a comment that names its code and the lines under it), for one run's
// drives with the plan's scenario faults added; then the rule faults armed.
class LineMaker {
 public:
  explicit LineMaker(std::string demoScenario);
  // Empty when the text did not load; `error` then says why.
  std::shared_ptr<drivesim::Line> Make(const RunPlan& plan, std::string& error) const;

 private:
  std::string head_;                   // before the first drive
  std::vector<std::string> drives_;    // each drive's section, fault-free
  std::string tail_;                   // the USB tree
};

}  // namespace fleetburn::soak
