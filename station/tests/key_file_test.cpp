// The key file: its exact bytes from a fixed random source, a short text, a
// character beyond Latin-1, and a program directory it cannot be written in.

#include "station/hidden_modes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/paths.h"
#include "settings_pages_fixture.h"
#include "testsupport/settings_file_builder.h"

namespace fleetburn {
namespace {

// Answers 0, 1, 2, ... (mod the bound): k[i] at a filler position is then
// ((i + i) mod 256) XOR 0xFF.
class CountingRandom final : public KeyRandom {
 public:
  int RandomBelow(int bound) override { return next_++ % bound; }

 private:
  int next_ = 0;
};

std::uint8_t Filler(std::size_t i) { return static_cast<std::uint8_t>(((2 * i) % 256) ^ 0xFF); }
std::uint8_t Text(std::uint8_t c, std::size_t j) { return static_cast<std::uint8_t>(((c + j) % 256) ^ 0xFF); }

// The expected file: the filler, then `chars` (24 bytes) at 20, 22, .. 66.
KeyFileBytes Expected(const std::array<std::uint8_t, kKeyTextChars>& chars) {
  KeyFileBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = Filler(i);
  for (std::size_t j = 0; j < chars.size(); ++j) key[20 + 2 * j] = Text(chars[j], j);
  return key;
}

std::array<std::uint8_t, kKeyTextChars> Chars(std::string_view latin1) {
  std::array<std::uint8_t, kKeyTextChars> chars{};
  for (std::size_t j = 0; j < latin1.size() && j < chars.size(); ++j) chars[j] = static_cast<std::uint8_t>(latin1[j]);
  return chars;
}

TEST(KeyFile, BytesFromAFixedRandomSource) {
  struct Case {
    const char* what;
    std::string text;    // as the edit holds it (UTF-8)
    std::string latin1;  // what goes into the file
  };
  const Case cases[] = {
      {"24 characters", "ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"only the first 24 count", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWX"},
      {"a short text leaves zeros", "key", "key"},
      {"empty", "", ""},
      {"Latin-1 as one byte each", "caf\xC3\xA9-\xC3\xBF", "caf\xE9-\xFF"},
      {"beyond Latin-1 becomes '?'", "a\xE2\x82\xAC" "b\xF0\x9F\x94\x91" "c", "a?b?c"},
      {"a stray byte becomes '?'", "a\x80z", "a?z"},
  };
  for (const Case& c : cases) {
    CountingRandom random;
    EXPECT_EQ(buildKeyFile(c.text, random), Expected(Chars(c.latin1))) << c.what;
  }

  // Spelled out for a short text: position 20 + 2j holds t(0, j) = j XOR 0xFF past it.
  CountingRandom random;
  const KeyFileBytes key = buildKeyFile("AB", random);
  EXPECT_EQ(key[0], 0xFF);
  EXPECT_EQ(key[1], 0xFD);
  EXPECT_EQ(key[20], ('A' + 0) ^ 0xFF);
  EXPECT_EQ(key[21], Filler(21));
  EXPECT_EQ(key[22], ('B' + 1) ^ 0xFF);
  EXPECT_EQ(key[24], 2 ^ 0xFF);
  EXPECT_EQ(key[66], 23 ^ 0xFF);
  EXPECT_EQ(key[67], Filler(67));
  EXPECT_EQ(key[68], Filler(68));
}

class KeyFileWrite : public ::testing::Test {
 protected:
  void SetUp() override { platform::paths::setProgramDirectory(dir.path()); }
  void TearDown() override {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    platform::paths::setProgramDirectory({});
  }
  std::filesystem::path keyFile() const { return dir.path() / kKeyFileName; }

  testsupport::ScratchDirectory dir;
  testing::RecordingPrompt prompt;
  CountingRandom random;
};

TEST_F(KeyFileWrite, IsWrittenWholeBesideTheProgram) {
  {  // a longer file is replaced, not overwritten in part
    std::ofstream old(keyFile(), std::ios::binary);
    old << std::string(300, 'x');
  }
  ASSERT_TRUE(BnKeyFileClick("secret", random, prompt));
  std::ifstream in(keyFile(), std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const KeyFileBytes expected = Expected(Chars("secret"));
  EXPECT_EQ(std::vector<char>(expected.begin(), expected.end()), bytes);
  EXPECT_EQ(prompt.messages, std::vector<std::string>{"Generate the key file (" + keyFile().string() + ") successfully"});
}

TEST_F(KeyFileWrite, AFolderThatCannotBeWrittenGetsNoFileAndNoSuccess) {
  const auto refused = [&](const std::filesystem::path& folder) {
    prompt.messages.clear();
    platform::paths::setProgramDirectory(folder);
    EXPECT_FALSE(BnKeyFileClick("secret", random, prompt));
    EXPECT_FALSE(std::filesystem::exists(folder / kKeyFileName));
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_TRUE(prompt.messages[0].starts_with("Cannot create the key file (" + (folder / kKeyFileName).string() + "): "))
        << prompt.messages[0];
  };
  // A program folder that is gone refuses even the superuser.
  refused(dir.path() / "gone");
  if (::geteuid() != 0) {  // the superuser writes in a read-only folder
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    refused(dir.path());
  }
}

}  // namespace
}  // namespace fleetburn
