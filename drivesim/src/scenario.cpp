/*
 * Turns a scenario text into a Line of emulated drives. readSections splits the text into [drive]
 * and USB-tree sections of key = value settings. parseScenario then builds one DriveConfig per
 * drive section, starting from baseConfig's front-end defaults and running each setting through
 * apply. It adds every drive to a fresh Line, applies the settings that act on a standing drive,
 * and finally hands the tree sections to readTopology. Each step returns an error text starting
 * with the line number and stops at the first one, so a scenario either loads whole or yields no
 * Line; loadScenario and installFromEnvironment wrap this for a file.
 */
#include "drivesim/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/storage.h"
#include "usb_topology_text.h"

namespace drivesim {
namespace {

// One key = value pair, with its 1-based line for error messages.
struct Setting {
  std::string key, value;
  int line = 0;
};

// A bracketed header and the settings under it, in file order; line is the header's line.
struct Section {
  int line = 0;
  std::vector<Setting> settings;
  std::string kind = "drive";  // or a section of the USB tree

  // Returns the first setting with this key; for a repeatable key, later ones are not seen here.
  const Setting* find(std::string_view key) const {
    const auto found = std::find_if(settings.begin(), settings.end(), [key](const Setting& s) { return s.key == key; });
    return found == settings.end() ? nullptr : &*found;
  }
};

// Thrown nowhere: every step answers an error text, empty on success.
using Error = std::string;

// The keys a [drive] section accepts; apply handles each of them, flashid last.
constexpr std::string_view kKeys[] = {
    "path",      "frontend",   "chip",       "key",        "udma",          "vendor",       "product",
    "revision",  "sectors",    "model",      "serial",     "firmware",      "state",        "flashid",
    "temperature", "loadermodel", "identify60", "identify100", "datecode",   "unresponsive", "sequence",
    "busypolls", "op1",        "op2",        "op3",        "op4",           "dram",         "registerfault",
    "testmemoryflip", "flashtype", "channels", "banks",     "ces",           "flashidat",    "flashpage",
    "lbareaderror", "lbacorrupt", "loaderinquiry", "smarttemperature", "reenumeration", "stuckinloader",
    "lbawriteerror", "bus", "volume", "rotation", "vendormode", "signature", "identify",
    // The configuration page and the loader header.
    "usbvid", "usbpid", "usbmanufacturer", "usbproduct", "partname", "ecc", "extramode", "drvcurrent",
    "respercentage", "readthreshold", "copythreshold", "wearlevel", "securitycounter", "optionsa", "optionsb",
    "featurebyte", "regset2", "layoutwords", "loaderheader", "loaderfiles",
    // Bad blocks, the preformat's tables and the loader list.
    "factorybad", "laterbad", "tables", "laterunits", "preformatlimit", "tabledamage", "loaderblocks",
    "loaderlist",
    // The flash interface test's steps and the DRAM check.
    "flashtestfault", "dramcell",
    // The user data as a block device, and its volume.
    "image", "systemdisk", "foreignvolume", "rescan", "volumeappears", "volumelock", "volumedismount",
    // Commands the transport answers short, or never, or that unplug the drive.
    "shortreply", "hang", "unplug"};

// Keys that may stand more than once in a section, each adding one more.
constexpr std::string_view kRepeatableKeys[] = {"registerfault", "flashidat", "flashpage", "lbareaderror",
                                                "lbacorrupt", "lbawriteerror", "factorybad", "laterbad",
                                                "tabledamage", "flashtestfault", "dramcell", "shortreply", "hang", "unplug"};

bool repeatable(std::string_view key) {
  return std::find(std::begin(kRepeatableKeys), std::end(kRepeatableKeys), key) != std::end(kRepeatableKeys);
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF files read like LF ones; an
// all-blank text gives empty.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

Error at(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Lines are numbered from 1. The loop runs while start is at most the text's size so that a last
// line without a newline is still read; after a trailing newline it reads one more empty line and
// skips it. A header must be longer than two characters and end in ], so a text such as [drive
// gets an empty kind. Settings before any header, drive keys not in kKeys, and a second
// non-repeatable key in one section are errors, the last one in tree sections too.
Error readSections(std::string_view text, std::vector<Section>& sections) {
  int line = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view raw = trimmed(text.substr(start, end - start));
    start = end + 1;
    ++line;
    if (raw.empty() || raw.front() == '#') continue;
    if (raw.front() == '[') {
      const std::string kind = raw.size() > 2 && raw.back() == ']' ? std::string(raw.substr(1, raw.size() - 2)) : "";
      if (kind != "drive" && !detail::isTopologySection(kind)) return at(line, "unknown section " + std::string(raw));
      sections.push_back({line, {}, kind});
      continue;
    }
    const auto equals = raw.find('=');
    if (equals == std::string_view::npos) return at(line, "expected key = value, found '" + std::string(raw) + "'");
    const std::string key(trimmed(raw.substr(0, equals)));
    const std::string value(trimmed(raw.substr(equals + 1)));
    if (sections.empty()) return at(line, "'" + key + "' outside a [drive] section");
    // The USB tree's sections check their own keys.
    if (sections.back().kind == "drive" && std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return at(line, "unknown key '" + key + "'");
    }
    if (!repeatable(key) && sections.back().find(key)) {
      return at(line, "key '" + key + "' given twice in one [" + sections.back().kind + "] section");
    }
    sections.back().settings.push_back({key, value, line});
  }
  return {};
}

// Decimal, or hexadecimal after 0x.
std::optional<std::uint64_t> number(std::string_view text) {
  // 0x followed by at least one digit selects base 16; 0x alone is parsed in base 10 and rejected.
  // Signs, trailing text, an empty text and values beyond 64 bits give no number. For example,
  // 0x1F gives 31 and 12a gives none.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view text, std::size_t count) {
  // Takes exactly two digits per byte, each pair parsed on its own, with no 0x prefix: 1A2B with a
  // count of 2 gives 0x1A and 0x2B.
  if (text.size() != 2 * count) return std::nullopt;
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
    if (error != std::errc{} || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return bytes;
}

// Whitespace-separated words; a word that starts with a double quote runs to
// the next one, quotes dropped.
std::optional<std::vector<std::string>> words(std::string_view text) {
  // A word starting with a double quote runs to the next quote and keeps both quotes, which
  // isQuoted and applyFlashPage rely on; a missing closing quote fails the whole list. A quote
  // inside a word is ordinary, and text right after a closing quote starts a new word. An empty
  // text gives an empty list.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const auto close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.emplace_back(text.substr(i, close + 1 - i));
      i = close + 1;
      continue;
    }
    const auto end = std::min(text.find_first_of(" \t", i), text.size());
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

bool isQuoted(std::string_view word) { return word.size() >= 2 && word.front() == '"' && word.back() == '"'; }

// Hex digits of any even count (at least one byte).
std::optional<std::vector<std::uint8_t>> hexRun(std::string_view text) {
  // An odd or empty run is refused, so F or nothing fails while 0F gives one byte.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  return hexBytes(text, text.size() / 2);
}

std::optional<std::uint64_t> numberUpTo(std::string_view text, std::uint64_t largest) {
  const auto value = number(text);
  if (!value || *value > largest) return std::nullopt;
  return value;
}

// For example, 9 for channels gives: line N: bad value '9' for channels: expected a number from 1
// to 8.
Error badValue(const Setting& s, const std::string& expected) {
  return at(s.line, "bad value '" + s.value + "' for " + s.key + ": expected " + expected);
}

// Accepts hexadecimal too, so 0xff and 255 give the same byte; 256 is refused.
Error byteSetting(const Setting& s, std::uint8_t& out) {
  const auto value = number(s.value);
  if (!value || *value > 0xff) return badValue(s, "a number from 0 to 255");
  out = static_cast<std::uint8_t>(*value);
  return {};
}

// The limit is in bytes and there is no lower limit, so an empty value is accepted.
Error textSetting(const Setting& s, std::size_t longest, std::string& out) {
  if (s.value.size() > longest) return badValue(s, "at most " + std::to_string(longest) + " characters");
  out = s.value;
  return {};
}

// Only lowercase yes and no are accepted.
Error yesNoSetting(const Setting& s, bool& out) {
  if (s.value != "yes" && s.value != "no") return badValue(s, "yes or no");
  out = s.value == "yes";
  return {};
}

// One of two words; `out` is true for the second.
Error twoWaySetting(const Setting& s, const char* first, const char* second, bool& out) {
  // For example, tables = built sets the flag and tables = none clears it.
  if (s.value != first && s.value != second) return badValue(s, std::string(first) + " or " + second);
  out = s.value == second;
  return {};
}

// largest must fit T, because the value is cast without a check; each caller pairs its limit with
// its field. The value is parsed up to largest first and only then checked against smallest.
template <typename T>
Error numberSetting(const Setting& s, std::uint64_t smallest, std::uint64_t largest, T& out) {
  const auto value = numberUpTo(s.value, largest);
  if (!value || *value < smallest) {
    return badValue(s, "a number from " + std::to_string(smallest) + " to " + std::to_string(largest));
  }
  out = static_cast<T>(*value);
  return {};
}

// "polls N", "ms N", "status N" and "stuck", in any order.
Error jobSetting(const Setting& s, JobBehaviour& out) {
  // Starts from a fresh JobBehaviour, so fields this value leaves out take the type's defaults,
  // not earlier settings. A name repeated in one value is set again, and the later one wins. polls
  // 3 stuck gives three busy polls and a stuck job; polls with no number after it is refused.
  const std::string expected = "polls N, ms N, status N or stuck";
  const auto list = words(s.value);
  if (!list || list->empty()) return badValue(s, expected);
  JobBehaviour job;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string& word = (*list)[i];
    if (word == "stuck") {
      job.stuckBusy = true;
      continue;
    }
    if (i + 1 == list->size()) return badValue(s, expected);
    const std::string& text = (*list)[++i];
    if (word == "polls") {
      const auto value = numberUpTo(text, 1'000'000);
      if (!value) return badValue(s, "polls from 0 to 1000000");
      job.busyPolls = static_cast<int>(*value);
    } else if (word == "ms") {
      const auto value = numberUpTo(text, 0xffffffff);
      if (!value) return badValue(s, "ms from 0 to 4294967295");
      job.busyMs = static_cast<std::uint32_t>(*value);
    } else if (word == "status") {
      const auto value = numberUpTo(text, 0xff);
      if (!value) return badValue(s, "a status from 0 to 255");
      job.finalStatus = static_cast<std::uint8_t>(*value);
    } else {
      return badValue(s, expected);
    }
  }
  out = job;
  return {};
}

// "ADDRESS reads VALUE" or "ADDRESS fails".
Error registerFaultSetting(const Setting& s, std::vector<RegisterFault>& out) {
  // Takes exactly two words ending in fails, or three with reads and a byte; the address is up to
  // 32 bits. A fault that fails leaves readsAs at the type's default.
  const std::string expected = "an address, then 'reads' and a byte, or 'fails'";
  const auto list = words(s.value);
  if (!list || list->size() < 2) return badValue(s, expected);
  const auto address = numberUpTo((*list)[0], 0xffffffff);
  if (!address) return badValue(s, expected);
  RegisterFault fault{.address = static_cast<std::uint32_t>(*address)};
  if (list->size() == 2 && (*list)[1] == "fails") {
    out.push_back(fault);
    return {};
  }
  const auto value = list->size() == 3 && (*list)[1] == "reads" ? numberUpTo((*list)[2], 0xff) : std::nullopt;
  if (!value) return badValue(s, expected);
  fault.readsAs = static_cast<std::uint8_t>(*value);
  out.push_back(fault);
  return {};
}

// Named numbers: "write N offset N mask N" and the like, every name once at most.
std::optional<std::map<std::string, std::uint64_t>> namedNumbers(std::string_view text,
                                                                 const std::map<std::string, std::uint64_t>& largest) {
  // Every name must be a key of largest and takes that key's limit. An odd word count, an unknown
  // name, an out-of-range value or a repeated name gives nothing. write 2 mask 0x10 gives write 2
  // and mask 16.
  const auto list = words(text);
  if (!list || list->size() % 2 != 0) return std::nullopt;
  std::map<std::string, std::uint64_t> values;
  for (std::size_t i = 0; i < list->size(); i += 2) {
    const auto limit = largest.find((*list)[i]);
    if (limit == largest.end()) return std::nullopt;
    const auto value = numberUpTo((*list)[i + 1], limit->second);
    if (!value || !values.emplace((*list)[i], *value).second) return std::nullopt;
  }
  return values;
}

Error testMemoryFlipSetting(const Setting& s, std::optional<TestMemoryFlip>& out) {
  // write must be present and at least 1; offset and mask keep the type's defaults when absent.
  const auto values = namedNumbers(s.value, {{"write", 1'000'000}, {"offset", 32767}, {"mask", 0xff}});
  if (!values || !values->contains("write") || values->at("write") == 0) {
    return badValue(s, "write N (from 1), then optionally offset N and mask N");
  }
  TestMemoryFlip flip{.write = static_cast<int>(values->at("write"))};
  if (values->contains("offset")) flip.offset = static_cast<std::uint32_t>(values->at("offset"));
  if (values->contains("mask")) flip.mask = static_cast<std::uint8_t>(values->at("mask"));
  out = flip;
  return {};
}

// "LBA word N mask N"; word 0 and mask 1 when left out.
Error corruptionSetting(const Setting& s, std::vector<SectorCorruption>& out) {
  // The words after the LBA are rejoined with spaces for namedNumbers, so 100 word 3 gives LBA 100
  // and word 3. Unlike lbareaderror, the LBA here is not limited to 2^48.
  const std::string expected = "an LBA, then optionally word N (0 to 255) and mask N";
  const auto list = words(s.value);
  if (!list || list->empty()) return badValue(s, expected);
  const auto lba = number((*list)[0]);
  std::string rest;
  for (std::size_t i = 1; i < list->size(); ++i) rest += (*list)[i] + " ";
  const auto values = namedNumbers(rest, {{"word", 255}, {"mask", 0xffff}});
  if (!lba || !values) return badValue(s, expected);
  SectorCorruption corruption{.lba = *lba};
  if (values->contains("word")) corruption.word = static_cast<std::uint16_t>(values->at("word"));
  if (values->contains("mask")) corruption.mask = static_cast<std::uint16_t>(values->at("mask"));
  out.push_back(corruption);
  return {};
}

// "CHANNEL CE ID" with ten hex digits of ID.
Error flashIdAtSetting(const Setting& s, std::vector<FlashIdAt>& out) {
  // The channel is at most 7, and the ID is exactly ten hex digits with no 0x, copied into the
  // five-byte id.
  const std::string expected = "a channel, a chip enable and ten hex digits";
  const auto list = words(s.value);
  if (!list || list->size() != 3) return badValue(s, expected);
  const auto channel = numberUpTo((*list)[0], 7);
  const auto chipEnable = numberUpTo((*list)[1], 0xff);
  const auto id = hexBytes((*list)[2], 5);
  if (!channel || !chipEnable || !id) return badValue(s, expected);
  FlashIdAt at{.channel = static_cast<std::uint8_t>(*channel), .chipEnable = static_cast<std::uint8_t>(*chipEnable)};
  std::copy(id->begin(), id->end(), at.id.begin());
  out.push_back(at);
  return {};
}

Error keySetting(const Setting& s, std::string& out) {
  // A value of exactly four characters is taken as it stands, even one starting with 0x such as
  // 0x12. Otherwise it must be 0x and eight hex digits, whose four bytes become the key:
  // 0x41424344 gives ABCD.
  if (s.value.size() == 4) {
    out = s.value;
    return {};
  }
  const auto bytes = s.value.size() > 2 && s.value.starts_with("0x") ? hexBytes(s.value.substr(2), 4) : std::nullopt;
  if (!bytes) return badValue(s, "four characters, or 0x and eight hex digits");
  out.assign(bytes->begin(), bytes->end());
  return {};
}

// Numbers of 16 bits, at least `fewest` and at most `most` of them.
std::optional<std::vector<std::uint16_t>> wordList(std::string_view text, std::size_t fewest, std::size_t most) {
  // Each word is a number up to 0xffff, decimal or hex; equal bounds make a fixed-length list, as
  // four does for layoutwords.
  const auto list = words(text);
  if (!list || list->size() < fewest || list->size() > most) return std::nullopt;
  std::vector<std::uint16_t> values;
  for (const std::string& word : *list) {
    const auto value = numberUpTo(word, 0xffff);
    if (!value) return std::nullopt;
    values.push_back(static_cast<std::uint16_t>(*value));
  }
  return values;
}

// The keys of the configuration page and the loader header; nothing for another key.
std::optional<Error> configPageSetting(const Setting& s, DriveConfig& config) {
  // An empty Error means the key was handled and took its value; no Error at all tells apply to
  // try the next group.
  const std::string& k = s.key;
  if (k == "usbvid") return numberSetting(s, 0, 0xffff, config.usbVendorId);
  if (k == "usbpid") return numberSetting(s, 0, 0xffff, config.usbProductId);
  if (k == "usbmanufacturer") return textSetting(s, 16, config.usbManufacturer);
  if (k == "usbproduct") return textSetting(s, 24, config.usbProduct);
  if (k == "partname") return textSetting(s, 31, config.flashPartName);
  if (k == "ecc") {
    if (s.value != "bch16" && s.value != "bch24") return badValue(s, "bch16 or bch24");
    config.bch24 = s.value == "bch24";
    return Error{};
  }
  if (k == "extramode") return yesNoSetting(s, config.flashExtraMode);
  if (k == "drvcurrent") return numberSetting(s, 0, 5, config.drvCurrent);
  if (k == "respercentage") return numberSetting(s, 0, 1000, config.resPercentage);
  if (k == "readthreshold") return byteSetting(s, config.readErrorThreshold);
  if (k == "copythreshold") return byteSetting(s, config.eccCopyThreshold);
  if (k == "wearlevel") return byteSetting(s, config.wearLevelFrequency);
  if (k == "securitycounter") return byteSetting(s, config.securityCounter);
  if (k == "optionsa") return byteSetting(s, config.optionBitsA);
  if (k == "optionsb") return byteSetting(s, config.optionBitsB);
  if (k == "featurebyte") return byteSetting(s, config.featureByte);
  if (k == "regset2") {
    // The number of digits follows the size of registerSet2.
    const auto bytes = hexBytes(s.value, config.registerSet2.size());
    if (!bytes) return badValue(s, "fourteen hex digits");
    std::copy(bytes->begin(), bytes->end(), config.registerSet2.begin());
    return Error{};
  }
  if (k == "layoutwords") {
    const auto values = wordList(s.value, 4, 4);
    if (!values) return badValue(s, "four numbers from 0 to 65535");
    std::copy(values->begin(), values->end(), config.layoutWords.begin());
    return Error{};
  }
  if (k == "loaderheader") return yesNoSetting(s, config.loaderHeader);
  if (k == "loaderfiles") {
    const auto values = wordList(s.value, 1, 8);
    if (!values) return badValue(s, "one to eight page counts");
    config.loaderFilePages = *values;
    return Error{};
  }
  return std::nullopt;
}

// "CHANNEL BANK BLOCK", and for a grown bad block its TYPE (1, 3, 4 or 5).
Error badBlockSetting(const Setting& s, bool grown, std::vector<BadBlock>& out) {
  // Only a grown bad block takes a fourth word, its type, which must be 1, 3, 4 or 5; a factory
  // bad block gets type 0. For laterbad, 2 0 100 3 is channel 2, bank index 0, block 100 and type
  // 3.
  const std::string expected =
      grown ? "a channel, a bank index, a block and a type (1, 3, 4 or 5)" : "a channel, a bank index and a block";
  const auto list = words(s.value);
  if (!list || list->size() != (grown ? 4u : 3u)) return badValue(s, expected);
  const auto channel = numberUpTo((*list)[0], 7);
  const auto bank = numberUpTo((*list)[1], 0xff);
  const auto block = numberUpTo((*list)[2], 0xffff);
  const auto type = grown ? numberUpTo((*list)[3], 5) : std::optional<std::uint64_t>{0};
  const bool typeOk = type && (!grown || *type == 1 || *type == 3 || *type == 4 || *type == 5);
  if (!channel || !bank || !block || !typeOk) return badValue(s, expected);
  out.push_back({.channel = static_cast<std::uint8_t>(*channel),
                 .bank = static_cast<std::uint8_t>(*bank),
                 .block = static_cast<std::uint16_t>(*block),
                 .type = static_cast<std::uint8_t>(*type)});
  return {};
}

// "defect|earlybad|remap|system|later CHANNEL".
Error tableDamageSetting(const Setting& s, std::vector<TableDamage>& out) {
  // Takes exactly two words: a page name matched exactly, then a channel up to 7.
  static constexpr std::pair<std::string_view, TablePage> kPages[] = {{"defect", TablePage::Defect},
                                                                      {"earlybad", TablePage::EarlyBad},
                                                                      {"remap", TablePage::Remap},
                                                                      {"system", TablePage::System},
                                                                      {"later", TablePage::Later}};
  const std::string expected = "defect, earlybad, remap, system or later, then a channel";
  const auto list = words(s.value);
  if (!list || list->size() != 2) return badValue(s, expected);
  const auto page = std::find_if(std::begin(kPages), std::end(kPages),
                                 [&](const auto& p) { return p.first == (*list)[0]; });
  const auto channel = numberUpTo((*list)[1], 7);
  if (page == std::end(kPages) || !channel) return badValue(s, expected);
  out.push_back({.page = page->second, .channel = static_cast<std::uint8_t>(*channel)});
  return {};
}

// The keys of the bad blocks, the preformat's tables and the loader list;
// nothing for another key.
std::optional<Error> badBlockTableSetting(const Setting& s, DriveConfig& config) {
  // Answers in the same way configPageSetting does: empty when handled, nothing for a key it does
  // not own.
  const std::string& k = s.key;
  if (k == "factorybad") return badBlockSetting(s, false, config.factoryBadBlocks);
  if (k == "laterbad") return badBlockSetting(s, true, config.laterBadBlocks);
  if (k == "tables") return twoWaySetting(s, "none", "built", config.tablesBuilt);
  if (k == "laterunits") {
    const auto values = wordList(s.value, 2, 2);
    if (!values) return badValue(s, "two units from 0 to 65535");
    std::copy(values->begin(), values->end(), config.laterTableUnits.begin());
    return Error{};
  }
  if (k == "preformatlimit") return numberSetting(s, 0, 0xffff, config.preformatBadBlockLimit.emplace());
  if (k == "tabledamage") return tableDamageSetting(s, config.damagedTables);
  if (k == "loaderblocks") {
    // Takes zero to eight block numbers, so an empty value gives an empty list.
    const auto values = wordList(s.value, 0, 8);
    if (!values) return badValue(s, "up to eight block numbers");
    config.loaderBlocks = *values;
    return Error{};
  }
  if (k == "loaderlist") return twoWaySetting(s, "answers", "fails", config.loaderListFails);
  return std::nullopt;
}

// "STEP CHANNEL BANK CODE", then optionally "commands N".
Error flashTestFaultSetting(const Setting& s, std::vector<FlashTestFault>& out) {
  // Takes four words, or six with the literal commands and a count. Step and code may not be 0,
  // and commands defaults to 0. 2 0 1 5 commands 10 is step 2, channel 0, bank 1 and code 5, with
  // commands 10.
  const std::string expected = "a step (1 to 3), a channel, a bank and a code (1 to 11), then optionally commands N";
  const auto list = words(s.value);
  if (!list || (list->size() != 4 && list->size() != 6)) return badValue(s, expected);
  const auto step = numberUpTo((*list)[0], 3);
  const auto channel = numberUpTo((*list)[1], 0xff);
  const auto bank = numberUpTo((*list)[2], 0xff);
  const auto code = numberUpTo((*list)[3], 11);
  std::optional<std::uint64_t> commands{0};
  if (list->size() == 6) commands = (*list)[4] == "commands" ? numberUpTo((*list)[5], 1'000'000) : std::nullopt;
  if (!step || *step == 0 || !channel || !bank || !code || *code == 0 || !commands) return badValue(s, expected);
  out.push_back({.step = static_cast<std::uint8_t>(*step),
                 .commands = static_cast<int>(*commands),
                 .channel = static_cast<std::uint8_t>(*channel),
                 .bank = static_cast<std::uint8_t>(*bank),
                 .code = static_cast<std::uint8_t>(*code)});
  return {};
}

// "ADDRESS stuck VALUE".
Error dramCellSetting(const Setting& s, std::vector<DramCellFault>& out) {
  // Takes exactly three words with stuck in the middle; the address is up to 32 bits.
  const std::string expected = "an address, then 'stuck' and a byte";
  const auto list = words(s.value);
  if (!list || list->size() != 3 || (*list)[1] != "stuck") return badValue(s, expected);
  const auto address = numberUpTo((*list)[0], 0xffffffff);
  const auto value = numberUpTo((*list)[2], 0xff);
  if (!address || !value) return badValue(s, expected);
  out.push_back({.address = static_cast<std::uint32_t>(*address), .stuckAt = static_cast<std::uint8_t>(*value)});
  return {};
}

// The keys of the test RAM code's flash interface steps and DRAM check;
// nothing for another key.
std::optional<Error> testRamCodeSetting(const Setting& s, DriveConfig& config) {
  if (s.key == "flashtestfault") return flashTestFaultSetting(s, config.flashTestFaults);
  if (s.key == "dramcell") return dramCellSetting(s, config.dramCellFaults);
  return std::nullopt;
}

// The keys of the user data as a block device and of its volume; nothing for another key.
std::optional<Error> blockDeviceSetting(const Setting& s, DriveConfig& config) {
  // image must not be empty. volumeappears takes either never or a number from 0 to 1000000.
  if (s.key == "image") {
    if (s.value.empty()) return badValue(s, "a file name");
    config.imageFile = s.value;
    return Error{};
  }
  if (s.key == "systemdisk") return yesNoSetting(s, config.systemDisk);
  if (s.key == "foreignvolume") return yesNoSetting(s, config.foreignVolume);
  if (s.key == "rescan") return twoWaySetting(s, "answers", "busy", config.rescanBusy);
  if (s.key == "volumelock") return twoWaySetting(s, "holds", "fails", config.volumeLockFails);
  if (s.key == "volumedismount") return twoWaySetting(s, "holds", "fails", config.volumeDismountFails);
  if (s.key == "volumeappears") {
    if (s.value == "never") {
      config.volumeNeverAppears = true;
      return Error{};
    }
    return numberSetting(s, 0, 1'000'000, config.volumeAppearsAfter);
  }
  return std::nullopt;
}

// The front end and, for a bridge, the chip decide the defaults the other keys override.
Error baseConfig(const Section& section, DriveConfig& config) {
  // Runs before any other setting, wherever path and frontend stand in the section, and replaces
  // the whole config with the front end's defaults. A bridge takes its defaults and key from the
  // chip type byte. chip is required for a bridge and refused for the other front ends.
  const Setting* path = section.find("path");
  const Setting* frontEnd = section.find("frontend");
  if (!path || path->value.empty()) return at(section.line, "[drive] section without a path");
  if (!frontEnd) return at(section.line, "[drive] section without a frontend");
  const Setting* chip = section.find("chip");
  if (frontEnd->value == "own-usb") {
    config = DriveConfig::ownUsb(path->value);
  } else if (frontEnd->value == "sata") {
    config = DriveConfig::sataPort(path->value);
  } else if (frontEnd->value == "bridge") {
    if (!chip) return at(section.line, "bridge without a chip type");
    std::uint8_t type = 0;
    if (Error e = byteSetting(*chip, type); !e.empty()) return e;
    config = DriveConfig::bridge(path->value, type, DriveConfig::keyOfChipType(type));
    return {};
  } else {
    return badValue(*frontEnd, "own-usb, bridge or sata");
  }
  if (chip) return at(chip->line, "chip applies to a bridge only");
  return {};
}

Error apply(const Setting& s, DriveConfig& config) {
  // path, frontend and chip were already consumed by baseConfig. Keys go through apply in file
  // order, so a later key that writes the same field overrides an earlier one.
  const std::string& k = s.key;
  if (k == "path" || k == "frontend" || k == "chip") return {};
  if (k == "key") return keySetting(s, config.bridgeKey);
  if (k == "udma") {
    // Front-end checks like this one read the front end that baseConfig chose.
    if (config.frontEnd != FrontEnd::Bridge) return at(s.line, "udma applies to a bridge only");
    return yesNoSetting(s, config.bridgeCarriesUdma);
  }
  if (k == "vendor") return textSetting(s, 8, config.inquiryVendor);
  if (k == "product") return textSetting(s, 16, config.inquiryProduct);
  if (k == "revision") return textSetting(s, 4, config.inquiryRevision);
  if (k == "model") return textSetting(s, 40, config.model);
  if (k == "serial") return textSetting(s, 20, config.serial);
  if (k == "firmware") return textSetting(s, 8, config.firmwareRevision);
  if (k == "temperature") return byteSetting(s, config.temperature);
  if (k == "sectors") {
    const auto value = number(s.value);
    // Accepts 1 up to 2^48, decimal or hex.
    if (!value || *value == 0 || *value > (std::uint64_t{1} << 48)) return badValue(s, "a sector count from 1 to 2^48");
    config.sectorCount = *value;
    return {};
  }
  if (k == "state") {
    if (s.value != "firmware" && s.value != "loader") return badValue(s, "firmware or loader");
    config.runState = s.value == "firmware" ? RunState::Firmware : RunState::Loader;
    return {};
  }
  if (k == "loadermodel") return textSetting(s, 40, config.loaderModel);
  if (k == "identify60") return numberSetting(s, 0, 0xffffffff, config.identifyLba28Sectors.emplace());
  if (k == "identify100") return numberSetting(s, 0, std::uint64_t{1} << 48, config.identifyLba48Sectors.emplace());
  if (k == "datecode") {
    if (s.value.size() != 6) return badValue(s, "six characters");
    config.firmwareDateCode = s.value;
    return {};
  }
  if (k == "unresponsive") return numberSetting(s, 0, 0xffffffff, config.unresponsiveMs);
  if (k == "sequence") return numberSetting(s, 0, 0xffff, config.headerSequence);
  if (k == "busypolls") return numberSetting(s, 0, 1'000'000, config.busyPolls);
  if (k == "op1") return jobSetting(s, config.jobs[Job::Operation1]);
  if (k == "op2") return jobSetting(s, config.jobs[Job::Operation2]);
  if (k == "op3") return jobSetting(s, config.jobs[Job::Operation3]);
  if (k == "op4") return jobSetting(s, config.jobs[Job::Operation4]);
  if (k == "dram") return jobSetting(s, config.jobs[Job::DramCheck]);
  if (k == "registerfault") return registerFaultSetting(s, config.registerFaults);
  if (k == "testmemoryflip") return testMemoryFlipSetting(s, config.testMemoryFlip);
  if (k == "flashtype") {
    std::uint16_t word = 0;
    if (Error e = numberSetting(s, 0, 0xffff, word); !e.empty()) return e;
    // The word must pass decodeFlashTypeWord as well as fit the 16-bit range.
    if (!decodeFlashTypeWord(word)) return badValue(s, "a type word whose page, block and sector indices are defined");
    config.flashTypeWord = word;
    return {};
  }
  if (k == "channels") return numberSetting(s, 1, 8, config.flashChannels);
  if (k == "banks") return numberSetting(s, 1, 8, config.flashBanks);
  if (k == "ces") return numberSetting(s, 1, 4, config.flashChipEnables);
  if (k == "flashidat") return flashIdAtSetting(s, config.flashIdsAt);
  // Each lbareaderror or lbawriteerror line appends one more LBA, up to 2^48.
  if (k == "lbareaderror") return numberSetting(s, 0, std::uint64_t{1} << 48, config.lbaReadErrors.emplace_back());
  if (k == "lbawriteerror") return numberSetting(s, 0, std::uint64_t{1} << 48, config.lbaWriteErrors.emplace_back());
  if (k == "lbacorrupt") return corruptionSetting(s, config.corruptedSectors);
  if (k == "loaderinquiry") {
    // At most 24 characters, which the own-USB front end splits into up to 8 of vendor and 16 of
    // product.
    if (config.frontEnd != FrontEnd::OwnUsb) return at(s.line, "loaderinquiry applies to own-usb only");
    return textSetting(s, 24, config.usbLoaderInquiry);
  }
  if (k == "smarttemperature") return yesNoSetting(s, config.smartTemperatureAttribute);
  if (k == "reenumeration") return numberSetting(s, 0, 1000, config.reenumerationAttempts);
  if (k == "stuckinloader") return yesNoSetting(s, config.stuckInLoader);
  if (k == "bus") {
    if (s.value != "scsi" && s.value != "sbp2") return badValue(s, "scsi or sbp2");
    config.hostBus = s.value == "scsi" ? HostBus::Scsi : HostBus::Sbp2;
    return {};
  }
  if (k == "volume") return textSetting(s, 255, config.volumeTag);
  if (k == "rotation") return numberSetting(s, 0, 0xffff, config.rotationRate);
  if (k == "vendormode") return twoWaySetting(s, "accepts", "refuses", config.refusesVendorMode);
  if (k == "signature") return twoWaySetting(s, "own", "foreign", config.foreignSignature);
  if (k == "identify") return twoWaySetting(s, "answers", "fails", config.identifyFails);
  if (auto e = configPageSetting(s, config)) return *e;
  if (auto e = badBlockTableSetting(s, config)) return *e;
  if (auto e = testRamCodeSetting(s, config)) return *e;
  if (auto e = blockDeviceSetting(s, config)) return *e;
  // Once the drive stands: applyFlashPage, applyShortReply, applyWireFault.
  if (k == "flashpage" || k == "shortreply" || k == "hang" || k == "unplug") return {};
  // flashid, the last key readSections lets through.
  const auto bytes = hexBytes(s.value, config.flashId.size());
  if (!bytes) return badValue(s, "ten hex digits");
  std::copy(bytes->begin(), bytes->end(), config.flashId.begin());
  return {};
}

// "CHANNEL|all CE BLOCK PAGE OFFSET DATA": DATA is hex digits or a quoted
// text; "all" puts it on every channel the drive has.
Error applyFlashPage(const Setting& s, Drive& drive) {
  // The value must be exactly six words. A quoted DATA is taken as its raw bytes without the
  // quotes, otherwise as an even hex run, and empty data is refused. With all, channels run from 0
  // to one below the drive's channel count. The first channel that putFlashBytes refuses stops
  // with an error, leaving earlier channels written. all 0 5 0 16 "HI" on a two-channel drive puts
  // two bytes at offset 16 of page 0, block 5, chip enable 0, on channels 0 and 1.
  const std::string expected = "a channel or all, a chip enable, block, page, offset, then hex digits or a quoted text";
  const auto list = words(s.value);
  if (!list || list->size() != 6) return badValue(s, expected);
  const auto& w = *list;
  const auto chipEnable = numberUpTo(w[1], 0xff);
  const auto block = numberUpTo(w[2], 0xffff);
  const auto page = numberUpTo(w[3], 0xffff);
  const auto offset = numberUpTo(w[4], 0xffff);
  std::optional<std::vector<std::uint8_t>> data;
  if (isQuoted(w[5])) {
    data.emplace(w[5].begin() + 1, w[5].end() - 1);
  } else {
    data = hexRun(w[5]);
  }
  std::vector<std::uint8_t> channels;
  if (w[0] == "all") {
    for (std::uint8_t c = 0; c < drive.config().flashChannels; ++c) channels.push_back(c);
  } else if (const auto channel = numberUpTo(w[0], 7)) {
    channels.push_back(static_cast<std::uint8_t>(*channel));
  }
  if (channels.empty() || !chipEnable || !block || !page || !offset || !data || data->empty()) {
    return badValue(s, expected);
  }
  for (const std::uint8_t channel : channels) {
    if (!drive.putFlashBytes(channel, static_cast<std::uint8_t>(*chipEnable), static_cast<std::uint16_t>(*block),
                             static_cast<std::uint16_t>(*page), *offset, *data)) {
      return at(s.line, "flashpage: no chip at channel " + std::to_string(channel) + " ce " +
                            std::to_string(*chipEnable) + ", or the bytes lie beyond the flash page");
    }
  }
  return {};
}

// "scsi|ata|subop CODE": the match of one SCSI opcode, ATA command or vendor sub-op.
bool commandMatch(const std::string& kind, const std::string& code, FaultMatch& match) {
  // The code is a byte, decimal or hex, and the kind sets exactly one field of the match; an
  // unknown kind or a bad code returns false.
  const auto number = numberUpTo(code, 0xff);
  if (!number) return false;
  const auto byte = static_cast<std::uint8_t>(*number);
  if (kind == "scsi") {
    match.scsiOpcode = byte;
  } else if (kind == "ata") {
    match.ataCommand = byte;
  } else if (kind == "subop") {
    match.subOp = byte;
  } else {
    return false;
  }
  return true;
}

// "scsi|ata|subop CODE BYTES": every data-in command of that SCSI opcode, ATA
// command or vendor sub-op answers GOOD with only BYTES of its reply.
Error applyShortReply(const Setting& s, Drive& drive) {
  // Takes exactly three words, and the byte count goes up to 32 bits. scsi 0x12 36 makes data-in
  // commands of SCSI opcode 0x12 arrive with 36 bytes.
  const std::string expected = "scsi, ata or subop, a code byte, then the bytes that arrive";
  const auto list = words(s.value);
  if (!list || list->size() != 3) return badValue(s, expected);
  const auto& w = *list;
  const auto bytes = numberUpTo(w[2], 0xffffffff);
  FaultRule rule;
  rule.kind = FaultKind::ShortReply;
  rule.times = -1;
  if (!bytes || !commandMatch(w[0], w[1], rule.match)) return badValue(s, expected);
  rule.replyBytes = static_cast<std::size_t>(*bytes);
  drive.injectFault(rule);
  return {};
}

// "scsi|ata|subop CODE [after N]": past the first N such commands, the next
// one hangs until the host gives up (hang) or unplugs the drive as it
// arrives (unplug).
Error applyWireFault(const Setting& s, Drive& drive) {
  // Takes two words, or four with the literal after and a count up to 1000000 that sets skip. The
  // key alone picks the kind: hang, or else unplug.
  const std::string expected = "scsi, ata or subop, a code byte, then perhaps after and a count";
  const auto list = words(s.value);
  if (!list || (list->size() != 2 && list->size() != 4)) return badValue(s, expected);
  const auto& w = *list;
  FaultRule rule;
  rule.kind = s.key == "hang" ? FaultKind::Hang : FaultKind::Unplug;
  if (!commandMatch(w[0], w[1], rule.match)) return badValue(s, expected);
  if (w.size() == 4) {
    const auto skip = numberUpTo(w[3], 1000000);
    if (w[2] != "after" || !skip) return badValue(s, expected);
    rule.skip = static_cast<int>(*skip);
  }
  drive.injectFault(rule);
  return {};
}

// The keys that act on the drive once it stands.
Error applyToDrive(const Setting& s, Drive& drive) {
  // Every other key was handled in apply and is ignored here.
  if (s.key == "flashpage") return applyFlashPage(s, drive);
  if (s.key == "shortreply") return applyShortReply(s, drive);
  if (s.key == "hang" || s.key == "unplug") return applyWireFault(s, drive);
  return {};
}

}  // namespace

// All drive sections are parsed and checked first, so no Line exists until every config is valid;
// tree sections are only collected, in file order. Duplicate paths are caught after apply.
// ofConfig points into sections, which no longer changes. Each drive is then added and has its
// standing-drive settings applied in file order. The tree is read last so it can name every drive.
// Any error returns no Line, and a partly built one is dropped.
ScenarioLoad parseScenario(std::string_view text) {
  std::vector<Section> sections;
  if (Error e = readSections(text, sections); !e.empty()) return {nullptr, e};

  std::vector<DriveConfig> configs;
  std::vector<const Section*> ofConfig;
  std::set<std::string> paths;
  std::vector<detail::TextSection> topology;
  for (const Section& section : sections) {
    if (section.kind != "drive") {
      detail::TextSection& tree = topology.emplace_back(detail::TextSection{section.kind, section.line, {}});
      for (const Setting& s : section.settings) tree.settings.push_back({s.key, s.value, s.line});
      continue;
    }
    DriveConfig config;
    if (Error e = baseConfig(section, config); !e.empty()) return {nullptr, e};
    for (const Setting& setting : section.settings) {
      if (Error e = apply(setting, config); !e.empty()) return {nullptr, e};
    }
    if (!paths.insert(config.path).second) {
      // find cannot return null here, since baseConfig refused a section without a path.
      return {nullptr, at(section.find("path")->line, "path '" + config.path + "' given to two drives")};
    }
    configs.push_back(std::move(config));
    ofConfig.push_back(&section);
  }
  auto line = std::make_shared<Line>();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    Drive& drive = line->addDrive(std::move(configs[i]));
    for (const Setting& setting : ofConfig[i]->settings) {
      if (Error e = applyToDrive(setting, drive); !e.empty()) return {nullptr, e};
    }
  }
  if (Error e = detail::readTopology(topology, *line); !e.empty()) return {nullptr, e};
  return {line, {}};
}

ScenarioLoad loadScenario(const std::filesystem::path& file) {
  // Binary mode keeps carriage returns, which readSections trims.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {nullptr, file.string() + ": cannot be read"};
  std::ostringstream text;
  text << in.rdbuf();
  ScenarioLoad load = parseScenario(text.str());
  if (!load.line) load.error = file.string() + " " + load.error;
  return load;
}

ScenarioLoad installFromEnvironment() {
  // An unset or empty variable yields a default ScenarioLoad with no Line, and nothing is
  // installed. The Line is installed only when loading succeeds.
  const char* file = std::getenv("TOLVANE_SIM");
  if (file == nullptr || *file == '\0') return {};
  ScenarioLoad load = loadScenario(file);
  if (load.line) installLine(load.line);
  return load;
}

}  // namespace drivesim
