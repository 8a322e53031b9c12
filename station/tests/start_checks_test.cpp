// START's checks: each refusal with its message, the capacity refusal's
// cleared results, the RD page's modes, a run without items, and the
// download list built from the bin files.

#include "station/start_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "testsupport/settings_file_builder.h"

namespace fleetburn {
namespace {

// Index of the Download item in `ItemEnable`. It is the same number the results table uses for
// Download in `itemResult`.
constexpr std::size_t kDownload = 6;

// A station about to start: channels, banks, a serial length and the SATA
// bin that pass, Download on, three attached and active ports.
struct Station {
  // The defaults pass every check, so each test changes only the inputs it is about. Channel 4 and
  // bank 2 are among the supported 1, 2, 4 and 8, and a serial length of 12 is the least allowed
  // when both bins are chosen.
  Station() {
    record.Channel = 4;
    record.Bank = 2;
    record.SNMinLength = 12;
    record.ItemEnable[kDownload] = 1;
    pages.SataBinChk = true;
    pages.FunCheckListBox = {{"Flash Module Test", true}, {"Download", true}, {"Disk Format", false}};
    bins.SataBinName = "SATA_A.bin";
    bins.UsbBinName = "USB_A.bin";
    // Each bin is 4096 bytes, which the download list reports as 4 KB.
    for (const char* name : {"Init.bin", "SATA_A.bin", "USB_A.bin"}) Write(name, 4096);
    // Only ports 0 to 2 are attached, matching the port count of 3 that `Check` passes.
    for (std::size_t port = 0; port < 3; ++port) {
      table[port].hubState = 1;
      table[port].active = 1;
    }
  }

  // The tests depend only on whether a file exists and on its size.
  void Write(const char* name, std::size_t bytes) const {
    std::ofstream(dir / name, std::ios::binary) << std::string(bytes, '\x5a');
  }

  // Inputs are rebuilt from the fields on every call, so any arranging done before the call takes
  // effect. The table is passed by reference, and the capacity refusal writes into it.
  StartCheck Check() {
    const StartInputs inputs{record, pages, bins, specialMode, activePage, dir.path(), flashGB, pagesPerBlock, 4};
    return CheckStart(inputs, table, 3);
  }

  testsupport::ScratchDirectory dir;
  devlib::SettingsRecord record;
  SettingsPageState pages;
  FirmwareFileChoice bins;
  bool specialMode = false;
  std::string activePage = "Test Items";
  std::uint32_t flashGB = 64;
  std::uint16_t pagesPerBlock = 128;
  // The table is value-initialized, so ports past the first three are unattached with zeroed
  // results.
  PortRecordTable table{};
};

// One way to break a single check on an otherwise passing station, with the exact refusal text
// expected.
struct RefusalCase {
  const char* name;
  std::function<void(Station&)> arrange;
  std::string message;  // "@" stands for the program's directory
};

TEST(StartChecks, EachRefusalHasItsMessage) {
  // Each case starts from a fresh `Station`, so one break never masks another. For example,
  // channel 3 is refused because only 1, 2, 4 and 8 are allowed.
  const RefusalCase cases[] = {
      {"capacity choice of another size", [](Station& s) { s.pages.CapacityCmBx.index = 7; },
       "Please make sure the Flash parameter selection!"},
      {"three channels", [](Station& s) { s.record.Channel = 3; },
       "Please check total channel's number, only support 1, 2, 4 and 8 channel"},
      {"sixteen banks", [](Station& s) { s.record.Bank = 16; },
       "Please check total bank's number, only support 1, 2, 4 and 8 bank"},
      {"SATA bin missing", [](Station& s) { std::filesystem::remove(s.dir / "SATA_A.bin"); },
       "<WARNING> Can't find file : @/SATA_A.bin"},
      {"USB bin missing",
       [](Station& s) {
         // The USB bin is looked for only when its box is checked.
         s.pages.UsbBinChk = true;
         std::filesystem::remove(s.dir / "USB_A.bin");
       },
       "<WARNING> Can't find file : @/USB_A.bin"},
      {"both bins with a short serial",
       [](Station& s) {
         s.pages.UsbBinChk = true;
         // With both bins chosen, 11 is one below the required 12.
         s.record.SNMinLength = 11;
       },
       "When mptool download SATA and USB codes to flash simultaneously, the length of SN is'nt less than 12"},
      {"no bin box", [](Station& s) { s.pages.SataBinChk = false; }, "At lease one bin file needed!"},
      {"both bins on small blocks",
       [](Station& s) {
         s.pages.UsbBinChk = true;
         // 64 pages per block, against the default 128, is refused when both bins are chosen.
         s.pagesPerBlock = 64;
       },
       "The Block Page number of flash is too small, then MP can't download SATA and USB codes simultaneously"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Station station;
    c.arrange(station);
    const StartCheck check = station.Check();
    std::string expected = c.message;
    // For example, "@/SATA_A.bin" becomes the scratch directory's path followed by "/SATA_A.bin".
    if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, station.dir.path().string());
    EXPECT_EQ(check.verdict, StartVerdict::Refused);
    EXPECT_EQ(check.message, expected);
    EXPECT_EQ(check.downloadList, nullptr);
  }
}

// Channel 3 and bank 16 would each be refused in a normal run, so reaching Run shows that both
// checks are skipped.
TEST(StartChecks, ChannelsAndBanksAreNotCheckedInSpecialMode) {
  Station station;
  station.record.Channel = 3;
  station.record.Bank = 16;
  station.specialMode = true;
  EXPECT_EQ(station.Check().verdict, StartVerdict::Run);
}

// Only attached ports have their results reset, and only for items listed in the check list. Their
// final result is reset too. A matching capacity then runs normally.
TEST(StartChecks, TheCapacityRefusalClearsTheCheckListItemsOfAttachedPorts) {
  Station station;
  station.pages.CapacityCmBx.index = 7;  // 128 G against a 64 GB part
  station.table[2].hubState = 0;
  for (std::size_t port = 0; port < 3; ++port) {
    station.table[port].itemResult[1] = 1;   // Flash Module Test, listed
    station.table[port].itemResult[6] = -1;  // Download, listed
    station.table[port].itemResult[13] = 1;  // Check Temperature, not listed
    station.table[port].finalResult = -1;
  }
  // This is an assert because the checks below mean nothing unless the refusal happened.
  ASSERT_EQ(station.Check().verdict, StartVerdict::Refused);
  for (std::size_t port = 0; port < 2; ++port) {
    SCOPED_TRACE(port);
    EXPECT_EQ(station.table[port].itemResult[1], 0);
    EXPECT_EQ(station.table[port].itemResult[6], 0);
    EXPECT_EQ(station.table[port].itemResult[13], 1);
    EXPECT_EQ(station.table[port].finalResult, 0);
  }
  EXPECT_EQ(station.table[2].itemResult[6], -1) << "a port with nothing attached keeps its results";

  Station matching;
  matching.pages.CapacityCmBx.index = 6;  // 64 G
  EXPECT_EQ(matching.Check().verdict, StartVerdict::Run);
}

// On the RD page, `ClaimNewChk` wins over `GetDefTabChk`, and table mode needs `GetDefTabChk`
// without `ClaimNewChk`. Either mode runs even though the item checks would fail. On any other
// page the two boxes are ignored.
TEST(StartChecks, TheRdPageChoosesClaimNewOrTableModeAndSkipsTheItemChecks) {
  struct Case {
    const char* page;
    bool claimNew, getDef;
    bool expectClaimNew, expectTableMode;
  };
  const Case cases[] = {
      {"RD", true, true, true, false},
      {"RD", false, true, false, true},
      {"RD", false, false, false, false},
      {"Test Items", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + (c.claimNew ? " claim" : "") + (c.getDef ? " get" : ""));
    Station station;
    station.activePage = c.page;
    station.pages.ClaimNewChk = c.claimNew;
    station.pages.GetDefTabChk = c.getDef;
    station.pages.SataBinChk = false;  // the item checks would refuse a normal run
    station.record.SNMinLength = 1;
    const StartCheck check = station.Check();
    EXPECT_EQ(check.claimNew, c.expectClaimNew);
    EXPECT_EQ(check.tableMode, c.expectTableMode);
    const bool rdMode = c.expectClaimNew || c.expectTableMode;
    // With neither mode set, the normal checks run and refuse because no bin box is checked.
    EXPECT_EQ(check.verdict, rdMode ? StartVerdict::Run : StartVerdict::Refused);
  }
}

// With nothing enabled there is no run and no message, which differs from a refusal.
TEST(StartChecks, NoItemEnabledStartsNoRun) {
  Station station;
  station.record.ItemEnable.fill(0);
  const StartCheck check = station.Check();
  EXPECT_EQ(check.verdict, StartVerdict::NoRun);
  EXPECT_EQ(check.message, "");
}

// Only item 13 is enabled, so no bin is needed and no download list is built.
TEST(StartChecks, AnItemWithoutDownloadOrCheckTablesKeepsTheLastList) {
  Station station;
  station.record.ItemEnable[kDownload] = 0;
  station.record.ItemEnable[13] = 1;
  station.pages.SataBinChk = false;  // no bin is needed then
  const StartCheck check = station.Check();
  EXPECT_EQ(check.verdict, StartVerdict::Run);
  EXPECT_EQ(check.downloadList, nullptr);
}

// Init.bin always comes first, then the SATA bin, then the USB bin, each as a full path with its
// size in KB.
TEST(StartChecks, TheDownloadListHoldsInitThenTheCheckedBins) {
  struct Case {
    bool sata, usb;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {true, false, {"Init.bin", "SATA_A.bin"}},
      {false, true, {"Init.bin", "USB_A.bin"}},
      {true, true, {"Init.bin", "SATA_A.bin", "USB_A.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back() + (c.names.size() == 3 ? " both" : ""));
    Station station;
    station.pages.SataBinChk = c.sata;
    station.pages.UsbBinChk = c.usb;
    const StartCheck check = station.Check();
    // The message is printed so that an unexpected refusal shows its reason.
    ASSERT_EQ(check.verdict, StartVerdict::Run) << check.message;
    ASSERT_NE(check.downloadList, nullptr);
    ASSERT_EQ(check.downloadList->files.size(), c.names.size());
    for (std::size_t k = 0; k < c.names.size(); ++k) {
      EXPECT_EQ(check.downloadList->files[k].name, station.dir / c.names[k]);
      EXPECT_EQ(check.downloadList->files[k].sizeKB, 4u);
    }
  }
}

// A missing Init.bin ends START with NoRun and a "Can't open:" message, rather than a refusal, and
// no list is built.
TEST(StartChecks, AMissingInitBinEndsStartWithoutARun) {
  Station station;
  std::filesystem::remove(station.dir / "Init.bin");
  const StartCheck check = station.Check();
  EXPECT_EQ(check.verdict, StartVerdict::NoRun);
  EXPECT_EQ(check.message, "Can't open: " + (station.dir / "Init.bin").string());
  EXPECT_EQ(check.downloadList, nullptr);
}

}  // namespace
}  // namespace fleetburn
