/*
 * Keeps one panel view per port and redraws it from the port records, and keeps the pass/total
 * yield counters and their text. UpdateDrawPanel rebuilds every panel from the table under the
 * board's recursive lock, while the Set and Clear methods change one panel. Each change reaches
 * the attached view through publish, and the view may be null. The free functions build failure
 * captions, decide whether START may be enabled and explain why it is not, and map a port button
 * to the dialog it should open.
 */
#include "station/port_board.h"

#include <algorithm>

#include "devlib/text_format.h"
#include "platform/private_profile.h"
#include "station/settings_io.h"
#include "station/test_items.h"

namespace fleetburn {
namespace {

constexpr int kTemperatureItem = 13;
constexpr int kQcTemperatureItem = 28;

// True only when the shown item is one of the two temperature items and that item's result is a
// fail.
bool FailedTemperatureItem(const PortRecord& record) {
  const auto failed = [&record](int item) {
    return static_cast<int>(record.shownItem) == item && record.itemResult[static_cast<std::size_t>(item)] == kResultFail;
  };
  return failed(kTemperatureItem) || failed(kQcTemperatureItem);
}

// Stands in for ports beyond the panel count, so panel() can always return a reference.
const PanelView& NoPanel() {
  static const PanelView none{};
  return none;
}

}  // namespace

std::uint32_t PanelColourRgb(PanelColour colour) {
  switch (colour) {
    case PanelColour::Yellow: return 0xFFFF00;
    case PanelColour::Lime: return 0x00FF00;
    case PanelColour::Red: return 0xFF0000;
    case PanelColour::ButtonFace: break;
  }
  // ButtonFace, and any value outside the listed cases, is drawn as this light grey.
  return 0xF0F0F0;
}

std::string FailCaption(const PortRecord& record) {
  const TestItem& item = TestItemOf(static_cast<int>(record.shownItem));
  const std::string code(item.code);
  // A failKind of 2 or more shows no sub-error. A failKind of 1 shows it as two digits, so
  // subError 7 gives "(07)".
  if (record.failKind >= 2) return devlib::FormatText("Fail (%s)(- -)", code.c_str());
  if (record.failKind >= 1)
    return devlib::FormatText("Fail (%s)(%2.2d)", code.c_str(), static_cast<int>(record.subError));
  if (FailedTemperatureItem(record)) {
    return devlib::FormatText("Fail (%s), Temperature:%d", code.c_str(), static_cast<int>(record.temperature));
  }
  return std::string(item.itemName) + " Fail (" + code + ")";
}

PortBoard::PortBoard(int panelCount, BoardView* view)
    : panels_(static_cast<std::size_t>(std::clamp(panelCount, 0, static_cast<int>(kPortSlots)))), view_(view) {}

const PanelView& PortBoard::panel(int port) const {
  return hasPanel(port) ? panels_[static_cast<std::size_t>(port)] : NoPanel();
}

void PortBoard::publish(int port) {
  // This does no range check, so callers must check hasPanel first.
  if (view_ != nullptr) view_->panelChanged(port, panels_[static_cast<std::size_t>(port)]);
}

void PortBoard::UpdateDrawPanel(PortRecordTable& table, int portCount, devlib::SettingsRecord& counters,
                                bool runInProgress) {
  const std::lock_guard lock(access_);
  const int ports = std::clamp(portCount, 0, static_cast<int>(kPortSlots));
  for (int port = 0; port < ports; ++port) {
    PortRecord& record = table[static_cast<std::size_t>(port)];
    // Ports without a panel still have their counters updated and are still published.
    PanelView* panel = hasPanel(port) ? &panels_[static_cast<std::size_t>(port)] : nullptr;
    if (panel != nullptr) {
      // Each pass resets the panel to a hidden, uncoloured one. An inactive port without a hub
      // state therefore stays hidden.
      panel->colour = PanelColour::ButtonFace;
      panel->shown = false;
    }
    if (record.active != 0) {
      // Counted under the board's lock, so a finished port counts once.
      if (record.countResult == -1 || record.countResult == 1) {
        ++counters.TotalTestCount;
        if (record.countResult == 1) ++counters.NumberOfPass;
        record.countResult = 0;
      }
      if (panel != nullptr) {
        panel->colour = PanelColour::Yellow;
        panel->shown = true;
        std::string caption;
        if (record.serialNumber.empty()) {
          caption = devlib::FormatText("%u MB", static_cast<unsigned>(record.capacityMB));
          // Outside a run, the gauge of a port that has no serial number starts again from zero.
          if (!runInProgress) panel->gauge = 0;
        } else {
          panel->snText = record.serialNumber.str();
        }
        if (!record.uniqueId.empty()) panel->uidText = record.uniqueId.str();
        if (record.finalResult == 1) {
          caption = "Pass";
          panel->colour = PanelColour::Lime;
        } else if (record.finalResult == -1) {
          caption = FailCaption(record);
          panel->colour = PanelColour::Red;
        }
        // An empty caption keeps the old one. A port that has a serial number but no final result
        // therefore keeps the caption it had.
        if (!caption.empty()) panel->caption = caption;
        // A port that has ended shows no read/write cycle: the show that
        // hid it may have come too late to be taken, or never.
        if (record.finalResult != 0) panel->cycle.shown = false;
      }
    } else if (panel != nullptr && record.hubState != 0) {
      panel->caption = "Not KW";
    }
    if (panel != nullptr) publish(port);
  }
  // The yield is shown once, after every port has been counted.
  ShowYield(counters);
}

void PortBoard::ClearPanel(int port) {
  if (!hasPanel(port)) return;
  PanelView& panel = panels_[static_cast<std::size_t>(port)];
  // Colour, gauge and cycle are left as they are. The next UpdateDrawPanel sets the colour again.
  panel.caption.clear();
  panel.snText.clear();
  panel.uidText.clear();
  panel.shown = false;
  publish(port);
}

void PortBoard::SetCaption(int port, std::string caption) {
  if (!hasPanel(port)) return;
  panels_[static_cast<std::size_t>(port)].caption = std::move(caption);
  publish(port);
}

void PortBoard::SetIdentifiers(int port, std::string_view serial, std::string_view uid) {
  if (!hasPanel(port)) return;
  PanelView& panel = panels_[static_cast<std::size_t>(port)];
  const auto take = [](std::string& shown, std::string_view now) {
    if (now.empty() || shown == now) return false;
    shown = now;
    return true;
  };
  // The serial is taken before the test below, so short-circuiting cannot skip it when the uid
  // changes. Both are then published together in one call.
  const bool serialChanged = take(panel.snText, serial);
  if (take(panel.uidText, uid) || serialChanged) publish(port);
}

void PortBoard::SetGauge(int port, int percent) {
  if (!hasPanel(port)) return;
  // A percentage of 130 is shown as 100, and -5 is shown as 0.
  panels_[static_cast<std::size_t>(port)].gauge = std::clamp(percent, 0, 100);
  publish(port);
}

void PortBoard::SetCycleGauge(int port, const CycleGauge& cycle) {
  if (!hasPanel(port)) return;
  PanelView& panel = panels_[static_cast<std::size_t>(port)];
  // An unchanged cycle gauge is not published again.
  if (panel.cycle == cycle) return;
  panel.cycle = cycle;
  publish(port);
}

void PortBoard::ShowYield(const devlib::SettingsRecord& counters) {
  yieldText_ = YieldText(counters.NumberOfPass, counters.TotalTestCount);
  if (view_ != nullptr) view_->yieldChanged(yieldText_);
}

bool PortBoard::ResetYieldBtnClick(devlib::SettingsRecord& counters, const std::filesystem::path& vadidLog) {
  counters.TotalTestCount = 0;
  counters.NumberOfPass = 0;
  ShowYield(counters);
  // Both keys are written even when the first write fails. The result is true only when both
  // writes succeed.
  const bool total = platform::profile::writeString("TestRecord", "TotalTestCount", "0", vadidLog);
  return platform::profile::writeString("TestRecord", "NumberOfPass", "0", vadidLog) && total;
}

DetailChoice MyBitBtnClick(int port, int presentCount) {
  // SelectedPort is 1-based and is set even for an out-of-range port: port -1 stores 0.
  SelectedPort = port + 1;
  if (port < 0 || static_cast<std::size_t>(port) >= kPortSlots) return DetailChoice::Nothing;
  const PortRecord& record = PortTable[static_cast<std::size_t>(port)];
  if (presentCount == 0 || record.active == 0) return DetailChoice::Nothing;
  return record.errorCode != 0 ? DetailChoice::ErrorDialog : DetailChoice::DetailDialog;
}

bool StartAllowed(bool supportFilesOk, int connectDevNum, int activeCount) {
  // A connectDevNum of 0 means any count is allowed. Otherwise it must match exactly, so 4 and 4
  // allow START and 4 and 3 do not.
  return supportFilesOk && (connectDevNum == 0 || connectDevNum == activeCount);
}

std::string StartDisabledText(const StartState& state) {
  // The reasons are checked in priority order, so only the first reason that applies is reported.
  const std::string lead = "START is not enabled: ";
  if (!state.supportFilesOk) return lead + "GDP.bin or satatest.bin is missing or damaged beside the program.";
  if (state.rescanPending) return lead + "a drive was plugged or pulled and the line is not scanned again yet.";
  if (state.diskCount == 0) return lead + "the scan found no drive on the line.";
  if (!StartAllowed(state.supportFilesOk, state.connectDevNum, state.activeCount)) {
    return lead + "Connect Check asks for " + std::to_string(state.connectDevNum) + " drives, the line has " +
           std::to_string(state.activeCount) + ".";
  }
  // This generic text is used when none of the known reasons applies.
  return "START is not enabled.";
}

}  // namespace fleetburn
