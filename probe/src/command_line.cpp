/*
 * Reads the program's words and builds what the unattended modes write: keyword tests, the report
 * base name, the SSD information report text, an atomic file write and a read/write test run.
 * Keyword tests skip the program name, and the report name is the third word, the second argument.
 */
#include "probe/command_line.h"

#include <algorithm>
#include <utility>

#include "devlib/drive_state.h"
#include "platform/atomic_file.h"
#include "probe/window_text.h"

namespace blockprobe {

CommandLine::CommandLine(std::vector<std::string> words) : words_(std::move(words)) {}

bool CommandLine::Has(std::string_view keyword) const {
  if (words_.size() < 2) return false;
  // A word matches when the keyword appears anywhere in it, so a longer word that contains the
  // keyword also counts.
  return std::any_of(words_.begin() + 1, words_.end(),
                     [keyword](const std::string& word) { return word.find(keyword) != std::string::npos; });
}

bool CommandLine::Unattended() const {
  return Has(kRwTestKeyword) || Has(kDumpSsdInfoKeyword) || Has(kDumpBadInfoKeyword);
}

bool CommandLine::ReportNameGiven() const { return words_.size() > 2 && !words_[2].empty(); }

// Falls back to kReportFallbackName when the second argument is missing or empty.
std::string CommandLine::ReportBaseName() const { return ReportNameGiven() ? words_[2] : kReportFallbackName; }

std::vector<std::string_view> SsdInfoNotReadReasons(const InfoPages& pages) {
  std::vector<std::string_view> reasons;
  // The loader serves no configuration page: what it answers is not the firmware's.
  if (pages.runsLoader) reasons.push_back(kLoaderMessage);
  if (!pages.configRead) reasons.push_back(kNoCodeBlockMessage);
  return reasons;
}

std::string SsdInfoReportText(const InfoPages& pages) {
  // The USB group is empty on the SATA path: its labels stand alone.
  const UsbInfoView usb = pages.usbGroup ? pages.usb : UsbInfoView{};
  const SsdInfoView& ssd = pages.ssd;
  std::string text;
  const std::pair<const char*, const std::string*> identity[] = {
      {"Vendor Name:", &usb.VendorNameEdit},
      {"Product Name:", &usb.ProductNameEdit},
      {"Manufacture String:", &usb.ManufacturStringEdit},
      {"Product String:", &usb.ProductStringEdit},
      {"VID:", &usb.VIDEdit},
      {"PID:", &usb.PIDEdit},
      {"Serial Num:", &usb.SNUSBEdit}};
  // Each identity line is the label followed directly by its value, with no space added.
  for (const auto& [label, value] : identity) text += label + *value + "\r\n";
  const std::vector<std::string_view> notRead = SsdInfoNotReadReasons(pages);
  // When the configuration was not read, only the identity lines and one line per reason are
  // written; the SSD fields are left out.
  if (!notRead.empty()) {
    for (const std::string_view reason : notRead) text.append(kSsdInfoNotRead).append(reason).append("\r\n");
    return text;
  }
  // The edits keep the line ends they were built with; two have none.
  text += ssd.FlashmodelEdit;
  text += ssd.ChannelEdit + "\r\n";
  text += ssd.CapacityEdit;
  text += ssd.DriverEdit;
  text += ssd.ResPerEdit;
  text += ssd.EccReadEdit;
  text += ssd.EccCopyEdit;
  text += ssd.WearLevelingEdit;
  text += ssd.BankMapEdit + "\r\n";
  text += ssd.SupportEdit1;
  text += ssd.SupportEdit2;
  text += ssd.FwEdit;
  return text;
}

std::string WriteTextFile(const std::filesystem::path& file, std::string_view bytes) {
  return platform::files::saveFileAtomically(file, bytes);
}

bool RunRwTest(int slot) {
  // A fresh buffer of kRWTestBufferSize bytes is used for each run.
  std::vector<std::uint8_t> buffer(devlib::kRWTestBufferSize);
  return devlib::RWTestPartial(slot, buffer);
}

}  // namespace blockprobe
