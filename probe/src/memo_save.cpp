/*
 * Saves a text page's lines to a file picked through a FileChooser, and remembers the folder of
 * the last picked file for the next save. ScriptedFileChooser answers from a queue of prepared
 * replies and records every request, so a save can run without a dialog. The lines are joined with
 * CRLF and written atomically, and a failed write shows a message.
 */
#include "probe/memo_save.h"

#include "platform/atomic_file.h"
#include "platform/prompt.h"

namespace blockprobe {

std::optional<std::filesystem::path> ScriptedFileChooser::saveFile(const SaveFileRequest& request) {
  asked.push_back(request);
  // When no reply is left in the queue, the request is treated as cancelled.
  if (replies_.empty()) return std::nullopt;
  std::optional<std::filesystem::path> reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

std::string MemoFileText(const std::vector<std::string>& lines) {
  std::string text;
  // Every line, including the last, ends with "\r\n", so no lines gives an empty text.
  for (const std::string& line : lines) text.append(line).append("\r\n");
  return text;
}

bool SaveMemoLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  return platform::files::saveFileAtomically(file, MemoFileText(lines)).empty();
}

MemoSaveResult MemoSaveDialog::save(FileChooser& chooser, std::string_view defaultName,
                                    const std::vector<std::string>& lines) {
  // The first save starts in the program's directory. Later saves start in the folder of the file
  // picked before.
  if (initialDirectory_.empty()) initialDirectory_ = programDirectory_;
  const std::optional<std::filesystem::path> file = chooser.saveFile(SaveFileRequest{
      .fileName = std::string(defaultName), .defaultExtension = "txt", .filter = "*.txt",
      .initialDirectory = initialDirectory_});
  if (!file) return MemoSaveResult::Cancelled;
  // This runs before the write, so a failed write still moves the starting folder. A bare file
  // name leaves it unchanged.
  if (file->has_parent_path()) initialDirectory_ = file->parent_path();
  if (!SaveMemoLines(*file, lines)) {
    platform::prompt::showMessage("Cannot write " + file->string());
    return MemoSaveResult::Failed;
  }
  return MemoSaveResult::Saved;
}

}  // namespace blockprobe
