// The behaviour of the settings pages: the test item check list and its
// sub-pages, the flash selection and its texts, the page actions, the lock
// and the "Load INI" and "Save INI" buttons with the pages wired in.

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "devlib/device_helpers.h"
#include "settings_pages_fixture.h"
#include "testsupport/firmware_images.h"

namespace fleetburn {
namespace {

using testing::SettingsPagesTest;
using testsupport::SettingsFileBuilder;

// Collects the entry texts in list order, so that a test can compare the whole list, order
// included, with one expected vector.
std::vector<std::string> EntryTexts(const SettingsPageState& state) {
  std::vector<std::string> texts;
  for (const CheckListEntry& entry : state.FunCheckListBox) texts.push_back(entry.text);
  return texts;
}

// Returns the first entry whose text matches exactly, or nullptr when none does. Several tests
// dereference the result without checking it, so they rely on the entry being listed after the
// load they made.
CheckListEntry* Entry(SettingsPageState& state, std::string_view text) {
  for (CheckListEntry& entry : state.FunCheckListBox) {
    if (entry.text == text) return &entry;
  }
  return nullptr;
}

// The eight entries listed whatever the enables say, in the order the list shows them. Optional
// entries can only follow these.
const std::vector<std::string> kAlwaysListed = {"Flash Module Test", "Bus Interface Test", "Flash Interface Test",
                                                "Dram Test",         "Preformat",          "Download",
                                                "R/W Test",          "Check Tables"};

// ---- Check list -----------------------------------------------------------------

TEST_F(SettingsPagesTest, TheCheckListHoldsTheFixedItemsCheckedByTheirEnables) {
  // Only Dram Test and Check Tables are expected to come out checked. The other two enables set to
  // 1 check none of the eight listed entries, and EnFlashModule 0 leaves the first entry
  // unchecked.
  ASSERT_TRUE(load(SettingsFileBuilder()
                       .section("TestItems")
                       .key("EnFlashModule", 0)
                       .key("EnDramTest", 1)
                       .key("EnCheckTables", 1)
                       .key("EnWTestFullMP", 1)
                       .key("EnCopyImage", 1)));
  EXPECT_EQ(EntryTexts(state), kAlwaysListed);
  std::string checked;
  // One character per entry in list order, '1' when checked. The expected "00010001" therefore
  // marks the fourth entry (Dram Test) and the eighth (Check Tables).
  for (const CheckListEntry& entry : state.FunCheckListBox) checked += entry.checked ? '1' : '0';
  EXPECT_EQ(checked, "00010001");
}

TEST_F(SettingsPagesTest, OptionalItemsAreListedAfterTheOthersWhileTheirEnableIsSet) {
  // With EnFormat 0 the Disk Format entry is absent, and the format group is hidden along with it.
  ASSERT_TRUE(load(SettingsFileBuilder().section("TestItems").key("EnFormat", 0)));
  EXPECT_EQ(Entry(state, "Disk Format"), nullptr);
  EXPECT_FALSE(state.FormatGroupBoxVisible);

  // A second load rebuilds the list instead of adding to it. The optional entries appear in a
  // fixed order that is not the key order: Check Temperature is written first but listed last.
  ASSERT_TRUE(load(SettingsFileBuilder()
                       .section("TestItems")
                       .key("EnCheckTemperature", 1)
                       .key("EnFormat", 1)
                       .key("EnSetMaxLBA", 1)));
  std::vector<std::string> expected = kAlwaysListed;
  expected.insert(expected.end(), {"Set Max LBA", "Disk Format", "Check Temperature"});
  EXPECT_EQ(EntryTexts(state), expected);
  ASSERT_NE(Entry(state, "Disk Format"), nullptr);
  EXPECT_TRUE(Entry(state, "Disk Format")->checked);
  EXPECT_TRUE(state.FormatGroupBoxVisible);
}

TEST_F(SettingsPagesTest, TheCheckListSetsTheEnablesOfItsEntriesOnly) {
  ASSERT_TRUE(load(SettingsFileBuilder().section("TestItems").key("EnWTestFullMP", 1).key("EnDownload", 1)));
  // Set directly in the record after the load and listed by no entry, so the click must leave it
  // at 1.
  settings.record().ItemEnable[20] = 1;
  Entry(state, "Flash Module Test")->checked = false;
  Entry(state, "R/W Test")->checked = true;
  Entry(state, "Download")->checked = false;
  // The click copies each listed entry's checked state into its own enable: index 1 for Flash
  // Module Test, 8 for R/W Test and 6 for Download. Index 14 was set by the loaded EnWTestFullMP
  // and has no entry, so it keeps its value.
  pages.FunCheckListBoxClickCheck();
  const auto& enables = settings.record().ItemEnable;
  EXPECT_EQ(enables[1], 0);
  EXPECT_EQ(enables[8], 1);
  EXPECT_EQ(enables[6], 0);
  EXPECT_EQ(enables[14], 1);  // not listed: left alone
  EXPECT_EQ(enables[20], 1);
}

// A checked Preformat (enable 5) forces Download back to checked and sets its enable 6, even
// though the test unchecked Download just before the click.
TEST_F(SettingsPagesTest, PreformatForcesDownload) {
  ASSERT_TRUE(loadDefaults());
  Entry(state, "Preformat")->checked = true;
  Entry(state, "Download")->checked = false;
  pages.FunCheckListBoxClickCheck();
  EXPECT_TRUE(Entry(state, "Download")->checked);
  EXPECT_EQ(settings.record().ItemEnable[5], 1);
  EXPECT_EQ(settings.record().ItemEnable[6], 1);

  // Without Preformat nothing forces Download, so the unchecked state and enable 0 stand.
  Entry(state, "Preformat")->checked = false;
  Entry(state, "Download")->checked = false;
  pages.FunCheckListBoxClickCheck();
  EXPECT_FALSE(Entry(state, "Download")->checked);
  EXPECT_EQ(settings.record().ItemEnable[6], 0);
}

// The check list also checks the firmware files, as its click does.
TEST_F(SettingsPagesTest, TheCheckListChecksTheFirmwareFiles) {
  ASSERT_TRUE(loadDefaults());
  // Cleared first, so a non-empty panel afterwards proves the click rewrote it. With no firmware
  // file present the panel holds the SATA file name alone, equal to the name kept by
  // firmwareFiles().
  state.StatusBar[1].clear();
  pages.FunCheckListBoxClickCheck();
  EXPECT_FALSE(state.StatusBar[1].empty());
  EXPECT_EQ(pages.firmwareFiles().SataBinName, state.StatusBar[1]);
}

// An entry text and the sub-page that selecting it should make visible; an empty page means the
// entry has no page of its own.
struct SubPageCase {
  const char* entry;
  const char* page;
};

// Lets gtest print the entry text when naming a failing case.
std::ostream& operator<<(std::ostream& out, const SubPageCase& c) { return out << c.entry; }

class SubPages : public SettingsPagesTest, public ::testing::WithParamInterface<SubPageCase> {};

TEST_P(SubPages, TheSelectedEntryShowsItsPage) {
  // All three optional enables are set so that every entry named in the cases is listed.
  ASSERT_TRUE(load(SettingsFileBuilder()
                       .section("TestItems")
                       .key("EnSetMaxLBA", 1)
                       .key("EnFormat", 1)
                       .key("EnCheckTemperature", 1)));
  const std::vector<std::string> texts = EntryTexts(state);
  // The index is found by text, so the cases do not depend on positions in the list.
  const auto found = std::find(texts.begin(), texts.end(), GetParam().entry);
  ASSERT_NE(found, texts.end());
  // A visible page is set beforehand. Each case therefore proves that SubPageControl replaces it,
  // and for entries without a page, that it clears it to "".
  state.visibleSubPage = "OP_CheckSN";
  state.FunCheckListBoxIndex = static_cast<int>(found - texts.begin());
  pages.SubPageControl();
  EXPECT_EQ(state.visibleSubPage, GetParam().page);
}

// Entries with no page of their own (bus, flash interface, DRAM, R/W, check tables) expect an
// empty page.
INSTANTIATE_TEST_SUITE_P(EveryEntry, SubPages,
                         ::testing::Values(SubPageCase{"Flash Module Test", "OP_FlashModule"},
                                           SubPageCase{"Bus Interface Test", ""},
                                           SubPageCase{"Flash Interface Test", ""}, SubPageCase{"Dram Test", ""},
                                           SubPageCase{"Preformat", "OP_PFormat"},
                                           SubPageCase{"Download", "OP_Download"}, SubPageCase{"R/W Test", ""},
                                           SubPageCase{"Check Tables", ""}, SubPageCase{"Set Max LBA", "OP_SetMaxLBA"},
                                           SubPageCase{"Disk Format", "OP_Format"},
                                           SubPageCase{"Check Temperature", "OP_CheckTemperature"}));

TEST_F(SettingsPagesTest, NoSelectedEntryShowsNoSubPage) {
  ASSERT_TRUE(loadDefaults());
  state.visibleSubPage = "OP_Download";
  // Index -1 means no entry is selected; the visible page is then cleared rather than kept.
  state.FunCheckListBoxIndex = -1;
  pages.SubPageControl();
  EXPECT_EQ(state.visibleSubPage, "");
}

// ---- Flash selection ----------------------------------------------------------------

TEST_F(SettingsPagesTest, TheCombosSelectTheSettingsPartPassingOverEmptyVendors) {
  // HYX is the first part of VendorC, the third vendor. The empty vendor "Blank" still takes index
  // 1 in the vendor combo, so VendorC is index 2.
  ASSERT_TRUE(load(SettingsFileBuilder().section("FlashSetting").key("FlashUniName", "HYX").key("Channel", 4)));
  EXPECT_EQ(state.FlashVendorCmbx.items, (std::vector<std::string>{"VendorA", "Blank", "VendorC"}));
  EXPECT_EQ(state.FlashVendorCmbx.index, 2);
  // Each part row reads uni name, "  /  ", part name, then its chip enable count, e.g. "HYX  /
  // HY32G1 (1CE)".
  EXPECT_EQ(state.FlashCodeCmBx.items,
            (std::vector<std::string>{"HYX  /  HY32G1 (1CE)", "BIG  /  BG4T8 (4CE)"}));
  EXPECT_EQ(state.FlashCodeCmBx.index, 0);
  // Channel 4 selects index 3, one less than the channel count. The bank combo maps the same way
  // elsewhere: index 1 shows "Bank: 2" and index 7 shows "Bank: 8" in the flash text cases.
  EXPECT_EQ(state.FlashChanCmBx.index, 3);
  EXPECT_EQ(state.FlashBankCmBx.index, 1);
  EXPECT_EQ(state.DrvCurrentCmBx.index, 1);
  // The drive current combo holds at least eight items, from " 2 mA" first to " 16 mA" eighth.
  EXPECT_EQ(state.DrvCurrentCmBx.items[0], " 2 mA");
  EXPECT_EQ(state.DrvCurrentCmBx.items[7], " 16 mA");
  EXPECT_TRUE(prompt.take().empty());
}

TEST_F(SettingsPagesTest, AnUnlistedPartSelectsTheFirstRowWithOneWarning) {
  // An unknown part name falls back to row 0 of vendor 0, the fixture's WBG.
  ASSERT_TRUE(load(SettingsFileBuilder().section("FlashSetting").key("FlashUniName", "NOPE")));
  EXPECT_EQ(state.FlashVendorCmbx.index, 0);
  EXPECT_EQ(state.FlashCodeCmBx.index, 0);
  // SettingsToControls is run a second time here, yet exactly one warning naming the part is
  // expected, so the warning is not repeated.
  pages.SettingsToControls();
  const std::vector<std::string> messages = prompt.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("NOPE"), std::string::npos);

  // Copying the controls back writes the fallback part, WBG, into the record in place of the
  // unknown name.
  pages.ControlsToSettings();
  EXPECT_EQ(settings.record().FlashUniName.str(), "WBG");
}

TEST_F(SettingsPagesTest, ChoosingAVendorListsItsPartsAndAppliesTheFirst) {
  ASSERT_TRUE(loadDefaults());
  // With apply set to true, choosing a vendor selects its first part and applies it both to the
  // record and to the published flash parameters.
  state.FlashVendorCmbx.index = 2;
  pages.UpdateFlashList(true);
  EXPECT_EQ(state.FlashCodeCmBx.index, 0);
  EXPECT_EQ(settings.record().FlashUniName.str(), "HYX");
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.partName.str(), "HY32G1");

  // Vendor "Blank" has no parts: the list empties, the index becomes -1, and the last applied part
  // stays in the record.
  state.FlashVendorCmbx.index = 1;
  pages.UpdateFlashList(true);
  EXPECT_TRUE(state.FlashCodeCmBx.items.empty());
  EXPECT_EQ(state.FlashCodeCmBx.index, -1);
  EXPECT_EQ(settings.record().FlashUniName.str(), "HYX");

  // No vendor selected at all yields exactly one message and nothing else.
  state.FlashVendorCmbx.index = -1;
  pages.UpdateFlashList(true);
  EXPECT_EQ(prompt.take(), std::vector<std::string>{"Please select a valid Flash Vendor!"});
}

TEST_F(SettingsPagesTest, WithoutAVendorChoiceThePreferredPartIsSelected) {
  ASSERT_TRUE(loadDefaults());
  // With apply set to false, the preferred part index (1, BIG) is selected in the combo but not
  // applied, so the record keeps the default WBG.
  state.FlashVendorCmbx.index = 2;
  pages.setPreferredFlashPart(1);
  pages.UpdateFlashList(false);
  EXPECT_EQ(state.FlashCodeCmBx.index, 1);
  EXPECT_EQ(settings.record().FlashUniName.str(), "WBG");  // nothing applied yet
}

// A vendor and part selection with the bank combo index to apply, and the status, memo and
// capacity texts expected afterwards, plus the large-unit flag of the published parameters.
struct FlashTextCase {
  const char* name;
  int vendor;
  int part;
  int bankItem;
  const char* statusPanel0;
  std::array<const char*, 3> memo;
  const char* capacity;
  const char* capacity2;
  int largeUnit;
};

std::ostream& operator<<(std::ostream& out, const FlashTextCase& c) { return out << c.name; }

class FlashTexts : public SettingsPagesTest, public ::testing::WithParamInterface<FlashTextCase> {};

TEST_P(FlashTexts, ShowThePartApplied) {
  const FlashTextCase& c = GetParam();
  ASSERT_TRUE(loadDefaults());
  // The support file versions passed here are what the status panel 2 text shows.
  pages.setSupportFiles({true, "GDP001", "TST002"});
  state.FlashVendorCmbx.index = c.vendor;
  pages.UpdateFlashList(false);
  state.FlashCodeCmBx.index = c.part;
  state.FlashBankCmBx.index = c.bankItem;
  // FlashInfoChange applies the chosen part, channels and banks. The checks below also show the
  // controls being refilled from the new settings.
  pages.FlashInfoChange();

  EXPECT_EQ(state.StatusBar[0], c.statusPanel0);
  EXPECT_EQ(state.StatusBar[2], "GDP.bin(GDP001) / SataTest (TST002)");
  EXPECT_EQ(state.FlashDetailMemo, (std::vector<std::string>{c.memo[0], c.memo[1], c.memo[2]}));
  // In each case the two capacity texts differ by a factor of about 1.0737, which is 2^30 / 10^9:
  // 64.06 / 59.66 and 4099.55 / 3818.00 both give it.
  EXPECT_EQ(state.CapacityEdit, c.capacity);
  EXPECT_EQ(state.CapacityEdit2, c.capacity2);
  EXPECT_EQ(devlib::CurrentFlashParams()->largeUnitFlag, c.largeUnit);
  // The selection became the settings, and the pages show them again.
  const devlib::FlashListEntry& row = settings.flashTable().entries[static_cast<std::size_t>(
      settings.flashTable().FlashVendorStart[static_cast<std::size_t>(c.vendor)] + c.part)];
  EXPECT_EQ(settings.record().FlashUniName, row.uniName);
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.partName, row.partName);
  EXPECT_EQ(state.FlashCodeCmBx.index, c.part);
  EXPECT_TRUE(prompt.take().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FlashTexts,
    ::testing::Values(
        FlashTextCase{"SLC",
                      0,
                      0,
                      1,
                      "Flash: WBG(0x124A), Channel: 8, Bank: 2",
                      {"Type: SLC, Die: 2", "TotalBlock: 4096, BlockPage: 128", "PerPageSize: 8192 DieOffset: 0"},
                      "64.06",
                      "59.66",
                      0},
        FlashTextCase{"MLC with a die offset",
                      0,
                      1,
                      1,
                      "Flash: TVA(0x2A4A), Channel: 8, Bank: 2",
                      {"Type: MLC, Die: 2", "TotalBlock: 4096, BlockPage: 128", "PerPageSize: 8192 DieOffset: 3"},
                      "64.06",
                      "59.66",
                      0},
        FlashTextCase{"large",
                      2,
                      1,
                      7,
                      "Flash: BIG(0x2ADA), Channel: 8, Bank: 8",
                      {"Type: MLC, Die: 2", "TotalBlock: 16384, BlockPage: 512", "PerPageSize: 8192 DieOffset: 0"},
                      "4099.55",
                      "3818.00",
                      1}));

// Default settings apply WB64G2A cleanly; the messages of that first apply are then discarded.
TEST_F(SettingsPagesTest, ARefusedPartIsNamedOnceAndNotApplied) {
  ASSERT_TRUE(loadDefaults());
  pages.FlashInfoChange();
  ASSERT_EQ(devlib::CurrentFlashParams()->setting.partName.str(), "WB64G2A");
  prompt.take();

  // One bank is refused for WBG. Across both FlashInfoChange and ControlsToSettings only one
  // message naming the part appears, and the published bank count stays at 2.
  state.FlashBankCmBx.index = 0;  // one bank for a part of two chip enables
  pages.FlashInfoChange();
  pages.ControlsToSettings();
  const std::vector<std::string> messages = prompt.take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("WBG"), std::string::npos);
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.banks, 2);
}

// ---- Page actions ------------------------------------------------------------------

struct KeyCase {
  // The filter to run, the typed key, and the key it should yield, or nullopt when the key is
  // dropped.
  const char* filter;
  char32_t key;
  std::optional<char32_t> result;
};

// Prints the filter name and the key as a number, so that control and non-ASCII keys stay readable
// in failure output.
std::ostream& operator<<(std::ostream& out, const KeyCase& c) {
  return out << c.filter << " " << static_cast<unsigned>(c.key);
}

// Serial number filtering depends on the record's SNDecimal: the decimal case sets it to 1, the
// hex case keeps a default record. Any filter name not matched above falls through to the model
// filter.
std::optional<char32_t> Filtered(const KeyCase& c) {
  devlib::SettingsRecord decimal;
  decimal.SNDecimal = 1;
  devlib::SettingsRecord hexadecimal;
  const std::string_view filter = c.filter;
  if (filter == "hex") return StringAEditKeyPress(c.key);
  if (filter == "serial decimal") return SerialNumEditKeyPress(c.key, decimal);
  if (filter == "serial hex") return SerialNumEditKeyPress(c.key, hexadecimal);
  if (filter == "numeral") return NumeralKeyPress(c.key);
  return ModelNumEditKeyPress(c.key);
}

class KeyFilters : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFilters, PassChangeOrDropTheKey) { EXPECT_EQ(Filtered(GetParam()), GetParam().result); }

constexpr std::nullopt_t kDropped = std::nullopt;

// The hex filter upper-cases a-f, passes digits and backspace, and drops g, space, DEL and é. The
// serial filter in hex mode upper-cases a and drops Z. The numeral filter passes control character
// 3 but drops '-'. The model filter drops only the backslash among these keys and passes é.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyFilters,
    ::testing::Values(KeyCase{"hex", U'c', U'C'}, KeyCase{"hex", U'F', U'F'}, KeyCase{"hex", U'7', U'7'},
                      KeyCase{"hex", U'g', kDropped}, KeyCase{"hex", U' ', kDropped}, KeyCase{"hex", U'\b', U'\b'},
                      KeyCase{"hex", U'\x7F', kDropped}, KeyCase{"hex", U'\u00E9', kDropped},
                      KeyCase{"serial decimal", U'5', U'5'}, KeyCase{"serial decimal", U'a', kDropped},
                      KeyCase{"serial decimal", U'\r', U'\r'}, KeyCase{"serial hex", U'a', U'A'},
                      KeyCase{"serial hex", U'Z', kDropped}, KeyCase{"numeral", U'9', U'9'},
                      KeyCase{"numeral", U'-', kDropped}, KeyCase{"numeral", U'\x03', U'\x03'},
                      KeyCase{"model", U'\\', kDropped}, KeyCase{"model", U'/', U'/'},
                      KeyCase{"model", U'\u00E9', U'\u00E9'}));

// An edit, a member pointer to its text in the page state, and its limit in characters.
struct LengthCase {
  LengthLimitedEdit edit;
  std::string SettingsPageState::*text;
  std::size_t limit;
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c) { return out << c.limit; }

class LengthLimits : public SettingsPagesTest, public ::testing::WithParamInterface<LengthCase> {};

// A text exactly at the limit is kept and returns nullopt. Two characters over, it is cut to the
// limit and the caret goes to limit - 1. With limit 8, "yyyyyyyyzz" becomes "yyyyyyyy" with the
// caret at 7.
TEST_P(LengthLimits, CutALongerTextAndPlaceTheCaret) {
  const LengthCase& c = GetParam();
  state.*c.text = std::string(c.limit, 'x');
  EXPECT_EQ(pages.StringEditChange(c.edit), std::nullopt);
  EXPECT_EQ(state.*c.text, std::string(c.limit, 'x'));

  state.*c.text = std::string(c.limit, 'y') + "zz";
  EXPECT_EQ(pages.StringEditChange(c.edit), static_cast<int>(c.limit) - 1);
  EXPECT_EQ(state.*c.text, std::string(c.limit, 'y'));
}

INSTANTIATE_TEST_SUITE_P(
    EveryEdit, LengthLimits,
    ::testing::Values(LengthCase{LengthLimitedEdit::ModelNumEdit, &SettingsPageState::ModelNumEdit, 40},
                      LengthCase{LengthLimitedEdit::FirmwareVerEdit, &SettingsPageState::FirmwareVerEdit, 8},
                      LengthCase{LengthLimitedEdit::SerialNumEdit, &SettingsPageState::SerialNumEdit, 20},
                      LengthCase{LengthLimitedEdit::ManufStrEdit, &SettingsPageState::ManufStrEdit, 16},
                      // The field holds 9 characters: the edit keeps 8, as the INQUIRY vendor text.
                      LengthCase{LengthLimitedEdit::VendorNameEdit, &SettingsPageState::VendorNameEdit, 8},
                      LengthCase{LengthLimitedEdit::ProdStrEdit, &SettingsPageState::ProdStrEdit, 24}));

// The limits count characters, not the bytes that carry them.
TEST_F(SettingsPagesTest, ALengthLimitCountsCharacters) {
  // Seven digits plus the two-byte é make 8 characters in 9 bytes, which is within the limit. Six
  // digits plus three é make 9 characters in 12 bytes, so the last é is dropped and the caret
  // lands at 7.
  state.FirmwareVerEdit = "1234567\xC3\xA9";
  EXPECT_EQ(pages.StringEditChange(LengthLimitedEdit::FirmwareVerEdit), std::nullopt);
  EXPECT_EQ(state.FirmwareVerEdit, "1234567\xC3\xA9");
  state.FirmwareVerEdit = "123456\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_EQ(pages.StringEditChange(LengthLimitedEdit::FirmwareVerEdit), 7);
  EXPECT_EQ(state.FirmwareVerEdit, "123456\xC3\xA9\xC3\xA9");
}

TEST_F(SettingsPagesTest, TheIdEditsKeepFourCharactersAndReachTheRecord) {
  ASSERT_TRUE(loadDefaults());
  // Argument 0 is the vendor ID edit: it is cut to four characters and written to VID. Argument 1
  // writes the product edit to PID and leaves VID as it was.
  state.VendorIDEdit = "12345";
  pages.VendorIDEditChange(0);
  EXPECT_EQ(state.VendorIDEdit, "1234");
  EXPECT_EQ(settings.record().VID.str(), "1234");
  state.ProductIDEdit = "AB";
  pages.VendorIDEditChange(1);
  EXPECT_EQ(settings.record().PID.str(), "AB");
  EXPECT_EQ(settings.record().VID.str(), "1234");
}

TEST_F(SettingsPagesTest, AFat32LabelKeepsElevenCharacters) {
  ASSERT_TRUE(loadDefaults());
  // Format type index 0 brings the 11-character limit. Exactly 11 passes silently, 12 is cut with
  // one message, and with no format type selected (-1) no limit is applied at all.
  state.FmtTypeComboBox.index = 0;
  state.VolumeLabeledEdit = "ELEVEN_CHAR";
  pages.FFsFmtChange();
  EXPECT_EQ(state.VolumeLabeledEdit, "ELEVEN_CHAR");
  EXPECT_TRUE(prompt.take().empty());

  state.VolumeLabeledEdit = "TWELVE_CHARS";
  pages.FFsFmtChange();
  EXPECT_EQ(state.VolumeLabeledEdit, "TWELVE_CHAR");
  EXPECT_EQ(prompt.take(), std::vector<std::string>{"FAT32 only support Volume label 11 characters!"});

  state.FmtTypeComboBox.index = -1;
  state.VolumeLabeledEdit = "TWELVE_CHARS";
  pages.FFsFmtChange();
  EXPECT_EQ(state.VolumeLabeledEdit, "TWELVE_CHARS");
}

TEST_F(SettingsPagesTest, TheLoadCutsALongFat32LabelWithItsMessage) {
  // The load applies the same cut and message. ControlsToSettings then stores the cut label, not
  // the 12-character one from the file.
  ASSERT_TRUE(load(SettingsFileBuilder().section("TestItems").key("DiskLabel", "A LONG LABEL")));
  EXPECT_EQ(state.VolumeLabeledEdit, "A LONG LABE");
  EXPECT_EQ(prompt.take(), std::vector<std::string>{"FAT32 only support Volume label 11 characters!"});
  pages.ControlsToSettings();
  EXPECT_EQ(settings.record().DiskLabel.str(), "A LONG LABE");
}

TEST_F(SettingsPagesTest, TheLoadKeepsTheEditsToTheirLengths) {
  // Each over-long field is cut to its edit's length on load: VendorName 9 to 8, VID 5 to 4 (in
  // the record as well), FirmwareVer 9 to 8.
  ASSERT_TRUE(load(SettingsFileBuilder()
                       .section("DeviceSetting")
                       .key("VendorName", "VENDORXYZ")
                       .key("VID", "ABCDE")
                       .key("FirmwareVer", "123456789")));
  EXPECT_EQ(state.VendorNameEdit, "VENDORXY");
  EXPECT_EQ(state.VendorIDEdit, "ABCD");
  EXPECT_EQ(settings.record().VID.str(), "ABCD");
  EXPECT_EQ(state.FirmwareVerEdit, "12345678");
}

TEST_F(SettingsPagesTest, ClaimNewEnablesCloseAfterRebuild) {
  // The rebuild close check is enabled only while ClaimNew is checked; this needs no loaded
  // settings.
  state.ClaimNewChk = true;
  pages.RDPageClick();
  EXPECT_TRUE(state.RebuildCloseChkEnabled);
  state.ClaimNewChk = false;
  pages.RDPageClick();
  EXPECT_FALSE(state.RebuildCloseChkEnabled);
}

// A table button, its click as a member function taking the dialogs, whether a save dialog is
// expected, the filter text, the edit that shows the chosen path, and a getter for the matching
// record field.
struct TableButtonCase {
  const char* button;
  void (SettingsPages::*click)(FileDialogs&);
  bool saveDialog;
  const char* filter;
  std::string SettingsPageState::*edit;
  std::function<std::string(const devlib::SettingsRecord&)> field;
};

std::ostream& operator<<(std::ostream& out, const TableButtonCase& c) { return out << c.button; }

class TableButtons : public SettingsPagesTest, public ::testing::WithParamInterface<TableButtonCase> {};

TEST_P(TableButtons, TakeTheChosenFile) {
  const TableButtonCase& c = GetParam();
  ASSERT_TRUE(loadDefaults());
  testing::ScriptedFileDialogs dialogs;
  // Only one answer is queued. The second click below finds none, so the dialog returns nullopt,
  // which acts as a cancel.
  dialogs.answer(std::filesystem::path("/tables/chosen.txt"));
  (pages.*c.click)(dialogs);
  ASSERT_EQ(dialogs.asked.size(), 1u);
  // Per the cases, the two Get buttons expect the save dialog and the two Put buttons the open
  // dialog. All four start in the program directory with ".txt" as the default extension.
  EXPECT_EQ(dialogs.asked[0].save, c.saveDialog);
  EXPECT_EQ(dialogs.asked[0].request.defaultExtension, ".txt");
  EXPECT_EQ(dialogs.asked[0].request.filter, c.filter);
  EXPECT_EQ(dialogs.asked[0].request.initialDirectory, dir.path());
  EXPECT_EQ(state.*c.edit, "/tables/chosen.txt");
  EXPECT_EQ(c.field(settings.record()), "/tables/chosen.txt");

  (pages.*c.click)(dialogs);  // cancelled
  // A cancelled dialog leaves the earlier choice in place.
  EXPECT_EQ(state.*c.edit, "/tables/chosen.txt");
}

INSTANTIATE_TEST_SUITE_P(
    EveryButton, TableButtons,
    ::testing::Values(
        TableButtonCase{"GetDefTabBtn", &SettingsPages::GetDefTabBtnClick, true, "Def. Table (*.txt)|*.txt",
                        &SettingsPageState::TableInEdit, [](const devlib::SettingsRecord& r) { return r.TableIn.str(); }},
        TableButtonCase{"PutDefTabBtn", &SettingsPages::PutDefTabBtnClick, false, "Def. Table (*.txt)|*.txt",
                        &SettingsPageState::TableOutEdit,
                        [](const devlib::SettingsRecord& r) { return r.TableOut.str(); }},
        TableButtonCase{"GetLaterTabBtn", &SettingsPages::GetLaterTabBtnClick, true, "Later Table (*.txt)|*.txt",
                        &SettingsPageState::LaterTableInEdit,
                        [](const devlib::SettingsRecord& r) { return r.LaterTableIn.str(); }},
        TableButtonCase{"PutLaterTabBtn", &SettingsPages::PutLaterTabBtnClick, false, "Later Table (*.txt)|*.txt",
                        &SettingsPageState::LaterTableOutEdit,
                        [](const devlib::SettingsRecord& r) { return r.LaterTableOut.str(); }}));

// The fixture part WBG with 8 channels and 2 banks: 4096 blocks of 128 pages
// of 16 sectors, 64 GB at most.
class IdemaRatio : public SettingsPagesTest {
 protected:
  // Publishes WBG's parameters, which the ratio uses, and discards the messages left over from
  // loading.
  void SetUp() override {
    SettingsPagesTest::SetUp();
    ASSERT_TRUE(loadDefaults());
    pages.FlashInfoChange();
    prompt.take();
  }
};

TEST_F(IdemaRatio, RefusesAMissingZeroOrTooLargeCapacity) {
  // Each invalid input gets exactly one message, and both the record's ratio (default 68) and the
  // ratio text stay unchanged. 64 is the largest capacity accepted, matching the part's maximum.
  const std::array<std::pair<const char*, const char*>, 4> cases = {{
      {"", "Please input a IDEMA capacity"},
      {"0", "Please input a correct IDEMA capacity(not equal to 0)"},
      {"65", "Please input a correct IDEMA capacity(less than or equal to 64)"},
      {"6x", "'6x' is not a valid integer value"},
  }};
  for (const auto& [text, message] : cases) {
    state.IDEMAEdit = text;
    pages.CalcIDEMAToRatioBnClick();
    EXPECT_EQ(prompt.take(), std::vector<std::string>{message}) << text;
    EXPECT_EQ(settings.record().ResPercentage, 68) << text;
    EXPECT_EQ(state.IDEMARatio, "") << text;
  }
}

TEST_F(IdemaRatio, SetsTheReservedRatioAndAppliesIt) {
  // The raw size is 4096 × 128 × 16 × 8 × 2 = 134,217,728 sectors. For 64, the IDEMA count
  // 97,696,368 + 1,953,504 × 14 = 125,045,424 reserves about 0.068, i.e. 68 per mille. For 32,
  // 62,533,296 sectors leave about 534 per mille.
  const std::array<std::pair<const char*, int>, 2> cases = {{{"64", 68}, {"32", 534}}};
  for (const auto& [text, perMille] : cases) {
    state.IDEMAEdit = text;
    pages.CalcIDEMAToRatioBnClick();
    EXPECT_EQ(state.IDEMARatio, std::to_string(perMille));
    EXPECT_EQ(settings.record().ResPercentage, perMille);
    EXPECT_EQ(state.ResBlkRatioEdit, std::to_string(perMille));
    EXPECT_EQ(devlib::CurrentFlashParams()->resPercentage, perMille);
  }
  EXPECT_TRUE(prompt.take().empty());

  // Restoring clears both IDEMA texts and returns the ratio to 68, in the record and in its edit.
  pages.RestoreReservedRatioClick();
  EXPECT_EQ(state.IDEMAEdit, "");
  EXPECT_EQ(state.IDEMARatio, "");
  EXPECT_EQ(settings.record().ResPercentage, 68);
  EXPECT_EQ(state.ResBlkRatioEdit, "68");
}

TEST_F(SettingsPagesTest, TheIdemaRatioOfTheLargestGeometryDoesNotOverflow) {
  ASSERT_TRUE(loadDefaults());
  // 8 × 8 × 16384 × 256 × 16 = 2^32 sectors, one more than a 32-bit unsigned value holds. Asking
  // for 2048 reserves about 294,169,936 of those sectors, which is 68 per mille.
  devlib::FlashParams params;
  params.setting.channels = 8;
  params.setting.banks = 8;
  params.geometry.blockValue = 16384;
  params.geometry.pagesPerBlock = 256;
  params.geometry.sectorsPerPage = 16;
  devlib::PublishFlashParams(params);
  state.IDEMAEdit = "2048";
  pages.CalcIDEMAToRatioBnClick();
  EXPECT_TRUE(prompt.take().empty());
  EXPECT_EQ(state.IDEMARatio, "68");
}

// ---- Firmware files ------------------------------------------------------------

class FirmwareFiles : public SettingsPagesTest {
 protected:
  // Applies the default part first, because the model code written into the file name is built
  // from the published parameters. The USB name is the SATA name with its fifth character replaced
  // by 'U'.
  void SetUp() override {
    SettingsPagesTest::SetUp();
    ASSERT_TRUE(loadDefaults());
    pages.FlashInfoChange();
    prompt.take();
    std::string name = "SYS_WXYZ.bin";
    devlib::BuildProductModelCode(name, *devlib::CurrentFlashParams());
    sataName = name;
    name[4] = 'U';
    usbName = name;
  }
  // Gives USB files format code "22" and others "11", so a test can tell which file the pages read
  // the code from.
  void writeBin(const std::string& name, const std::string& version, char mode) {
    testsupport::FirmwareBinOptions options;
    options.version = version;
    options.mode = mode;
    options.formatCode = mode == 'U' ? "22" : "11";
    testsupport::WriteFirmwareFile(dir / name, testsupport::FirmwareBinBytes(options));
  }
  // Sets both check boxes and runs the click that reads the checked files and shows their names
  // and versions.
  void check(bool sata, bool usb) {
    state.SataBinChk = sata;
    state.UsbBinChk = usb;
    pages.BinFileChkClick();
  }

  std::string sataName;
  std::string usbName;
};

TEST_F(FirmwareFiles, APresentFileShowsItsNameAndVersion) {
  // A present, sound file shows its name with its version in parentheses. Only the SATA group and
  // the common group are visible.
  writeBin(sataName, "B29021", 'S');
  check(true, false);
  EXPECT_EQ(state.StatusBar[1], sataName + " (B29021)");
  EXPECT_EQ(pages.firmwareFiles().SataBinName, sataName);
  EXPECT_EQ(pages.firmwareFiles().SataBinVersion, "B29021");
  EXPECT_EQ(pages.firmwareFiles().BinFormatCode, "11");
  EXPECT_TRUE(state.SATAGroupBoxVisible);
  EXPECT_FALSE(state.USBGroupBoxVisible);
  EXPECT_TRUE(state.CommonGroupBoxVisible);
  EXPECT_TRUE(prompt.take().empty());
}

TEST_F(FirmwareFiles, AMissingFileShowsItsNameOnly) {
  // A missing file shows its name without a version, and the common group is still shown.
  check(false, true);
  EXPECT_EQ(state.StatusBar[1], usbName);
  EXPECT_EQ(pages.firmwareFiles().UsbBinVersion, "");
  EXPECT_TRUE(state.CommonGroupBoxVisible);

  // With both checked, the status joins the names with " / ", and only the file that exists adds
  // its version. The format code now comes from the USB file.
  writeBin(usbName, "U10203", 'U');
  check(true, true);
  EXPECT_EQ(state.StatusBar[1], sataName + " / " + usbName + " (U10203)");
  EXPECT_EQ(pages.firmwareFiles().BinFormatCode, "22");
}

TEST_F(FirmwareFiles, NoFileCheckedShowsNothing) {
  // With nothing checked, the status is empty and the common group hidden.
  check(false, false);
  EXPECT_EQ(state.StatusBar[1], "");
  EXPECT_FALSE(state.CommonGroupBoxVisible);
}

// A wrong checksum brings one message naming the full path, yet the version is still read and
// shown. In special mode the same file brings no message.
TEST_F(FirmwareFiles, ACorruptFileIsNamedButKept) {
  testsupport::FirmwareBinOptions options;
  options.version = "B29021";
  testsupport::WriteFirmwareFile(
      dir / sataName,
      testsupport::DamagedFirmware(testsupport::FirmwareBinBytes(options), testsupport::FirmwareDamage::WrongSum));
  check(true, false);
  EXPECT_EQ(prompt.take(),
            std::vector<std::string>{"The " + (dir / sataName).string() + " is a corrupt file, please check it."});
  EXPECT_EQ(state.StatusBar[1], sataName + " (B29021)");

  pages.setSpecialMode(true);
  check(true, false);
  EXPECT_TRUE(prompt.take().empty());
}

TEST_F(FirmwareFiles, AFileTooShortForItsHeaderIsCorruptAndHasNoVersion) {
  // 700 bytes of spaces count as corrupt, with one message. Unlike a missing file, the status
  // panel stays empty and no version or format code is kept.
  testsupport::WriteFirmwareFile(dir / sataName, std::vector<std::uint8_t>(700, 0x20));
  check(true, false);
  EXPECT_EQ(prompt.take().size(), 1u);
  EXPECT_EQ(pages.firmwareFiles().SataBinVersion, "");
  EXPECT_EQ(pages.firmwareFiles().BinFormatCode, "");
  EXPECT_EQ(state.StatusBar[1], "");
}

TEST_F(FirmwareFiles, TheUsbFileRaisesTheSerialMinimumLength) {
  // Checking the USB file raises both the minimum and the value from 8 to 12. Returning to SATA
  // only lowers the minimum to 1 but keeps the value at 12; the label shows just the 20.
  state.SNMinLengthSpin.value = 8;
  check(false, true);
  EXPECT_EQ(state.SNMinLengthSpin.minimum, 12);
  EXPECT_EQ(state.SNMinLengthSpin.value, 12);
  EXPECT_EQ(state.SerialNumEditLabel, "Serial Number (12-20) ");
  check(true, false);
  EXPECT_EQ(state.SNMinLengthSpin.minimum, 1);
  EXPECT_EQ(state.SNMinLengthSpin.value, 12);
  EXPECT_EQ(state.SerialNumEditLabel, "Serial Number (20) ");
}

TEST_F(SettingsPagesTest, ASataFileAfterAUsbFileKeepsItsShorterSerialLength) {
  // DownloadType 2 raises the serial minimum to 12. The next load with DownloadType 1 accepts
  // SNMinLength 5 instead of clamping it to the earlier minimum, and copies it back unchanged.
  ASSERT_TRUE(load(SettingsFileBuilder().section("TestItems").key("DownloadType", 2)));
  pages.FunCheckListBoxClickCheck();
  ASSERT_EQ(state.SNMinLengthSpin.minimum, 12);
  ASSERT_TRUE(load(SettingsFileBuilder()
                       .section("TestItems")
                       .key("DownloadType", 1)
                       .section("DeviceSetting")
                       .key("SNMinLength", 5)));
  EXPECT_EQ(state.SNMinLengthSpin.value, 5);
  pages.ControlsToSettings();
  EXPECT_EQ(settings.record().SNMinLength, 5);
}

// ---- The lock ----------------------------------------------------------------------

struct LockStep {
  // The lock state before the click, which click runs (the lock button, or a reapply), the
  // password typed, whether a prompt is expected, and the lock, page, save and button states
  // afterwards.
  const char* name;
  bool lockedBefore;
  bool fromLockButton;
  std::optional<std::string> typed;  // what the password prompt is answered with
  bool asksPassword;
  bool lockedAfter;
  bool pagesEnabled;
  bool saveEnabled;
  bool buttonDown;
};

std::ostream& operator<<(std::ostream& out, const LockStep& c) { return out << c.name; }

class LockStates : public SettingsPagesTest, public ::testing::WithParamInterface<LockStep> {};

TEST_P(LockStates, FollowTheTable) {
  const LockStep& step = GetParam();
  ASSERT_TRUE(loadDefaults());
  // Locks through the button, which asks for no password when unlocked.
  if (step.lockedBefore) pages.SpeedButton8Click(true);
  ASSERT_EQ(pages.SettingsUnlocked(), !step.lockedBefore);
  // Questions from setup are cleared and one reply is queued; steps that ask nothing simply leave
  // the reply unused.
  prompt.questions.clear();
  prompt.answer(step.typed);

  pages.SpeedButton8Click(step.fromLockButton);

  ASSERT_EQ(prompt.questions.size(), step.asksPassword ? 1u : 0u);
  if (step.asksPassword) {
    EXPECT_EQ(prompt.questions[0].caption, "Please Input the Password");
    EXPECT_EQ(prompt.questions[0].label, "Password");
    EXPECT_TRUE(prompt.questions[0].secret);
  }
  EXPECT_EQ(pages.SettingsUnlocked(), !step.lockedAfter);
  EXPECT_EQ(state.pagesEnabled, step.pagesEnabled);
  EXPECT_EQ(state.INISaveBtnEnabled, step.saveEnabled);
  EXPECT_EQ(state.SpeedButton8Down, step.buttonDown);
  EXPECT_TRUE(prompt.take().empty());
}

// The password the pages accept, taken from SettingsPassword(). Wrong cases append to it or send
// an empty string.
const std::string kRight(SettingsPassword());

// A reapply never asks and keeps the state. The button locks an unlocked page without asking and
// asks on a locked one, where only the exact password unlocks; wrong, empty and cancelled answers
// keep it locked.
INSTANTIATE_TEST_SUITE_P(
    Table, LockStates,
    ::testing::Values(LockStep{"UnlockedReapply", false, false, std::nullopt, false, false, true, true, false},
                      LockStep{"UnlockedButtonLocksWithoutPrompt", false, true, std::nullopt, false, true, false,
                               false, true},
                      LockStep{"LockedReapply", true, false, std::nullopt, false, true, false, false, true},
                      LockStep{"LockedRightPassword", true, true, kRight, true, false, true, true, false},
                      LockStep{"LockedWrongPassword", true, true, kRight + "x", true, true, false, false, true},
                      LockStep{"LockedEmptyPassword", true, true, std::string(), true, true, false, false, true},
                      LockStep{"LockedCancelled", true, true, std::nullopt, true, true, false, false, true}));

TEST_F(SettingsPagesTest, AFileWithAnMPVersionLocksAndOnlyThePasswordUnlocks) {
  // A nonzero MPVersion locks on load. A later load with 0 does not unlock; only the password
  // does.
  ASSERT_TRUE(load(SettingsFileBuilder().section("Setting").key("MPVersion", 1)));
  EXPECT_FALSE(pages.SettingsUnlocked());
  pages.SpeedButton8Click(false);
  EXPECT_FALSE(state.pagesEnabled);

  ASSERT_TRUE(load(SettingsFileBuilder().section("Setting").key("MPVersion", 0)));
  EXPECT_FALSE(pages.SettingsUnlocked());

  prompt.answer(kRight);
  pages.SpeedButton8Click(true);
  EXPECT_TRUE(pages.SettingsUnlocked());
  // Once unlocked, a load with 0 keeps the pages unlocked, and a nonzero one locks them again.
  ASSERT_TRUE(load(SettingsFileBuilder().section("Setting").key("MPVersion", 0)));
  EXPECT_TRUE(pages.SettingsUnlocked());
  ASSERT_TRUE(load(SettingsFileBuilder().section("Setting").key("MPVersion", 2)));
  EXPECT_FALSE(pages.SettingsUnlocked());
}

TEST_F(SettingsPagesTest, PagesMadeAfterALockingLoadStartLocked) {
  ASSERT_TRUE(load(SettingsFileBuilder().section("Setting").key("MPVersion", 1)));
  // laterState is new, so the locked state the later pages start in must come from what they share
  // with the first pages.
  SettingsPageState laterState;
  SettingsPages later(settings, prompt, laterState);
  EXPECT_FALSE(later.SettingsUnlocked());
}

// ---- Load INI and Save INI --------------------------------------------------------

class IniButtons : public SettingsPagesTest {
 protected:
  void SetUp() override {
    SettingsPagesTest::SetUp();
    // Start-up loading succeeds with no settings file beside the program, and creates none, as the
    // cancelled save test shows.
    ASSERT_TRUE(settings.LoadStartupSettings());
    prompt.take();
  }
  testing::ScriptedFileDialogs dialogs;
};

TEST_F(IniButtons, LoadIniShowsAndAppliesTheChosenFile) {
  SettingsFileBuilder()
      .section("TestItems")
      .key("EnFormat", 1)
      .section("FlashSetting")
      .key("FlashUniName", "TVA")
      .key("Channel", 4)
      .writeTo(dir / "other.ini");
  dialogs.answer(dir / "other.ini");
  // Pages disabled beforehand must be enabled again by the load.
  state.pagesEnabled = false;  // as the window may show them during a run
  settings.INILoadBtnClick(dialogs);

  EXPECT_EQ(settings.SettingsPath(), (dir / "other.ini").string());
  // TVA is the second part of VendorA, hence index 1; the status then shows the file's 4 channels.
  EXPECT_EQ(state.FlashCodeCmBx.index, 1);
  EXPECT_EQ(state.StatusBar[0], "Flash: TVA(0x2A4A), Channel: 4, Bank: 2");
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.partName.str(), "TV64G2A");
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.channels, 4);
  EXPECT_NE(Entry(state, "Disk Format"), nullptr);
  EXPECT_TRUE(state.pagesEnabled);
  EXPECT_TRUE(prompt.take().empty());
}

TEST_F(IniButtons, LoadIniOfALockingFileDisablesThePages) {
  SettingsFileBuilder().section("Setting").key("MPVersion", 3).writeTo(dir / "locked.ini");
  dialogs.answer(dir / "locked.ini");
  settings.INILoadBtnClick(dialogs);
  EXPECT_FALSE(pages.SettingsUnlocked());
  EXPECT_FALSE(state.pagesEnabled);
  EXPECT_FALSE(state.INISaveBtnEnabled);
  EXPECT_TRUE(state.SpeedButton8Down);
}

TEST_F(IniButtons, LoadIniRefusesTheFlashListAndChangesNothing) {
  // The whole state is copied first so the refusal can be shown to change nothing.
  const SettingsPageState before = state;
  dialogs.answer(dir / "Flash.ini");
  settings.INILoadBtnClick(dialogs);
  EXPECT_EQ(prompt.take(), std::vector<std::string>{kFlashFileRefusal});
  EXPECT_EQ(settings.SettingsPath(), (dir / devlib::kSettingsFileName).string());
  EXPECT_EQ(state.FlashVendorCmbx.items, before.FlashVendorCmbx.items);
  EXPECT_EQ(state.StatusBar, before.StatusBar);
}

TEST_F(IniButtons, SaveIniWritesThePages) {
  state.ModelNumEdit = "Edited Model";
  // Index 1 under the default vendor is TVA. The save copies the edited pages into the record
  // before writing, with CRLF line ends, and makes the saved file the current path.
  state.FlashCodeCmBx.index = 1;
  dialogs.answer(dir / "saved.ini");
  settings.INISaveBtnClick(dialogs);
  const std::string text = SettingsFileBuilder::readFile(dir / "saved.ini");
  EXPECT_NE(text.find("ModelNum=Edited Model\r\n"), std::string::npos);
  EXPECT_NE(text.find("FlashUniName=TVA\r\n"), std::string::npos);
  EXPECT_EQ(settings.SettingsPath(), (dir / "saved.ini").string());
}

TEST_F(IniButtons, ACancelledSaveKeepsTheCopiedPagesButWritesNothing) {
  state.ModelNumEdit = "Edited Model";
  // No answer is queued, so the dialog is cancelled. The edits are still copied into the record,
  // but no file is written.
  settings.INISaveBtnClick(dialogs);
  EXPECT_EQ(settings.record().ModelNum.str(), "Edited Model");
  EXPECT_FALSE(std::filesystem::exists(dir / devlib::kSettingsFileName));
}

}  // namespace
}  // namespace fleetburn
