#pragma once
// The station's hidden operator features: the key file, an obfuscated copy
// of the drive encryption text (anyone can read the text back out of it; it
// protects nothing), and the special mode that unlocks the expert controls.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/prompt.h"
#include "station/settings_io.h"
#include "station/settings_pages.h"

namespace fleetburn {

inline constexpr const char* kKeyFileName = "KeyFile.dat";
inline constexpr std::size_t kKeyFileBytes = 128;
inline constexpr std::size_t kKeyTextChars = 24;
inline constexpr const char* kSpecialModeText = "Enter Special mode";

using KeyFileBytes = std::array<std::uint8_t, kKeyFileBytes>;

// The filler bytes of the key file.
class KeyRandom {
 public:
  virtual ~KeyRandom() = default;
  virtual int RandomBelow(int bound) = 0;  // 0 .. bound - 1
};

// The runtime's rand(), which the window seeds at start.
class RuntimeRandom final : public KeyRandom {
 public:
  int RandomBelow(int bound) override;
};

// Every byte k[i] = EncodeKeyByte(random byte, i); then the first 24
// characters of `text` (UTF-8; Latin-1 bytes, '?' for any other character,
// zeros after a shorter text) c[j] at k[20 + 2j] = EncodeKeyByte(c[j], j).
KeyFileBytes buildKeyFile(std::string_view text, KeyRandom& random);

// Writes the key file of `text` into the program's directory, rewritten
// whole, and says where; a file that cannot be written is reported and no
// success shown. True when it was written.
bool BnKeyFileClick(std::string_view text, KeyRandom& random, platform::prompt::Prompt& prompt);

// The special mode: the expert panels and the RD page, the decode name
// button, the table paths saved (EnableGetPutTable), and the relaxed checks
// of START, the firmware file check and the rebuild. Never left.
void EnterSpecialMode(StationSettings& settings, SettingsPages& pages, platform::prompt::Prompt& prompt);

}  // namespace fleetburn
