#pragma once
// The soak's plan of each run: the faults (each kind, how it is armed: a
// line of the drive's scenario section or a rule of its fault injector,
// placed on a given command of a given step, and the error code its port
// must end with), what the line engineer changes before START (drives moved
// to other ports, drives swapped for fresh ones) and where a kill ends the
// run, after which the station starts again. A run's plan is drawn from
// seeded generators, so that a seed repeats it.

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
#include "drivesim/usb_topology.h"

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

// Where a kill ends a run: the moments at which the station's files change.
enum class KillPoint {
  BeforeStartSave,  // START has given out the numbers; the settings file does not hold them yet
  WhilePortsRun,
  AfterJournal,     // the run's end has journaled its rows and counters; no row is in the log
  InRows,           // the append of the rows is cut off part-way
  AfterRows,        // the rows (and the error reports) are in; VADID.log is not saved
  AfterCounters,    // VADID.log is saved; the settings file is not saved after the run
};
inline constexpr std::size_t kKillPoints = 6;

std::string_view KillPointName(KillPoint point);

struct Kill {
  KillPoint point = KillPoint::BeforeStartSave;
  int afterPortsEnded = 0;  // WhilePortsRun: once this many ports have ended
  double cutAt = 0.5;       // InRows: the share of the appended bytes that reach the log, in (0, 1)
};

struct RunPlan {
  std::map<int, Fault> ports;  // port index -> its fault
  bool logFolderFull = false;
  // Drives moved once the line is plugged: the drive on the first of these
  // ports goes to the second, and so on, the last one's to the first.
  std::vector<int> movedPorts;
  std::vector<int> swappedPorts;  // drives swapped for fresh ones on their port
  std::optional<Kill> kill;
};

class FaultPlanner {
 public:
  // The line's changes and the kills come from a generator of their own,
  // so that they leave the faults of a seed as they were.
  explicit FaultPlanner(std::uint32_t seed) : random_(seed), changes_(seed ^ 0x5eed5eedU) {}
  // The plan of run `run` (0 first) on `portCount` ports: 5 to 10 faulty
  // ports, their kinds dealt from a shuffled deck of every port kind, so
  // that the first nine faults of a soak show each kind once; the log
  // folder fills in the second run and in one run of ten after it. No port
  // has a fault in both of the first two runs. From the second run on, 2 to
  // 6 drives move and 1 to 4 are swapped; from the third on, one run in two
  // is killed, at points dealt from a deck of every point (only those that
  // write no result log when the log folder is full).
  RunPlan Next(int run, int portCount);

 private:
  Fault Deal();
  Kill DealKill(bool logWritable);
  std::vector<int> SomePorts(int portCount, int least, int most);
  std::mt19937 random_;
  std::mt19937 changes_;
  std::vector<Fault> deck_;
  std::vector<KillPoint> killDeck_;
  std::set<int> firstRunFaulty_;
};

// Which drive of the scenario stands on which port: drive n on port n at first.
class Arrangement {
 public:
  explicit Arrangement(std::size_t ports);
  int driveAt(int port) const { return driveAt_.at(static_cast<std::size_t>(port)); }
  // The drives on `ports` move on round, as RunPlan::movedPorts says.
  void Move(const std::vector<int>& ports);

 private:
  std::vector<int> driveAt_;
};

// The demo line's scenario without the faults it carries (each fault block
// is a comment that names its code and the lines under it), for one run's
// drives: fresh drives in a given arrangement, each with the scenario fault
// of the port the plan's moves take it to. The rule faults are armed once
// the drives stand where they run, so that no scan before START sets one off.
class LineMaker {
 public:
  // `error` says why the text did not load; the maker then makes no line.
  LineMaker(std::string demoScenario, std::string& error);
  std::size_t drives() const { return drives_.size(); }

  // The drives stand where `plugged` puts them; their scenario faults are
  // those of the ports where `running` puts them. Empty when the line did
  // not load; `error` then says why.
  std::shared_ptr<drivesim::Line> Make(const RunPlan& plan, const Arrangement& plugged, const Arrangement& running,
                                       std::string& error) const;
  // The USB tree with the drives where `arrangement` puts them.
  drivesim::UsbTopology Topology(const Arrangement& arrangement) const;
  // A fresh drive, with a serial of its own, in place of the one on `port`
  // (the same device path, and the same scenario fault).
  void Swap(drivesim::Line& line, const Arrangement& arrangement, int port);
  // Arms the plan's rule faults on the drives where `arrangement` puts them.
  void ArmRules(drivesim::Line& line, const RunPlan& plan, const Arrangement& arrangement) const;

 private:
  std::string head_;                   // before the first drive
  std::vector<std::string> drives_;    // each drive's section, fault-free
  std::string tail_;                   // the USB tree
  std::vector<std::string> paths_;     // each drive's device path
  drivesim::UsbTopology topology_;     // the scenario's tree: drive n on port n
  std::vector<drivesim::PortRef> ports_;  // the hub port of each port index
  int swaps_ = 0;
};

}  // namespace fleetburn::soak
