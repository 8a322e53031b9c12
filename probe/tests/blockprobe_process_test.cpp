// The blockprobe program as a line script runs it: keywords on the command
// line, an emulated line named by TOLVANE_SIM, no display. Each run has a
// program folder of its own (the "dumpssdinfo" report lands beside the
// program) and a working folder (the per-drive reports land there).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

namespace blockprobe {
namespace {

namespace fs = std::filesystem;

// A big SATA drive first (over 128 GiB), then one behind a USB-to-SATA
// bridge; the serials are each test's own.
std::string Line(const std::string& sataSerial, const std::string& bridgeSerial, const std::string& sataExtra = "") {
  return "[drive]\npath = /dev/sdb\nfrontend = sata\nsectors = 300000000\nmodel = Tolvane KWFA4X SATA SSD\n"
         "serial = " + sataSerial + "\nfirmware = A4X10001\nloaderheader = yes\n" + sataExtra +
         "\n[drive]\npath = \\\\?\\usbstor#disk&ven_usb&prod_sata_bridge&rev_0100#0002#"
         "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\nfrontend = bridge\nchip = 7\nvendor = USB\n"
         "product = SATA Bridge\nrevision = 0100\nsectors = 234441648\nmodel = Tolvane KWFA4X SATA SSD\n"
         "serial = " + bridgeSerial + "\nfirmware = A4X10001\nloaderheader = yes\n";
}

// One drive on the controller's own USB interface, with `extra` keys; the
// instance number tells drives of one line apart.
std::string OwnUsbDrive(const std::string& extra, const std::string& instance = "0003") {
  return "[drive]\npath = \\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x_usb_ssd&rev_1.00#" + instance +
         "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\nfrontend = own-usb\nsectors = 2000000\n" + extra;
}

// One drive behind a USB-to-SATA bridge, with `extra` keys.
std::string BridgeDrive(const std::string& extra) {
  return "[drive]\npath = \\\\?\\usbstor#disk&ven_usb&prod_sata_bridge&rev_0100#0004#"
         "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\nfrontend = bridge\nchip = 7\nsectors = 2000000\n"
         "model = Tolvane KWFA4X SATA SSD\nserial = TVP401\n" + extra;
}

struct Outcome {
  int exitCode = -1;
  std::string out, errors;
};

std::string FileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class BlockprobeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::path(BLOCKPROBE_RUN_DIR) / (std::string(test->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    program = root / "bin";
    work = root / "work";
    fs::create_directories(program);
    fs::create_directories(work);
    fs::create_directories(root / "lock");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void InstallProgram(const fs::path& folder) {
    fs::create_directories(folder);
    std::error_code linked;
    fs::create_hard_link(BLOCKPROBE_EXECUTABLE, folder / "blockprobe", linked);
    if (linked) fs::copy_file(BLOCKPROBE_EXECUTABLE, folder / "blockprobe");
  }

  Outcome Run(const std::string& line, const QStringList& arguments, const fs::path& workingFolder = {}) {
    if (!fs::exists(program / "blockprobe")) InstallProgram(program);
    std::ofstream(root / "line.ini") << line;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TOLVANE_SIM", QString::fromStdString((root / "line.ini").string()));
    environment.insert("TOLVANE_LOCK_DIR", QString::fromStdString((root / "lock").string()));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString((workingFolder.empty() ? work : workingFolder).string()));
    process.start(QString::fromStdString((program / "blockprobe").string()), arguments);
    Outcome outcome;
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished();
      ADD_FAILURE() << "blockprobe did not end";
      return outcome;
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    outcome.exitCode = process.exitCode();
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.errors = process.readAllStandardError().toStdString();
    return outcome;
  }

  fs::path root, program, work;
};

TEST_F(BlockprobeProcess, DumpSsdInfoWritesTheReportBesideTheProgram) {
  const Outcome run = Run(Line("TVP201", "TVP202"), {"dumpssdinfo", "report"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string report = FileText(program / "report.txt");
  EXPECT_TRUE(report.starts_with("Vendor Name:\r\nProduct Name:\r\nManufacture String:\r\nProduct String:\r\n"
                                 "VID:\r\nPID:\r\nSerial Num:\r\nFlash model : "))
      << "the first drive is on the SATA path:\n" << report;
  EXPECT_NE(report.find("\r\nF/W version : "), std::string::npos);
  EXPECT_FALSE(report.ends_with("\r\n")) << "the firmware text ends the file";
  EXPECT_EQ(Names(work), std::set<std::string>{}) << "nothing in the working folder";
}

TEST_F(BlockprobeProcess, DumpSsdInfoWithoutANameUsesTheFallbackAndSaysSo) {
  const Outcome run = Run(Line("TVP201", "TVP202"), {"dumpssdinfo"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(fs::exists(program / "SSDInfo.txt"));
  EXPECT_FALSE(fs::exists(program / ".txt"));
  EXPECT_NE(run.errors.find("SSDInfo.txt"), std::string::npos) << run.errors;
}

TEST_F(BlockprobeProcess, KeywordsInTheProgramsFolderSetNothingOff) {
  program = root / "rwtest-dumpbadinfo";
  const Outcome run = Run(Line("TVP201", "TVP202"), {"dumpssdinfo", "r"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(fs::exists(program / "r.txt"));
  EXPECT_EQ(run.out, "") << "no read/write test ran";
  EXPECT_EQ(Names(work), std::set<std::string>{}) << "no bad-block report was written";
}

// Pass and fail: the result on standard output and in the exit code; a
// report asked for after the test is still written.
TEST_F(BlockprobeProcess, ReadWriteTestResultIsTheExitCode) {
  const struct {
    const char* name;
    std::string line;
    int exitCode;
    const char* out;
  } cases[] = {
      {"clean drive", Line("TVP201", "TVP202"), 0, "R/W Test successfully\n"},
      // The last sector reads back other than written.
      {"miscompare at the last sector", Line("TVP201", "TVP202", "lbacorrupt = 299999999\n"), 1, "R/W Test Fail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program / "x.txt");
    const Outcome run = Run(c.line, {"rwtest", "dumpssdinfo", "x"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(fs::exists(program / "dumpssdinfo.txt")) << "the third word names the report as it stands";
  }
}

// The first 512 bytes at `lba` of an image file.
std::string ImageSector(const fs::path& image, std::uint64_t lba) {
  std::string sector(512, '\0');
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(lba * 512));
  in.read(sector.data(), 512);
  return sector;
}

// A drive of 2^32 sectors and more, on each path: the test reaches its real
// last sector (48-bit commands on the SATA path, 16-byte ones on the USB
// path), where a 32-bit count would have checked LBA FFFFFFFEh and passed.
TEST_F(BlockprobeProcess, ReadWriteTestOfADriveOfTwoTiBAndMoreChecksItsRealLastSector) {
  constexpr std::uint64_t kSectors = (std::uint64_t{1} << 32) + 1000;
  const fs::path image = root / "big.img";
  const std::string size = "sectors = " + std::to_string(kSectors) + "\nimage = " + image.string() + "\n";
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"own USB interface",
       "[drive]\npath = \\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x_usb_ssd&rev_1.00#0003#"
       "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\nfrontend = own-usb\n" + size},
      {"SATA port", "[drive]\npath = /dev/sdb\nfrontend = sata\nmodel = Tolvane KWFA4X SATA SSD\nserial = TVP501\n" + size},
      {"bridge", "[drive]\npath = \\\\?\\usbstor#disk&ven_usb&prod_sata_bridge&rev_0100#0004#"
                 "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\nfrontend = bridge\nchip = 7\n"
                 "model = Tolvane KWFA4X SATA SSD\nserial = TVP502\n" + size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(image);
    const Outcome run = Run(c.line, {"rwtest"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.out, "R/W Test successfully\n");
    ASSERT_EQ(fs::file_size(image), kSectors * 512);
    // The pattern's first word is the LBA x 256.
    const std::string last = ImageSector(image, kSectors - 1);
    EXPECT_EQ(static_cast<std::uint8_t>(last[0]) | static_cast<std::uint8_t>(last[1]) << 8,
              static_cast<int>(((kSectors - 1) * 256) & 0xFFFF));
    EXPECT_TRUE(ImageSector(image, 0xFFFFFFFE) == std::string(512, '\0')) << "the 32-bit stand-in never written";
  }
  fs::remove(image);
}

// A drive whose own data the fill could not read: the report keeps the
// identity lines and says why in place of the "SSD Info" values (never the
// defaults as if they were the drive's), and the run exits 4.
TEST_F(BlockprobeProcess, ReportOfADriveWhoseDataWasNeverReadSaysSoAndExitsFour) {
  const struct {
    const char* name;
    std::string line;
    const char* why;
  } cases[] = {
      {"own USB interface refusing the vendor commands", OwnUsbDrive("vendormode = refuses\n"),
       "Can't find code block."},
      {"bridge, the drive refusing the vendor commands", BridgeDrive("vendormode = refuses\n"),
       "Can't find code block."},
      {"running its loader", OwnUsbDrive("state = loader\nloaderinquiry = Tolvane Flash CR Loader\n"),
       "FAIL!!!. The SSD doesn't run on system mode now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program / "report.txt");
    const Outcome run = Run(c.line, {"dumpssdinfo", "report"});
    EXPECT_EQ(run.exitCode, 4) << run.errors;
    EXPECT_EQ(FileText(program / "report.txt"),
              "Vendor Name:\r\nProduct Name:\r\nManufacture String:\r\nProduct String:\r\nVID:\r\nPID:\r\n"
              "Serial Num:\r\nSSD Info not read: " + std::string(c.why) + "\r\n");
    EXPECT_NE(run.errors.find("report.txt holds no SSD Info"), std::string::npos) << run.errors;
  }
}

// The read/write test overwrites LBA 0: a drive that answers none of the
// controller's commands is not one to overwrite. It fails untouched.
TEST_F(BlockprobeProcess, ReadWriteTestLeavesADriveThatRefusesTheVendorCommandsUnwritten) {
  const fs::path image = root / "drive.img";
  std::ofstream(image, std::ios::binary) << std::string(512, 'M');
  const Outcome run = Run(OwnUsbDrive("vendormode = refuses\nimage = " + image.string() + "\n"), {"rwtest"});
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_EQ(run.out, "R/W Test Fail\n");
  EXPECT_NE(run.errors.find("R/W test not run"), std::string::npos) << run.errors;
  std::string first(512, '\0');
  std::ifstream(image, std::ios::binary).read(first.data(), 512);
  EXPECT_EQ(first, std::string(512, 'M')) << "LBA 0 as it was";
}

// A disk with a mounted file system this program did not lay out: the
// system lets nothing be written to it, so the test is not run, says why on
// standard output and exits 5, which no failure of a test that wrote gives.
TEST_F(BlockprobeProcess, ReadWriteTestOfADiskTheSystemWillNotLetBeWrittenSaysWhyAndExitsFive) {
  const fs::path image = root / "drive.img";
  const std::string mounted = "volume = E\nforeignvolume = yes\nimage = " + image.string() + "\n";
  const struct {
    const char* name;
    std::string line;
    std::string path;
  } cases[] = {
      {"own USB interface", OwnUsbDrive(mounted),
       "\\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x_usb_ssd&rev_1.00#0003#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {"bridge", BridgeDrive(mounted),
       "\\\\?\\usbstor#disk&ven_usb&prod_sata_bridge&rev_0100#0004#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(image, std::ios::binary) << std::string(512, 'M');
    const Outcome run = Run(c.line, {"rwtest"});
    EXPECT_EQ(run.exitCode, 5) << run.errors;
    EXPECT_EQ(run.out, "R/W Test not run, nothing was written: " + c.path +
                           " holds a mounted file system that this program did not make; it is not written\n");
    EXPECT_EQ(ImageSector(image, 0), std::string(512, 'M')) << "LBA 0 as it was";
  }
}

// A drive whose bad-block tables were never read: its report says so, the
// others are written as ever, and the run exits 4.
// Two such drives without a serial of any kind each keep their report. A
// report without counts has no sums either: zeros would read as a drive
// without bad blocks.
TEST_F(BlockprobeProcess, BadBlockReportOfADriveWhoseTablesWereNeverReadExitsFour) {
  const Outcome run = Run(Line("TVP201", "TVP202") + OwnUsbDrive("vendormode = refuses\n") +
                              OwnUsbDrive("vendormode = refuses\n", "0005"),
                          {"dumpbadinfo"});
  EXPECT_EQ(run.exitCode, 4) << run.errors;
  EXPECT_EQ(Names(work), (std::set<std::string>{"NoSerial.txt", "NoSerial(1).txt", "TVP201.txt", "TVP202.txt"}));
  for (const char* file : {"NoSerial.txt", "NoSerial(1).txt"}) {
    const std::string report = FileText(work / file);
    EXPECT_TRUE(report.ends_with("Bad-block tables not read: the drive's configuration did not answer\r\n")) << report;
    EXPECT_EQ(report.find("SUM"), std::string::npos) << report;
  }
  EXPECT_NE(run.errors.find("NoSerial.txt holds no bad-block counts"), std::string::npos) << run.errors;
}

TEST_F(BlockprobeProcess, DumpBadInfoWritesOneReportPerSerialInTheWorkingFolder) {
  const struct {
    const char* name;
    std::string line;
    std::set<std::string> files;
  } cases[] = {
      {"two serials", Line("TVP201", "TVP202"), {"TVP201.txt", "TVP202.txt"}},
      {"a serial that names another folder", Line("../x", "TVP202"), {".._x.txt", "TVP202.txt"}},
      // Drives on the controller's own USB interface answer no IDENTIFY:
      // their USB serial names them.
      {"own USB interface", OwnUsbDrive("serial = TVU301\nloaderheader = yes\n") +
                                OwnUsbDrive("serial = TVU302\nloaderheader = yes\n", "0005"),
       {"TVU301.txt", "TVU302.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    const Outcome run = Run(c.line, {"dumpbadinfo"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(Names(work), c.files);
    for (const std::string& file : c.files) {
      EXPECT_TRUE(FileText(work / file).starts_with("(BlockU)    early_bad  later_bad")) << file;
      EXPECT_NE(FileText(work / file).find("\r\nCH=00 CE=00 "), std::string::npos) << file << ": the drive's tables";
    }
    EXPECT_FALSE(fs::exists(root / "x.txt")) << "nothing outside the working folder";
  }
}

// A block the firmware lists that no table knows (its channel's later table
// spoilt) is named on standard output, each time a walk meets it, and not
// counted; the block of a sound table is.
TEST_F(BlockprobeProcess, BlockOfNoKnownTypeIsNamedOnStandardOutput) {
  const Outcome run = Run(BridgeDrive("loaderheader = yes\ntables = built\nlaterbad = 1 0 300 4\n"
                                      "laterbad = 2 0 301 3\ntabledamage = later 1\n"),
                          {"dumpbadinfo"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.out, "err bad block type=99\nerr bad block type=99\n") << "the window's walk, then the report's";
  EXPECT_EQ(run.errors.find("err bad block"), std::string::npos) << run.errors;
  EXPECT_NE(FileText(work / "TVP401.txt").find("\r\nSUM             0          1          0          1          0"),
            std::string::npos);
}

// A drive whose report would take a name an earlier drive of the same run
// wrote gets a name of its own, and standard error says which; a report of
// an earlier run is replaced as ever.
TEST_F(BlockprobeProcess, DumpBadInfoNeverWritesOverAnEarlierDrivesReport) {
  std::ofstream(work / "TVP201.txt") << "an earlier run's report";
  const Outcome run = Run(Line("TVP201", "TVP201") + OwnUsbDrive("serial = TVP201\nloaderheader = yes\n"),
                          {"dumpbadinfo"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(Names(work), (std::set<std::string>{"TVP201.txt", "TVP201(1).txt", "TVP201(2).txt"}));
  for (const char* file : {"TVP201.txt", "TVP201(1).txt", "TVP201(2).txt"}) {
    EXPECT_NE(FileText(work / file).find("\r\nCH=00 CE=00 "), std::string::npos) << file;
  }
  EXPECT_NE(run.errors.find("TVP201.txt holds an earlier drive's report; this drive's is TVP201(1).txt"),
            std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("this drive's is TVP201(2).txt"), std::string::npos) << run.errors;
}

TEST_F(BlockprobeProcess, RawDumpsWithTheBadBlockReports) {
  const Outcome run = Run(Line("TVP201", "TVP202"), {"dumpssdraw", "dumpbadinfo"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  bool listDump = false;
  for (const std::string& name : Names(work)) listDump = listDump || name.starts_with("SB_");
  EXPECT_TRUE(listDump) << "no SB_ dump in the working folder";
  EXPECT_TRUE(fs::exists(work / "TVP201.txt"));
}

// Reports that cannot be written: the reason on standard error and a
// non-zero exit, whichever folder it is.
TEST_F(BlockprobeProcess, UnwritableFolderEndsNonZeroWithTheReason) {
  fs::create_directories(program / "report.txt");  // the report's name is taken by a folder
  Outcome run = Run(Line("TVP201", "TVP202"), {"dumpssdinfo", "report"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.errors.find("cannot write " + (program / "report.txt").string() + ": "), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("Is a directory"), std::string::npos) << run.errors;

  // /proc takes no new files, not even from root.
  run = Run(Line("TVP201", "TVP202"), {"dumpbadinfo"}, "/proc");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.errors.find("cannot write TVP201.txt"), std::string::npos) << run.errors;
}

TEST_F(BlockprobeProcess, NoDriveEndsAnUnattendedRun) {
  const Outcome run = Run("", {"rwtest"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.errors.find("no drive found"), std::string::npos) << run.errors;
}

}  // namespace
}  // namespace blockprobe
