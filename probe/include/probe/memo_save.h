#pragma once
// The window's one save dialog for its text pages. It opens in the program's
// folder the first time and in the folder chosen last after that; each save
// offers the page's default name with the extension "txt" and writes the
// page's lines, each followed by CR LF.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blockprobe {

struct SaveFileRequest {
  std::string fileName;  // the default name, without its extension
  std::string defaultExtension;
  std::string filter;
  std::filesystem::path initialDirectory;
};

// The window system's save dialog; nothing when the user cancels.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual std::optional<std::filesystem::path> saveFile(const SaveFileRequest& request) = 0;
};

// Answers from a list given in advance (cancel once it is used up) and keeps
// what it was asked.
class ScriptedFileChooser final : public FileChooser {
 public:
  std::optional<std::filesystem::path> saveFile(const SaveFileRequest& request) override;
  void answer(std::optional<std::filesystem::path> reply) { replies_.push_back(std::move(reply)); }
  std::vector<SaveFileRequest> asked;

 private:
  std::deque<std::optional<std::filesystem::path>> replies_;
};

// A page's lines as its save writes them: each followed by CR LF.
std::string MemoFileText(const std::vector<std::string>& lines);
// Replaces `file`, whole, with the lines as MemoFileText has them; false
// when it cannot be saved (the file then stays as it was).
bool SaveMemoLines(const std::filesystem::path& file, const std::vector<std::string>& lines);

enum class MemoSaveResult { Saved, Cancelled, Failed };

class MemoSaveDialog {
 public:
  explicit MemoSaveDialog(std::filesystem::path programDirectory) : programDirectory_(std::move(programDirectory)) {}
  // Asks where to save `lines` under `defaultName`; Cancel writes nothing. A
  // file that cannot be written is reported as "Cannot write <file>" through
  // the prompt in force.
  MemoSaveResult save(FileChooser& chooser, std::string_view defaultName, const std::vector<std::string>& lines);
  const std::filesystem::path& initialDirectory() const { return initialDirectory_; }

 private:
  std::filesystem::path programDirectory_;
  std::filesystem::path initialDirectory_;
};

}  // namespace blockprobe
