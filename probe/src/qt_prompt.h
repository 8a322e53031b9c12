#pragma once
// Message and input boxes of the window system, for a user at the program.

#include "platform/prompt.h"

namespace blockprobe {

class QtPrompt final : public platform::prompt::Prompt {
 public:
  using Prompt::message;
  // In a box of the style's caption and icon.
  void message(std::string_view text, const platform::prompt::MessageStyle& style) override;
  std::optional<std::string> input(std::string_view caption, std::string_view label,
                                   std::string_view initial) override;
  bool confirm(std::string_view question) override;
};

}  // namespace blockprobe
