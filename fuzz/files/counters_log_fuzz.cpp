// The station's yield counters (VADID.log in the log directory), read by the
// settings load: a counter the file holds as a number of 0 .. 2^32 - 1 is
// that number, a missing one 0, a damaged file never stops the load, and
// the counters the station saves load back as they were, with the file's
// other lines kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_fuzz_support.h"
#include "fuzz_check.h"
#include "platform/private_profile.h"
#include "platform/prompt.h"
#include "station/settings_io.h"

namespace {

constexpr std::string_view kSettings =
    "[Setting]\r\nLogPath=log\r\n[FlashSetting]\r\nExtFlashFile=Flash.ini\r\n";
constexpr std::string_view kFlashList =
    "[Vendor]\r\nName00=Toshiba\r\n[Toshiba]\r\n"
    "Name00=TH58TEG7 TH58TEG7DDJTA20 0x224A 2 2 0x98 0xD7 0x94 0x32 0x76 0x10000 0 0 0 0\r\n";

// The value a counter holds when it is a plain number that fits 32 bits.
std::optional<std::uint32_t> PlainCounter(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 10) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

void CheckCounter(const platform::profile::ProfileDocument& file, std::string_view key, std::uint32_t read) {
  const std::optional<std::string> value = file.find("TestRecord", key);
  if (!value) {
    FUZZ_CHECK(read == 0, "a missing counter reads as 0");
  } else if (const auto number = PlainCounter(value)) {
    FUZZ_CHECK(read == *number, "a counter reads as the number the file holds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("counters-log");
  static const bool prepared = [] {
    fuzz_files::writeFile(scratch / "DODEVUDU.ini", kSettings);
    fuzz_files::writeFile(scratch / "Flash.ini", kFlashList);
    return true;
  }();
  (void)prepared;
  const std::string_view text = fuzz_files::textOf(data, size);
  std::filesystem::create_directories(scratch / "log");
  const auto counters = scratch / "log" / fleetburn::kVadidLogName;
  fuzz_files::writeFile(counters, text);

  platform::prompt::NonInteractivePrompt prompt;
  fleetburn::StationSettings settings(prompt);
  FUZZ_CHECK(settings.LoadSettingsFromIni((scratch / "DODEVUDU.ini").string()),
             "a damaged counter file does not stop the settings load");
  FUZZ_CHECK(std::filesystem::path(settings.LogDir()) / fleetburn::kVadidLogName == counters,
             "the counters are read from the log directory");
  const auto file = platform::profile::ProfileDocument::parse(text);
  const std::uint32_t total = settings.record().TotalTestCount;
  const std::uint32_t pass = settings.record().NumberOfPass;
  CheckCounter(file, "TotalTestCount", total);
  CheckCounter(file, "NumberOfPass", pass);
  settings.ShowYield();
  FUZZ_CHECK(settings.yieldText() == std::to_string(pass) + " / " + std::to_string(total),
             "the yield shows the counters read");

  // The counters saved load back as they were; the file's other keys stay.
  FUZZ_CHECK(fleetburn::SaveYieldCounters(settings.record(), counters), "the counters are saved");
  fleetburn::StationSettings again(prompt);
  FUZZ_CHECK(again.LoadSettingsFromIni((scratch / "DODEVUDU.ini").string()), "the settings load again");
  FUZZ_CHECK(again.record().TotalTestCount == total && again.record().NumberOfPass == pass,
             "the saved counters load back as they were");
  const auto saved = platform::profile::ProfileDocument::load(counters);
  for (const std::string_view key : {"LogPath", "Other", "Counter"}) {
    FUZZ_CHECK(saved.find("TestRecord", key) == file.find("TestRecord", key) &&
                   saved.find("Setting", key) == file.find("Setting", key),
               "saving the counters keeps the file's other keys");
  }
  return 0;
}
