/*
 * Builds and drives the station's main window. The constructor lays out the tool bar, the settings
 * pages, a scrolling board of port panels and the status bar, and connects the settings loader,
 * scanner, wait bar and watchdogs. Start must follow construction: it loads settings, runs the
 * first port scan, builds and places the board and starts the run engine, and showEvent then runs
 * FormShow once. ReadPages copies the widgets into state_, ShowPages copies state_ back with
 * signals blocked, and Handle wraps an action between the two. Closing waits for a run, then for
 * worker threads within a bound, before shutdown frees buffers and saves.
 */
#include "main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "main_form_bindings.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "station/disk_image.h"
#include "station/port_record.h"

namespace fleetburn::ui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

constexpr QSize kDesignedSize{1083, 833};
constexpr int kAutoTestInterval = 200;  // ms
constexpr std::uint64_t kThreadEndBoundMs = std::chrono::milliseconds(kThreadEndBound).count();
constexpr int kThreadPollMs = 50;

}  // namespace

// The watchdog and scanner callbacks capture gate_ by copy, not the window. A task a thread posts
// after the destructor has closed the gate is therefore dropped and never reaches this object.
TMainForm::TMainForm(platform::prompt::Prompt& prompt, FileDialogs& dialogs, QWidget* parent)
    : QMainWindow(parent),
      prompt_(prompt),
      dialogs_(dialogs),
      settings_(prompt),
      pages_(settings_, prompt, state_),
      watchdogs_(*runControl_,
                 [this, gate = gate_](int timerId) {
                   // The timer id is carried over to the GUI thread. engine_ is tested there
                   // because it does not exist before startRunEngine and is reset by shutdown.
                   gate->post([this, timerId] {
                     if (engine_ != nullptr) engine_->WMTimer(timerId);
                   });
                 }),
      scanner_(std::make_unique<PortScanner>(
          settings_.record(), prompt,
          // The scan's apply phase runs on the GUI thread, queued: posting never waits.
          guiPost(), static_cast<ScanView*>(this))),
      // Frames are drawn on the GUI thread, whichever thread the bar's timer uses.
      waitBar_(std::make_unique<WaitBar>(
          [this](int x) { QMetaObject::invokeMethod(this, [this, x] { PaintBox1->DrawWaitStep(x); }, Qt::QueuedConnection); },
          [this](bool shown) {
            // Showing clears the paint box and raises the wait panel above the board before making
            // it visible; hiding only hides it.
            QMetaObject::invokeMethod(
                this,
                [this, shown] {
                  if (shown) {
                    PaintBox1->clear();
                    WaitPanel->raise();
                  }
                  WaitPanel->setVisible(shown);
                },
                Qt::QueuedConnection);
          },
          kStationTimeLine)),
      bindings_(std::make_unique<Bindings>()) {
  // A bridge of type 1 or 14 sets the running program's SataBusMode.
  scanner_->setOptions(&settings_.options());
  // The pages' view of the settings load, with the widgets read before a
  // copy into the record and shown after every change of the pages.
  const SettingsView core = MakeSettingsView(pages_);
  // Each of the three directions of the settings load ends with ShowPages, so the widgets always
  // show what the record now holds.
  settings_.setView(SettingsView{[this, core](const devlib::SettingsRecord& record) {
                                   core.settingsToControls(record);
                                   ShowPages();
                                 },
                                 [this, core](devlib::SettingsRecord& record) {
                                   // ReadPages runs first, so edits the operator has typed but
                                   // state_ has not taken yet are copied into the record as well.
                                   ReadPages();
                                   core.controlsToSettings(record);
                                   ShowPages();
                                 },
                                 [this, core] {
                                   core.afterLoadIni();
                                   ShowPages();
                                 }});
  setObjectName("MainForm");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  resize(kDesignedSize);
  // The window is centred on the primary screen's free area; with no screen it stays where Qt puts
  // it.
  if (const QScreen* screen = QApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }

  buildToolBar();
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(4, 4, 4, 0);
  column->setSpacing(4);

  PageControl1 = new QTabWidget(central);
  PageControl1->setObjectName("PageControl1");
  // member is a reference to a TabSheet pointer and build is a builder method, so the loop below
  // fills the TabSheet fields while it adds the tabs in array order.
  struct Page {
    QWidget*& member;
    const char* name;
    const char* caption;
    QWidget* (TMainForm::*build)();
  };
  const Page pages[] = {{TabSheet1, "TabSheet1", "Test Items", &TMainForm::buildTestItemsPage},
                        {TabSheet2, "TabSheet2", "Flash Setting", &TMainForm::buildFlashPage},
                        {TabSheet6, "TabSheet6", "Dram Setting", &TMainForm::buildDramPage},
                        {TabSheet3, "TabSheet3", "Device Setting", &TMainForm::buildDevicePage},
                        {TabSheet4, "TabSheet4", "F/W Setting", &TMainForm::buildFirmwarePage},
                        {TabSheet18, "TabSheet18", "Identify Setting", &TMainForm::buildIdentifyPage},
                        {TabSheet5, "TabSheet5", "RD", &TMainForm::buildRdPage}};
  for (const Page& page : pages) {
    // The TabSheet field is set before setObjectName and addTab use it.
    page.member = (this->*page.build)();
    page.member->setObjectName(page.name);
    PageControl1->addTab(page.member, page.caption);
  }
  // The Dram page is built but its tab is hidden. ShowPages toggles only TabSheet5's tab, so this
  // one stays hidden.
  PageControl1->setTabVisible(PageControl1->indexOf(TabSheet6), false);
  PageControl1->setFixedHeight(296);
  column->addWidget(PageControl1);

  StyleScrollBox = new QScrollArea(central);
  StyleScrollBox->setObjectName("StyleScrollBox");
  // The content widget is sized by hand in buildBoard and placePanels, not by the scroll area.
  // Panels can sit wherever they were dragged, and scroll bars appear once the content passes the
  // viewport.
  StyleScrollBox->setWidgetResizable(false);
  StyleScrollBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  StyleScrollBox->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  boardContent = new QWidget;
  boardContent->setObjectName("StyleScrollBoxContent");
  // The content stays empty until Start builds the board.
  boardContent->resize(0, 0);
  StyleScrollBox->setWidget(boardContent);
  column->addWidget(StyleScrollBox, 1);

  column->addWidget(buildBottomPanel());
  setCentralWidget(central);

  auto* bar = new QStatusBar(this);
  bar->setObjectName("StatusBar");
  // The three status panels share the bar's width in the ratio 3:2:3.
  const int stretches[] = {3, 2, 3};
  for (int panel = 0; panel < 3; ++panel) {
    StatusBarPanels[panel] = new QLabel(bar);
    StatusBarPanels[panel]->setObjectName("StatusBarPanel" + QString::number(panel));
    bar->addWidget(StatusBarPanels[panel], stretches[panel]);
  }
  setStatusBar(bar);

  AutoTestTimer = new QTimer(this);
  AutoTestTimer->setObjectName("AutoTestTimer");
  // Single shot: AutoTestTimerTimer restarts it while the first scan is still running, so it polls
  // every 200 ms until it can decide.
  AutoTestTimer->setSingleShot(true);
  AutoTestTimer->setInterval(kAutoTestInterval);
  connect(AutoTestTimer, &QTimer::timeout, this, &TMainForm::AutoTestTimerTimer);

  // Handlers, key filters and hidden modes are bound only once every widget exists; ShowPages then
  // shows the initial state_.
  bindHandlers();
  bindKeyFilters();
  bindHiddenModes();
  ShowPages();
}

TMainForm::~TMainForm() { gate_->close(); }

// Support files are checked before the settings load and again after it. The second result is the
// one the pages and the scanner keep.
StartupStatus TMainForm::Start(std::string_view commandLine) {
  state_.caption = ShowCaptionString("SATA");
  supportFiles_ = CheckSupportFiles(prompt_);
  pages_.setSupportFiles(supportFiles_);
  devlib::SetVendorOpcodeSet(2);

  // On failure nothing is scanned or built and started_ stays false, so showEvent, FormResize,
  // threadsLetGo and shutdown all leave the window alone.
  if (!settings_.LoadStartupSettings()) return StartupStatus::SettingsLoadFailed;

  supportFiles_ = CheckSupportFiles(prompt_);
  pages_.setSupportFiles(supportFiles_);

  // The first rescan takes the scan table over whole; its device phases go
  // on while the window shows. The port check is on the walk's total, before
  // the window loops over the ports.
  PortTable.fill(PortRecord{});
  scanner_->setSupportFilesOk(supportFiles_.SupportFilesOk);
  scanner_->RefreshPorts(true);
  // A negative walk count is taken as zero. When the check fails, the device phases the rescan
  // started are stopped and no board is built.
  if (CheckPortCount(static_cast<std::size_t>(std::max(scanner_->WalkedPortCount(), 0)), prompt_) !=
      StartupStatus::Ready) {
    scanner_->stopDevicePhases();
    return StartupStatus::TooManyPorts;
  }
  const int walked = PortCount;
  buildBoard(walked);
  board_ = std::make_unique<PortBoard>(walked, static_cast<BoardView*>(this));
  scanner_->attachBoard(board_.get());
  if (std::filesystem::exists(styleFile())) {
    // Left and Top place the frame, Width and Height size the client area,
    // as they were saved.
    Geometry window{pos().x(), pos().y(), size().width(), size().height()};
    // RestoreStyle overwrites layout_ and the window geometry. The resize that follows reaches
    // FormResize, which does nothing yet because started_ is still false.
    RestoreStyle(styleFile(), layout_, window);
    placePanels();
    move(window.left, window.top);
    resize(window.width, window.height);
  }
  // A scan that found no disk has ended already: the board's first drawing.
  if (!scanner_->scanning()) board_->UpdateDrawPanel(PortTable, PortCount, settings_.record());
  pages_.setPortCount(walked);
  WaitPanel->hide();
  WaitPanel->raise();

  pages_.SpeedButton8Click(false);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Port k gets timer id k+1; for example, four ports get ids 1 to 4.
  for (int port = 0; port < walked; ++port) PortTimerIds[static_cast<std::size_t>(port)] = port + 1;

  // FormCreate.
  PageControl1->setCurrentIndex(0);
  // The command line is parsed against the check list's size. Its changes are applied to a plain
  // vector of flags, which is then copied back entry by entry.
  commandLine_ = ParseCommandLine(commandLine, state_.FunCheckListBox.size());
  std::vector<bool> checked;
  for (const CheckListEntry& entry : state_.FunCheckListBox) checked.push_back(entry.checked);
  ApplyCheckListChanges(commandLine_, checked);
  for (std::size_t entry = 0; entry < checked.size(); ++entry) state_.FunCheckListBox[entry].checked = checked[entry];
  // A buffer that cannot be mapped is only logged; start-up goes on.
  if (!devlib::AllocPortBuffers()) {
    platform::debug::output("fleetburn: some port buffers could not be mapped; those ports map them when they start",
                            platform::debug::Level::Warning);
  }
  // The hotplug rescan is given a test of RunInProgress, so that it can hold off while a run is
  // going.
  hotplug_ = std::make_unique<HotplugRescan>(*scanner_, guiPost(), [this] { return RunInProgress; });
  if (!hotplug_->RegisterUsbNotification()) {
    platform::debug::output("fleetburn: the device tree gives no plug notices; press Refresh after plugging a drive",
                            platform::debug::Level::Warning);
  }
  startRunEngine();
  ShowPages();
  // started_ is set last, so the first showEvent runs FormShow only after a complete start.
  started_ = true;
  return StartupStatus::Ready;
}

void TMainForm::buildBoard(int portCount) {
  // The window is not shown yet: its layout is worked out now, so that the
  // scroll box has the height it will show with.
  layout()->activate();
  centralWidget()->layout()->activate();
  // The rows per column come from the viewport height and the template panel's height, and
  // BoardRects places one rectangle per port from them.
  rowsPerColumn_ = ui::RowsPerColumn(StyleScrollBox->maximumViewportSize().height(), template_.panel.height);
  const std::vector<Rect> rects = BoardRects(portCount, rowsPerColumn_, template_.panel.width, template_.panel.height);
  for (int port = 0; port < portCount; ++port) {
    auto* panel = new PortPanel(port, template_, boardContent);
    const Rect& at = rects[static_cast<std::size_t>(port)];
    panel->setGeometry(at.left, at.top, at.width, at.height);
    panels_.push_back(panel);
  }
  const Size content = ContentSize(rects);
  boardContent->resize(content.width, content.height);
  // layout_ is rebuilt from the same rectangles the panels were given, so the saved and dragged
  // layout starts out matching the widgets.
  layout_ = BoardLayout{};
  for (const Rect& at : rects) layout_.panels.push_back({at.left, at.top, at.width, at.height});
  layout_.raiseScrollRanges();
  for (PortPanel* panel : panels_) {
    connect(panel, &PortPanel::pressed, this, &TMainForm::panelPressed);
    connect(panel, &PortPanel::moved, this, &TMainForm::panelDragged);
    connect(panel, &PortPanel::released, this, &TMainForm::panelReleased);
    connect(panel, &PortPanel::detailRequested, this, &TMainForm::MyBitBtnClick);
  }
}

void TMainForm::placePanels() {
  // Only ports that have both a panel and a layout entry are placed. Extra panels or extra entries
  // are left as they are.
  for (std::size_t port = 0; port < panels_.size() && port < layout_.panels.size(); ++port) {
    const Geometry& at = layout_.panels[port];
    panels_[port]->setGeometry(at.left, at.top, at.width, at.height);
  }
  // The content takes the layout's scroll size, so the scroll bars cover every panel's position.
  boardContent->resize(layout_.scrollWidth, layout_.scrollHeight);
}

std::filesystem::path TMainForm::styleFile() const { return platform::paths::resolve(kStyleFileName); }

void TMainForm::SpeedButton2Click() {
  // Panels are moved only when ResetLayoutClick reports that it changed the layout.
  if (ResetLayoutClick(layout_, PinSBtn->isChecked(), StyleScrollBox->maximumViewportSize().height())) placePanels();
}

void TMainForm::ResetYieldBtnClick() {
  // There is no board before Start has built one.
  if (board_ == nullptr) return;
  // The counters' log path is the settings' log folder joined with the log name, resolved by the
  // platform paths.
  const std::filesystem::path log = platform::paths::resolve(settings_.LogDir() + kVadidLogName);
  if (!board_->ResetYieldBtnClick(settings_.record(), log)) {
    platform::debug::output("fleetburn: the reset counters could not be written to " + log.string(),
                            platform::debug::Level::Warning);
  }
}

// The dump holds the GUI thread while it reads: a settings page's tool, used
// between runs.
void TMainForm::GenImageBnClick() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  GenImage(prompt_, PortTable, PortCount);
  QApplication::restoreOverrideCursor();
}

void TMainForm::SpeedButton9Click() {
  if (engine_ != nullptr) engine_->SpeedButton9Click();
}

void TMainForm::MyBitBtnClick(int port) {
  // The choice depends on the port and the scanner's present count. Either dialog needs
  // CreateDialogs to have run first, and the port is logged 1-based.
  const DetailChoice choice = fleetburn::MyBitBtnClick(port, scanner_->PresentCount());
  if (choice != DetailChoice::Nothing && (ErrorForm == nullptr || DetailForm == nullptr)) {
    platform::debug::output("fleetburn: port " + std::to_string(port + 1) + ": the dialogs are not created yet");
    return;
  }
  switch (choice) {
    case DetailChoice::ErrorDialog:
      ErrorForm->FormShow(port);
      modalRunner_(*ErrorForm);
      break;
    case DetailChoice::DetailDialog:
      DetailForm->FormShow(port);
      modalRunner_(*DetailForm);
      break;
    case DetailChoice::Nothing:
      break;
  }
}

void TMainForm::CreateDialogs() {
  // A second call does nothing, because ErrorForm is set on the first.
  if (ErrorForm != nullptr) return;
  ErrorForm = new TErrorForm(this);
  FlashInfoFrom = new TFlashInfoFrom(
      prompt_,
      [this](const DetectCandidates& candidates, int line) {
        // Handle reads the pages before the candidate is applied and shows them after it. A
        // failure becomes a message box.
        Handle([&] { ApplyDetectCandidate(pages_, candidates, line); });
      },
      this);
  DetailForm = new TDetailForm(this);
  // A detect-result callback that is already set is kept; only an empty one is pointed at
  // ShowFlashInfoForm.
  if (!detectResultDialog_) {
    detectResultDialog_ = [this](const DetectCandidates& candidates) { ShowFlashInfoForm(candidates); };
  }
}

void TMainForm::ShowFlashInfoForm(const DetectCandidates& candidates) {
  // This does nothing before CreateDialogs has made the dialog.
  if (FlashInfoFrom == nullptr) return;
  FlashInfoFrom->FormShow(candidates,
                          BuildFlashDetectTexts(settings_.flashTable(), state_, settings_.record(), candidates));
  modalRunner_(*FlashInfoFrom);
}

void TMainForm::panelPressed(int port, QPoint at) {
  if (port < 0 || static_cast<std::size_t>(port) >= layout_.panels.size()) return;
  // The press point and the panel's geometry at that moment are kept; a port outside the layout is
  // ignored.
  drag_ = PanelDrag{port, at, layout_.panels[static_cast<std::size_t>(port)]};
}

void TMainForm::panelDragged(int port, QPoint at) {
  if (port != drag_.port) return;
  // The offset is measured from the press point and added to the starting geometry, not to the
  // last move. For example, a start left of 10, a press at (5,5) and a move to (25,15) give left
  // 30 and top start+10.
  const QPoint by = at - drag_.from;
  Geometry to = drag_.start;
  to.left += by.x();
  to.top += by.y();
  // The widgets are moved only when MovePanel accepts the new place.
  if (MovePanel(layout_, port, to, PinSBtn->isChecked())) placePanels();
}

void TMainForm::panelReleased(int port, QPoint at) {
  // The release position is applied first, and drag_ is reset afterwards.
  panelDragged(port, at);
  drag_ = PanelDrag{};
}

void TMainForm::panelChanged(int port, const PanelView& view) {
  if (port < 0 || port >= static_cast<int>(panels_.size())) return;
  PortPanel& panel = *panels_[static_cast<std::size_t>(port)];
  const std::uint32_t rgb = PanelColourRgb(view.colour);
  // The colour is unpacked as 0xRRGGBB; for example, 0xFF8000 gives red 255, green 128 and blue 0.
  panel.setBackground(QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                             static_cast<int>(rgb & 0xFF)));
  panel.setCaption(Q(view.caption));
  panel.setSerialText(Q(view.snText));
  panel.setUidText(Q(view.uidText));
  panel.setGauge(view.gauge);
  panel.setCycleGauge(view.cycle);
  panel.setShown(view.shown);
}

void TMainForm::yieldChanged(const std::string& text) {
  settings_.ShowYield();  // the pages show the same counters
  YieldEdit->setText(Q(text));
}

// A plug notice's rescan still to come keeps START off: its scan would run
// into the run.
void TMainForm::setStartEnabled(bool enabled) {
  ExecuteBtn->setEnabled(enabled && (hotplug_ == nullptr || !hotplug_->armed()));
}

void TMainForm::setCaption(const std::string& caption) {
  state_.caption = caption;
  setWindowTitle(Q(caption));
}

void TMainForm::focusStart() { ExecuteBtn->setFocus(); }

void TMainForm::Handle(const std::function<void()>& action) {
  // Only std::exception is caught. After a throw, ShowPages is skipped and the error text is shown
  // instead.
  try {
    ReadPages();
    action();
    ShowPages();
  } catch (const std::exception& error) {
    prompt_.message(error.what());
  }
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Qt shows the window again after a minimise; FormShow belongs to the first time.
  if (shown_ || !started_) return;
  shown_ = true;
  Handle([this] { FormShow(); });
  // Auto-execute starts the poll only after FormShow has set up the pages.
  if (commandLine_.autoExecute) AutoTestTimer->start();
}

void TMainForm::FormShow() {
  // When the title form was accepted, its values go into the record, and the serial number and
  // auto-increment flag are mirrored into state_.
  if (titleForm_ != nullptr && titleForm_->modalResult() == ModalResult::OK) {
    devlib::SettingsRecord& record = settings_.record();
    ApplyTitleForm(*titleForm_, record);
    state_.SerialNumEdit = record.SerialNum.str();
    state_.SNIncChk = record.SNAutoInc != 0;
  }
  std::error_code error;
  // The error_code overload lets an unreadable path count as missing instead of throwing.
  if (std::filesystem::exists(platform::paths::resolve(settings_.record().ExtFlashFile.view()), error)) {
    pages_.FlashInfoChange();
  }
  pages_.FunCheckListBoxClickCheck();
  // The check list's current row becomes 0, or -1 when the list is empty.
  state_.FunCheckListBoxIndex = state_.FunCheckListBox.empty() ? -1 : 0;
  pages_.SubPageControl();
  SpeedButton9->setVisible(true);
  if (ExecuteBtn->isVisible() && ExecuteBtn->isEnabled()) ExecuteBtn->setFocus();
}

void TMainForm::AutoTestTimerTimer() {
  // The first scan may still be reading the drives: START is decided once it has ended.
  if (scanner_->scanning()) {
    AutoTestTimer->start();
    return;
  }
  // START is pressed only when it is enabled and auto-execute was asked for.
  if (ExecuteBtn->isEnabled() && commandLine_.autoExecute) {
    ExecuteBtnClick();
    return;
  }
  // In auto-quit mode with START off, the reason is shown and the program quits with code 1.
  // Without either flag, nothing more happens.
  if (commandLine_.autoExecuteQuit) {
    prompt_.message(StartDisabledText(StartState{.supportFilesOk = supportFiles_.SupportFilesOk,
                                                 .rescanPending = hotplug_ != nullptr && hotplug_->armed(),
                                                 .diskCount = scanner_->DiskCount(),
                                                 .connectDevNum = settings_.record().ConnectDevNum,
                                                 .activeCount = scanner_->ActiveCount()}));
    quitUnattended(1);
  }
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // A run in progress is stopped first; its rows, reports and counters are
  // written, and the window closes at its end.
  if (engine_ != nullptr && engine_->running()) {
    event->ignore();
    // closeAfterRun_ records that the close is still wanted once the stopped run has ended.
    closeAfterRun_ = true;
    engine_->stopAll();
    return;
  }
  // While threads are still alive the close is refused; the bound timer or the poll below calls
  // close again.
  if (!threadsLetGo()) {
    event->ignore();
    return;
  }
  shutdown();
  QMainWindow::closeEvent(event);
}

// A thread inside a drive's command that no stop reaches (a call in the
// kernel) is given its bound to end, with the window's loop running; then
// the window closes and leaves it behind.
bool TMainForm::threadsLetGo() {
  // The wait is skipped before start, after shutdown, and once the bound has passed.
  if (!started_ || shutDown_ || threadBoundPassed_) return true;
  const auto alive = [this] { return scanner_->devicePhasesAlive() || (engine_ != nullptr && engine_->threadsAlive()); };
  scanner_->stopDevicePhases();
  if (!alive()) return true;
  // A further close while the wait is already running is refused without starting a second bound.
  if (threadWait_ != nullptr) return false;
  AutoTestTimer->stop();
  hotplug_.reset();  // no notice starts a rescan from here on
  // The bound fires on a platform clock thread and reaches the window through the gate. Setting
  // threadBoundPassed_ lets the next close pass and makes shutdown wait zero time.
  threadBound_ = platform::clock::startTimer(kStationTimeLine, kThreadEndBoundMs, [this, gate = gate_] {
    gate->post([this] {
      threadBoundPassed_ = true;
      close();
    });
  });
  threadWait_ = new QTimer(this);
  // The poll checks every 50 ms. Its close comes back into closeEvent, where threadsLetGo now
  // finds nothing alive and lets the window go.
  connect(threadWait_, &QTimer::timeout, this, [this, alive] {
    if (!alive()) close();
  });
  threadWait_->start(kThreadPollMs);
  return false;
}

void TMainForm::CloseBtnClick() { close(); }

Post TMainForm::guiPost() {
  // The gate is captured by copy, so a post made after the window's destruction is dropped.
  return [gate = gate_](std::function<void()> task) { gate->post(std::move(task)); };
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FormResize();
}

void TMainForm::FormResize() {
  // Before start-up built the board there is nothing to lay out.
  if (started_ && !shutDown_) SpeedButton2Click();
}

void TMainForm::shutdown() {
  // Runs at most once, and only after a complete start.
  if (shutDown_ || !started_) return;
  shutDown_ = true;
  AutoTestTimer->stop();
  hotplug_.reset();  // no notice starts a rescan from here on
  // The order matters: no new rescan or wait bar, then the threads end, then the engine goes, and
  // only after that are the port buffers freed.
  waitBar_->stop();
  // Threads still alive are stopped and waited for, a bounded time (none
  // when the close has waited its bound already), before any of their
  // buffers is freed.
  const std::chrono::milliseconds bound = threadBoundPassed_ ? std::chrono::milliseconds(0) : kThreadEndBound;
  scanner_->endDevicePhases(bound);
  if (engine_ != nullptr) engine_->joinWorkers(bound);
  engine_.reset();
  if (!SaveStyle(styleFile(), layout_, Geometry{pos().x(), pos().y(), size().width(), size().height()})) {
    platform::debug::output("fleetburn: the board layout could not be saved to Style.cs",
                            platform::debug::Level::Warning);
  }
  devlib::FreePortBuffers();
  try {
    if (const std::optional<std::string> unsaved = settings_.SaveSettingsAtExit()) {
      prompt_.message(SettingsNotSavedText(*unsaved));
      // A settings save that fails under auto-quit turns a zero exit code into 1; a code that was
      // already set is kept.
      if (exitCode_ == 0 && commandLine_.autoExecuteQuit) exitCode_ = 1;
    }
  } catch (const std::exception& failure) {
    prompt_.message(failure.what());
  }
}

// --- Pages and state --------------------------------------------------------

void TMainForm::ReadPages() {
  const Bindings& b = *bindings_;
  // The Bindings tables pair each widget with a member pointer into state_, so one loop per widget
  // kind copies them all.
  for (const auto& [edit, member] : b.texts) state_.*member = S(edit->text());
  for (const auto& [box, member] : b.checks) state_.*member = box->isChecked();
  for (const auto& [combo, member] : b.combos) (state_.*member).index = combo->currentIndex();
  for (std::size_t k = 0; k < CheckID.size(); ++k) state_.CheckID[k] = CheckID[k]->isChecked();
  state_.SNMinLengthSpin.value = SNMinLengthSpin->value();

  // Only rows that both the widget and state_ hold are copied.
  for (int row = 0; row < FunCheckListBox->count() && row < static_cast<int>(state_.FunCheckListBox.size()); ++row) {
    state_.FunCheckListBox[static_cast<std::size_t>(row)].checked =
        FunCheckListBox->item(row)->checkState() == Qt::Checked;
  }
  state_.FunCheckListBoxIndex = FunCheckListBox->currentRow();

  for (int row = 0;
       row < IdentifyListView->topLevelItemCount() && row < static_cast<int>(state_.IdentifyListView.size()); ++row) {
    const QTreeWidgetItem* item = IdentifyListView->topLevelItem(row);
    IdentifyItem& shown = state_.IdentifyListView[static_cast<std::size_t>(row)];
    shown.caption = S(item->text(0));
    shown.checked = item->checkState(0) == Qt::Checked;
  }
}

void TMainForm::ShowPages() {
  const Bindings& b = *bindings_;
  showing_ = true;
  // The blockers live in the vector until ShowPages returns, so no setter below fires a handler
  // that would write state_ back.
  std::vector<std::unique_ptr<QSignalBlocker>> blocked;
  const auto block = [&blocked](QObject* object) { blocked.push_back(std::make_unique<QSignalBlocker>(object)); };
  for (const auto& row : b.texts) block(row.first);
  for (const auto& row : b.checks) block(row.first);
  for (const auto& row : b.inverseRadios) block(row.first);
  for (const auto& row : b.combos) block(row.first);
  for (QCheckBox* box : CheckID) block(box);
  block(SNMinLengthSpin);
  block(FunCheckListBox);
  block(IdentifyListView);
  block(SpeedButton8);
  block(PageControl2);

  setWindowTitle(Q(state_.caption));
  for (std::size_t panel = 0; panel < StatusBarPanels.size(); ++panel) {
    StatusBarPanels[panel]->setText(Q(state_.StatusBar[panel]));
  }
  for (int page = 0; page < PageControl1->count(); ++page) PageControl1->widget(page)->setEnabled(state_.pagesEnabled);
  PageControl1->setTabVisible(PageControl1->indexOf(TabSheet5), state_.TabSheet5Visible);
  SpeedButton8->setChecked(state_.SpeedButton8Down);
  ProdModalPanel->setText(Q(state_.ProdModalPanel));
  INIFileEdit->setText(Q(settings_.iniFileText()));
  YieldEdit->setText(Q(settings_.yieldText()));

  for (const auto& [edit, member] : b.texts) {
    const QString text = Q(state_.*member);
    // An edit whose text already matches is not touched, so its caret and selection stay.
    if (edit->text() != text) edit->setText(text);
  }
  // Radio buttons are set one by one, as the state says, without a group
  // taking the choice back.
  for (const auto& row : b.checks) {
    if (auto* radio = qobject_cast<QRadioButton*>(row.first)) radio->setAutoExclusive(false);
  }
  for (const auto& row : b.inverseRadios) row.first->setAutoExclusive(false);
  // Plain check boxes and radios take the flag as it is; the inverse radios below take its
  // negation.
  for (const auto& [box, member] : b.checks) box->setChecked(state_.*member);
  for (const auto& [radio, member] : b.inverseRadios) radio->setChecked(!(state_.*member));
  for (const auto& row : b.checks) {
    if (auto* radio = qobject_cast<QRadioButton*>(row.first)) radio->setAutoExclusive(true);
  }
  for (const auto& row : b.inverseRadios) row.first->setAutoExclusive(true);
  for (std::size_t k = 0; k < CheckID.size(); ++k) CheckID[k]->setChecked(state_.CheckID[k]);

  for (const auto& [combo, member] : b.combos) {
    const ComboState& shown = state_.*member;
    QStringList items;
    for (const std::string& item : shown.items) items << Q(item);
    QStringList current;
    for (int k = 0; k < combo->count(); ++k) current << combo->itemText(k);
    // The items are replaced only when the list differs. An index past the end becomes -1, for
    // example index 3 with three items.
    if (current != items) {
      combo->clear();
      combo->addItems(items);
    }
    combo->setCurrentIndex(shown.index < combo->count() ? shown.index : -1);
  }
  for (const auto& [widget, member] : b.visible) widget->setVisible(state_.*member);
  for (const auto& [widget, member] : b.enabled) widget->setEnabled(state_.*member);

  SNMinLengthSpin->setRange(state_.SNMinLengthSpin.minimum, state_.SNMinLengthSpin.maximum);
  SNMinLengthSpin->setValue(state_.SNMinLengthSpin.value);
  SerialNumEditLabel->setText(Q(state_.SerialNumEditLabel));
  const FirmwareFileChoice& firmware = pages_.firmwareFiles();
  // The label shows the file name, followed by the version in brackets when there is one.
  SataBinLabel->setText(
      Q(firmware.SataBinName + (firmware.SataBinVersion.empty() ? "" : " (" + firmware.SataBinVersion + ")")));
  UsbBinLabel->setText(
      Q(firmware.UsbBinName + (firmware.UsbBinVersion.empty() ? "" : " (" + firmware.UsbBinVersion + ")")));

  // The check list keeps its items while only their states change, so the
  // operator's selection and scroll position stay.
  bool sameEntries = FunCheckListBox->count() == static_cast<int>(state_.FunCheckListBox.size());
  for (int row = 0; sameEntries && row < FunCheckListBox->count(); ++row) {
    sameEntries = FunCheckListBox->item(row)->text() == Q(state_.FunCheckListBox[static_cast<std::size_t>(row)].text);
  }
  if (!sameEntries) {
    FunCheckListBox->clear();
    for (const CheckListEntry& entry : state_.FunCheckListBox) {
      auto* item = new QListWidgetItem(Q(entry.text), FunCheckListBox);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    }
  }
  for (int row = 0; row < FunCheckListBox->count(); ++row) {
    FunCheckListBox->item(row)->setCheckState(
        state_.FunCheckListBox[static_cast<std::size_t>(row)].checked ? Qt::Checked : Qt::Unchecked);
  }
  FunCheckListBox->setCurrentRow(state_.FunCheckListBoxIndex);

  // Only the sub-page whose tab text equals visibleSubPage is shown. When none matches, the whole
  // control is hidden; when several match, the last becomes current.
  int shownSubPage = -1;
  for (int page = 0; page < PageControl2->count(); ++page) {
    const bool visible = PageControl2->tabText(page) == Q(state_.visibleSubPage);
    PageControl2->setTabVisible(page, visible);
    if (visible) shownSubPage = page;
  }
  if (shownSubPage >= 0) PageControl2->setCurrentIndex(shownSubPage);
  PageControl2->setVisible(shownSubPage >= 0);

  QStringList memo;
  for (const std::string& line : state_.FlashDetailMemo) memo << Q(line);
  // The memo is reset only when its joined lines differ, so its scroll position stays otherwise.
  if (FlashDetailMemo->toPlainText() != memo.join('\n')) FlashDetailMemo->setPlainText(memo.join('\n'));

  bool sameIdentify = IdentifyListView->topLevelItemCount() == static_cast<int>(state_.IdentifyListView.size());
  // The rows are rebuilt only when their count differs; after that the counts match, so indexing
  // state_ by widget row stays in range.
  if (!sameIdentify) {
    IdentifyListView->clear();
    for (std::size_t row = 0; row < state_.IdentifyListView.size(); ++row) {
      auto* item = new QTreeWidgetItem(IdentifyListView);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEditable);
    }
  }
  for (int row = 0; row < IdentifyListView->topLevelItemCount(); ++row) {
    const IdentifyItem& shown = state_.IdentifyListView[static_cast<std::size_t>(row)];
    QTreeWidgetItem* item = IdentifyListView->topLevelItem(row);
    item->setText(0, Q(shown.caption));
    item->setText(1, Q(shown.subItem));
    item->setCheckState(0, shown.checked ? Qt::Checked : Qt::Unchecked);
  }
  // applyRunFreeze runs after every widget has been set.
  applyRunFreeze();
  showing_ = false;
}

}  // namespace fleetburn::ui
