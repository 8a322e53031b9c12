#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

namespace platform::files {
namespace {

// A stale temporary of a crashed process may hold a name; the next is tried.
constexpr int kNameAttempts = 100;

std::string osText(int error) { return std::system_category().message(error); }

std::string failed(const std::filesystem::path& path, std::string_view what, int error) {
  return path.string() + ": " + std::string(what) + ": " + osText(error);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, so that a failing close is seen; 0 or the error.
  int close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0 or the error.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// A new file beside `file`, created here and by no one else, as `name`; its
// descriptor, or -1 with errno set. The mode is the one a plain new file
// gets, so that a new saved file is readable to others as any other.
int createTemporary(const std::filesystem::path& file, std::filesystem::path& name) {
  static std::atomic<unsigned> serial{0};
  const std::string stem = file.filename().string() + "." + std::to_string(::getpid()) + "-";
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    name = file;
    name.replace_filename(stem + std::to_string(serial.fetch_add(1)) + ".part");
    fd = openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// The permission bits of the file that a save replaces: nothing for a file
// that is not there yet; false, with errno set, when it cannot be looked at.
bool modeOfExisting(const std::filesystem::path& file, std::optional<mode_t>& mode) {
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0) {
    mode = status.st_mode & 07777;
    return true;
  }
  return errno == ENOENT;
}

// Writes `content` to a new temporary beside `file` (`temporary` gets its
// name), with `mode` when one is given, synced and closed. Empty when done,
// else why not, with no temporary left.
std::string writeTemporary(const std::filesystem::path& file, std::string_view content, std::optional<mode_t> mode,
                           std::filesystem::path& temporary) {
  Descriptor fd(createTemporary(file, temporary));
  if (!fd.valid()) return failed(file, "no temporary file can be created beside it", errno);
  int error = mode && ::fchmod(fd.get(), *mode) != 0 ? errno : 0;
  if (error == 0) error = writeAll(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  const int closeError = fd.close();
  if (error == 0) error = closeError;
  if (error == 0) return {};
  ::unlink(temporary.c_str());
  return failed(file, "cannot be saved", error);
}

// Gives the whole temporary the name `file` unless a file holds that name:
// 0, or the error (EEXIST when it is taken).
int linkWithoutReplacing(const std::filesystem::path& temporary, const std::filesystem::path& file) {
  if (::link(temporary.c_str(), file.c_str()) == 0) return 0;
  // A file system without hard links (FAT) still renames without replacing.
  if (errno == EPERM &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  return errno;
}

// 0 or the error. A file system that cannot sync folders answers EINVAL; its
// renames and links are as lasting as it makes them.
int syncFolder(const Descriptor& folder) {
  return ::fsync(folder.get()) == 0 || errno == EINVAL ? 0 : errno;
}

}  // namespace

std::string saveFileAtomically(const std::filesystem::path& file, std::string_view content) {
  if (file.filename().empty()) return file.string() + ": names no file";
  // The mode bits decide, not access(2): to root every file is writable.
  std::optional<mode_t> mode;
  if (!modeOfExisting(file, mode)) return failed(file, "cannot be looked at", errno);
  if (mode && (*mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return file.string() + ": is read-only (no write permission is set), so it is kept as it is";
  }
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // Opened first, so that a folder that cannot be synced fails the save
  // before anything is changed.
  Descriptor folderFd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!folderFd.valid()) return failed(folder, "the folder cannot be opened", errno);

  // The replacement keeps the file's mode, so that it reads as the old one did.
  std::filesystem::path temporary;
  if (std::string refused = writeTemporary(file, content, mode, temporary); !refused.empty()) return refused;
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(file, "cannot be saved", error);
  }
  if (const int error = syncFolder(folderFd); error != 0) {
    return failed(file, "was replaced, but its folder could not be synced", error);
  }
  return {};
}

CreatedFile createFileWhole(const std::filesystem::path& folder, const std::function<std::string(int)>& nameOf,
                            int count, std::string_view content) {
  CreatedFile created;
  if (count <= 0) {
    created.failure = folder.string() + ": no name was given for the new file";
    return created;
  }
  Descriptor folderFd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!folderFd.valid()) {
    created.failure = failed(folder, "the folder cannot be opened", errno);
    return created;
  }
  std::filesystem::path temporary;
  created.failure = writeTemporary(folder / nameOf(0), content, std::nullopt, temporary);
  if (!created.failure.empty()) return created;

  int error = EEXIST;
  for (int n = 0; n < count && error == EEXIST; ++n) {
    created.path = folder / nameOf(n);
    error = linkWithoutReplacing(temporary, created.path);
  }
  // After a link the temporary is a second name of the file; after a rename
  // it is gone already.
  ::unlink(temporary.c_str());
  if (error == EEXIST) {
    created.path.clear();
    created.failure = folder.string() + ": every name for the new file is taken, up to " + nameOf(count - 1);
  } else if (error != 0) {
    created.failure = failed(created.path, "cannot be created", error);
    created.path.clear();
  } else if (const int syncError = syncFolder(folderFd); syncError != 0) {
    created.failure = failed(created.path, "was created, but its folder could not be synced", syncError);
  }
  return created;
}

}  // namespace platform::files
