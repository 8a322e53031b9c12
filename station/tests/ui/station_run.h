#pragma once
// The window tests of a run: a station folder ready for production on a
// small emulated line with the real port workers, and a drive that can be
// held in its first vendor command (or another SCSI command) until the test
// releases it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devlib/device_helpers.h"
#include "devlib/firmware_download.h"
#include "devlib/firmware_page.h"
#include "devlib/flash_geometry.h"
#include "devlib/flash_list.h"
#include "devlib/flash_params.h"
#include "devlib/settings_record.h"
#include "platform/storage.h"
#include "station/port_record.h"
#include "station/settings_io.h"
#include "station/test_items.h"
#include "station_window.h"
#include "testsupport/emulated_drives_part.h"
#include "testsupport/firmware_images.h"

namespace fleetburn::ui {

namespace fs = std::filesystem;
using platform::storage::ScsiCommand;
using platform::storage::ScsiOutcome;

// Longer than the tests wait for anything, so that a run which never stops
// the held command fails on the test's own wait first.
constexpr std::chrono::seconds kHoldLimit{60};

// Holds the first vendor command sent to one drive (the scans send it none,
// a worker starts with one), or the first of a given sub-operation, or the
// first of another SCSI opcode, until the command's stop is requested or the
// test releases it. Its clock stands
// still meanwhile, so no watchdog ends the hold. Every other command passes
// to the backend that was in force.
class HeldDrive {
 public:
  explicit HeldDrive(std::string path, std::uint8_t opcode = 0xFF, std::optional<std::uint8_t> subOp = {})
      : hold_(std::make_shared<Hold>(opcode, subOp)), previous_(platform::storage::currentBackend()) {
    platform::storage::installBackend(std::make_shared<Backend>(previous_, hold_, std::move(path)));
  }
  ~HeldDrive() {
    release();
    platform::storage::installBackend(previous_);
  }
  HeldDrive(const HeldDrive&) = delete;
  HeldDrive& operator=(const HeldDrive&) = delete;

  bool held() const {
    const std::lock_guard lock(hold_->mutex);
    return hold_->held;
  }
  // The held command goes on to the drive.
  void release() {
    {
      const std::lock_guard lock(hold_->mutex);
      hold_->released = true;
    }
    hold_->changed.notify_all();
  }

 private:
  struct Hold {
    Hold(std::uint8_t toHold, std::optional<std::uint8_t> vendorSubOp) : opcode(toHold), subOp(vendorSubOp) {}
    const std::uint8_t opcode;  // of the command to hold
    const std::optional<std::uint8_t> subOp;  // and, for a vendor command, its sub-operation
    std::mutex mutex;
    std::condition_variable_any changed;
    bool taken = false;  // the one command to hold has come
    bool held = false;   // and waits now
    bool released = false;
  };

  class Backend final : public platform::storage::Backend {
   public:
    Backend(std::shared_ptr<platform::storage::Backend> inner, std::shared_ptr<Hold> hold, std::string path)
        : inner_(std::move(inner)), hold_(std::move(hold)), path_(std::move(path)) {}
    platform::storage::OpenOutcome open(std::string_view path, platform::storage::Sharing sharing) override {
      platform::storage::OpenOutcome opened = inner_->open(path, sharing);
      if (opened.device && path == path_) opened.device = std::make_unique<Device>(std::move(opened.device), hold_);
      return opened;
    }

   private:
    std::shared_ptr<platform::storage::Backend> inner_;
    std::shared_ptr<Hold> hold_;
    std::string path_;
  };

  class Device final : public platform::storage::Device {
   public:
    Device(std::unique_ptr<platform::storage::Device> inner, std::shared_ptr<Hold> hold)
        : inner_(std::move(inner)), hold_(std::move(hold)) {}
    ScsiOutcome scsi(const ScsiCommand& command) override {
      const bool matches = !command.cdb.empty() && command.cdb[0] == hold_->opcode &&
                           (!hold_->subOp || (command.cdb.size() > 2 && command.cdb[2] == *hold_->subOp));
      if (matches && !waitForRelease(command.stop)) {
        return ScsiOutcome{.osError = ECANCELED};
      }
      return inner_->scsi(command);
    }
    platform::storage::AtaOutcome ata(const platform::storage::AtaCommand& command) override {
      return inner_->ata(command);
    }
    platform::storage::DeviceTraits traits() const override { return inner_->traits(); }

   private:
    // False when the command was stopped while held (or the real-time limit
    // passed: a run that never stops fails its test rather than hang it).
    bool waitForRelease(std::stop_token stop) {
      std::unique_lock lock(hold_->mutex);
      if (hold_->taken) return true;
      hold_->taken = true;
      hold_->held = true;
      const bool released = hold_->changed.wait_for(lock, stop, kHoldLimit, [&] { return hold_->released; });
      hold_->held = false;
      return released;
    }

    std::unique_ptr<platform::storage::Device> inner_;
    std::shared_ptr<Hold> hold_;
  };

  std::shared_ptr<Hold> hold_;
  std::shared_ptr<platform::storage::Backend> previous_;
};

class StationRun : public StationWindow {
 protected:
  // The part the emulated drives carry, its download files, a log folder and
  // settings that run the Flash Module Test, the preformat and the download.
  void WriteProductionStation(int channels = 4) {
    testsupport::FlashListBuilder list;
    list.vendor("Tolvane").part(testsupport::EmulatedDrivesPartSpec("TVA", "TV64G2A"));
    list.writeTo(dir / "Flash.ini");
    ASSERT_TRUE(BinNames());
    testsupport::WriteDownloadFileSet(dir.path(), 16 * 512, sataBin, usbBin);
    fs::create_directories(dir / "log");
    testsupport::SettingsFileBuilder()
        .section("Setting")
        .key("TimeOut", 5000)
        .section("FlashSetting")
        .key("FlashUniName", "TVA")
        .key("Channel", channels)
        .key("Bank", 2)
        .section("TestItems")
        .key("EnFlashModule", 1)
        .key("EnPreFormat", 1)
        .key("EnDownload", 1)
        .key("DownloadType", 2)
        .section("DeviceSetting")
        .key("SNDecimal", 1)
        .key("SerialNum", "000000000101")
        .key("SNAutoInc", 1)
        .key("UID", "500A0751")
        .writeTo(dir / "DODEVUDU.ini");
  }

  // The SATA and USB firmware file names the station derives from the part.
  bool BinNames() {
    devlib::FlashTable table;
    if (!devlib::LoadFlashList((dir / "Flash.ini").string(), table).ok) return false;
    const int row = devlib::FindFlashEntry(table, "TVA");
    if (row < 0) return false;
    devlib::FlashParams params;
    devlib::SettingsRecord settings;
    settings.Channel = 4;
    settings.Bank = 2;
    devlib::DecodeFlashSetting(params, settings, table, row);
    sataBin = "SYS_WXYZ.bin";
    if (!devlib::BuildProductModelCode(sataBin, params)) return false;
    usbBin = sataBin;
    usbBin[4] = 'U';
    return true;
  }

  // Drives with their loader header and remap tables, so that the download
  // runs; drive `wrongFlash` (from 1; 0: none) carries another flash part;
  // then each drive as `adjust` leaves it.
  static std::shared_ptr<drivesim::Line> ProductionLine(
      int ports, int drives, int wrongFlash = 0, const std::function<void(drivesim::DriveConfig&)>& adjust = {}) {
    return RootHubLine(ports, drives, [wrongFlash, &adjust](drivesim::DriveConfig& config) {
      config.loaderHeader = true;
      config.optionBitsA = 0x20;
      if (wrongFlash != 0 && config.path == UsbDrivePath(wrongFlash)) config.flashId = {0xEC, 0xD7, 0x94, 0x32, 0x76};
      if (adjust) adjust(config);
    });
  }

  // The production drive moved behind a USB-to-SATA bridge (chip type 7): the SATA path.
  static void BehindABridge(drivesim::DriveConfig& config) {
    drivesim::DriveConfig bridge = drivesim::DriveConfig::bridge(config.path, 7, drivesim::DriveConfig::keyOfChipType(7));
    bridge.serial = config.serial;
    bridge.loaderHeader = config.loaderHeader;
    bridge.optionBitsA = config.optionBitsA;
    config = bridge;
  }

  static bool RunEnds(TMainForm& form) {
    return QTest::qWaitFor([&] { return !form.runEngine()->running(); }, 30000);
  }
  static bool Holds(const HeldDrive& drive) { return QTest::qWaitFor([&] { return drive.held(); }, 30000); }
  // Until the board shows port `port`'s end.
  static bool Ended(TMainForm& form, int port) {
    return QTest::qWaitFor(
        [&] {
          const std::string& caption = form.board()->panel(port).caption;
          return caption == "Pass" || caption.find("Fail") != std::string::npos;
        },
        30000);
  }

  static bool PagesEnabled(TMainForm& form) {
    for (int page = 0; page < form.PageControl1->count(); ++page) {
      if (!form.PageControl1->widget(page)->isEnabled()) return false;
    }
    return true;
  }
  static bool AnyPageEnabled(TMainForm& form) {
    for (int page = 0; page < form.PageControl1->count(); ++page) {
      if (form.PageControl1->widget(page)->isEnabled()) return true;
    }
    return false;
  }
  // What START's freeze disables besides the pages, and START itself.
  static std::vector<QWidget*> RunControls(TMainForm& form) {
    return {form.INIFileEdit,    form.INILoadBtn,  form.INISaveBtn, form.SpeedButton8,
            form.StyleScrollBox, form.BottomPanel, form.ExecuteBtn};
  }
  static void ExpectFrozen(TMainForm& form, const char* when) {
    EXPECT_FALSE(AnyPageEnabled(form)) << when;
    for (QWidget* control : RunControls(form)) {
      EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString() << " " << when;
    }
  }
  static void ExpectThawed(TMainForm& form) {
    EXPECT_TRUE(PagesEnabled(form));
    for (QWidget* control : RunControls(form)) EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  }

  // The field under `column` of port `port`'s row (port from 0) in the
  // result log; empty when the log has no such row or column.
  std::string LogField(const TMainForm& form, int port, std::string_view column) const {
    const std::string text = testsupport::SettingsFileBuilder::readFile(form.resultLog().LogPath);
    std::vector<std::vector<std::string>> rows;
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string row = text.substr(at, end - at);
      std::vector<std::string>& fields = rows.emplace_back();
      std::size_t from = 0;
      for (std::size_t tab; (tab = row.find('\t', from)) != std::string::npos; from = tab + 1) {
        fields.push_back(row.substr(from, tab - from));
      }
      fields.push_back(row.substr(from));
    }
    if (rows.empty()) return {};
    const auto named = std::find(rows[0].begin(), rows[0].end(), column);
    const auto index = static_cast<std::size_t>(named - rows[0].begin());
    char number[12];
    std::snprintf(number, sizeof number, "%06d", port + 1);
    for (std::size_t row = 1; row < rows.size(); ++row) {
      if (rows[row].size() > index && rows[row][1] == number) return rows[row][index];
    }
    return {};
  }

  std::string sataBin, usbBin;
};

}  // namespace fleetburn::ui
