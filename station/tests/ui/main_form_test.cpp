// Fleetburn's main window, headless, on the emulated line: the frame, the
// pages and their controls, the port board, the first show, the handlers
// bound to their controls, the serial number dialog, and screenshots of
// every page for a look at the layout.

#include "ui/main_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QClipboard>
#include <QCursor>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "drivesim/line.h"
#include "drivesim/scenario.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "station/hotplug.h"
#include "station/port_record.h"
#include "station/port_stop.h"
#include "station/rw_percentage.h"
#include "station/wait_bar.h"
#include "testsupport/flash_list_builder.h"
#include "testsupport/ram_code_images.h"
#include "testsupport/settings_file_builder.h"
#include "station_window.h"
#include "ui/qt_file_dialogs.h"
#include "ui/title_dialog.h"

namespace fleetburn::ui {
namespace {

using testsupport::SettingsFileBuilder;

TEST_F(StationWindow, FrameAndPagesStandAsDesigned) {
  auto form = Open("empty.ini");
  // The window opens at its designed size of 1083 by 833 pixels, with a minimize button and no
  // maximize button.
  EXPECT_EQ(form->size(), QSize(1083, 833));
  EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  // The caption comes from ShowCaptionString for the "SATA" interface, so the title always follows
  // that helper's format.
  EXPECT_EQ(form->windowTitle().toStdString(), ShowCaptionString("SATA"));

  // Each pair gives a top-level page's object name and its tab text, in tab order, and is checked
  // against PageControl1 by index.
  const std::pair<const char*, const char*> pages[] = {{"TabSheet1", "Test Items"},
                                                       {"TabSheet2", "Flash Setting"},
                                                       {"TabSheet6", "Dram Setting"},
                                                       {"TabSheet3", "Device Setting"},
                                                       {"TabSheet4", "F/W Setting"},
                                                       {"TabSheet18", "Identify Setting"},
                                                       {"TabSheet5", "RD"}};
  // ASSERT rather than EXPECT: the loop below reads pages[page] for seven indexes, so it must not
  // run if the control has a different number of tabs.
  ASSERT_EQ(form->PageControl1->count(), 7);
  for (int page = 0; page < 7; ++page) {
    EXPECT_EQ(form->PageControl1->widget(page)->objectName(), pages[page].first);
    EXPECT_EQ(form->PageControl1->tabText(page), pages[page].second);
    // Only "Dram Setting" (index 2) and "RD" (index 6) start hidden; every other tab is visible.
    EXPECT_EQ(form->PageControl1->isTabVisible(page), page != 2 && page != 6) << page;
  }
  EXPECT_EQ(form->PageControl1->currentIndex(), 0);
  // The sub-page control holds 14 pages, and their captions must follow kSubPageCaptions in order;
  // the count is asserted first so the array is never read past its end.
  ASSERT_EQ(form->PageControl2->count(), 14);
  for (int page = 0; page < 14; ++page) {
    EXPECT_EQ(form->PageControl2->tabText(page).toStdString(), kSubPageCaptions[static_cast<std::size_t>(page)]);
  }

  const std::pair<QPushButton*, const char*> buttons[] = {
      {form->INILoadBtn, "Load INI"}, {form->INISaveBtn, "Save INI"}, {form->RefreshBtn, "Refresh"},
      {form->ExecuteBtn, "START"},    {form->CloseBtn, "Close"},      {form->ResetYieldBtn, "Reset"}};
  // The bottom bar's push buttons carry these exact texts, including "START" for ExecuteBtn.
  for (const auto& [button, text] : buttons) EXPECT_EQ(button->text(), text);
  // The pin, Reset Layout, lock and abort tool buttons are each 30 by 30 pixels; the object name
  // in the message shows which one failed.
  for (QToolButton* tool : {form->PinSBtn, form->SpeedButton2, form->SpeedButton8, form->SpeedButton9}) {
    EXPECT_EQ(tool->size(), QSize(30, 30)) << tool->objectName().toStdString();
  }
  // The board starts pinned, so dragged panels stay put and a resize does not regrid until the
  // operator unpins it.
  EXPECT_TRUE(form->PinSBtn->isChecked());
  EXPECT_EQ(form->SpeedButton2->toolTip(), "Reset Layout");
  EXPECT_FALSE(form->WaitPanel->isVisible());
  // The status bar holds exactly three label panels.
  EXPECT_EQ(form->statusBar()->findChildren<QLabel*>().size(), 3);
  EXPECT_EQ(form->YieldEdit->text(), "0 / 0");
  // Before any file is loaded, the settings file edit shows the default name "DODEVUDU.ini".
  EXPECT_EQ(form->INIFileEdit->text(), "DODEVUDU.ini");
  EXPECT_EQ(form->ProdModalPanel->text(), "TV-A4X 2.5\"");
  EXPECT_TRUE(form->ProdModalPanel->isVisible());
}

// FormShow: the abort button, the check list's first entry and its
// sub-page, START focused; the auto-run timer only with AutoExecute.
TEST_F(StationWindow, FirstShowSelectsTheFirstItemAndShowsTheAbortButton) {
  // bench.ini has a flash file present and the entries below enabled, unlike empty.ini, which the
  // construction tests use.
  auto form = Open("bench.ini");
  EXPECT_TRUE(form->SpeedButton9->isVisible());
  EXPECT_EQ(form->FunCheckListBox->currentRow(), 0);
  EXPECT_EQ(form->FunCheckListBox->item(0)->text(), "Flash Module Test");
  EXPECT_TRUE(form->PageControl2->isVisible());
  // The first entry, "Flash Module Test", maps to the OP_FlashModule sub-page.
  EXPECT_EQ(form->PageControl2->currentWidget()->objectName(), "OP_FlashModule");
  EXPECT_TRUE(form->ExecuteBtn->hasFocus());
  // Without AutoExecute on the command line, showing the window leaves the auto-run timer stopped.
  EXPECT_FALSE(form->AutoTestTimer->isActive());
  EXPECT_FALSE(form->StatusBarPanels[0]->text().isEmpty()) << "the flash file exists, so FlashInfoChange ran";

  // The entries the settings enable are checked.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Flash Module Test", true}, {"Bus Interface Test", false}, {"Flash Interface Test", false},
      {"Dram Test", false},        {"Preformat", false},          {"Download", true},
      {"R/W Test", false},         {"Check Tables", false},       {"Disk Format", true},
      {"Check Temperature", true}};
  // Asserted, so the per-row loop below never indexes expected past its ten entries.
  ASSERT_EQ(form->FunCheckListBox->count(), static_cast<int>(expected.size()));
  for (int row = 0; row < form->FunCheckListBox->count(); ++row) {
    EXPECT_EQ(form->FunCheckListBox->item(row)->text().toStdString(), expected[static_cast<std::size_t>(row)].first);
    // A row counts as enabled only when its state is exactly Qt::Checked; the row number in the
    // message names any mismatch.
    EXPECT_EQ(form->FunCheckListBox->item(row)->checkState() == Qt::Checked,
              expected[static_cast<std::size_t>(row)].second)
        << row;
  }
}

TEST_F(StationWindow, AutoExecuteStartsTheAutoRunTimerAtTheEndOfTheFirstShow) {
  // Load prepares the settings file before the form exists, because the form reads it in Start
  // rather than in its constructor.
  Load("empty.ini");
  TMainForm form(*prompt, dialogs);
  // Start receives the command line as one string; "AutoExecute" sets the autoExecute option
  // checked on the next line.
  ASSERT_EQ(form.Start("AutoExecute InitFunc4"), StartupStatus::Ready);
  EXPECT_TRUE(form.commandLineOptions().autoExecute);
  // The timer is armed by the first show, so after Start alone it is still idle.
  EXPECT_FALSE(form.AutoTestTimer->isActive()) << "not before the window shows";
  form.show();
  EXPECT_TRUE(form.AutoTestTimer->isActive());
  EXPECT_TRUE(form.AutoTestTimer->isSingleShot());
  // The auto run starts once, 200 ms after the window first shows.
  EXPECT_EQ(form.AutoTestTimer->interval(), 200);
  EXPECT_EQ(form.FunCheckListBox->item(4)->text(), "Preformat");
  EXPECT_EQ(form.FunCheckListBox->item(4)->checkState(), Qt::Checked);
  // Row 4 is "Preformat" and row 5 is "Download".
  EXPECT_EQ(form.FunCheckListBox->item(5)->checkState(), Qt::Checked) << "Preformat forces Download";
  // The record's ItemEnable index is one above the list row, so row 5's Download is ItemEnable[5]
  // only by the record's own numbering; see CheckingPreformatForcesDownload, where unchecking row
  // 5 clears ItemEnable[6].
  EXPECT_EQ(form.settings().record().ItemEnable[5], 1);
}

// The board: one panel per hub port with its seven controls, column by
// column in rows of the scroll box's height; the content reaches the last.
TEST_F(StationWindow, BoardHasOnePanelPerHubPortOnTheGrid) {
  // line50.ini puts 50 drives on the emulated hub, so the board builds one panel per port.
  auto form = Open("line50.ini");
  ASSERT_EQ(PortCount, 50);
  // The number of rows per column comes from the scroll box's height at the designed window size;
  // here it is three.
  const int rows = form->RowsPerColumn();
  EXPECT_EQ(rows, 3) << "the designed window has room for three rows of panels";
  // The board content has no layout: every panel is placed by its geometry, which is what lets a
  // panel be dragged and kept.
  EXPECT_EQ(form->boardContent->layout(), nullptr);
  for (int port = 0; port < 50; ++port) {
    const QString n = QString::number(port);
    auto* panel = form->findChild<QFrame*>("PortPanel" + n);
    ASSERT_NE(panel, nullptr) << port;
    EXPECT_EQ(panel->parentWidget(), form->boardContent);
    // PanelRect places a port by column and row for panels 249 wide and 129 high; each panel's
    // geometry must match it exactly.
    const Rect at = PanelRect(port, rows, 249, 129);
    EXPECT_EQ(panel->geometry(), QRect(at.left, at.top, at.width, at.height)) << port;
    // Each panel owns six named child widgets whose names end in the port index; the seventh
    // control is the panel's caption.
    for (const char* name :
         {"PortLEdit", "PortLEditWWN", "PortBitBtn", "PortCGuage", "PortCGuageP", "PortCycleCounterLabel"}) {
      EXPECT_NE(panel->findChild<QWidget*>(QString::fromLatin1(name) + n), nullptr) << name << port;
    }
  }
  // The labels of the last port still fit beside their edits.
  for (const char* name : {"PortLEdit49Label", "PortLEditWWN49Label"}) {
    // The label names also carry the port index, so the last panel's labels are looked up by index
    // 49.
    const auto* label = form->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    // The label's text must fit its content rectangle, so "Port50:SN" and the longer WWN UID label
    // are not clipped.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width()) << name;
  }
  // Three rows fit the scroll box without a vertical scroll bar.
  EXPECT_FALSE(form->StyleScrollBox->verticalScrollBar()->isVisible());
  auto* seventh = form->findChild<QFrame*>("PortPanel6");
  // Port index 6 lands in column 6 / 3 = 2 and row 6 % 3 = 0, so its top-left is (498, 0).
  EXPECT_EQ(seventh->geometry().topLeft(), QPoint((6 / rows) * 249, (6 % rows) * 129));
  // Labels number ports from 1, so index 6 reads "Port7".
  EXPECT_EQ(form->findChild<QLabel*>("PortLEdit6Label")->text(), "Port7:SN");
  EXPECT_EQ(form->findChild<QLabel*>("PortLEditWWN6Label")->text(), "Port7:WWN UID");
  EXPECT_EQ(form->findChild<QPushButton*>("PortBitBtn6")->text(), "?");
  // The percentage gauge stays hidden inside the panel until a read/write test shows it.
  EXPECT_FALSE(form->findChild<QWidget*>("PortCGuageP6")->isVisibleTo(seventh));
  // Ceiling division: 50 ports in rows of 3 take 17 columns, so the content is 17 × 249 = 4233 by
  // 3 × 129 = 387 pixels.
  const int columns = (50 + rows - 1) / rows;
  EXPECT_EQ(form->boardContent->size(), QSize(columns * 249, rows * 129));
  // The timer id table holds one id per port, the last entry being one above its index.
  EXPECT_EQ(PortTimerIds[49], 50);
  // "Don't Care" and one entry per port.
  EXPECT_EQ(form->ConnectionChkCmbox->count(), 51);
  EXPECT_EQ(form->ConnectionChkCmbox->itemText(0), "Don't Care");
}

// The start-up scan's apply phase comes on the GUI thread after Start
// returns; once it ends every panel shows its drive, matched to its port.
TEST_F(StationWindow, StartUpScanDrawsEveryPanelWithItsDrive) {
  Load("line50.ini");
  // The form is built by hand rather than through Open so the test can look at it between Start
  // and the first show.
  auto form = std::make_unique<TMainForm>(*prompt, dialogs);
  ASSERT_EQ(form->Start(""), StartupStatus::Ready) << Messages();
  // Start returns while the scan is still running, and START stays disabled until it ends.
  EXPECT_TRUE(form->scanner().scanning()) << "start-up does not wait for the drives";
  EXPECT_FALSE(form->ExecuteBtn->isEnabled());
  form->show();
  // qWaitFor keeps the event loop turning, which lets the scan's apply phase run on the GUI
  // thread; the test gives it up to 30 seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->scanner().scanning(); }, 30000)) << "the scan never ended";
  ASSERT_EQ(form->portPanels().size(), 50u);
  ASSERT_NE(form->board(), nullptr);
  for (int port = 0; port < 50; ++port) {
    // Each port has a view in the board model and a widget; every field of the widget must equal
    // the model's view.
    const PanelView& view = form->board()->panel(port);
    PortPanel& panel = *form->portPanels()[static_cast<std::size_t>(port)];
    EXPECT_TRUE(view.shown) << port;
    EXPECT_TRUE(panel.isVisibleTo(form->boardContent)) << port;
    EXPECT_EQ(panel.caption().toStdString(), view.caption) << port;
    EXPECT_EQ(panel.PortLEdit->text().toStdString(), view.snText) << port;
    EXPECT_EQ(panel.PortLEditWWN->text().toStdString(), view.uidText) << port;
    const std::uint32_t rgb = PanelColourRgb(view.colour);
    // Only the low 24 bits are compared, so the colour's alpha byte never fails the match.
    EXPECT_EQ(panel.background().rgb() & 0xFFFFFFu, rgb) << port;
    // A hub state of 1 marks a port with a drive; the message counts ports from 1.
    EXPECT_EQ(PortTable[static_cast<std::size_t>(port)].hubState, 1u) << "a drive on port " << port + 1;
  }
  EXPECT_EQ(form->scanner().ActiveCount(), 50);
  // The yield edit shows the text the board model builds, not one formatted by the form.
  EXPECT_EQ(form->YieldEdit->text().toStdString(), form->board()->yieldText());
  EXPECT_EQ(form->ExecuteBtn->isEnabled(), form->scanner().startEnabled());
  // Drive n of the line on port n: the capacities of the first two drives.
  EXPECT_EQ(form->portPanels()[0]->caption(), "114473 MB");
  EXPECT_EQ(form->portPanels()[1]->caption(), "228936 MB");
  Screenshot(*form->boardContent, "board_line50");
}

// Style.cs: a panel dragged on the unpinned board stands where it was left
// after the window closes and starts again; Reset Layout puts it back.
TEST_F(StationWindow, DraggedPanelStaysThroughRestartAndResetLayoutRegrids) {
  // The gridded position of panel 1 is taken from a window that has not been dragged, to compare
  // against below.
  const QRect built = PanelGeometry(*Open("bench.ini"), 1);
  QRect moved;
  {
    auto form = Open("bench.ini");
    PortPanel& panel = *form->portPanels().at(1);
    // While the board is pinned, a drag of 30 by 20 pixels leaves the panel where it was.
    Drag(panel, QPoint(30, 20));
    EXPECT_EQ(panel.geometry(), built) << "a pinned board keeps its panels";
    form->PinSBtn->setChecked(false);
    Drag(panel, QPoint(30, 20));
    moved = panel.geometry();
    // Unpinned, the panel moves by exactly the drag's offset.
    EXPECT_EQ(moved, built.translated(30, 20));
    // Closing the window writes the panel positions to Style.cs in the test directory.
    form->close();
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "Style.cs"));
  auto again = Open("bench.ini");
  EXPECT_EQ(PanelGeometry(*again, 1), moved) << "restored from Style.cs";
  again->PinSBtn->setChecked(false);
  // SpeedButton2 is the Reset Layout button; the board is unpinned first, and the panel goes back
  // to its gridded place.
  again->SpeedButton2->click();
  EXPECT_EQ(PanelGeometry(*again, 1), built);
}

// FormResize: a resized window regrids an unpinned board; a pinned one keeps
// a dragged panel where it was left.
TEST_F(StationWindow, ResizingRegridsOnlyAnUnpinnedBoard) {
  auto form = Open("bench.ini");
  PortPanel& panel = *form->portPanels().at(1);
  // The starting geometry is read before the pin button changes, as the gridded reference for both
  // resizes.
  const QRect built = panel.geometry();
  form->PinSBtn->setChecked(false);
  Drag(panel, QPoint(30, 20));
  ASSERT_EQ(panel.geometry(), built.translated(30, 20));

  form->PinSBtn->setChecked(true);
  // The window grows by 40 pixels, and processEvents delivers the resize event to FormResize
  // before the panel is checked.
  form->resize(form->width() + 40, form->height());
  QApplication::processEvents();
  EXPECT_EQ(panel.geometry(), built.translated(30, 20)) << "pinned";

  // With the board unpinned, the same 40-pixel growth regrids it, so the dragged panel returns to
  // its grid position.
  form->PinSBtn->setChecked(false);
  form->resize(form->width() + 40, form->height());
  QApplication::processEvents();
  EXPECT_EQ(panel.geometry(), built) << "regridded";
}

// The bottom bar's buttons and Connect Check reach the scanner and the board.
TEST_F(StationWindow, RefreshConnectCheckAndResetYieldReachTheScanAndTheBoard) {
  auto form = Open("bench.ini");
  // The scan runs apart from the GUI thread, so each check waits up to 30 seconds for it to end
  // while the event loop keeps turning.
  const auto scanEnds = [&] { return QTest::qWaitFor([&] { return !form->scanner().scanning(); }, 30000); };
  // Scans are counted rather than observed, so the test compares counts before and after each
  // action.
  const int before = form->scanner().scansStarted();
  form->RefreshBtn->click();
  ASSERT_TRUE(scanEnds());
  EXPECT_EQ(form->scanner().scansStarted(), before + 1);
  EXPECT_EQ(form->ExecuteBtn->isEnabled(), form->scanner().startEnabled());

  // Picking entry 1 (entry 0 is "Don't Care") starts a scan by itself, without Refresh, and stores
  // 1 as ConnectDevNum.
  form->ConnectionChkCmbox->setCurrentIndex(1);
  ASSERT_TRUE(scanEnds());
  EXPECT_EQ(form->scanner().scansStarted(), before + 2);
  EXPECT_EQ(form->settings().record().ConnectDevNum, 1);

  // Pass and total counts are set directly in the record so that Reset has non-zero values to
  // clear.
  form->settings().record().NumberOfPass = 3;
  form->settings().record().TotalTestCount = 5;
  form->ResetYieldBtn->click();
  EXPECT_EQ(form->settings().record().NumberOfPass, 0u);
  EXPECT_EQ(form->settings().record().TotalTestCount, 0u);
  EXPECT_EQ(form->YieldEdit->text().toStdString(), form->board()->yieldText());
}

// GenImage dumps the first attached drive into the file the operator names;
// a blank drive has no file system, so the dump is its first MiB.
TEST_F(StationWindow, GenImageDumpsTheFirstAttachedDriveIntoTheNamedFile) {
  auto form = Open("bench.ini");
  // An empty answer means the operator named no file, so the dump fails with a message and writes
  // nothing.
  prompt->answer(std::nullopt);
  form->GenImageBn->click();
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Dump Image Fail"});

  const std::filesystem::path image = dir / "dump.img";
  prompt->answer(image.string());
  form->GenImageBn->click();
  EXPECT_EQ(prompt->takeMessages(),
            std::vector<std::string>{"Dump 1MB image to " + image.string() + " successfully"});
  // 1 << 20 is 1048576 bytes, the one MiB the success message reports.
  EXPECT_EQ(std::filesystem::file_size(image), std::uintmax_t{1} << 20);
}

TEST_F(StationWindow, EmptyLineBuildsNoPanel) {
  // empty.ini's line has no drives, so the board builds no panel and has nothing to size.
  auto form = Open("empty.ini");
  EXPECT_EQ(PortCount, 0);
  EXPECT_TRUE(form->portPanels().empty());
  EXPECT_EQ(form->boardContent->findChildren<QFrame*>().size(), 0);
  EXPECT_EQ(form->boardContent->size(), QSize(0, 0));
  // Only "Don't Care" remains in the connection combo when there are no ports.
  EXPECT_EQ(form->ConnectionChkCmbox->count(), 1);
}

// A drive of 256 sectors that looks at the first port's panel as each command begins.
class WatchedDrive final : public RwDrive {
 public:
  // The callback runs at the start of every write and verify command, with verify true for the
  // verify pass.
  explicit WatchedDrive(std::function<void(bool verify)> watch) : watch_(std::move(watch)) {}
  // A 256-sector drive keeps each cycle short; the panel's gauge takes 256 as its maximum.
  std::uint32_t Capacity() override { return 256; }
  // Both pattern commands return Watched's result, which is always true, so the read/write test
  // itself never fails.
  bool WritePattern(std::span<std::uint8_t>, std::uint16_t, std::uint32_t) override { return Watched(false); }
  bool VerifyPattern(std::span<std::uint8_t>, std::uint16_t, std::uint32_t) override { return Watched(true); }
  // Flush and Pause succeed at once, so the test's result depends only on the pattern commands.
  bool Flush() override { return true; }
  bool Pause(std::uint32_t) override { return true; }

 private:
  bool Watched(bool verify) {
    watch_(verify);
    return true;
  }
  // The callback holds references into the test's frame and must not outlive it.
  std::function<void(bool)> watch_;
};

// The read/write test's cycle gauge and label through the board onto the
// panel: the label counts the cycles, the gauge is red while writing and
// green while verifying, and both are hidden at the end.
TEST_F(StationWindow, TheCycleGaugeAndLabelShowTheReadWriteTest) {
  auto form = Open("bench.ini");
  ASSERT_FALSE(form->portPanels().empty());
  // The first port's panel is made visible so that its gauge and label can report themselves
  // visible during the test.
  PortPanel& panel = *form->portPanels().front();
  panel.setShown(true);
  // The progress reporter forwards each gauge update to the board for port 0, which then updates
  // the panel widgets.
  CycleProgress progress([&](const CycleGauge& gauge) { form->board()->SetCycleGauge(0, gauge); });
  std::vector<std::string> seen;
  bool captured = false;
  // Each drive command inspects the panel's state as it stands at that moment, between progress
  // updates.
  WatchedDrive drive([&](bool verify) {
    EXPECT_TRUE(panel.PortCGuageP->isVisible());
    EXPECT_TRUE(panel.PortCycleCounterLabel->isVisible());
    EXPECT_EQ(panel.PortCGuageP->maximum(), 256);
    const QColor chunk = panel.PortCGuageP->palette().color(QPalette::Highlight);
    // The gauge's chunk colour marks the phase: pure red while writing, dark green (0, 128, 0)
    // while verifying.
    EXPECT_EQ(chunk, verify ? QColor(0, 128, 0) : QColor(255, 0, 0));
    const std::string phase = panel.PortCycleCounterLabel->text().toStdString() + (verify ? " verify" : " write");
    // Each command appends its phase, but consecutive duplicates are dropped, so seen holds one
    // entry per phase per cycle.
    if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    // Only the first verify command takes a screenshot; captured stops the rest.
    if (verify && !captured) {
      captured = true;
      Screenshot(panel, "cycle_gauge_verify");
    }
  });
  std::vector<std::uint8_t> buffer(kRwBufferBytes);
  // Full coverage in two cycles, write followed by verify: two cycles of two phases give the four
  // entries checked next.
  ASSERT_TRUE(RWTestPercentageWithProgress(drive, buffer, {.percentage = 100, .writeOnly = false, .cycles = 2},
                                           progress));
  EXPECT_EQ(seen, (std::vector<std::string>{"1/2 write", "1/2 verify", "2/2 write", "2/2 verify"}));
  // At the end both the gauge and the label are hidden again.
  EXPECT_FALSE(panel.PortCGuageP->isVisible());
  EXPECT_FALSE(panel.PortCycleCounterLabel->isVisible());
  // The gauge keeps its last state, full at 256 and green, after it is hidden.
  EXPECT_EQ(panel.PortCGuageP->value(), 256);
  EXPECT_EQ(panel.PortCGuageP->palette().color(QPalette::Highlight), QColor(0, 128, 0));
}

// The panel's setters, which the board model drives.
TEST_F(StationWindow, PortPanelShowsWhatItIsGivenAndTellsItsPort) {
  auto form = Open("bench.ini");
  ASSERT_FALSE(form->portPanels().empty());
  // The board model normally drives these setters; here they are called directly on the first
  // port's panel.
  PortPanel& panel = *form->portPanels().front();
  panel.setShown(true);
  panel.setCaption("Pass");
  panel.setBackground(Qt::green);
  panel.setSerialText("TV0000000001");
  panel.setUidText("5000000000000001");
  panel.setGauge(40);
  panel.setCounterText("Cycle 2");
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.caption(), "Pass");
  EXPECT_EQ(panel.background(), QColor(Qt::green));
  EXPECT_EQ(panel.PortLEdit->text(), "TV0000000001");
  EXPECT_EQ(panel.PortLEditWWN->text(), "5000000000000001");
  EXPECT_EQ(panel.PortCGuage->value(), 40);
  EXPECT_EQ(panel.PortCycleCounterLabel->text(), "Cycle 2");
  // The serial edit on a panel is for display only and cannot be typed into.
  EXPECT_TRUE(panel.PortLEdit->isReadOnly());

  std::vector<int> detail, pressed;
  // detailRequested and pressed each carry the panel's port index, 0 here for the first panel.
  QObject::connect(&panel, &PortPanel::detailRequested, [&](int port) { detail.push_back(port); });
  QObject::connect(&panel, &PortPanel::pressed, [&](int port) { pressed.push_back(port); });
  // A click on the "?" button requests detail.
  QTest::mouseClick(panel.PortBitBtn, Qt::LeftButton);
  // A right press at (5, 120), inside the 129-pixel-high panel, reaches the panel itself and emits
  // pressed.
  QTest::mousePress(&panel, Qt::RightButton, Qt::NoModifier, QPoint(5, 120));
  EXPECT_EQ(detail, std::vector<int>{0});
  EXPECT_EQ(pressed, std::vector<int>{0});
}

TEST_F(StationWindow, EverySettingsControlExistsByItsName) {
  auto form = Open("empty.ini");
  const char* names[] = {"ToolBar1",
                         "PinSBtn",
                         "SpeedButton2",
                         "SpeedButton8",
                         "ResetPlugInCounter",
                         "SpeedButton9",
                         "SpeedButton6",
                         "ProdModalPanel",
                         "PageControl1",
                         "ConnectionChkCmbox",
                         "FunCheckListBox",
                         "UpdateFirmwareChk",
                         "INIFileEdit",
                         "INILoadBtn",
                         "INISaveBtn",
                         "PageControl2",
                         "CheckID1",
                         "CheckID2",
                         "CheckID3",
                         "CheckID4",
                         "CheckID5",
                         "SataBinChk",
                         "UsbBinChk",
                         "SNMinLengthSpin",
                         "SNDecimal",
                         "SNHexadecimal",
                         "SATAGroupBox",
                         "USBGroupBox",
                         "CommonGroupBox",
                         "FmtTypeComboBox",
                         "FormatGroupBox",
                         "VolumeLabeledEdit",
                         "CopyImageCheckBox",
                         "ImagePathEdit",
                         "GenImageBn",
                         "CheckMaxTemperatureValue",
                         "QCCheckMaxTemperatureValue",
                         "MaxLBAValue",
                         "IDEMA_Capacity",
                         "LBA_Capacity",
                         "RWTestPercentageValue",
                         "RWTestPercentageCycle",
                         "WTestFullCycle",
                         "RWTestFullCycle",
                         "SnCheckPatternRB",
                         "SnCheckBarcodeRB",
                         "SnCheckValueLd",
                         "SnCheckMaskLd",
                         "LaterChk",
                         "EarlyChk",
                         "EraseChk",
                         "KeepPreviousEraseCountChk",
                         "SkipEraseGoodChkBox",
                         "FlashVendorCmbx",
                         "FlashCodeCmBx",
                         "FlashChanCmBx",
                         "FlashBankCmBx",
                         "DrvCurrentCmBx",
                         "CapacityCmBx",
                         "FlashDetailMemo",
                         "CapacityEdit",
                         "CapacityEdit2",
                         "VendorIDEdit",
                         "ProductIDEdit",
                         "VendorNameEdit",
                         "ProductNameEdit",
                         "ManufStrEdit",
                         "ProdStrEdit",
                         "FirmwareVerEdit",
                         "ModelNumEdit",
                         "SerialNumEdit",
                         "SNIncChk",
                         "GroupBox7",
                         "BnKeyFile",
                         "LeEncryption",
                         "DefBlkRatioEdit",
                         "ResBlkRatioEdit",
                         "Bch16RdErrThldEdit",
                         "Bch24RdErrThldEdit",
                         "Bch16EccErrCpyThldEdit",
                         "Bch24EccErrCpyThldEdit",
                         "WearLevFreqEdit",
                         "ScrambleChk",
                         "RemapChk",
                         "ThermalSensorCB",
                         "SMARTChk",
                         "SecurityChk",
                         "SlumberChk",
                         "InterleaveChk",
                         "ParalMemChk",
                         "SecurityEraseChk",
                         "IDEMAEdit",
                         "IDEMARatio",
                         "CalcIDEMAToRatioBn",
                         "RestoreReservedRatio",
                         "OUILEdit",
                         "UIDLEdit",
                         "UIDIncChk",
                         "UIDDecimal",
                         "UIDHexadecimal",
                         "IdentifyListView",
                         "TableInEdit",
                         "TableOutEdit",
                         "LaterTableInEdit",
                         "LaterTableOutEdit",
                         "GetDefTabBtn",
                         "PutDefTabBtn",
                         "GetLaterTabBtn",
                         "PutLaterTabBtn",
                         "GetDefTabChk",
                         "PutDefTabChk",
                         "ClaimNewChk",
                         "GetLaterTabChk",
                         "PutLaterTabChk",
                         "RebuildCloseChk",
                         "StyleScrollBox",
                         "BottomPanel",
                         "RefreshBtn",
                         "ExecuteBtn",
                         "CloseBtn",
                         "WaitPanel",
                         "YieldEdit",
                         "ResetYieldBtn",
                         "ElapsedTime",
                         "StatusBar"};
  // Each name must be found as some descendant widget of the form; the name in the message shows
  // which one is missing.
  for (const char* name : names) EXPECT_NE(form->findChild<QWidget*>(name), nullptr) << name;
  // Every sub-page caption is also the object name of a widget under PageControl2.
  for (const std::string_view caption : kSubPageCaptions) {
    EXPECT_NE(form->PageControl2->findChild<QWidget*>(QString::fromLatin1(caption.data(), caption.size())), nullptr)
        << caption;
  }
  // The edits' lengths.
  // The edits' lengths; the filtered ones keep theirs in the filter, so that
  // a paste is filtered before it is cut.
  const std::pair<QLineEdit*, int> limits[] = {{form->VendorIDEdit, edit_limits::VendorIDEdit},
                                               {form->ProductIDEdit, edit_limits::ProductIDEdit},
                                               {form->VendorNameEdit, edit_limits::VendorNameEdit},
                                               {form->ProductNameEdit, edit_limits::ProductNameEdit},
                                               {form->ManufStrEdit, edit_limits::ManufStrEdit},
                                               {form->ProdStrEdit, edit_limits::ProdStrEdit},
                                               {form->FirmwareVerEdit, edit_limits::FirmwareVerEdit},
                                               {form->ModelNumEdit, edit_limits::ModelNumEdit},
                                               {form->SerialNumEdit, edit_limits::SerialNumEdit},
                                               {form->SnCheckValueLd, edit_limits::SnCheckValueLd},
                                               {form->SnCheckMaskLd, edit_limits::SnCheckMaskLd},
                                               {form->OUILEdit, edit_limits::OUILEdit},
                                               {form->UIDLEdit, edit_limits::UIDLEdit},
                                               {form->LeEncryption, edit_limits::LeEncryption}};
  // Each edit is cleared and typed three characters past its limit; the test relies on '7' passing
  // every edit's filter, so only the length can cut it.
  for (const auto& [edit, limit] : limits) {
    edit->clear();
    QTest::keyClicks(edit, QString(limit + 3, '7'));
    EXPECT_EQ(edit->text().size(), limit) << edit->objectName().toStdString();
  }
}

// Typing reaches the record through the key filter and VendorIDEditChange;
// a paste obeys the same filter and length.
TEST_F(StationWindow, TypingAndPastingIntoVendorIdReachTheRecordFiltered) {
  auto form = Open("empty.ini");
  // The Device Setting page is made current so the typed keys reach its edits.
  form->PageControl1->setCurrentWidget(form->TabSheet3);
  form->VendorIDEdit->clear();
  // Lower-case hex letters are raised, and '-' and 'g' are dropped, so "1a-g2" becomes "1A2";
  // VendorIDEditChange then copies the text into the record's VID.
  QTest::keyClicks(form->VendorIDEdit, "1a-g2");
  EXPECT_EQ(form->VendorIDEdit->text(), "1A2");
  EXPECT_EQ(form->settings().record().VID.view(), "1A2");

  form->ProductIDEdit->selectAll();
  // The paste replaces the selection: "c0z-ffee" loses 'z' and '-' to give "C0FFEE", which is then
  // cut to the edit's length, leaving "C0FF".
  QApplication::clipboard()->setText("c0z-ffee");
  form->ProductIDEdit->paste();
  EXPECT_EQ(form->ProductIDEdit->text(), "C0FF");
  EXPECT_EQ(form->settings().record().PID.view(), "C0FF");

  // The serial number takes digits only while SNDecimal is set.
  form->SerialNumEdit->clear();
  // empty.ini leaves the serial edit in decimal mode, so 'a' and 'b' are dropped.
  QTest::keyClicks(form->SerialNumEdit, "12ab3");
  EXPECT_EQ(form->SerialNumEdit->text(), "123");
  // A '\' never enters the model number.
  form->ModelNumEdit->clear();
  QTest::keyClicks(form->ModelNumEdit, "A\\B");
  EXPECT_EQ(form->ModelNumEdit->text(), "AB");
}

// The serial number filter judges only what is typed or pasted: letters and
// dashes already in the edit (the start-up dialog's serial) stay through
// Backspace, Delete and keys typed beside them, in either mode; a paste is
// filtered, then cut to the room the 20 characters leave.
struct SerialKeys {
  // The instantiation's test name, used as the suffix of each parameterized test.
  const char* name;
  // Written to the settings file as SNDecimal: 1 for decimal digits only, 0 for hexadecimal.
  int snDecimal;
  const char* afterTyping;  // "gc9" typed at the end
  const char* afterMiddle;  // "a5" typed behind "AB"
  const char* afterPaste;   // "x-f2" pasted at the end
  const char* afterFull;    // then "12345" pasted at the end
};

// A window on the empty line that shows after the serial number dialog
// `title` was closed with OK, as the program shows it.
class SerialDialogWindow : public StationWindow {
 protected:
  // The settings file is loaded and Start is run before the dialog's OK, the form is given the
  // dialog's result, and only then is the window shown, so the serial edit already carries the
  // dialog's text.
  std::unique_ptr<TMainForm> OpenAfter(TTitleForm& title) {
    Load("empty.ini");
    auto form = std::make_unique<TMainForm>(*prompt, dialogs);
    EXPECT_EQ(form->Start(""), StartupStatus::Ready);
    QTest::mouseClick(title.OKBtn, Qt::LeftButton);
    form->setTitleForm(&title.form());
    form->show();
    return form;
  }
};

// Each parameter runs the same key sequence in one serial-number mode.
class SerialNumberKeys : public SerialDialogWindow, public ::testing::WithParamInterface<SerialKeys> {};

TEST_P(SerialNumberKeys, FilterOnlyWhatIsTypedOrPasted) {
  const SerialKeys& keys = GetParam();
  // The settings file is written into the test directory before the window loads it; the parameter
  // picks the mode.
  SettingsFileBuilder()
      .section("DeviceSetting")
      .key("SNDecimal", keys.snDecimal)
      .key("SNMinLength", 15)
      .section("FlashSetting")
      .key("FlashUniName", "WBG")
      .writeTo(dir / "DODEVUDU.ini");
  // Layout 2 is the three-field dialog, whose parts are joined with dashes into "AB1C2D3-1234-X9".
  TTitleForm title(2);
  title.Edit1->setText("AB1C2D3");
  title.Edit2->setText("1234");
  title.Edit3->setText("X9");
  auto form = OpenAfter(title);
  form->PageControl1->setCurrentWidget(form->TabSheet3);
  QLineEdit* edit = form->SerialNumEdit;
  // The letters and dashes from the dialog stand in the edit, even in decimal mode, because only
  // typed or pasted text is filtered.
  ASSERT_EQ(edit->text().toStdString(), "AB1C2D3-1234-X9");

  QTest::keyClick(edit, Qt::Key_End);
  QTest::keyClick(edit, Qt::Key_Backspace);
  // Backspace removes the last character without any filtering.
  EXPECT_EQ(edit->text().toStdString(), "AB1C2D3-1234-X");
  QTest::keyClicks(edit, "gc9");
  // Decimal keeps only '9' from "gc9"; hexadecimal drops 'g' and raises 'c', giving "XC9".
  EXPECT_EQ(edit->text().toStdString(), keys.afterTyping);
  QTest::keyClick(edit, Qt::Key_Home);
  // Two Right presses put the cursor after "AB", so the typed keys go in beside the dialog's
  // letters.
  QTest::keyClick(edit, Qt::Key_Right);
  QTest::keyClick(edit, Qt::Key_Right);
  QTest::keyClicks(edit, "a5");
  // The characters around the insertion point stay as they are: decimal inserts only '5',
  // hexadecimal inserts "A5".
  EXPECT_EQ(edit->text().toStdString(), keys.afterMiddle);

  QTest::keyClick(edit, Qt::Key_End);
  QApplication::clipboard()->setText("x-f2");
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  // The paste "x-f2" is filtered before it is inserted: decimal keeps "2", hexadecimal keeps "F2".
  EXPECT_EQ(edit->text().toStdString(), keys.afterPaste);
  QApplication::clipboard()->setText("12345");
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  // Twenty characters is the maximum: decimal text is 17 characters, so only "123" of "12345"
  // fits, making 20; the hexadecimal text is already 20, so nothing is added.
  EXPECT_EQ(edit->text().toStdString(), keys.afterFull);

  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClick(edit, Qt::Key_Delete);
  // Delete at the start removes the first character, 'A', without any filtering.
  EXPECT_EQ(edit->text().toStdString(), std::string(keys.afterFull).substr(1));
}

// The name function turns each parameter's name field into the test's suffix, "Decimal" or
// "Hexadecimal".
INSTANTIATE_TEST_SUITE_P(
    KeyFilter, SerialNumberKeys,
    ::testing::Values(SerialKeys{"Decimal", 1, "AB1C2D3-1234-X9", "AB51C2D3-1234-X9", "AB51C2D3-1234-X92",
                                 "AB51C2D3-1234-X92123"},
                      SerialKeys{"Hexadecimal", 0, "AB1C2D3-1234-XC9", "ABA51C2D3-1234-XC9", "ABA51C2D3-1234-XC9F2",
                                 "ABA51C2D3-1234-XC9F2"}),
    [](const ::testing::TestParamInfo<SerialKeys>& param) { return std::string(param.param.name); });

TEST_F(StationWindow, ShowingTheStateSetsOffNoHandler) {
  auto form = Open("empty.ini");
  // The record's VID is copied only by VendorIDEditChange: a show that
  // changed the edit without blocking would copy "FFFF" into it.
  const std::string before(form->settings().record().VID.view());
  // The page state is what ShowPages writes into the controls.
  SettingsPageState& state = form->pages().state();
  state.VendorIDEdit = "FFFF";
  // ShowPages fills the controls with signals blocked, so the edit shows "FFFF" while the record
  // keeps its earlier VID.
  form->ShowPages();
  EXPECT_EQ(form->VendorIDEdit->text(), "FFFF");
  EXPECT_EQ(form->settings().record().VID.view(), before);
}

TEST_F(StationWindow, CheckingPreformatForcesDownload) {
  auto form = Open("empty.ini");
  QListWidgetItem* download = form->FunCheckListBox->item(5);
  ASSERT_EQ(download->text(), "Download");
  // Unchecking Download (row 5) clears the record's ItemEnable[6], one above the row.
  download->setCheckState(Qt::Unchecked);
  EXPECT_EQ(form->settings().record().ItemEnable[6], 0);
  // Checking Preformat sets its own flag, ItemEnable[5], and checks Download again, which sets
  // ItemEnable[6].
  form->FunCheckListBox->item(4)->setCheckState(Qt::Checked);  // Preformat
  EXPECT_EQ(form->FunCheckListBox->item(5)->checkState(), Qt::Checked);
  EXPECT_EQ(form->settings().record().ItemEnable[5], 1);
  EXPECT_EQ(form->settings().record().ItemEnable[6], 1);
}

// An entry picked with the mouse or the keys shows its sub-page; one the
// window selects itself sets off nothing.
TEST_F(StationWindow, ThePickedCheckListEntryShowsItsSubPage) {
  auto form = Open("empty.ini");
  QListWidget& list = *form->FunCheckListBox;
  // PressEntry picks a row as the operator would, so the row's handler runs; row 4, Preformat,
  // shows OP_PFormat.
  PressEntry(list, 4);
  EXPECT_EQ(form->PageControl2->currentWidget()->objectName(), "OP_PFormat");
  PressEntry(list, 1);
  // Picking an entry with no sub-page hides the sub-page control altogether.
  EXPECT_FALSE(form->PageControl2->isVisible()) << "Bus Interface Test has no sub-page";

  list.setFocus();
  // setCurrentRow selects the row without any operator action, so the sub-page stays hidden.
  list.setCurrentRow(4);
  EXPECT_FALSE(form->PageControl2->isVisible()) << "a programmatic selection runs no handler";
  // A key press is operator input, so moving down to row 5 shows OP_Download.
  QTest::keyClick(&list, Qt::Key_Down);  // to "Download"
  EXPECT_TRUE(form->PageControl2->isVisible());
  EXPECT_EQ(form->PageControl2->currentWidget()->objectName(), "OP_Download");
  QTest::keyClick(&list, Qt::Key_Up);
  EXPECT_EQ(form->PageControl2->currentWidget()->objectName(), "OP_PFormat");
}

// Each handler runs from the signal the operator's action gives, and only from it.
TEST_F(StationWindow, PageHandlersRunFromTheOperatorsActions) {
  auto form = Open("empty.ini");

  // A vendor chosen in the combo lists its parts and applies the first.
  form->FlashVendorCmbx->setCurrentIndex(1);
  EXPECT_TRUE(form->FlashCodeCmBx->currentText().startsWith("WBG")) << "a programmatic change runs nothing";
  // activated is emitted by hand, as an operator's choice would emit it; vendor 1 lists its parts
  // and applies the first part to the record and the status bar.
  emit form->FlashVendorCmbx->activated(1);
  EXPECT_TRUE(form->FlashCodeCmBx->currentText().startsWith("MRA  /  MR16G"));
  EXPECT_TRUE(form->StatusBarPanels[0]->text().startsWith("Flash: MRA("))
      << form->StatusBarPanels[0]->text().toStdString();
  EXPECT_EQ(form->settings().record().FlashUniName.view(), "MRA");

  // The FAT32 label check runs on every change of the label.
  form->VolumeLabeledEdit->setText("SSD DISK 12345");
  EXPECT_EQ(form->VolumeLabeledEdit->text(), "SSD DISK 12");
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"FAT32 only support Volume label 11 characters!"});

  // Claim New enables "Close AP after Rebuild ".
  form->PageControl1->setTabVisible(form->PageControl1->indexOf(form->TabSheet5), true);
  form->PageControl1->setCurrentWidget(form->TabSheet5);
  EXPECT_FALSE(form->RebuildCloseChk->isEnabled());
  // A click on Claim New enables the "close after rebuild" check box, which starts disabled.
  QTest::mouseClick(form->ClaimNewChk, Qt::LeftButton);
  EXPECT_TRUE(form->RebuildCloseChk->isEnabled());

  // The IDEMA ratio asks for a capacity first; the restore sets the default.
  form->PageControl1->setCurrentWidget(form->TabSheet4);
  // With no IDEMA capacity entered, the calculation only prompts and computes nothing.
  QTest::mouseClick(form->CalcIDEMAToRatioBn, Qt::LeftButton);
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Please input a IDEMA capacity"});
  QTest::mouseClick(form->RestoreReservedRatio, Qt::LeftButton);
  // The restore writes the same default into the record and the ratio edit.
  EXPECT_EQ(form->settings().record().ResPercentage, 68);
  EXPECT_EQ(form->ResBlkRatioEdit->text(), "68");

  // A table file chosen in its dialog goes into its edit.
  dialogs.answer(dir / "def.txt");
  form->PageControl1->setCurrentWidget(form->TabSheet5);
  QTest::mouseClick(form->GetDefTabBtn, Qt::LeftButton);
  EXPECT_EQ(form->TableInEdit->text().toStdString(), (dir / "def.txt").string());
}

TEST_F(StationWindow, LockButtonLocksAtOnceAndOnlyThePasswordUnlocks) {
  auto form = Open("empty.ini");
  // True only when every top-level page is enabled; a locked form disables them all.
  const auto pagesEnabled = [&] {
    for (int page = 0; page < form->PageControl1->count(); ++page) {
      if (!form->PageControl1->widget(page)->isEnabled()) return false;
    }
    return true;
  };
  ASSERT_TRUE(pagesEnabled());
  ASSERT_FALSE(form->SpeedButton8->isChecked());
  // Locking needs no password: the first click disables the pages and the save button at once.
  QTest::mouseClick(form->SpeedButton8, Qt::LeftButton);
  EXPECT_TRUE(prompt->takeMessages().empty()) << "no prompt to lock";
  EXPECT_FALSE(pagesEnabled());
  EXPECT_FALSE(form->INISaveBtn->isEnabled());
  EXPECT_TRUE(form->SpeedButton8->isChecked());

  // The prompt's next answer is the password the form asks for on unlock.
  prompt->answer("wrong");
  QTest::mouseClick(form->SpeedButton8, Qt::LeftButton);
  EXPECT_FALSE(pagesEnabled());
  EXPECT_TRUE(form->SpeedButton8->isChecked()) << "a wrong password leaves it pressed";
  // SettingsPassword gives the expected password, so the test never hard-codes it.
  prompt->answer(std::string(SettingsPassword()));
  QTest::mouseClick(form->SpeedButton8, Qt::LeftButton);
  EXPECT_TRUE(pagesEnabled());
  EXPECT_TRUE(form->INISaveBtn->isEnabled());
  EXPECT_FALSE(form->SpeedButton8->isChecked());
  // A correct password unlocks the form without any message.
  EXPECT_TRUE(prompt->takeMessages().empty());
}

TEST_F(StationWindow, LoadIniShowsTheChosenFileAndRefusesTheFlashList) {
  auto form = Open("empty.ini");
  // A second settings file is written in the test directory, with a VID, a model number and a
  // flash part that differ from empty.ini's.
  SettingsFileBuilder()
      .section("DeviceSetting")
      .key("VID", "ABCD")
      .key("ModelNum", "Line B drive")
      .section("FlashSetting")
      .key("FlashUniName", "MRA")
      .writeTo(dir / "lineb.ini");
  // The first choice is the flash list file, which Load INI refuses with kFlashFileRefusal,
  // leaving the current file in place.
  dialogs.answer(dir / "Flash.ini");
  QTest::mouseClick(form->INILoadBtn, Qt::LeftButton);
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{std::string(kFlashFileRefusal)});
  EXPECT_EQ(form->INIFileEdit->text(), "DODEVUDU.ini");

  dialogs.answer(dir / "lineb.ini");
  QTest::mouseClick(form->INILoadBtn, Qt::LeftButton);
  // The edit shows only the file name, while SettingsPath keeps the full path.
  EXPECT_EQ(form->INIFileEdit->text(), "lineb.ini");
  EXPECT_EQ(form->VendorIDEdit->text(), "ABCD");
  EXPECT_EQ(form->ModelNumEdit->text(), "Line B drive");
  // The flash part "MRA" selects its vendor in the vendor combo and its part in the part combo.
  EXPECT_EQ(form->FlashVendorCmbx->currentText(), "Marlowe");
  EXPECT_TRUE(form->FlashCodeCmBx->currentText().startsWith("MRA  /  MR16G"))
      << form->FlashCodeCmBx->currentText().toStdString();
  EXPECT_EQ(form->settings().SettingsPath(), (dir / "lineb.ini").string());
}

TEST_F(SerialDialogWindow, SerialNumberDialogResultReachesTheDevicePage) {
  TTitleForm title(1);
  // Layout 1 has a work-order edit and a serial edit; the form joins them without a separator.
  title.WOEdit->setText("0815");
  title.SNEdit->setText("00012345");
  title.SNChkBx->setChecked(true);
  auto form = OpenAfter(title);
  // "0815" followed by "00012345" gives "081500012345", in the edit and in the record.
  EXPECT_EQ(form->SerialNumEdit->text(), "081500012345");
  // The dialog's increment check turns on SNIncChk and sets the record's SNAutoInc to 1.
  EXPECT_TRUE(form->SNIncChk->isChecked());
  EXPECT_EQ(form->settings().record().SerialNum.view(), "081500012345");
  EXPECT_EQ(form->settings().record().SNAutoInc, 1);
}

TEST_F(StationWindow, SerialNumberDialogShowsTheFieldsOfItsLayoutAndFiltersThem) {
  const struct {
    int showTitle;
    bool pair;
    bool three;
  } layouts[] = {{0, false, false}, {1, true, false}, {2, false, true}};
  for (const auto& layout : layouts) {
    TTitleForm title(layout.showTitle);
    title.show();
    EXPECT_EQ(title.windowTitle(), "Serial Number Information");
    EXPECT_EQ(title.WOEdit->isVisible(), layout.pair);
    EXPECT_EQ(title.SNEdit->isVisible(), layout.pair);
    for (QWidget* field :
         {static_cast<QWidget*>(title.Edit1), static_cast<QWidget*>(title.Edit2), static_cast<QWidget*>(title.Edit3),
          static_cast<QWidget*>(title.Label1), static_cast<QWidget*>(title.Label2)}) {
      EXPECT_EQ(field->isVisible(), layout.three) << field->objectName().toStdString();
    }
    // Layout 0 shows no fields, so only layouts 1 and 2 are captured.
    if (layout.showTitle != 0) Screenshot(title, "serial_dialog_" + std::to_string(layout.showTitle));
  }
  TTitleForm title(2);
  title.show();
  // Edit1 upper-cases and drops the '-', giving "AB1C2D3E4", which is then cut to seven
  // characters, "AB1C2D3".
  QTest::keyClicks(title.Edit1, "ab-1c2d3e4");
  // insert is not typing, yet the edit's length still holds it to four digits, "1234".
  title.Edit2->insert("123456789");
  QTest::keyClicks(title.Edit3, "x9");
  EXPECT_EQ(title.Edit1->text(), "AB1C2D3");
  EXPECT_EQ(title.Edit2->text(), "1234");
  QTest::mouseClick(title.OKBtn, Qt::LeftButton);
  // OK joins the three fields with dashes and accepts the dialog.
  EXPECT_EQ(title.form().TitleText(), "AB1C2D3-1234-X9");
  EXPECT_EQ(title.result(), QDialog::Accepted);
}

// Every control the operator can see on a page gets at least the room it
// asks for, and a port panel's controls do not cover each other.
TEST_F(StationWindow, NoControlIsClippedOrCoversAnother) {
  auto form = Open("line50.ini");
  // The RD page is made visible so the loop below checks it too.
  form->PageControl1->setTabVisible(form->PageControl1->indexOf(form->TabSheet5), true);
  const auto checkPage = [&](const std::string& where) {
    // Events are processed first so that layouts settle before any size is read.
    QApplication::processEvents();
    for (QWidget* widget : form->PageControl1->currentWidget()->findChildren<QWidget*>()) {
      // Hidden widgets and Qt's internal children, whose names begin with "qt_", are skipped.
      if (!widget->isVisible() || widget->objectName().startsWith("qt_")) continue;
      // Only labels, buttons, line edits and combo boxes are checked; containers may be smaller
      // than their contents' hint.
      if (qobject_cast<QLabel*>(widget) == nullptr && qobject_cast<QAbstractButton*>(widget) == nullptr &&
          qobject_cast<QLineEdit*>(widget) == nullptr && qobject_cast<QComboBox*>(widget) == nullptr) {
        continue;
      }
      // A control narrower or shorter than its minimum size hint would clip its text.
      const QSize wanted = widget->minimumSizeHint();
      EXPECT_GE(widget->width(), wanted.width()) << where << " " << widget->objectName().toStdString();
      EXPECT_GE(widget->height(), wanted.height()) << where << " " << widget->objectName().toStdString();
    }
  };
  for (int page = 0; page < form->PageControl1->count(); ++page) {
    if (!form->PageControl1->isTabVisible(page)) continue;
    form->PageControl1->setCurrentIndex(page);
    // Page 0 changes its sub-page with the checked entry, so each entry is picked in turn and its
    // sub-page checked.
    if (page == 0) {
      for (int row = 0; row < form->FunCheckListBox->count(); ++row) {
        PressEntry(*form->FunCheckListBox, row);
        checkPage("Test Items, entry " + std::to_string(row));
      }
    } else {
      checkPage(form->PageControl1->tabText(page).toStdString());
    }
  }

  // The last port's panel has the longest labels ("Port50"), so it is checked for overlaps.
  PortPanel& panel = *form->portPanels().back();
  panel.setShown(true);
  std::vector<QWidget*> shown;
  // Only direct children that would show inside the panel are compared.
  for (QWidget* child : panel.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisibleTo(&panel)) shown.push_back(child);
  }
  for (std::size_t a = 0; a < shown.size(); ++a) {
    // Each shown child must lie wholly inside the panel, and each pair, taken once, must not
    // overlap.
    EXPECT_TRUE(panel.rect().contains(shown[a]->geometry())) << shown[a]->objectName().toStdString();
    for (std::size_t b = a + 1; b < shown.size(); ++b) {
      EXPECT_FALSE(shown[a]->geometry().intersects(shown[b]->geometry()))
          << shown[a]->objectName().toStdString() << " and " << shown[b]->objectName().toStdString();
    }
  }
}

// Screenshots of the window on the full line and of every settings page,
// with the sub-pages of the entries that have one.
TEST_F(StationWindow, ScreenshotsOfTheWindowAndEveryPage) {
  auto form = Open("line50.ini");
  Screenshot(*form, "main_window");
  const std::pair<QWidget*, const char*> pages[] = {{form->TabSheet2, "page_flash_setting"},
                                                    {form->TabSheet3, "page_device_setting"},
                                                    {form->TabSheet4, "page_fw_setting"},
                                                    {form->TabSheet18, "page_identify_setting"},
                                                    {form->TabSheet5, "page_rd"}};
  for (int row = 0; row < form->FunCheckListBox->count(); ++row) {
    // The entries are picked in order; an entry without a sub-page hides PageControl2 and is
    // skipped.
    PressEntry(*form->FunCheckListBox, row);
    if (!form->PageControl2->isVisible()) continue;
    Screenshot(*form->PageControl1,
               "page_test_items_" + form->PageControl2->currentWidget()->objectName().toStdString());
  }
  // RD starts hidden, so it is shown before its screenshot.
  form->PageControl1->setTabVisible(form->PageControl1->indexOf(form->TabSheet5), true);
  for (const auto& [page, name] : pages) {
    form->PageControl1->setCurrentWidget(page);
    Screenshot(*form->PageControl1, name);
  }
  form->PageControl1->setCurrentIndex(0);
  auto* shown = form->findChild<PortPanel*>("PortPanel0");
  ASSERT_NE(shown, nullptr);
  // The first six panels get sample text, gauges of 0 to 100 in steps of 20, and one each of the
  // fail, pass and capacity colours.
  for (int port = 0; port < 6; ++port) {
    PortPanel& panel = *form->portPanels()[static_cast<std::size_t>(port)];
    panel.setShown(true);
    // The serial is "TV" and the 1-based port number padded to ten digits with zeros,
    // "TV0000000001" for the first.
    panel.setSerialText(QString("TV%1").arg(port + 1, 10, 10, QChar('0')));
    panel.setUidText("5000000000000001");
    panel.setGauge(port * 20);
    panel.setBackground(port == 2 ? QColor(Qt::red) : port == 1 ? QColor(Qt::green) : QColor(Qt::yellow));
    panel.setCaption(port == 2 ? "Flash Module Test Fail (M00)" : port == 1 ? "Pass" : "114473 MB");
  }
  Screenshot(*form, "main_window_with_panels");
}

TEST(FileDialogFilter, StationFiltersBecomeDialogNameFilters) {
  // NameFilterOf keeps the part of a "description|pattern" filter before the '|', which is what a
  // Qt file dialog takes as a name filter.
  EXPECT_EQ(NameFilterOf(kSettingsFileFilter), "EEPROM INI file (*.ini)");
  EXPECT_EQ(NameFilterOf("Def. Table (*.txt)|*.txt"), "Def. Table (*.txt)");
  EXPECT_EQ(NameFilterOf("Later Table (*.txt)|*.txt"), "Later Table (*.txt)");
}


// --- Hot-plug, a hanging drive, the wait bar and the board's buttons ---------

// The device tree's notices reach the window from start-up on: an unplug
// rescans 200 ms later and empties the port's panel, a plug 1500 ms later
// and shows the drive again.
TEST_F(StationWindow, PlugAndUnplugWhileIdleRedrawTheBoard) {
  // A root hub line whose first three ports hold drives: unplugging one leaves two active,
  // plugging it back gives three.
  auto form = Open(RootHubLine(4, 3));
  ASSERT_NE(form->hotplug(), nullptr);
  ASSERT_TRUE(form->board()->panel(1).shown);
  // True once the given number of scans has started and the last one has ended, waiting up to 30
  // seconds.
  const auto rescanned = [&](int scans) {
    return QTest::qWaitFor(
        [&] { return form->scanner().scansStarted() == scans && !form->scanner().scanning(); }, 30000);
  };
  const int before = form->scanner().scansStarted();

  // Root port 2 is panel index 1; waitForDelivery and processEvents bring the device tree's notice
  // into the window.
  ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 2}));
  line->deviceTree()->waitForDelivery();
  QApplication::processEvents();
  // The notice alone disables START until the rescan finishes.
  EXPECT_FALSE(form->ExecuteBtn->isEnabled()) << "START waits for the rescan";
  // ElapseStation advances the station clock, not real time; one millisecond short of the removal
  // debounce, no scan has started.
  ElapseStation(kRemovalDebounceMs - 1);
  QApplication::processEvents();
  EXPECT_EQ(form->scanner().scansStarted(), before);
  ElapseStation(1);
  ASSERT_TRUE(rescanned(before + 1));
  // After the rescan, the unplugged port's panel is hidden in both the model and the widgets.
  EXPECT_FALSE(form->board()->panel(1).shown);
  EXPECT_FALSE(form->portPanels()[1]->isVisibleTo(form->boardContent));
  EXPECT_EQ(form->scanner().ActiveCount(), 2);

  ASSERT_TRUE(line->deviceTree()->plugPort({"r", 2}));
  line->deviceTree()->waitForDelivery();
  QApplication::processEvents();
  // A plug waits the arrival debounce, which is longer than the removal one, before it rescans.
  ElapseStation(kArrivalDebounceMs);
  ASSERT_TRUE(rescanned(before + 2));
  EXPECT_TRUE(form->board()->panel(1).shown);
  EXPECT_TRUE(form->portPanels()[1]->isVisibleTo(form->boardContent));
  EXPECT_EQ(form->scanner().ActiveCount(), 3);
  EXPECT_TRUE(form->ExecuteBtn->isEnabled());

  // After the window closes no notice rescans any more.
  form->close();
  ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 1}));
  line->deviceTree()->waitForDelivery();
  QApplication::processEvents();
  ElapseStation(kRemovalDebounceMs);
  QApplication::processEvents();
  EXPECT_EQ(form->scanner().scansStarted(), before + 2);
}

// A drive that hangs during a rescan never holds up the window: a timer
// ticking every 10 ms measures the longest gap between its ticks while the
// scan waits for the drive. The sanitizer builds only report the figure.
TEST_F(StationWindow, AHangingDriveNeverBlocksTheEventLoop) {
  auto form = Open(RootHubLine(8, 8));
  drivesim::FaultRule hang;
  hang.kind = drivesim::FaultKind::Hang;
  // The hang is set on the drive at UsbDrivePath(3) only, so the other drives keep answering.
  hang.match.scsiOpcode = 0x12;  // INQUIRY
  line->drive(UsbDrivePath(3))->injectFault(hang);

  // The meter runs from construction; keeping it in an optional lets it be reset before the scan
  // is stopped, so it measures only the scan.
  std::optional<LoopGapMeter> gaps(std::in_place);
  form->RefreshBtn->click();
  EXPECT_TRUE(form->scanner().scanning());
  // Real time passes here, so the meter sees whether the event loop keeps ticking while the scan
  // waits.
  QTest::qWait(400);  // the scan waits for the hanging drive meanwhile
  EXPECT_TRUE(form->scanner().scanning()) << "the hanging drive holds its port's answer";
  // Advancing the station clock by the scan's patience lets the scan move past the hanging port to
  // the following ones.
  ElapseStation(kScanPatienceMs);
  // Past the scan's patience the ports after the hanging one are drawn.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->board()->panel(7).caption.find("MB") != std::string::npos; }, 30000));
  const qint64 longest = gaps->longest();
  gaps.reset();
  EXPECT_TRUE(form->scanner().scanning()) << "the hanging port still has no answer";
  // Stopping the device phases ends the scan, which would otherwise still wait for the hanging
  // drive.
  form->scanner().stopDevicePhases();  // the hanging drive gives up

  std::printf("longest gap between 10 ms ticks during the scan: %lld ms\n", static_cast<long long>(longest));
  // A loop that waited for the drive would stand still for the 400 ms the
  // test waits at least.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(longest, LoopGapMeter::kBusyMachineBound);
#endif
  // The ports listed here must be marked active in the port table after the scan.
  for (const int port : {0, 1, 3, 7}) EXPECT_EQ(PortTable[static_cast<std::size_t>(port)].active, 1u) << port;
}

// The wait panel: shown with the bar at -240 when a run begins, 2 pixels a
// 10 ms step, back to the start after 0, hidden when the run ends, and no
// frame drawn between runs.
TEST_F(StationWindow, WaitPanelSlidesOnlyWhileTheBarRuns) {
  auto form = Open("bench.ini");
  const auto drained = [] { QApplication::processEvents(); };
  // 100 ms of station time before any run draws no frame: the bar does not run while idle.
  ElapseStation(100);
  drained();
  EXPECT_EQ(form->PaintBox1->frames(), 0);
  EXPECT_FALSE(form->WaitPanel->isVisible());

  // Starting the wait bar shows the panel and draws its first frame at kWaitBarStart.
  form->waitBar().start();
  drained();
  EXPECT_TRUE(form->WaitPanel->isVisible());
  EXPECT_EQ(form->PaintBox1->lastOffset(), kWaitBarStart);
  // 120 steps of 10 ms at 2 pixels each move the bar from -240 to 0, drawing 120 frames after the
  // first, 121 in all.
  ElapseStation(10 * 120);
  drained();
  EXPECT_EQ(form->PaintBox1->frames(), 121);
  EXPECT_EQ(form->PaintBox1->lastOffset(), 0);
  Screenshot(*form->BottomPanel, "bottom_bar_running");
  // One step past 0 wraps the bar back to its start.
  ElapseStation(10);
  drained();
  EXPECT_EQ(form->PaintBox1->lastOffset(), kWaitBarStart) << "round again after 0";

  // Stopping hides the panel; the frame count then stays where it is for 500 ms of station time.
  form->waitBar().stop();
  drained();
  EXPECT_FALSE(form->WaitPanel->isVisible());
  const int frames = form->PaintBox1->frames();
  ElapseStation(500);
  drained();
  EXPECT_EQ(form->PaintBox1->frames(), frames);
}

// The panels' "?" buttons tell their port. (The abort button is tried in a
// run: StationRun.AbortStopsTheRunningPortWithCode5AndKeepsTheOthers.)
TEST_F(StationWindow, DetailButtonsTellTheirPort) {
  auto form = Open(RootHubLine(4, 3));
  // SelectedPort is reset to 0 so that the click alone sets it.
  SelectedPort = 0;
  form->portPanels()[2]->PortBitBtn->click();
  // The third panel's button (index 2) reports port 3; SelectedPort counts ports from 1.
  EXPECT_EQ(SelectedPort, 3);
}

}  // namespace
}  // namespace fleetburn::ui
