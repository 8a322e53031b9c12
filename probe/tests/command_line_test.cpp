// The command line's keywords, the "dumpssdinfo" report text, the report
// file write and the page saves, without a window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "probe/command_line.h"
#include "probe/memo_save.h"

namespace blockprobe {
namespace {

// The cases expect a keyword to count wherever it appears inside a word after the first, but only
// in exact case. The first word is the program's own path and is never searched, even when its
// folders carry keyword names. "rwtest" also makes the run unattended, while "dumpssdraw" alone
// does not.
TEST(CommandLine, KeywordsAreSearchedInTheArgumentsOnly) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    bool rwtest, unattended;
  } cases[] = {
      {"no arguments", {"/opt/blockprobe"}, false, false},
      {"program folder named after a keyword", {"/opt/rwtest/dumpbadinfo/blockprobe"}, false, false},
      {"keyword as an argument", {"blockprobe", "rwtest"}, true, true},
      {"keyword inside a longer word", {"blockprobe", "xrwtesty"}, true, true},
      {"keywords are case-sensitive", {"blockprobe", "RWTEST", "DumpSsdInfo"}, false, false},
      {"raw dumps alone keep the window", {"blockprobe", "dumpssdraw"}, false, false},
      {"report", {"blockprobe", "dumpssdinfo", "x"}, false, true},
      {"bad-block pages", {"blockprobe", "dumpbadinfo"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line(c.words);
    // "xrwtesty" is expected to count because it contains the keyword, so a match needs no word
    // boundaries.
    EXPECT_EQ(line.Has(kRwTestKeyword), c.rwtest);
    EXPECT_EQ(line.Unattended(), c.unattended);
  }
}

// The report name is the third word, taken as it stands even when it is itself a keyword such as
// "dumpssdinfo". A missing or empty third word gives the fallback "SSDInfo" with ReportNameGiven
// false.
TEST(CommandLine, ReportNameIsTheThirdWordAsItStandsElseTheFallback) {
  const struct {
    std::vector<std::string> words;
    const char* name;
    bool given;
  } cases[] = {
      {{"blockprobe", "dumpssdinfo", "report"}, "report", true},
      {{"blockprobe", "rwtest", "dumpssdinfo", "x"}, "dumpssdinfo", true},
      {{"blockprobe", "dumpssdinfo"}, "SSDInfo", false},
      {{"blockprobe", "dumpssdinfo", ""}, "SSDInfo", false},
  };
  for (const auto& c : cases) {
    const CommandLine line(c.words);
    EXPECT_EQ(line.ReportBaseName(), c.name);
    EXPECT_EQ(line.ReportNameGiven(), c.given);
  }
}

// The SSD Info edits as the page builds them: most end in CR LF, the channel
// and bank map edits do not, the firmware edit ends the file.
SsdInfoView ExampleSsdInfo() {
  SsdInfoView ssd;
  // The edits carry their own CR LF or none, so the cases below show where the report adds line
  // ends and where it leaves them.
  ssd.FlashmodelEdit = "Flash model : PARTX (Samsung)\r\n";
  ssd.ChannelEdit = "Channel number : 4      Total bank : 2";
  ssd.CapacityEdit = "Capacity : 29.8 GBytes     ECC mode : BCH 24\r\n";
  ssd.DriverEdit = "IO drive current : 6 mA\r\n";
  ssd.ResPerEdit = "Defect block percentage :  2.0%, Reserved block percentage :  6.8%\r\n";
  ssd.EccReadEdit = "ECC read error threshold : 20 bit(s)\r\n";
  ssd.EccCopyEdit = "ECC error copy threshold : 18 bit(s)\r\n";
  ssd.WearLevelingEdit = "Wearleveling frequency : 5\r\n";
  ssd.BankMapEdit = "Bank map : 00 04 00 00 00 00 00 00 ";
  ssd.SupportEdit1 = "Support : (V)Scramble\r\n";
  ssd.SupportEdit2 = "          (X)Remap\r\n";
  ssd.FwEdit = "F/W version : FW1";
  // FlashInfoEdit is filled only so the expected text can show that it is left out of the report.
  ssd.FlashInfoEdit = "not in the report\n";
  return ssd;
}

// The expected SSD Info part keeps the order of ExampleSsdInfo. The channel and bank map lines
// gain the CR LF their edits lack, and the firmware line ends the text with none.
constexpr const char* kExampleSsdLines =
    "Flash model : PARTX (Samsung)\r\n"
    "Channel number : 4      Total bank : 2\r\n"
    "Capacity : 29.8 GBytes     ECC mode : BCH 24\r\n"
    "IO drive current : 6 mA\r\n"
    "Defect block percentage :  2.0%, Reserved block percentage :  6.8%\r\n"
    "ECC read error threshold : 20 bit(s)\r\n"
    "ECC error copy threshold : 18 bit(s)\r\n"
    "Wearleveling frequency : 5\r\n"
    "Bank map : 00 04 00 00 00 00 00 00 \r\n"
    "Support : (V)Scramble\r\n"
    "          (X)Remap\r\n"
    "F/W version : FW1";

// With usbGroup false, the seven USB labels appear with empty values, each ending in CR LF, ahead
// of the SSD Info lines.
TEST(SsdInfoReport, SataDriveHasTheUsbLabelsAloneThenTheSsdInfoInOrder) {
  InfoPages pages;
  pages.configRead = true;
  pages.ssd = ExampleSsdInfo();
  pages.usbGroup = false;
  pages.usb.VIDEdit = "left from another drive";  // not this drive's path: never reported
  EXPECT_EQ(SsdInfoReportText(pages), std::string("Vendor Name:\r\nProduct Name:\r\nManufacture String:\r\n"
                                                  "Product String:\r\nVID:\r\nPID:\r\nSerial Num:\r\n") +
                                          kExampleSsdLines);
}

TEST(SsdInfoReport, UsbDriveHasItsIdentityFirst) {
  InfoPages pages;
  pages.configRead = true;
  pages.ssd = ExampleSsdInfo();
  // With usbGroup true, each label carries its usb value. CapEdit and TotalLBAEdit are filled only
  // to show that they stay out.
  pages.usbGroup = true;
  pages.usb = UsbInfoView{.CapEdit = "not in the report",
                          .TotalLBAEdit = "not in the report",
                          .VIDEdit = "3A8E",
                          .PIDEdit = "0A4F",
                          .VendorNameEdit = "Tolvane",
                          .ProductNameEdit = "KWFA4X",
                          .ManufacturStringEdit = "Tolvane Ltd",
                          .ProductStringEdit = "KWFA4X USB SSD",
                          .SNUSBEdit = "TV01"};
  EXPECT_EQ(SsdInfoReportText(pages),
            std::string("Vendor Name:Tolvane\r\nProduct Name:KWFA4X\r\nManufacture String:Tolvane Ltd\r\n"
                        "Product String:KWFA4X USB SSD\r\nVID:3A8E\r\nPID:0A4F\r\nSerial Num:TV01\r\n") +
                kExampleSsdLines);
}

// A drive in its loader whose configuration did not answer either: both
// reasons, in the fill's order, and none of the values the pages hold.
TEST(SsdInfoReport, DataNeverReadGivesEveryReasonInPlaceOfTheValues) {
  InfoPages pages;
  // runsLoader gives the "system mode" reason, and configRead, not set here, gives the "code
  // block" one. Each reason line ends in CR LF, unlike the firmware line that closes a report that
  // was read.
  pages.runsLoader = true;
  pages.ssd = ExampleSsdInfo();
  EXPECT_EQ(SsdInfoReportText(pages), "Vendor Name:\r\nProduct Name:\r\nManufacture String:\r\nProduct String:\r\n"
                                      "VID:\r\nPID:\r\nSerial Num:\r\n"
                                      "SSD Info not read: FAIL!!!. The SSD doesn't run on system mode now.\r\n"
                                      "SSD Info not read: Can't find code block.\r\n");
}

// The file is read in binary so that CR LF pairs and NUL bytes come back exactly as written.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A report replaces the file whole: a link to the older file keeps the
// older bytes, as a report cut short by a crash would leave them.
TEST(ReportFile, ReplacesTheFileWholeOrSaysWhyNot) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("probe_report_" + std::to_string(::getpid()));
  // A directory with the file's name stands in the way, so the write fails with the system's own
  // error text.
  std::filesystem::create_directories(folder / "taken.txt");
  // The length argument keeps the NUL and the byte after it, which a plain C string would cut off.
  const std::string bytes("a\r\n\xE9\0b", 6);
  const std::filesystem::path file = folder / "r.txt";
  const std::string older = "an older, longer report that must not survive";
  std::ofstream(file) << older;
  // The hard link shares the old file's data. Had the write truncated and rewritten r.txt in
  // place, older.txt would show the new bytes, so finding the old text there shows a new file took
  // the name.
  std::filesystem::create_hard_link(file, folder / "older.txt");

  // An empty result means the write succeeded, and a failure returns a message whose system error
  // text the checks below look for.
  EXPECT_EQ(WriteTextFile(file, bytes), "");
  EXPECT_EQ(ReadAll(file), bytes);
  EXPECT_EQ(ReadAll(folder / "older.txt"), older);

  EXPECT_NE(WriteTextFile(folder / "taken.txt", bytes).find("Is a directory"), std::string::npos);
  EXPECT_NE(WriteTextFile(folder / "missing" / "r.txt", bytes).find("No such file or directory"), std::string::npos);
  std::filesystem::remove_all(folder);
}

// The page saves ("Save Info", the bad-block pages) replace their file whole too.
TEST(MemoFile, ReplacesTheFileWhole) {
  // The process id keeps runs of the test binary that overlap from sharing one scratch folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("probe_memo_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "info.txt";
  std::ofstream(file) << "earlier page";
  std::filesystem::create_hard_link(file, folder / "earlier.txt");

  // A true result means the lines were saved, and every line, the last one included, ends with CR
  // LF.
  EXPECT_TRUE(SaveMemoLines(file, {"first", "second"}));
  EXPECT_EQ(ReadAll(file), "first\r\nsecond\r\n");
  EXPECT_EQ(ReadAll(folder / "earlier.txt"), "earlier page");
  // A parent folder that does not exist makes the save return false.
  EXPECT_FALSE(SaveMemoLines(folder / "missing" / "x.txt", {"line"}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace blockprobe
