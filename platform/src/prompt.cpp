/*
 * Keeps the process-wide Prompt through which messages, input boxes and yes/no questions pass. The
 * default NonInteractivePrompt logs each request and answers it at once with no user present.
 * ScriptedPrompt records what it was shown and asked, and answers from a queue that answer()
 * fills, each call under one mutex.
 */
#include "platform/prompt.h"

#include <utility>

#include "platform/debug.h"
#include "platform/installed.h"

namespace platform::prompt {
namespace {

Installed<Prompt>& promptInForce() {
  // Built on first use; a function-local static is initialised once even when threads race to it.
  static Installed<Prompt> prompt([]() -> std::shared_ptr<Prompt> { return std::make_shared<NonInteractivePrompt>(); });
  return prompt;
}

std::vector<std::string> textsOf(const std::vector<ShownMessage>& shown) {
  std::vector<std::string> texts;
  texts.reserve(shown.size());
  for (const ShownMessage& message : shown) texts.push_back(message.text);
  return texts;
}

}  // namespace

void NonInteractivePrompt::message(std::string_view text, const MessageStyle& style) {
  debug::output("message: " + std::string(text),
                style.kind == MessageKind::Error ? debug::Level::Error : debug::Level::Info);
}

std::optional<std::string> NonInteractivePrompt::input(std::string_view, std::string_view label,
                                                       std::string_view initial) {
  debug::output("input box '" + std::string(label) + "' answered with its initial text");
  return std::string(initial);
}

// Always no, so a run without a user agrees to nothing.
bool NonInteractivePrompt::confirm(std::string_view question) {
  debug::output("question '" + std::string(question) + "' answered no");
  return false;
}

void ScriptedPrompt::message(std::string_view text, const MessageStyle& style) {
  std::lock_guard lock(mutex_);
  messages_.push_back(ShownMessage{std::string(text), std::string(style.caption), style.kind});
}

// input and confirm draw from one queue in order; an empty queue gives no text, like a dismissed
// box. Example: after answer("x") and answer(std::nullopt), an input gets "x" and a following
// confirm gets false.
std::optional<std::string> ScriptedPrompt::input(std::string_view caption, std::string_view, std::string_view) {
  std::lock_guard lock(mutex_);
  asked_.emplace_back(caption);
  if (replies_.empty()) return std::nullopt;
  std::optional<std::string> reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

// The question is kept with the messages so a test can see it was asked; a reply holding text
// means yes, an empty reply or an empty queue means no.
bool ScriptedPrompt::confirm(std::string_view question) {
  std::lock_guard lock(mutex_);
  messages_.push_back(ShownMessage{std::string(question), {}, MessageKind::Information});
  if (replies_.empty()) return false;
  const bool yes = replies_.front().has_value();
  replies_.pop_front();
  return yes;
}

void ScriptedPrompt::answer(std::optional<std::string> reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<std::string> ScriptedPrompt::messages() const {
  std::lock_guard lock(mutex_);
  return textsOf(messages_);
}

// Clears what it returns, so each call sees only messages shown since the last one.
std::vector<std::string> ScriptedPrompt::takeMessages() {
  std::lock_guard lock(mutex_);
  return textsOf(std::exchange(messages_, {}));
}

std::vector<ShownMessage> ScriptedPrompt::shownMessages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> ScriptedPrompt::takeAsked() {
  std::lock_guard lock(mutex_);
  return std::exchange(asked_, {});
}

void installPrompt(std::shared_ptr<Prompt> prompt) { promptInForce().install(std::move(prompt)); }

std::shared_ptr<Prompt> currentPrompt() { return promptInForce().current(); }

void showMessage(std::string_view text) { currentPrompt()->message(text); }

void showMessage(std::string_view text, const MessageStyle& style) { currentPrompt()->message(text, style); }

}  // namespace platform::prompt
