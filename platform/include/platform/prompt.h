#pragma once
// Message boxes and input boxes. The programs ask through the prompt in
// force: the window system's when a user sits at the program, a scripted one
// in tests, and a non-interactive one for unattended runs, which never waits.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::prompt {

// The icon of a message box.
enum class MessageKind { Information, Error, Plain };

// How a message box shows: its caption (the program's name when empty) and
// its icon.
struct MessageStyle {
  std::string_view caption{};
  MessageKind kind = MessageKind::Information;
};

// The box of an error: captioned "Error", with the error icon.
inline constexpr MessageStyle kErrorBox{"Error", MessageKind::Error};

class Prompt {
 public:
  virtual ~Prompt() = default;
  // Shows a text in the box `style` describes and waits until it is acknowledged.
  virtual void message(std::string_view text, const MessageStyle& style) = 0;
  // An information box under the program's name.
  void message(std::string_view text) { message(text, MessageStyle{}); }
  // Asks for a line of text; nothing when the user cancels.
  virtual std::optional<std::string> input(std::string_view caption, std::string_view label,
                                           std::string_view initial) = 0;
  // Asks for a secret line (a password): the typed text is masked where
  // the prompt can show it. Plain input where it cannot.
  virtual std::optional<std::string> inputSecret(std::string_view caption, std::string_view label) {
    return input(caption, label, "");
  }
  // Asks a yes-or-no question before a step that cannot be undone. A prompt
  // that cannot ask answers no.
  virtual bool confirm(std::string_view question) {
    (void)question;
    return false;
  }
};

// Writes every message to the debug output; an input box gives its initial
// text, a question is answered no.
class NonInteractivePrompt final : public Prompt {
 public:
  using Prompt::message;
  void message(std::string_view text, const MessageStyle& style) override;
  std::optional<std::string> input(std::string_view caption, std::string_view label,
                                   std::string_view initial) override;
  bool confirm(std::string_view question) override;
};

// A message as a box showed it.
struct ShownMessage {
  std::string text;
  std::string caption;  // empty: the program's name
  MessageKind kind = MessageKind::Information;

  bool operator==(const ShownMessage&) const = default;
};

// Keeps the messages shown and answers input boxes from a list given in
// advance (cancel once the list is used up). A question is kept with the
// messages and takes the next answer: yes when it holds a text.
class ScriptedPrompt final : public Prompt {
 public:
  using Prompt::message;
  void message(std::string_view text, const MessageStyle& style) override;
  std::optional<std::string> input(std::string_view caption, std::string_view label,
                                   std::string_view initial) override;
  bool confirm(std::string_view question) override;

  void answer(std::optional<std::string> reply);
  std::vector<std::string> messages() const;
  std::vector<std::string> takeMessages();
  // The messages with the caption and icon each was shown with.
  std::vector<ShownMessage> shownMessages() const;
  // The captions of the input boxes asked since the last call.
  std::vector<std::string> takeAsked();

 private:
  mutable std::mutex mutex_;
  std::vector<ShownMessage> messages_;
  std::vector<std::string> asked_;
  std::deque<std::optional<std::string>> replies_;
};

// The prompt in force; a non-interactive one until a program installs its own.
void installPrompt(std::shared_ptr<Prompt> prompt);
std::shared_ptr<Prompt> currentPrompt();

// Through the prompt in force.
void showMessage(std::string_view text);
void showMessage(std::string_view text, const MessageStyle& style);

}  // namespace platform::prompt
