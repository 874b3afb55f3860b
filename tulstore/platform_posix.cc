// Win32 semantics on POSIX: the date, the last error, the no-replace move and
// the command run.  The local heap is in local_heap_posix.cc, so that a test
// build can put an allocator that fails on demand in its place.
#include "platform_posix.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs.h"
#include "move.h"

extern char** environ;

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

void set_error_from_errno(int err) { last_error = win32_error_from_errno(err); }

// The errno value that stands for a failed operation of the file-system
// interface, so that one table (win32_error_from_errno) gives its Win32
// code.  What is not a regular file (a folder, FIFO, device, socket or
// symbolic link) cannot be moved by copying: Win32 reports a folder that
// way, and we report the others alike, as access denied.
int errno_of(const fs::Result& result) {
  if (result.error == fs::Error::kNotRegular) return EACCES;
  if (result.code != 0) return result.code;
  return result.error == fs::Error::kNoSpace ? ENOSPC : EIO;
}

// The move (move.h), as the errno value of its outcome: 0 when moved.
int move_in_folders_errno(const std::string& from, const std::string& to) {
  const platform::MoveResult m = platform::move_in_folders(from, to);
  switch (m.end) {
    case platform::MoveEnd::kMoved: return 0;
    case platform::MoveEnd::kExists: return EEXIST;
    case platform::MoveEnd::kChanged: return EBUSY;
    case platform::MoveEnd::kRefused: return EACCES;
    case platform::MoveEnd::kFailed: break;
  }
  return errno_of(m.failure);
}

// Win32 tells a missing folder on the way (3) from a missing file (2).
DWORD missing_path_error(const std::string& path) {
  fs::FileInfo dir;
  if (!fs::path_info_following(fs::parent_dir(path), &dir).ok() || !dir.directory)
    return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// True when both resolved paths name one entry of one folder.
bool same_entry(const std::string& a, const std::string& b) {
  fs::FileInfo pa, pb;
  return fs::base_name(a) == fs::base_name(b) &&
         fs::path_info_following(fs::parent_dir(a), &pa).ok() &&
         fs::path_info_following(fs::parent_dir(b), &pb).ok() && fs::same_file(pa, pb);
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
  fs::FileInfo source;
  const bool from_exists = fs::path_info(from, &source).ok();
  if ((from_slash && from_exists && !source.directory) || to_slash) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // A folder is never moved: Windows cannot move one by copying, and what
  // would then be stored is no log.  Refused as Windows refuses it there.
  if (from_exists && source.directory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (from_exists && same_entry(from, to)) return 1;

  const int err = move_in_folders_errno(from, to);
  if (err == 0) return 1;
  if (err == ENOENT)
    SetLastError(missing_path_error(from));
  else
    set_error_from_errno(err);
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
