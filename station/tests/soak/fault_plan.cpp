#include "fault_plan.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>

#include "drivesim/faults.h"
#include "drivesim/scenario.h"

namespace fleetburn::soak {
namespace {

using drivesim::FaultKind;
using drivesim::FaultRule;

// Vendor sub-operations, each sent by one step first (skip counts the
// earlier ones of the same step). A command that fails once is tried again
// by the device library, and a flash ID or flash test reply it cannot use
// is passed over by design, so the reply faults hold from their command on.
constexpr std::uint8_t kSubOpDramCheck = 0x85;        // Dram Test
constexpr std::uint8_t kSubOpReadStatus = 0x86;       // every step that waits on the controller
constexpr std::uint8_t kSubOpReadFlashPages = 0x89;   // Download first
constexpr std::uint8_t kSubOpWriteFlashPages = 0x8a;  // Download
constexpr std::uint8_t kScsiInquiry = 0x12;           // the run's rescan first

struct FaultSpec {
  Fault fault;
  std::string_view name;
  std::optional<std::uint32_t> code;
  std::string_view scenarioLine;  // added to the drive's section; empty: none
  std::optional<FaultRule> rule;  // armed on the drive; none: none
};

FaultRule Rule(FaultKind kind, std::uint8_t subOp, int skip) {
  FaultRule rule;
  rule.kind = kind;
  rule.match.subOp = subOp;
  rule.skip = skip;
  return rule;
}

FaultRule Persistent(FaultRule rule) {
  rule.times = -1;
  return rule;
}

FaultRule CheckCondition() {
  FaultRule rule = Persistent(Rule(FaultKind::CheckCondition, kSubOpDramCheck, 0));
  rule.senseKey = 0x03;  // MEDIUM ERROR, unrecovered read error
  rule.asc = 0x11;
  return rule;
}

FaultRule Slow() {
  FaultRule rule = Persistent(Rule(FaultKind::Delay, kSubOpReadStatus, 0));
  rule.delayMs = 1500;
  return rule;
}

FaultRule ReplugInScan() {
  FaultRule rule;
  rule.kind = FaultKind::Replug;
  rule.match.scsiOpcode = kScsiInquiry;
  return rule;
}

const std::array<FaultSpec, kFaultKinds>& Specs() {
  static const std::array<FaultSpec, kFaultKinds> specs{{
      // The fourth flash page write of Download.
      {Fault::UnplugInDownload, "unplug", 6, "", Rule(FaultKind::Unplug, kSubOpWriteFlashPages, 3)},
      // The sixth DRAM check command of the Dram Test: its watchdog ends it.
      {Fault::HangInDramTest, "hang", 31, "", Rule(FaultKind::Hang, kSubOpDramCheck, 5)},
      // The flash page reads, from Download's first on: the tunnel's mark or the reply's first byte.
      {Fault::BadSignatureInDownload, "bad-signature", 6, "",
       Persistent(Rule(FaultKind::BadSignature, kSubOpReadFlashPages, 0))},
      {Fault::CheckConditionInDramTest, "check-condition", 4, "", CheckCondition()},
      // The defect table of channel 1 as the Preformat writes it: Download's table check finds it.
      {Fault::DamagedTables, "damaged-tables", 6, "tabledamage = defect 1", std::nullopt},
      // Another maker's flash: the Flash Module Test.
      {Fault::FlashIdMismatch, "flash-id", 1, "flashid = ECD7147644", std::nullopt},
      // Every status poll 1.5 s late: the port still passes, inside its watchdog.
      {Fault::SlowCommands, "slow", 0, "", Slow()},
      // LBA 0, which the R/W Test writes last but one.
      {Fault::WriteErrorInRwTest, "write-error", 8, "lbawriteerror = 0", std::nullopt},
      // The rescan's INQUIRY: the drive is back at once, but the rescan found
      // no drive there, so the port sits the run out (no row, no serial).
      {Fault::ReplugDuringScan, "replug-in-scan", std::nullopt, "", ReplugInScan()},
      {Fault::LogFolderFull, "log-folder-full", 0, "", std::nullopt},
  }};
  return specs;
}

const FaultSpec& SpecOf(Fault fault) {
  return *std::find_if(Specs().begin(), Specs().end(), [fault](const FaultSpec& spec) { return spec.fault == fault; });
}

bool StartsSection(const std::string& line) { return !line.empty() && line.front() == '['; }

// The points at which a kill leaves the result log as it was.
bool WritesNoLog(KillPoint point) {
  return point == KillPoint::BeforeStartSave || point == KillPoint::WhilePortsRun || point == KillPoint::AfterCounters;
}

constexpr int kMostPortsEndedBeforeKill = 30;  // fewer than any run's active ports

}  // namespace

std::string_view FaultName(Fault fault) { return SpecOf(fault).name; }
std::optional<std::uint32_t> ExpectedCode(Fault fault) { return SpecOf(fault).code; }

std::string_view KillPointName(KillPoint point) {
  switch (point) {
    case KillPoint::BeforeStartSave: return "before-start-save";
    case KillPoint::WhilePortsRun: return "while-ports-run";
    case KillPoint::AfterJournal: return "after-journal";
    case KillPoint::InRows: return "in-rows";
    case KillPoint::AfterRows: return "after-rows";
    case KillPoint::AfterCounters: return "after-counters";
  }
  return "?";
}

Fault FaultPlanner::Deal() {
  if (deck_.empty()) {
    for (std::size_t kind = 0; kind < kPortFaultKinds; ++kind) deck_.push_back(static_cast<Fault>(kind));
    std::shuffle(deck_.begin(), deck_.end(), random_);
  }
  const Fault fault = deck_.back();
  deck_.pop_back();
  return fault;
}

RunPlan FaultPlanner::Next(int run, int portCount) {
  RunPlan plan;
  std::vector<int> ports(static_cast<std::size_t>(portCount));
  for (int port = 0; port < portCount; ++port) ports[static_cast<std::size_t>(port)] = port;
  std::shuffle(ports.begin(), ports.end(), random_);
  // The second run's faults go to ports the first left whole, so that every
  // port has done a whole run, and touched the buffers it keeps, by the end
  // of the second, where the memory is first measured.
  if (run == 1) std::erase_if(ports, [this](int port) { return firstRunFaulty_.contains(port); });
  const int faulty = std::uniform_int_distribution<int>(5, 10)(random_);
  for (int i = 0; i < std::min(faulty, static_cast<int>(ports.size())); ++i)
    plan.ports[ports[static_cast<std::size_t>(i)]] = Deal();
  if (run == 0)
    for (const auto& [port, fault] : plan.ports) firstRunFaulty_.insert(port);
  plan.logFolderFull = run == 1 || (run > 1 && std::uniform_int_distribution<int>(0, 9)(random_) == 0);
  if (run >= 1) {
    plan.movedPorts = SomePorts(portCount, 2, 6);
    plan.swappedPorts = SomePorts(portCount, 1, 4);
  }
  if (run >= 2 && std::bernoulli_distribution(0.5)(changes_)) plan.kill = DealKill(!plan.logFolderFull);
  return plan;
}

std::vector<int> FaultPlanner::SomePorts(int portCount, int least, int most) {
  std::vector<int> ports(static_cast<std::size_t>(portCount));
  for (int port = 0; port < portCount; ++port) ports[static_cast<std::size_t>(port)] = port;
  std::shuffle(ports.begin(), ports.end(), changes_);
  const int count = std::min(std::uniform_int_distribution<int>(least, most)(changes_), portCount);
  ports.resize(static_cast<std::size_t>(count));
  return ports;
}

Kill FaultPlanner::DealKill(bool logWritable) {
  if (killDeck_.empty()) {
    for (std::size_t point = 0; point < kKillPoints; ++point) killDeck_.push_back(static_cast<KillPoint>(point));
    std::shuffle(killDeck_.begin(), killDeck_.end(), changes_);
  }
  Kill kill;
  const auto card = std::find_if(killDeck_.rbegin(), killDeck_.rend(),
                                 [logWritable](KillPoint point) { return logWritable || WritesNoLog(point); });
  if (card != killDeck_.rend()) {
    kill.point = *card;
    killDeck_.erase(std::next(card).base());
  } else {
    // Only points that need the log are left in the deck: one that does not, from outside it.
    constexpr KillPoint kNoLog[] = {KillPoint::BeforeStartSave, KillPoint::WhilePortsRun, KillPoint::AfterCounters};
    kill.point = kNoLog[std::uniform_int_distribution<std::size_t>(0, std::size(kNoLog) - 1)(changes_)];
  }
  kill.afterPortsEnded = std::uniform_int_distribution<int>(0, kMostPortsEndedBeforeKill)(changes_);
  kill.cutAt = std::uniform_real_distribution<double>(0.01, 0.99)(changes_);
  return kill;
}

Arrangement::Arrangement(std::size_t ports) : driveAt_(ports) {
  for (std::size_t port = 0; port < ports; ++port) driveAt_[port] = static_cast<int>(port);
}

void Arrangement::Move(const std::vector<int>& ports) {
  if (ports.size() < 2) return;
  const int last = driveAt(ports.back());
  for (std::size_t i = ports.size() - 1; i > 0; --i) driveAt_.at(static_cast<std::size_t>(ports[i])) = driveAt(ports[i - 1]);
  driveAt_.at(static_cast<std::size_t>(ports.front())) = last;
}

LineMaker::LineMaker(std::string demoScenario, std::string& error) {
  std::istringstream text(std::move(demoScenario));
  std::string line;
  std::string* into = &head_;
  bool inFault = false;
  while (std::getline(text, line)) {
    if (line == "[drive]") {
      into = &drives_.emplace_back();
    } else if (StartsSection(line)) {
      into = &tail_;
    }
    // A drive's fault: its comment names the code, the lines under it arm it.
    if (line.starts_with('#')) inFault = line.find("(code") != std::string::npos;
    if (line.empty() || StartsSection(line)) inFault = false;
    if (inFault && into != &tail_ && into != &head_) continue;
    *into += line + "\n";
  }
  std::string whole = head_;
  for (const std::string& drive : drives_) whole += drive;
  drivesim::ScenarioLoad load = drivesim::parseScenario(whole + tail_);
  if (!load.line) {
    error = load.error;
    return;
  }
  for (const drivesim::Drive* drive : load.line->drives()) paths_.push_back(drive->config().path);
  topology_ = load.line->topology();
  // The station numbers the ports in the order the scenario lists them.
  for (const drivesim::PortSpec& port : topology_.ports()) {
    if (port.drive.empty()) continue;
    if (ports_.size() >= paths_.size() || port.drive != paths_[ports_.size()]) break;
    ports_.push_back(port.at);
  }
  if (ports_.size() != paths_.size()) error = "the scenario does not put drive n on port n";
}

std::shared_ptr<drivesim::Line> LineMaker::Make(const RunPlan& plan, const Arrangement& plugged,
                                                const Arrangement& running, std::string& error) const {
  std::vector<std::string_view> scenarioFaults(drives_.size());
  for (const auto& [port, fault] : plan.ports) {
    if (static_cast<std::size_t>(port) >= drives_.size()) {
      error = "the line has no drive on port " + std::to_string(port + 1);
      return nullptr;
    }
    scenarioFaults[static_cast<std::size_t>(running.driveAt(port))] = SpecOf(fault).scenarioLine;
  }
  std::string text = head_;
  for (std::size_t drive = 0; drive < drives_.size(); ++drive) {
    text += drives_[drive];
    if (!scenarioFaults[drive].empty()) text += std::string(scenarioFaults[drive]) + "\n\n";
  }
  text += tail_;
  drivesim::ScenarioLoad load = drivesim::parseScenario(text);
  if (!load.line) {
    error = load.error;
    return nullptr;
  }
  // Nobody reads the wire logs here; each would keep up to 16 MiB of what its drive was sent.
  for (drivesim::Drive* drive : load.line->drives()) drive->wire().setEnabled(false);
  if (const std::string problem = load.line->setTopology(Topology(plugged)); !problem.empty()) {
    error = "the drives cannot be placed: " + problem;
    return nullptr;
  }
  return load.line;
}

drivesim::UsbTopology LineMaker::Topology(const Arrangement& arrangement) const {
  drivesim::UsbTopology topology = topology_;
  for (std::size_t port = 0; port < ports_.size(); ++port) {
    topology.drive(ports_[port], paths_[static_cast<std::size_t>(arrangement.driveAt(static_cast<int>(port)))]);
  }
  return topology;
}

void LineMaker::Swap(drivesim::Line& line, const Arrangement& arrangement, int port) {
  const drivesim::Drive* old = line.drive(paths_.at(static_cast<std::size_t>(arrangement.driveAt(port))));
  drivesim::DriveConfig config = old->config();
  const std::string number = std::to_string(++swaps_);
  config.serial = "TW" + std::string(10 - std::min<std::size_t>(number.size(), 10), '0') + number;
  line.addDrive(std::move(config)).wire().setEnabled(false);
}

void LineMaker::ArmRules(drivesim::Line& line, const RunPlan& plan, const Arrangement& arrangement) const {
  for (const auto& [port, fault] : plan.ports) {
    if (!SpecOf(fault).rule) continue;
    line.drive(paths_.at(static_cast<std::size_t>(arrangement.driveAt(port))))->injectFault(*SpecOf(fault).rule);
  }
}

}  // namespace fleetburn::soak
