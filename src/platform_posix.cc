// Win32 semantics on POSIX: the date, the last error, the no-replace move and
// the command run.  The local heap is in local_heap_posix.cc, so that a test
// build can put an allocator that fails on demand in its place.
#include "platform_posix.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs_posix.h"

extern char** environ;

namespace {

using fs_posix::CreatedFile;
using fs_posix::Fd;

thread_local DWORD last_error = ERROR_SUCCESS;

void set_error_from_errno(int err) { last_error = win32_error_from_errno(err); }

// While it lives, a write past the file size limit fails with EFBIG instead
// of killing the process half way through a copy.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_);
  }
  ~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &saved_, nullptr); }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction saved_;
};

// Copies all of `in` to `out`, in the kernel where it can, else through a
// buffer.  Returns false with errno set.
bool copy_contents(int in, int out) {
  bool kernel_copy = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                    errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      n = ::read(in, buffer, sizeof buffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += w;
      }
    }
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The move across filesystems.  Returns false with errno set; the source is
// then as it was and no target of ours is left behind.
bool move_by_copy(const char* from, const char* to) {
  // 1. The source must be a regular file: a folder cannot leave its volume,
  //    which Win32 reports as access denied.
  Fd in(::open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat before;
  if (in.get() < 0 || ::fstat(in.get(), &before) != 0) return false;
  if (!S_ISREG(before.st_mode)) {
    errno = EACCES;
    return false;
  }

  // 2. The target is created exclusively: an existing file is never touched,
  //    and from here on the target is ours to remove on failure.
  Fd out(::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  CreatedFile target(to);

  // 3. Contents, permissions and times, synced before the source goes.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  FileSizeSignalIgnored no_signal;
  if (!copy_contents(in.get(), out.get()) || ::fchmod(out.get(), before.st_mode & 07777) != 0 ||
      ::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0 || out.close() != 0)
    return false;

  // 4. A log still being written, or replaced under its name, while it was
  //    copied would lose what came after the copy: refuse it.
  struct stat after, named;
  if (::fstat(in.get(), &after) != 0) return false;
  if (::lstat(from, &named) != 0 || !fs_posix::same_file_unchanged(before, after) ||
      !fs_posix::same_file_unchanged(before, named)) {
    errno = EBUSY;
    return false;
  }

  // 5. The target's name is made durable, then the source is removed.
  if (fs_posix::sync_parent_dir(to) != 0 || ::unlink(from) != 0) return false;
  target.release();
  fs_posix::sync_parent_dir(from);  // the move is done; this only hastens it
  return true;
}

// Win32 tells a missing folder on the way (3) from a missing file (2).
DWORD missing_path_error(const std::string& path) {
  struct stat st;
  std::string dir = fs_posix::parent_dir(path);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// True when both resolved paths name one entry of one folder.
bool same_entry(const std::string& a, const std::string& b) {
  struct stat pa, pb;
  return fs_posix::base_name(a) == fs_posix::base_name(b) && ::stat(fs_posix::parent_dir(a).c_str(), &pa) == 0 &&
         ::stat(fs_posix::parent_dir(b).c_str(), &pb) == 0 && pa.st_dev == pb.st_dev &&
         pa.st_ino == pb.st_ino;
}

// Drops the trailing characters of `part` that are in `chars`, unless only
// those are left.
void strip_trailing(std::string* part, const char* chars) {
  std::string::size_type end = part->find_last_not_of(chars);
  if (end != std::string::npos) part->erase(end + 1);
}

}  // namespace

DWORD win32_error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EIO: return ERROR_IO_DEVICE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

void GetLocalTime(SYSTEMTIME* time) {
  struct timespec now;
  struct tm local = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::tzset();
  ::localtime_r(&now.tv_sec, &local);
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

bool win32_path(const char* path, std::string* resolved, bool* trailing_separator) {
  const std::string p = path;
  if (p.empty()) return false;
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  const bool absolute = is_separator(p.front());
  *trailing_separator = is_separator(p.back());

  std::vector<std::string> parts;
  for (std::string::size_type at = 0; at <= p.size();) {
    std::string::size_type end = at;
    while (end < p.size() && !is_separator(p[end])) ++end;
    std::string part = p.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    strip_trailing(&part, end >= p.size() ? ". " : ".");
    parts.push_back(part);
  }
  resolved->assign(absolute ? "/" : "");
  for (size_t i = 0; i < parts.size(); ++i) *resolved += (i == 0 ? "" : "/") + parts[i];
  if (resolved->empty()) *resolved = ".";
  return true;
}

BOOL MoveFileA(LPCSTR from_path, LPCSTR to_path) {
  std::string from, to;
  bool from_slash, to_slash;
  if (!win32_path(from_path, &from, &from_slash) || !win32_path(to_path, &to, &to_slash)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  struct stat st;
  bool from_exists = ::lstat(from.c_str(), &st) == 0;
  if ((from_slash && from_exists && !S_ISDIR(st.st_mode)) || to_slash) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  if (from_exists && same_entry(from, to)) return 1;

  if (fs_posix::rename_noreplace(from.c_str(), to.c_str()) == 0) return 1;
  if (errno == EXDEV && move_by_copy(from.c_str(), to.c_str())) return 1;
  if (errno == ENOENT)
    SetLastError(missing_path_error(from));
  else
    set_error_from_errno(errno);
  return 0;
}

namespace platform {

int rename(const char* from, const char* to) { return MoveFileA(from, to) ? 0 : -1; }

int system(const char* line) {
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(line), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    set_error_from_errno(rc);
    return -1;
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      set_error_from_errno(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace platform
