#include "fault_plan.h"

#include <algorithm>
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

}  // namespace

std::string_view FaultName(Fault fault) { return SpecOf(fault).name; }
std::optional<std::uint32_t> ExpectedCode(Fault fault) { return SpecOf(fault).code; }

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
  return plan;
}

LineMaker::LineMaker(std::string demoScenario) {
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
}

std::shared_ptr<drivesim::Line> LineMaker::Make(const RunPlan& plan, std::string& error) const {
  std::string text = head_;
  for (std::size_t drive = 0; drive < drives_.size(); ++drive) {
    text += drives_[drive];
    const auto fault = plan.ports.find(static_cast<int>(drive));
    if (fault != plan.ports.end() && !SpecOf(fault->second).scenarioLine.empty())
      text += std::string(SpecOf(fault->second).scenarioLine) + "\n\n";
  }
  text += tail_;
  drivesim::ScenarioLoad load = drivesim::parseScenario(text);
  if (!load.line) {
    error = load.error;
    return nullptr;
  }
  const std::vector<drivesim::Drive*> drives = load.line->drives();
  // Nobody reads the wire logs here; each would keep up to 16 MiB of what its drive was sent.
  for (drivesim::Drive* drive : drives) drive->wire().setEnabled(false);
  for (const auto& [port, fault] : plan.ports) {
    if (static_cast<std::size_t>(port) >= drives.size()) {
      error = "the line has no drive on port " + std::to_string(port + 1);
      return nullptr;
    }
    if (SpecOf(fault).rule) drives[static_cast<std::size_t>(port)]->injectFault(*SpecOf(fault).rule);
  }
  return load.line;
}

}  // namespace fleetburn::soak
