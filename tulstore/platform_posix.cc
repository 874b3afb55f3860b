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
#include "temp_name.h"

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

// Copies all of `in` to `out` from the start.
fs::Result copy_contents(const fs::File& in, const fs::File& out) {
  std::vector<char> buffer(1 << 18);
  for (uint64_t offset = 0;;) {
    size_t done = 0;
    fs::Result r = fs::read_at(in, buffer.data(), buffer.size(), offset, &done);
    if (!r.ok() || done == 0) return r;
    r = fs::write_at(out, buffer.data(), done, offset);
    if (!r.ok()) return r;
    offset += done;
  }
}

// The permission bits a copy takes from its source: never set-user-ID,
// set-group-ID or sticky, which on a file the run owns would make another
// user's program run as the run's user.
const uint32_t kCopiedModeBits = 0777;

// Gives `out` the contents and times of `in` and the permissions `mode`,
// and syncs it.  A write past a file size limit fails (EFBIG), as SIGXFSZ
// is ignored from the start (common/process_start.h).
fs::Result copy_file(const fs::File& in, uint32_t mode, const fs::File& out) {
  fs::Result r = copy_contents(in, out);
  if (r.ok()) r = fs::set_mode(out, mode & kCopiedModeBits);
  if (r.ok()) r = fs::copy_times(in, out);
  if (r.ok()) r = fs::sync(out);
  return r;
}

// Where a name is: the folder holding it, opened by fs::open_parent's
// walk, and its last part.  Every step of a move is done in these folders.
struct Place {
  fs::Folder folder;
  std::string name;
};

// The permissions the log `log` has once moved from `from` to `to`, where
// its group is `to_group` (its own, or the group a copy was given): its own,
// less the group and other bits that would let anyone read or write it
// there who could not where it was (fs::bits_without_gain): a log readable
// by all in a folder only root can enter is not left readable by all in
// the archive folder, nor stored so.
uint32_t mode_moved(const Place& from, const Place& to, const fs::FileInfo& log,
                    uint32_t to_group) {
  fs::Reach was, will;
  if (!fs::reach_of(from.folder, from.name, false, &was).ok()) was = fs::reached_by_nobody_else();
  if (!fs::reach_of(to.folder, to.name, false, &will).ok()) will = fs::Reach{};
  return log.mode & ~(log.mode & 0066 & ~fs::bits_without_gain(log, was, to_group, will));
}

// The move across filesystems.  Returns 0, or the errno value of the
// failure; the source is then as it was and nothing of ours is left behind.
//
// The copy is made under a temporary name beside the target and renamed
// into place without replacing, so the target's name only ever shows a
// whole copy.  A move killed before that leaves its temporary, which a later
// move into the same folder removes (step 3).  A move killed
// between the rename and the source's removal leaves the log under both
// names, the target whole.
int move_by_copy(const Place& from, const Place& to) {
  // 1. The source must be a regular file; opening it never blocks.  It is
  //    guarded against writers (a read lease) where this filesystem and our
  //    rights allow: a log that a daemon still holds open would lose every
  //    line written after the copy, so it is refused as one that changed.
  fs::File in;
  fs::FileInfo before;
  fs::Result r = fs::open_in(from.folder, from.name, fs::Access::kReadNoWriters, &in);
  const bool guarded = r.ok();
  if (r.error == fs::Error::kBusy) return EBUSY;
  if (r.error == fs::Error::kUnsupported)
    r = fs::open_in(from.folder, from.name, fs::Access::kRead, &in);
  if (r.ok()) r = fs::info(in, &before);
  if (!r.ok()) return errno_of(r);

  // 2. A taken name is reported before anything is copied; the rename below
  //    is what makes sure it is never replaced.
  fs::FileInfo existing;
  if (fs::info_in(to.folder, to.name, &existing).ok()) return EEXIST;

  // 3. The temporary is created exclusively (never through a link), private
  //    until the source's permissions are applied, and locked while it
  //    lives.  Without locks on this filesystem no temporary is ever found
  //    dead, so a failed lock costs only the clean-up.
  fs::File out;
  std::string temp_name;
  r = fs::create_beside_in(to.folder, "." + to.name, platform::kTempInfix, 0600, &out,
                           &temp_name);
  if (!r.ok()) return errno_of(r);
  fs::CreatedFile temp(to.folder, temp_name);
  fs::FileInfo created;
  r = fs::info(out, &created);
  if (!r.ok()) return errno_of(r);
  if (fs::lock(out, fs::LockKind::kExclusive, 0, 0, nullptr).ok())
    fs::remove_dead_leftovers(
        to.folder,
        [&](const std::string& name) {
          return name != temp_name && platform::is_temp_name(name);
        },
        created.mtime_sec);

  // 4. A log still being written, or replaced under its name, while it was
  //    copied would lose what came after the copy: refuse it.
  r = copy_file(in, mode_moved(from, to, before, created.group), out);
  fs::FileInfo after, named;
  if (r.ok()) r = fs::info(in, &after);
  if (r.ok()) r = fs::info_in(from.folder, from.name, &named);
  if (!r.ok()) return errno_of(r);
  if (!fs::same_file_unchanged(before, after) || !fs::same_file_unchanged(before, named))
    return EBUSY;

  // 5. Into place, the name made durable, and only then is the source
  //    removed.  The lock is held until the temporary's name is gone.  The
  //    folder's owner (or a group that may write it) can rename files in
  //    it: the name must hold our copy, not a file swapped in for the
  //    temporary, or the log would be removed with no copy of it filed.
  r = fs::rename_in(to.folder, temp_name, to.folder, to.name);
  if (!r.ok()) return errno_of(r);
  temp.release();
  fs::FileInfo published;
  r = fs::info_in(to.folder, to.name, &published);
  if (!r.ok()) return errno_of(r);
  if (!fs::same_file(created, published)) return EBUSY;
  fs::CreatedFile target(to.folder, to.name);
  r = fs::sync_folder(to.folder);
  if (r.ok()) r = out.close();
  if (r.ok() && guarded && !fs::no_writers_since(in).ok()) return EBUSY;
  if (r.ok()) r = fs::remove_in(from.folder, from.name);
  if (!r.ok()) return errno_of(r);
  target.release();
  fs::sync_folder(from.folder);  // the move is done; this only hastens it
  return 0;
}

// The folder rule of zipnt's archives, applied before anything moves: into
// a folder that others may write and that is not sticky the log would be
// left (when the store fails) where anyone could remove or replace it.
// Returns 0, or EACCES.
int check_target_folder(const Place& to) {
  fs::FileInfo folder;
  const fs::Result r = fs::info(to.folder.file(), &folder);
  if (!r.ok()) return errno_of(r);
  return fs::others_may_replace_in(folder) ? EACCES : 0;
}

// Opens the log to be renamed, as Win32 refuses to move a file that another
// process has open without sharing its deletion: with a read lease where
// one can be had (fs.h's kReadNoWriters), so that a log its writer holds
// open is a sharing violation (EBUSY), left where its writer writes; where
// none can be had, plainly (*guarded false), and zipnt's own checks come
// next.  Never follows a link nor blocks: a FIFO or a link is EACCES.
int open_log_to_rename(const Place& from, fs::File* log, bool* guarded) {
  fs::Result r = fs::open_in(from.folder, from.name, fs::Access::kReadNoWriters, log);
  if (r.error == fs::Error::kBusy) return EBUSY;
  *guarded = r.ok();
  if (!*guarded && r.error == fs::Error::kUnsupported)
    r = fs::open_in(from.folder, from.name, fs::Access::kRead, log);
  return r.ok() ? 0 : errno_of(r);
}

// The move within one filesystem: one rename, of a regular file only.  The
// log is opened (open_log_to_rename) and checked first, and narrowed to
// mode_moved (which changes nothing where it is: the bits taken were of no
// use to anyone there); the lease, where there is one, is held across the
// rename.  What the rename moved must then be that file, and no writer may
// have opened it meanwhile: another file swapped in between (a link or a
// FIFO planted in a shared log folder), or a writer that broke the lease,
// puts the name back, refused as a log in use or changed.  Returns 0, EXDEV
// to copy instead (nothing done), or the errno value of the failure.
int move_by_rename(const Place& from, const Place& to) {
  fs::File log;
  bool guarded = false;
  if (const int err = open_log_to_rename(from, &log, &guarded)) return err;
  fs::FileInfo checked, moved;
  fs::Result r = fs::info(log, &checked);
  if (!r.ok()) return errno_of(r);
  const uint32_t mode = mode_moved(from, to, checked, checked.group);
  if (mode != checked.mode && !(r = fs::set_mode(log, mode)).ok()) return errno_of(r);
  r = fs::rename_in(from.folder, from.name, to.folder, to.name);
  if (r.error == fs::Error::kCrossDevice) return EXDEV;
  if (!r.ok()) return errno_of(r);
  r = fs::info_in(to.folder, to.name, &moved);
  const bool same = r.ok() && fs::same_file(checked, moved);
  if (same && (!guarded || fs::no_writers_since(log).ok())) return 0;
  if (fs::rename_in(to.folder, to.name, from.folder, from.name).ok()) fs::sync_folder(from.folder);
  return r.ok() ? EBUSY : errno_of(r);
}

// The move, in the folders of both names: a rename, or across filesystems
// a copy.  Returns 0 or the errno value of the failure.  A folder on either
// path that is another user's link is access denied, and so is a target
// folder that others may write and that is not sticky.
int move_in_folders(const std::string& from, const std::string& to) {
  Place source, target;
  fs::Result r = fs::open_parent(from, &source.folder, &source.name);
  if (r.ok()) r = fs::open_parent(to, &target.folder, &target.name);
  if (r.error == fs::Error::kUntrustedLink) return EACCES;
  if (!r.ok()) return errno_of(r);
  int err = check_target_folder(target);
  if (err == 0) err = move_by_rename(source, target);
  return err == EXDEV ? move_by_copy(source, target) : err;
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

  const int err = move_in_folders(from, to);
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
