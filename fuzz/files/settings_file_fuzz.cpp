// The station's settings file (DODEVUDU.ini) through the library's INI
// engine: every field the load fills lies in its documented range, and what
// the writer saves loads back to the same record and option switches.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devlib/ini_document.h"
#include "devlib/settings_file.h"
#include "file_fuzz_support.h"
#include "fuzz_check.h"

namespace {

// Empty text passes, so an empty serial number or UID meets the decimal checks.
bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whatever the file holds, the loaded record and option switches must lie in these ranges.
void CheckRanges(const devlib::SettingsRecord& s, const devlib::FlashParams& o) {
  FUZZ_CHECK(s.Channel >= 1 && s.Channel <= 8, "Channel lies in 1..8");
  FUZZ_CHECK(s.Bank >= 1 && s.Bank <= 8, "Bank lies in 1..8");
  FUZZ_CHECK(s.ResPercentage <= 1000, "ResPercentage is at most 1000 per mille");
  FUZZ_CHECK(s.CheckSnLengthValue <= 20, "CheckSnLengthValue is at most 20");
  FUZZ_CHECK(s.SNMinLength <= 20, "SNMinLength is at most 20");
  // Must be a nonzero multiple of 60000: 120000 passes, while 0 and 90000 fail.
  FUZZ_CHECK(s.TimeOut != 0 && s.TimeOut % 60000 == 0, "the watchdog is whole minutes, never 0");
  FUZZ_CHECK(s.SNDecimal == 0 || AllDigits(s.SerialNum.view()), "a decimal serial number holds digits only");
  FUZZ_CHECK(s.UIDDecimal == 0 || AllDigits(s.UID.view()), "a decimal UID holds digits only");
  FUZZ_CHECK(s.UseLaterBad == 1, "every load starts from Factory + New BB");
  // Only the low nibble of each field is kept: LEDControl 0x13 with InterleaveWay 0x2 gives 0x32.
  FUZZ_CHECK(o.firmwareModeByte == ((s.LEDControl & 0x0F) << 4 | (s.InterleaveWay & 0x0F)),
             "the firmware mode byte packs LEDControl and InterleaveWay");
  FUZZ_CHECK(o.checkFlashMask == s.CheckFlashMask && o.ideUdma5 == s.IDE_UDMA5 && o.usbRemovable == s.UsbRemovable &&
                 o.usbLedP14 == s.UsbLedP14 && o.dirtyDepth == s.DirtyDepth,
             "the option switches copy their record fields");
  FUZZ_CHECK(o.firmwareOptions[devlib::kFirmwareOptionUsbLedP14] == o.usbLedP14,
             "firmware option 9 is UsbLedP14");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("settings-file");
  const auto original = scratch / "DODEVUDU.ini";
  const auto saved = scratch / "saved.ini";
  fuzz_files::writeFile(original, fuzz_files::textOf(data, size));

  devlib::IniDocument ini;
  devlib::SettingsRecord settings;
  devlib::FlashParams options;
  // Fills the document as well as the record and options; the same document is then handed to the
  // writer.
  devlib::ReadToolSettings(ini, original.string(), settings, options);
  CheckRanges(settings, options);
  // Keeps a file with CRLF line ends from failing the text comparison after reloading.
  FUZZ_CHECK(ini.text().find('\r') == std::string_view::npos, "the text is held with LF line ends only");

  // Values read from lines hold no line break, so every key can be written.
  FUZZ_CHECK(devlib::WriteToolSettings(ini, saved.string(), settings, options), "a loaded record can be saved");

  // A raw reload of the saved file. Its text must equal the document after WriteToolSettings, so
  // the writer saves the document it was given, whole.
  devlib::IniDocument reloaded;
  FUZZ_CHECK(reloaded.LoadIniText(saved), "the saved file can be read");
  FUZZ_CHECK(reloaded.text() == ini.text(), "the saved file reads back as the text written");

  // Fresh objects, so nothing from the first load carries into the round-trip comparison.
  devlib::IniDocument again;
  devlib::SettingsRecord settingsAgain;
  devlib::FlashParams optionsAgain;
  devlib::ReadToolSettings(again, saved.string(), settingsAgain, optionsAgain);
  FUZZ_CHECK(settingsAgain == settings, "the saved settings load back as they were");
  FUZZ_CHECK(optionsAgain == options, "the saved option switches load back as they were");
  return 0;
}
