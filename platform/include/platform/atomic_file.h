#pragma once
// Saving a whole file so that it is never seen half written: readers, and the
// file after a crash or a power cut, find either the old content or the new
// one, whole; and creating a new file that is whole before it has a name.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform::files {

// Replaces `file` with `content`. The content goes to a temporary file of a
// name of its own in the same folder, is synced, and is renamed over the
// file; then the folder is synced, so that the rename lasts too. Saves that
// run at once each leave a whole file, the last rename winning. The file
// keeps its mode; one without any write permission bit was made read-only
// by its owner and is not replaced (whoever saves, root included). Empty
// when saved, else why not; on a failure the temporary is gone and the file
// is as it was, unless only the last sync of the folder failed (the text
// says so).
std::string saveFileAtomically(const std::filesystem::path& file, std::string_view content);

struct CreatedFile {
  std::filesystem::path path;  // the name the file got; empty when none
  std::string failure;         // empty when created, else why not
};

// Creates a new file of `content` in `folder` under the first of the names
// nameOf(0), nameOf(1), ... nameOf(count - 1) (plain file names) that no
// file holds. The content goes to a temporary file of a name of its own in
// the folder and is synced; only then is it linked to a name, never
// replacing a file: a name taken meanwhile, by another thread or process,
// moves it on to the next. Then the temporary goes and the folder is
// synced. So a crash at any moment leaves either no file under those names
// or the whole content. A failure leaves no file; when only the last sync
// of the folder failed, the file has its name and `failure` says so.
CreatedFile createFileWhole(const std::filesystem::path& folder, const std::function<std::string(int)>& nameOf,
                            int count, std::string_view content);

}  // namespace platform::files
