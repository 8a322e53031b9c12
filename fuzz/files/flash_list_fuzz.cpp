// The flash part list (Flash.ini): a load either replaces the table with
// rows whose fields are what the file's records say, or leaves it as it was
// with a reason; a part the load calls usable decodes to a geometry the
// device operations can work with, and one it does not is refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "devlib/flash_geometry.h"
#include "devlib/flash_list.h"
#include "devlib/flash_params.h"
#include "devlib/settings_record.h"
#include "file_fuzz_support.h"
#include "fuzz_check.h"
#include "platform/private_profile.h"

namespace {

// Empty text is refused, so an empty uni or part name fails the check. Characters are compared by
// ASCII ranges, so only the letters A to Z, a to z and the digits 0 to 9 pass, whatever the
// locale.
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Vendor v owns rows FlashVendorStart[v] up to FlashVendorStart[v + 1]. The array is read at index
// FlashVendorCount, one slot past the last vendor. For example, vendors with 3 and 2 parts give
// starts 0, 3, 5 and an entry count of 5.
void CheckTable(const devlib::FlashTable& table) {
  FUZZ_CHECK(table.FlashVendorCount >= 1 && table.FlashVendorCount <= devlib::kFlashVendorLimit,
             "a loaded list names 1 to 10 vendors");
  FUZZ_CHECK(table.FlashEntryCount >= 0 && table.FlashEntryCount <= devlib::kFlashTableRows,
             "a loaded list holds at most 500 parts");
  FUZZ_CHECK(table.FlashVendorStart[0] == 0, "the first vendor owns the first row");
  // Starts must not decrease, the first must be 0 and the last must equal the entry count, so
  // every loaded row falls to exactly one vendor.
  for (int v = 0; v < table.FlashVendorCount; ++v) {
    const auto index = static_cast<std::size_t>(v);
    FUZZ_CHECK(table.FlashVendorStart[index] <= table.FlashVendorStart[index + 1], "vendor rows run in file order");
  }
  FUZZ_CHECK(table.FlashVendorStart[static_cast<std::size_t>(table.FlashVendorCount)] == table.FlashEntryCount,
             "the last vendor's rows end at the entry count");
  // Walks all kFlashTableRows rows, not only the loaded ones, so the seeded "KEPT" row must have
  // been cleared whenever the new list is empty.
  for (int row = 0; row < devlib::kFlashTableRows; ++row) {
    const devlib::FlashListEntry& entry = table.entries[static_cast<std::size_t>(row)];
    if (row >= table.FlashEntryCount) {
      FUZZ_CHECK(entry == devlib::FlashListEntry{}, "rows past the list are empty");
      continue;
    }
    FUZZ_CHECK(IsToken(entry.uniName.view()) && IsToken(entry.partName.view()),
               "uni and part names are tokens of letters and digits");
    // A uni name may repeat in the file, so the lookup may land on an earlier row with the same
    // name, but it must never land on a later one.
    FUZZ_CHECK(devlib::FindFlashEntry(table, entry.uniName.view()) <= row, "a part's uni name finds its first row");
    // Only rows with no problem text are held to FlashPartProblem. The type word is narrowed to 16
    // bits before that check.
    if (entry.problem.empty()) {
      FUZZ_CHECK(devlib::FlashPartProblem(static_cast<std::uint16_t>(entry.typeWord), entry.ceCount).empty(),
                 "a part loaded as usable has a usable type word and chip enable count");
    }
  }
}

// Selects the row as the station does, with banks as the part's chip enables.
void CheckSelection(const devlib::FlashTable& table, int row) {
  const devlib::FlashListEntry& entry = table.entries[static_cast<std::size_t>(row)];
  devlib::FlashParams params;
  devlib::SettingsRecord settings;
  // Channel 4 and drive current 1 are fixed. The bank follows the part's chip enables, clamped to
  // 1..8: a ceCount of 0 selects bank 1 and a ceCount of 12 selects bank 8.
  settings.Channel = 4;
  settings.Bank = std::clamp<std::uint8_t>(entry.ceCount, 1, 8);
  settings.DrvCurrent = 1;
  // Whole-value copies, so a refusal can be shown to leave both objects exactly as they were.
  const devlib::FlashParams paramsBefore = params;
  const devlib::SettingsRecord settingsBefore = settings;
  const devlib::FlashDecodeResult result = devlib::DecodeFlashSetting(params, settings, table, row);
  // A problem found at load time forces a refusal. Decoding may also refuse a part the load called
  // usable; either way the refused path below applies.
  if (!entry.problem.empty()) {
    FUZZ_CHECK(!result.ok, "choosing a part the load found unusable is refused");
  }
  if (!result.ok) {
    FUZZ_CHECK(!result.message.empty(), "a refused selection says why");
    FUZZ_CHECK(params == paramsBefore && settings == settingsBefore, "a refused selection changes nothing");
    return;
  }
  const devlib::FlashGeometry& g = params.geometry;
  FUZZ_CHECK(g.sectorsPerPage != 0 && g.pagesPerBlock != 0 && g.blockValue != 0 && g.planes != 0,
             "a selected part has a whole geometry");
  FUZZ_CHECK(params.setting.channels >= 1 && params.setting.channels <= 8 && params.setting.banks >= 1 &&
                 params.setting.banks <= 8,
             "a selected part has 1 to 8 channels and banks");
  (void)devlib::ComputeFlashCapacity(params);
}

// The vendor names as the file gives them, whole.
void CheckVendorNames(const devlib::FlashTable& table, const std::filesystem::path& file) {
  // Reads the file again through the platform profile reader, apart from LoadFlashList, so each
  // vendor name is compared against a second parser. Keys run Name00, Name01 and so on. An absent
  // key reads as "No".
  const auto document = platform::profile::ProfileDocument::load(file);
  for (int v = 0; v < table.FlashVendorCount; ++v) {
    char key[16];
    std::snprintf(key, sizeof key, "Name%02d", v);
    FUZZ_CHECK(document.readString("Vendor", key, "No") == table.FlashVendorNames[static_cast<std::size_t>(v)].view(),
               "a vendor's name is the one the file gives");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Created once per process and reused; each input overwrites Flash.ini there.
  static const fuzz_files::ScratchFolder scratch("flash-list");
  fuzz_files::writeFile(scratch / "Flash.ini", fuzz_files::textOf(data, size));

  // A table that already holds a list, as when a second file is loaded.
  auto table = std::make_unique<devlib::FlashTable>();
  // Seeds one vendor, "Before", owning one row, "KEPT". A failed load can then be told from a
  // reset table, and a successful load must clear that row.
  table->FlashVendorCount = 1;
  table->FlashVendorNames[0].assign("Before");
  table->FlashEntryCount = 1;
  table->FlashVendorStart[1] = 1;
  table->entries[0].uniName.assign("KEPT");
  const auto before = std::make_unique<devlib::FlashTable>(*table);

  const devlib::FlashListLoadResult result = devlib::LoadFlashList("Flash.ini", *table);
  if (!result.ok) {
    FUZZ_CHECK(*table == *before, "a list that does not load leaves the table as it was");
    FUZZ_CHECK(!result.reason.empty(), "a list that does not load says why");
    // The operator's message depends only on the file name, not on the reason.
    FUZZ_CHECK(result.userMessage == devlib::FlashFileFormatMessage("Flash.ini"), "the operator sees the format message");
    return 0;
  }
  CheckTable(*table);
  CheckVendorNames(*table, scratch / "Flash.ini");
  // Every loaded row is selected, unusable ones included, so refusals are exercised too.
  for (int row = 0; row < table->FlashEntryCount; ++row) CheckSelection(*table, row);

  // A fresh table, so equality shows that the result depends only on the file and not on what the
  // table held before.
  auto again = std::make_unique<devlib::FlashTable>();
  FUZZ_CHECK(devlib::LoadFlashList("Flash.ini", *again).ok && *again == *table, "the same file loads the same list");
  return 0;
}
