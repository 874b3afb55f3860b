/*
 * File system steps that report failure as -1 with errno set, and owners that close a descriptor
 * or remove a file on scope exit. A move tries the kernel's no-replace rename first and falls back
 * to a link and an unlink only where that is unsupported.
 */
#include "fs_posix.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace fs_posix {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  // Cleared even when close() fails, so the destructor cannot close a number that has since been
  // reused.
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

CreatedFile::~CreatedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

int rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;

  // This filesystem cannot rename without replacing.  link() fails with
  // EEXIST if the new name exists, so the no-replace promise still holds.
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    // Undoing the link may change errno, and the caller needs the first error.
    int err = errno;
    ::unlink(to);
    errno = err;
    return -1;
  }
  return 0;
}

std::string parent_dir(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  // For "logs/a//" the end is 5 and the slash before it 4, which gives "a".
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  std::string::size_type slash = path.find_last_of('/', end);
  std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start + 1);
}

int sync_parent_dir(const std::string& path) {
  Fd fd(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? ::fsync(fd.get()) : -1;
}

bool same_file_unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace fs_posix
