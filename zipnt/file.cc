/*
 * Repeats positioned reads and writes until the whole range is moved, leaving the descriptor's own
 * offset alone; failures come back through errno, which Status::from_errno puts into words.
 */
#include "file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_posix.h"
#include "status.h"
#include "sys.h"

namespace zipnt {

Status Status::from_errno(ExitCode code, const std::string& path, const std::string& what,
                          int err) {
  return failure(code, path, what + ": " + std::strerror(err));
}

bool pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = sys.pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A zero return sets no errno, and retrying it could loop forever.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    // After 3000 of 8192 bytes at offset 100, the next call writes 5192 at 3100.
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool pread_all(int fd, void* data, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file leaves errno stale; zero tells it from a read error.
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool sync_file(int fd) { return sys.fsync(fd) == 0; }

bool sync_dir_of(const std::string& path) {
  // A file's name is kept by its folder, so syncing the file alone may lose a new name in a crash.
  Fd fd(::open(fs_posix::parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && sync_file(fd.get());
}

}  // namespace zipnt
