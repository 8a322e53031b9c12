// The private profile (the log directory, the counters, the panel layout,
// the flash part list): what the reader finds, what a write changes and
// what a save keeps. The input is the file; its first line also names the
// key written ("section key value", letters and digits).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "file_fuzz_support.h"
#include "fuzz_check.h"
#include "platform/private_profile.h"

namespace {

using platform::profile::ProfileDocument;

struct Probe {
  std::string section;
  std::string key;
};

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Every section and key name the text could hold, and the ones the programs read.
std::vector<Probe> ProbesOf(std::string_view text) {
  std::vector<Probe> probes{{"Setting", "LogPath"}, {"TestRecord", "TotalTestCount"},
                            {"TestRecord", "NumberOfPass"}, {"Style", "PortPanel0"},
                            {"Main", "Left"}, {"Vendor", "Name00"}};
  std::string section;
  std::size_t start = 0;
  while (start < text.size() && probes.size() < 64) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '[' && line.find(']') != std::string_view::npos) {
      section = std::string(Trimmed(line.substr(1, line.find(']') - 1)));
    } else if (const auto equals = line.find('='); equals != std::string_view::npos) {
      probes.push_back({section, std::string(Trimmed(line.substr(0, equals)))});
    }
  }
  return probes;
}

std::vector<std::optional<std::string>> Read(const ProfileDocument& document, const std::vector<Probe>& probes) {
  std::vector<std::optional<std::string>> values;
  for (const Probe& probe : probes) values.push_back(document.find(probe.section, probe.key));
  return values;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "section key value" from the first line: three runs of letters and digits.
std::optional<std::vector<std::string>> WriteRequest(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text.substr(0, text.find('\n'))) {
    if (IsWordChar(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.size() < 3) return std::nullopt;
  words.resize(3);
  return words;
}

// The value as readInt promises it: a sign and digits give their number
// (saturated), a value without a digit gives 0.
std::optional<std::int64_t> PlainNumber(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty() || value.size() > 40) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // one past the largest positive value
  std::uint64_t magnitude = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
  }
  if (negative) return magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
}

void CheckReadInts(const ProfileDocument& document, const std::vector<Probe>& probes) {
  for (const Probe& probe : probes) {
    const auto value = document.find(probe.section, probe.key);
    const std::int64_t read = document.readInt(probe.section, probe.key, 12345);
    if (!value) {
      FUZZ_CHECK(read == 12345, "a missing key reads as the default");
      continue;
    }
    if (value->find_first_of("0123456789") == std::string::npos) {
      FUZZ_CHECK(read == 0, "a value without a digit reads as 0");
    } else if (const auto number = PlainNumber(*value)) {
      FUZZ_CHECK(read == *number, "a signed decimal number reads as its value, saturated");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("private-profile");
  const std::string_view text = fuzz_files::textOf(data, size);
  const ProfileDocument document = ProfileDocument::parse(text);
  const std::vector<Probe> probes = ProbesOf(text);
  const auto before = Read(document, probes);

  for (const auto& value : before) {
    if (!value) continue;
    // Lines end at LF; a CR inside a line is one of its characters.
    FUZZ_CHECK(value->find('\n') == std::string::npos, "a value holds no line end");
  }
  CheckReadInts(document, probes);
  FUZZ_CHECK(document.readString("NoSuchSection", "NoSuchKey", " dflt  ") == " dflt",
             "a default loses only its trailing blanks");

  // Parsing the text a document writes gives the same document.
  const std::string written = document.text();
  FUZZ_CHECK(ProfileDocument::parse(written).text() == written, "the text written parses to the same lines");
  FUZZ_CHECK(Read(ProfileDocument::parse(written), probes) == before, "the text written reads as the document");

  // A write changes its key and nothing else.
  if (const auto request = WriteRequest(text)) {
    const auto& [section, key, value] = std::tie((*request)[0], (*request)[1], (*request)[2]);
    ProfileDocument changed = document;
    changed.writeString(section, key, value);
    FUZZ_CHECK(changed.find(section, key) == value, "a key written reads back as its value");
    const auto after = Read(changed, probes);
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (SameName(probes[i].section, section) && SameName(probes[i].key, key)) continue;
      FUZZ_CHECK(after[i] == before[i], "a write leaves every other key as it was");
    }
    ProfileDocument erased = changed;
    erased.eraseSection(section);
    FUZZ_CHECK(!erased.find(section, key), "an erased section holds no key");

    // Through the file, as the programs write: locked, saved whole, read back.
    const auto file = scratch / "profile.ini";
    fuzz_files::writeFile(file, text);
    FUZZ_CHECK(platform::profile::writeString(section, key, value, file), "a profile in the scratch folder is written");
    FUZZ_CHECK(fuzz_files::readFile(file) == changed.text(), "the file holds the document written");
    FUZZ_CHECK(platform::profile::readString(section, key, "", file) == value, "the file reads back the value");
  }
  return 0;
}
