// IDENTIFY DEVICE data as Blockprobe's drive list and "Device Info" page show
// it and as the device library sizes a drive on a SATA-path port.
//
// Input: the 512 bytes of IDENTIFY data (a shorter input is padded with
// zeros). The first bytes also make an emulated drive's identity, whose
// IDENTIFY data must read back as what it was made from.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ata_data.h"  // drivesim: the emulated drive's IDENTIFY data
#include "devlib/drive_state.h"
#include "fuzz_check.h"
#include "probe/info_text.h"
#include "scripted_port.h"
#include "testsupport/fake_storage.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

constexpr int kPort = 3;

testsupport::FakeStorage& Drive() { return fuzz_answers::ScriptedDrive(kPort, false); }

std::uint16_t Word(const Sector& data, std::size_t index) {
  return static_cast<std::uint16_t>(data[2 * index] | data[2 * index + 1] << 8);
}

bool IsShownText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c != '\0'; }) &&
         (text.empty() || (static_cast<unsigned char>(text.front()) > 0x20 &&
                           static_cast<unsigned char>(text.back()) > 0x20 && text.front() != 0x7F &&
                           text.back() != 0x7F));
}

// A page field "<label><text>": the text trimmed, without NUL, of at most the
// field's characters.
void CheckTextField(const std::string& field, std::string_view label, std::size_t capacity) {
  FUZZ_CHECK(field.starts_with(label), "a text field keeps its label");
  const std::string_view text = std::string_view(field).substr(label.size());
  FUZZ_CHECK(text.size() <= capacity, "an IDENTIFY text is no longer than its words");
  FUZZ_CHECK(IsShownText(text), "an IDENTIFY text is trimmed and holds no NUL");
}

std::uint64_t NumberAfter(const std::string& text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  FUZZ_CHECK(at != std::string::npos, "the count is shown");
  return std::strtoull(text.c_str() + at + marker.size(), nullptr, 10);
}

void CheckSataInfo(const Sector& data) {
  const blockprobe::SataInfoView view = blockprobe::FormatSataInfo(data);
  CheckTextField(view.ModelNameEdit, "Model Name: ", 40);
  CheckTextField(view.SNEdit, "Serial Number: ", 20);
  CheckTextField(view.FwVersionEdit, "Firmware Revision: ", 8);

  // The user sector count: words 60-61, or words 100-103 with the 48-bit
  // feature set (word 86 bit 10).
  const std::uint64_t shown = NumberAfter(view.TotalSectorEdit, "(LBA mode) ");
  const std::uint64_t words60 = Word(data, 60) | std::uint64_t{Word(data, 61)} << 16;
  const std::uint64_t words100 = Word(data, 100) | std::uint64_t{Word(data, 101)} << 16 |
                                 std::uint64_t{Word(data, 102)} << 32 | std::uint64_t{Word(data, 103)} << 48;
  FUZZ_CHECK(shown == ((Word(data, 86) & 0x0400) != 0 ? words100 : words60),
             "the sector count shown is the one its words hold");

  const bool udmaValid = (Word(data, 53) & 0x0004) != 0;
  FUZZ_CHECK(udmaValid || (view.UltraDMAModeEdit.empty() && view.UltraDMAEdit.empty()),
             "the Ultra DMA fields stay empty unless word 53 says word 88 is valid");
  FUZZ_CHECK(view.WWNEdit.size() == std::string_view("World Wide Name: ").size() + 16,
             "the world wide name is its four words in hex");
}

// The drive list's texts: the field fixed in place, then read up to its NUL.
void CheckFixedString(const Sector& data, blockprobe::AtaTextField place) {
  std::vector<std::uint8_t> field(data.begin() + static_cast<std::ptrdiff_t>(place.offset),
                                  data.begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
  blockprobe::FixAtaString(field);
  FUZZ_CHECK(field.size() == place.length, "the field keeps its size");
  FUZZ_CHECK(field.empty() || field.front() != ' ', "no leading blank is left");
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  FUZZ_CHECK(std::all_of(end, field.end(), [](std::uint8_t b) { return b == 0; }), "the rest of the field is NUL");
  FUZZ_CHECK(end == field.begin() || *(end - 1) != ' ', "no trailing blank is left");
  const std::string text = blockprobe::FieldText(field);
  FUZZ_CHECK(text.size() <= place.length && IsShownText(text), "the field's text is trimmed and bounded");
}

void CheckDriveListEntry(const Sector& data) {
  CheckFixedString(data, blockprobe::kAtaModelField);
  CheckFixedString(data, blockprobe::kAtaSerialField);
  CheckFixedString(data, blockprobe::kAtaFirmwareField);
  const auto model = std::span(data).subspan(blockprobe::kAtaModelField.offset, blockprobe::kAtaModelField.length);
  const auto serial = std::span(data).subspan(blockprobe::kAtaSerialField.offset, blockprobe::kAtaSerialField.length);
  const std::string entry = blockprobe::AtaEntryText(blockprobe::kBusTextIdeSata, model, serial, "E");
  FUZZ_CHECK(entry.size() <= 4 + blockprobe::kBusTextIdeSata.size() + 2 + 40 + 1 + 20 + 5,
             "an entry text is bounded by its fields");
  FUZZ_CHECK(entry.find('\0') == std::string::npos, "an entry text holds no NUL");
}

// The library's size of the drive: the IDENTIFY sector count, words 60-61,
// or the 48-bit count of words 100-102 when the 28-bit field is full.
void CheckLibraryCapacity(const Sector& data) {
  testsupport::FakeStorage& drive = Drive();
  drive.setDefaultAnswer(testsupport::AnswerWithData({data.begin(), data.end()}));
  const std::uint64_t sectors = devlib::GetCapacityBytes(kPort) / 512;
  const std::uint32_t count = devlib::GetLbaSectorCount(kPort);
  const std::uint32_t capacity = devlib::GetLbaCapacity(kPort);
  const std::uint32_t megabytes = devlib::GetCapacityMB(kPort);
  const bool loader = devlib::IsLoaderDevice(kPort);
  drive.clearRecords();

  const std::uint32_t words60 = Word(data, 60) | std::uint32_t{Word(data, 61)} << 16;
  const std::uint64_t words100 =
      Word(data, 100) | std::uint64_t{Word(data, 101)} << 16 | std::uint64_t{Word(data, 102)} << 32;
  if (words60 != 0x0FFFFFFF) {
    FUZZ_CHECK(sectors == words60, "a 28-bit count that is not full is the drive's size");
  } else {
    const bool noCount = (words100 & 0xFFFFFFFF) == 0xFFFFFFFF && (words100 >> 32 == 0 || words100 >> 32 == 0xFFFF);
    FUZZ_CHECK(sectors == (noCount ? 0 : words100), "a full 28-bit field defers to the 48-bit count");
  }
  const std::uint64_t clamped = std::min<std::uint64_t>(sectors, 0xFFFFFFFF);
  FUZZ_CHECK(count == clamped && capacity == clamped, "a size beyond 32 bits reads 0xFFFFFFFF");
  FUZZ_CHECK(megabytes == std::min<std::uint64_t>(sectors >> 11, 0xFFFFFFFF), "the size in MiB is the same size");

  if (loader) {
    const std::string model = blockprobe::FormatSataInfo(data).ModelNameEdit.substr(12);
    FUZZ_CHECK(model.starts_with("Generic ZIR SATA Loader Loader Devic") ||
                   model.starts_with("Tolvane KWFA4X SATA SSD Loader Devic"),
               "a loader is known by its IDENTIFY model");
  }
}

// The emulated drive's IDENTIFY data reads back as the drive was made.
void CheckRoundTrip(std::span<const std::uint8_t> bytes) {
  auto text = [&](std::size_t at, std::size_t length) {
    std::string out;
    for (std::size_t i = at; i < at + length && i < bytes.size(); ++i) out += static_cast<char>(0x21 + bytes[i] % 94);
    return out;
  };
  drivesim::detail::IdentifyFacts facts;
  facts.model = text(16, 40);
  facts.serial = text(56, 20);
  facts.firmwareRevision = text(76, 8);
  std::uint64_t sectors = 0;
  for (std::size_t i = 0; i < 6; ++i) sectors |= std::uint64_t{bytes[i]} << (8 * i);
  facts.userSectors = sectors;
  const drivesim::detail::DataSector data = drivesim::detail::identifyData(facts);

  const blockprobe::SataInfoView view = blockprobe::FormatSataInfo(data);
  FUZZ_CHECK(view.ModelNameEdit == "Model Name: " + facts.model, "the model reads back");
  FUZZ_CHECK(view.SNEdit == "Serial Number: " + facts.serial, "the serial number reads back");
  FUZZ_CHECK(view.FwVersionEdit == "Firmware Revision: " + facts.firmwareRevision, "the firmware revision reads back");
  FUZZ_CHECK(NumberAfter(view.TotalSectorEdit, "(LBA mode) ") == sectors, "the page shows the drive's size");

  testsupport::FakeStorage& drive = Drive();
  drive.setDefaultAnswer(testsupport::AnswerWithData({data.begin(), data.end()}));
  const std::uint64_t read = devlib::GetCapacityBytes(kPort) / 512;
  drive.clearRecords();
  // Words 100-101 all ones under a clear or all-ones word 102 are the one
  // 48-bit pattern that means "no count".
  const bool noCount = (sectors & 0xFFFFFFFF) == 0xFFFFFFFF && (sectors >> 32 == 0 || sectors >> 32 == 0xFFFF);
  FUZZ_CHECK(read == (noCount ? 0 : sectors), "the library sizes the drive as its IDENTIFY data says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sector identify{};
  std::copy_n(data, std::min(size, identify.size()), identify.begin());
  CheckSataInfo(identify);
  CheckDriveListEntry(identify);
  CheckLibraryCapacity(identify);
  if (size >= 84) CheckRoundTrip({data, size});
  return 0;
}
