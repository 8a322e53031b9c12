// Preloaded into a program under test, this spoils its writes to a chosen
// file the way the world does: a kill (SIGKILL) in the middle of a write,
// as a crash or a power cut cuts it, or a write that fails, as on a full
// disk or a file system gone read-only.
//
//   KILL_ON_WRITE_PATH   a part of the file's path; writes to other files pass
//   KILL_ON_WRITE_SKIP   how many writes to that file pass whole first (0)
//   KILL_ON_WRITE_BYTES  how many bytes of the fatal write reach the file (0)
//
//   FAIL_WRITE_PATH      a part of the file's path
//   FAIL_WRITE_SKIP      how many writes to that file pass first (0)
//   FAIL_WRITE_ERRNO     the error the later ones fail with (ENOSPC)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*WriteFunction)(int, const void*, size_t);

static long number(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != NULL && *value != '\0' ? strtol(value, NULL, 10) : fallback;
}

static int writesTo(int fd, const char* variable) {
  const char* watched = getenv(variable);
  if (watched == NULL || *watched == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  return strstr(path, watched) != NULL;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static WriteFunction next = NULL;
  static long killWrites = 0;
  static long failWrites = 0;
  if (next == NULL) {
    void* found = dlsym(RTLD_NEXT, "write");
    memcpy(&next, &found, sizeof next);
  }
  if (writesTo(fd, "KILL_ON_WRITE_PATH") && killWrites++ >= number("KILL_ON_WRITE_SKIP", 0)) {
    const long bytes = number("KILL_ON_WRITE_BYTES", 0);
    if (bytes > 0) next(fd, buffer, (size_t)bytes < count ? (size_t)bytes : count);
    kill(getpid(), SIGKILL);
  }
  if (writesTo(fd, "FAIL_WRITE_PATH") && failWrites++ >= number("FAIL_WRITE_SKIP", 0)) {
    errno = (int)number("FAIL_WRITE_ERRNO", ENOSPC);
    return -1;
  }
  return next(fd, buffer, count);
}
