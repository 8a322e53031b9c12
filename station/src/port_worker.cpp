/*
 * Runs one port's test sequence on its worker thread and returns the finished PortRecord.
 * PortWorkerThread checks the run and the work buffer and clears the port's failure details. It
 * then builds a PortWorker, whose Run does the pre-steps, walks kOrder, and finishes through End.
 * Once stop is requested, the worker returns the record as it stands, without End. After the first
 * failure, later enabled items are marked failed without running, and a failing Flash Module Test,
 * Rebuild step or loader-block step ends the walk. Progress goes out as WorkerShow snapshots
 * through the publish callback.
 */
#include "station/port_worker.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "devlib/debug_print.h"
#include "devlib/drive_state.h"
#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "devlib/transport.h"
#include "devlib/vendor_protocol.h"
#include "station/port_stop.h"
#include "station/result_log.h"
#include "station/test_items.h"
#include "station/worker_checks.h"
#include "worker_items.h"

namespace fleetburn {
namespace {

// IDENTIFY texts, in bytes of the sector.
constexpr std::size_t kIdentifySerialAt = 20;  // words 10 to 19
constexpr std::size_t kIdentifySerialLength = 20;
constexpr std::size_t kIdentifyModelAt = 54;  // words 27 to 46
constexpr std::size_t kIdentifyModelLength = 40;

constexpr std::uint8_t kBridgeOptionChipType = 7;
// Preformat's record in the second detail table: its first sector stays zero.
constexpr std::size_t kPreformatRecordZeroBytes = 512;

// An ATA text of the sector: byte pairs swapped, cut at its first zero byte,
// trailing blanks dropped.
std::string IdentifyText(std::span<const std::uint8_t> sector, std::size_t at, std::size_t length) {
  // The array holds the longer text's 40 bytes; the serial uses only its first 20.
  std::array<std::uint8_t, kIdentifyModelLength> bytes{};
  std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(at), length, bytes.begin());
  devlib::SwapBytePairs(bytes, length);
  std::string text(reinterpret_cast<const char*>(bytes.data()), length);
  // With no zero byte, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  // On an all-blank text find_last_not_of gives npos, and npos+1 wraps to 0, so the text becomes
  // empty; callers keep their old value in that case.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Both failure-detail tables of the port back to zeros, so that nothing an
// earlier run left is shown as this run's. A detail that is all zeros is not
// written: its pages stay unmapped.
void ClearFailureDetails(devlib::PortBuffers& buffers) {
  for (const devlib::DetailTable table : {devlib::DetailTable::First, devlib::DetailTable::Second}) {
    for (int code = 0; code < devlib::kErrorCodeCount; ++code) {
      const std::span<std::uint8_t> detail = buffers.PortErrorBuffers(table, code);
      if (std::any_of(detail.begin(), detail.end(), [](std::uint8_t b) { return b != 0; }))
        std::fill(detail.begin(), detail.end(), std::uint8_t{0});
    }
  }
}

// An Item step runs the test item it names. For the other steps the item field is 0 and unused.
// Items 7 and 14 never appear in kOrder.
enum class Step { Item, Rebuild, LoaderBlocks, Identity };
struct OrderEntry {
  Step step;
  int item;
};

// The order in which the worker runs its steps.
constexpr std::array<OrderEntry, 29> kOrder{{
    {Step::Item, 1},          {Step::Rebuild, 0},  {Step::Item, 2},  {Step::Item, 3},  {Step::Item, 4},
    {Step::LoaderBlocks, 0},  {Step::Item, 5},     {Step::Item, 6},  {Step::Item, 8},  {Step::Item, 9},
    {Step::Item, 10},         {Step::Item, 11},    {Step::Item, 12}, {Step::Item, 13}, {Step::Identity, 0},
    {Step::Item, 15},         {Step::Item, 16},    {Step::Item, 17}, {Step::Item, 18}, {Step::Item, 19},
    {Step::Item, 20},         {Step::Item, 21},    {Step::Item, 22}, {Step::Item, 23}, {Step::Item, 24},
    {Step::Item, 25},         {Step::Item, 26},    {Step::Item, 27}, {Step::Item, 28},
}};

class PortWorker {
 public:
  // Member order matters: settings_ binds to run_->settings and buffer_ to
  // buffers_->workBuffer1(), so both need run_ and buffers_ to be initialised first.
  PortWorker(int port, std::shared_ptr<const RunSnapshot> run, PortRecord start, std::stop_token stop,
             const WorkerPublish& publish, std::shared_ptr<devlib::PortBuffers> buffers)
      : port_(port),
        run_(std::move(run)),
        settings_(run_->settings),
        record_(std::move(start)),
        stop_(std::move(stop)),
        publish_(publish),
        buffers_(std::move(buffers)),
        buffer_(buffers_->workBuffer1()),
        downloadModel_(settings_.ModelNum.str()) {}

  // A false PreSteps means the run was stopped. If PreSteps only failed, the walk is skipped and
  // End still writes the fail result.
  PortRecord Run() {
    if (!PreSteps()) return record_;
    if (!failed_) {
      for (const OrderEntry& entry : kOrder) {
        const Next next = RunStep(entry);
        if (next == Next::Stopped) return record_;
        if (next == Next::End) break;
      }
    }
    return End();
  }

 private:
  enum class Next { Continue, End, Stopped };

  bool Stopped() const { return stop_.stop_requested(); }

  void Show(bool ended = false) {
    if (publish_) publish_(WorkerShow{record_, caption_, PanelColour::Yellow, gauge_, cycle_, ended});
  }

  // The cycle callback stores each cycle gauge and republishes it unless the run has been stopped.
  ItemContext Context() {
    return ItemContext{port_, *run_, record_, buffer_, downloadModel_, [this](const CycleGauge& cycle) {
                         cycle_ = cycle;
                         if (!Stopped()) Show();
                       }};
  }

  // The code serves as both the error code and the shown item. When copyDetail is set, the work
  // buffer is copied into the code's first-table detail, up to the smaller of the two sizes.
  void Fail(int code, bool copyDetail) {
    record_.errorCode = static_cast<std::uint32_t>(code);
    record_.shownItem = static_cast<std::uint32_t>(code);
    failed_ = true;
    if (!copyDetail) return;
    const std::span<std::uint8_t> detail = buffers_->PortErrorBuffers(devlib::DetailTable::First, code);
    std::copy_n(buffer_.begin(), std::min(detail.size(), buffer_.size()), detail.begin());
  }

  // The drive's own serial number and model, on a SATA-path drive that runs its firmware.
  void KeepDriveIdentity() {
    const auto transport = devlib::PortTransportOf(port_);
    // Nothing is kept when firmware-update mode is off, there is no transport, the drive is on the
    // USB path, it is a loader device, or IDENTIFY fails.
    if (settings_.EnUpdateFirmwareMode == 0 || transport == nullptr || transport->usbPath != 0) return;
    if (devlib::IsLoaderDevice(port_) || !devlib::GetIdentifyData(port_, buffer_, 1)) return;
    const std::string serial = IdentifyText(buffer_, kIdentifySerialAt, kIdentifySerialLength);
    if (!serial.empty()) AssignUtf8Truncated(record_.serialNumber, serial);
    const std::string model = IdentifyText(buffer_, kIdentifyModelAt, kIdentifyModelLength);
    if (!model.empty()) downloadModel_ = model;
  }

  // False when the worker was stopped.
  bool PreSteps() {
    // Results and free blocks are cleared, so nothing from the starting record counts toward this
    // run's outcome.
    record_.finalResult = 0;
    record_.countResult = 0;
    record_.freeBlocks.clear();
    KeepDriveIdentity();
    if (Stopped()) return false;
    caption_ = "Start";
    gauge_ = 0;
    Show();
    if (record_.chipType == kBridgeOptionChipType) devlib::SetBridgeOption(port_, 1);
    if (settings_.KeepEraseCount != 0) {
      if (devlib::IsLoaderDevice(port_)) {
        // A loader device cannot keep erase counts. It fails here and returns true unless stopped,
        // so Run goes straight to End.
        Fail(kErrorEraseCount, false);
        return !Stopped();
      }
      devlib::SaveEraseCounts(port_, buffer_, settings_.UpdateFirmwareA2B != 0);
    }
    if (Stopped()) return false;
    const int divisor = run_->checkedEntries;
    // Integer division: with 7 checked entries each item adds 14, so the gauge reaches 98, and End
    // sets 100. A divisor of zero or less gives no steps.
    step_ = divisor > 0 ? 100 / divisor : 0;
    // This checks the serial that KeepDriveIdentity may just have replaced.
    if (settings_.EnCheckSnLength != 0 && record_.serialNumber.size() != settings_.CheckSnLengthValue)
      Fail(kErrorSnLength, false);
    return true;
  }

  Next RunStep(const OrderEntry& entry) {
    switch (entry.step) {
      case Step::Item: return RunItem(entry.item);
      case Step::Rebuild: return run_->claimNew ? Rebuild() : Next::Continue;
      case Step::LoaderBlocks: return LoaderBlocks();
      case Step::Identity: return CollectIdentityStep();
    }
    return Next::Continue;
  }

  bool TakesPart(int item) const {
    // Items up to kLastEarlyItem are decided by EarlyItemTakesPart; later items by their
    // ItemEnable entry.
    if (item <= kLastEarlyItem) return EarlyItemTakesPart(item, settings_);
    return settings_.ItemEnable[static_cast<std::size_t>(item)] != 0;
  }

  Next RunItem(int item) {
    if (Stopped()) return Next::Stopped;
    std::int32_t& result = record_.itemResult[static_cast<std::size_t>(item)];
    if (!TakesPart(item)) {
      result = kResultNotRun;
      return Next::Continue;
    }
    // After a failure, an enabled item is recorded as failed without running, but it still
    // advances the gauge.
    if (failed_) {
      result = kResultFail;
    } else {
      result = kResultRunning;
      caption_ = std::string(TestItemOf(item).itemName);
      Show();
      const ItemOutcome outcome =
          item <= kLastEarlyItem ? RunEarlyItem(item, Context()) : RunCheckItem(item, Context(), identity_);
      // A stop during the item returns at once, so its result stays Running.
      if (Stopped()) return Next::Stopped;
      if (outcome.passed) {
        result = kResultPass;
      } else {
        // An outcome code of 0 falls back to the item number; for example, item 9 failing with
        // code 0 records error 9.
        Fail(outcome.errorCode != 0 ? static_cast<int>(outcome.errorCode) : item, outcome.copyDetail);
        if (item == 5) WritePreformatRecord();
        result = kResultFail;
      }
    }
    gauge_ = std::min(100, gauge_ + step_);
    Show();
    // A failing Flash Module Test ends the worker at once.
    return item == 1 && failed_ ? Next::End : Next::Continue;
  }

  void WritePreformatRecord() {
    const std::span<std::uint8_t> record = buffers_->PortErrorBuffers(devlib::DetailTable::Second, 5);
    // The first 512 bytes are zeroed. The work buffer fills the remainder, up to the smaller of
    // that remainder and the buffer.
    std::fill_n(record.begin(), kPreformatRecordZeroBytes, std::uint8_t{0});
    const std::size_t rest = record.size() - kPreformatRecordZeroBytes;
    std::copy_n(buffer_.begin(), std::min(rest, buffer_.size()), record.begin() + kPreformatRecordZeroBytes);
  }

  // With claimNew, the walk never passes this step: items 2 onward keep the results the starting
  // record held.
  Next Rebuild() {
    if (failed_) return Next::End;
    const ItemOutcome outcome = RebuildStep(Context());
    if (Stopped()) return Next::Stopped;
    if (!outcome.passed) Fail(static_cast<int>(outcome.errorCode), outcome.copyDetail);
    return Next::End;
  }

  // The erase runs even after an earlier failure; only the check is skipped. Any failure so far
  // ends the walk here.
  Next LoaderBlocks() {
    if (!LoaderBlockCheckNeeded(settings_)) return Next::Continue;
    if (Stopped()) return Next::Stopped;
    EraseBeforeLoaderBlockCheck(Context());
    if (Stopped()) return Next::Stopped;
    if (!failed_) {
      const ItemOutcome outcome = CheckLoaderBlockStep(Context());
      if (Stopped()) return Next::Stopped;
      if (!outcome.passed) Fail(static_cast<int>(outcome.errorCode), outcome.copyDetail);
    }
    return failed_ ? Next::End : Next::Continue;
  }

  Next CollectIdentityStep() {
    if (!IdentityNeeded(settings_)) return Next::Continue;
    if (Stopped()) return Next::Stopped;
    // Collected once, before items 15 onward, which receive it through RunCheckItem.
    identity_ = CollectIdentity(port_, record_, buffer_);
    if (Stopped()) return Next::Stopped;
    Show();
    return Next::Continue;
  }

  // With Download and EnDumpFreeBlockInfo, a drive on the SATA path gives
  // its result row the free-block counts of its S.M.A.R.T. data.
  void ReadFreeBlocks() {
    const auto transport = devlib::PortTransportOf(port_);
    if (settings_.ItemEnable[6] == 0 || settings_.EnDumpFreeBlockInfo == 0 || transport == nullptr ||
        transport->usbPath != 0) {
      return;
    }
    // S.M.A.R.T. data is read only after the firmware is made to run. This happens in End, even
    // after a failure.
    devlib::EnsureFirmwareRunning(port_, buffer_);
    if (devlib::SmartReadData(port_, buffer_, 1) != devlib::kCommandOk) {
      devlib::DebugPrint("Port %d: the S.M.A.R.T. data was not read; the row has no free-block counts", port_ + 1);
      return;
    }
    record_.freeBlocks = FreeBlockCounts(buffer_);
  }

  PortRecord End() {
    ReadFreeBlocks();
    record_.finalResult = failed_ ? kResultFail : kResultPass;
    // countResult mirrors finalResult.
    record_.countResult = record_.finalResult;
    gauge_ = 100;
    Show(true);
    return record_;
  }

  const int port_;
  const std::shared_ptr<const RunSnapshot> run_;
  const devlib::SettingsRecord& settings_;
  PortRecord record_;
  const std::stop_token stop_;
  // A reference to the caller's callback, which must outlive the worker.
  const WorkerPublish& publish_;
  const std::shared_ptr<devlib::PortBuffers> buffers_;
  const std::span<std::uint8_t> buffer_;
  std::string downloadModel_;  // the model number this port's Download writes
  CollectedIdentity identity_;
  std::string caption_;
  // Once set, failed_ stays set for the rest of the run.
  bool failed_ = false;
  int gauge_ = 0;
  int step_ = 0;
  CycleGauge cycle_;
};

}  // namespace

PortRecord PortWorkerThread(int port, std::shared_ptr<const RunSnapshot> run, PortRecord start,
                            std::stop_token stop, const WorkerPublish& publish,
                            std::shared_ptr<devlib::PortBuffers> buffers) {
  // The work buffer must hold at least kWorkBuffer1Size bytes before any step uses it.
  if (run == nullptr || buffers == nullptr || buffers->workBuffer1().size() < devlib::kWorkBuffer1Size) {
    devlib::DebugPrint("Port %d: the worker has no run or no work buffer", port + 1);
    MarkStartFailed(start);
    return start;
  }
  // Clearing happens before the worker starts, so any detail present at the end was written by
  // this run.
  ClearFailureDetails(*buffers);
  return PortWorker(port, std::move(run), std::move(start), std::move(stop), publish, std::move(buffers)).Run();
}

}  // namespace fleetburn
