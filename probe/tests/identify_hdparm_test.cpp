// The "Device Info" fields of an emulated drive's IDENTIFY data against an
// independent decoder: hdparm reads the same block as hex words and must name
// the same model, serial number, firmware, LBA48 count, world wide name and
// S.M.A.R.T. support. Skipped where hdparm is not installed.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "devlib/port_io.h"
#include "devlib/standard_commands.h"
#include "drivesim/line.h"
#include "platform/clock.h"
#include "probe/info_text.h"

namespace blockprobe {
namespace {

std::filesystem::path Hdparm() {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::filesystem::path path = std::filesystem::path(dir) / "hdparm";
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// hdparm's "Label: value" lines, trimmed; its "SMART feature set" row marked
// by whether it carries '*' (enabled).
std::map<std::string, std::string> HdparmFields(const std::filesystem::path& hdparm, const std::filesystem::path& words) {
  std::map<std::string, std::string> fields;
  const std::string command = hdparm.string() + " --Istdin < '" + words.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return fields;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
    const std::string text = line.data();
    if (text.find("SMART feature set") != std::string::npos) {
      fields["SMART"] = text.find('*') != std::string::npos ? "enabled" : "supported";
      continue;
    }
    const auto colon = text.find(':');
    if (colon != std::string::npos) fields[Trimmed(text.substr(0, colon))] = Trimmed(text.substr(colon + 1));
  }
  return fields;
}

TEST(IdentifyCrossCheck, BlockprobeAndHdparmReadTheSameIdentity) {
  const std::filesystem::path hdparm = Hdparm();
  if (hdparm.empty()) GTEST_SKIP() << "hdparm is not installed";

  platform::clock::ScopedFastClock clock;
  devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
  auto line = std::make_shared<drivesim::Line>();
  drivesim::DriveConfig config = drivesim::DriveConfig::sataPort("/dev/sdc");
  config.model = "Tolvane KWFA4X SATA SSD";
  config.serial = "TV0000000301";
  config.firmwareRevision = "A4X10002";
  config.sectorCount = 468862128;
  config.worldWideName = 0x5001a4c0'0abcdef1;
  line->addDrive(config);
  drivesim::installLine(line);
  ASSERT_TRUE(devlib::SetPortTransport(0, config.path, 0, 1));
  std::array<std::uint8_t, 512> identify{};
  ASSERT_EQ(devlib::SendIdentifyDevice(0, identify, 1), 1);
  drivesim::installLine(nullptr);
  const SataInfoView shown = FormatSataInfo(identify);

  // The words as hdparm reads them: four hex digits each, eight to a line.
  const std::filesystem::path words = std::filesystem::path(::testing::TempDir()) / "identify_words.txt";
  {
    std::ofstream out(words);
    for (int word = 0; word < 256; ++word) {
      char text[8];
      std::snprintf(text, sizeof text, "%04x", identify[2 * word] | identify[2 * word + 1] << 8);
      out << text << (word % 8 == 7 ? '\n' : ' ');
    }
  }
  std::map<std::string, std::string> fields = HdparmFields(hdparm, words);

  EXPECT_EQ(Trimmed(shown.ModelNameEdit), "Model Name: " + fields["Model Number"]);
  EXPECT_EQ(Trimmed(shown.SNEdit), "Serial Number: " + fields["Serial Number"]);
  EXPECT_EQ(Trimmed(shown.FwVersionEdit), "Firmware Revision: " + fields["Firmware Revision"]);
  const std::string lba48 = fields["LBA48  user addressable sectors"];
  EXPECT_EQ(Trimmed(shown.TotalSectorEdit), "Total number of user addressable sectors: (LBA mode) " + lba48);
  // hdparm writes the name in lower case, Blockprobe in upper case; the digits are the same.
  std::string wwn = fields["Logical Unit WWN Device Identifier"];
  for (char& c : wwn) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Trimmed(shown.WWNEdit), "World Wide Name: " + wwn);
  EXPECT_EQ(fields["SMART"], "enabled");
  EXPECT_EQ(Trimmed(shown.SMARTfeatureEdit), "SMART feature set supported, enabled");
  // The page keeps the texts' line ends for the reports; hdparm's are trimmed.
  // Against the drive itself, so that two decoders agreeing on nothing cannot pass.
  EXPECT_EQ(fields["Model Number"], config.model);
  EXPECT_EQ(fields["Serial Number"], config.serial);
  EXPECT_EQ(lba48, std::to_string(config.sectorCount));
  EXPECT_EQ(wwn, "5001A4C00ABCDEF1");
}

}  // namespace
}  // namespace blockprobe
