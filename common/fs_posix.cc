// The file-system interface on POSIX (Linux).
//
// Regular files are opened with O_NOFOLLOW | O_NONBLOCK and checked with
// fstat before anything is read, so that a symbolic link, a FIFO or a
// device planted under a name we use is refused instead of followed or
// waited on.
//
// Locks are taken twice: a flock on the file, as every Linux run of ours
// takes, and an open-file-description lock (F_OFD_SETLK) on the byte
// kLockByte, which is where wine, and Samba for a file on a share, put the
// Windows build's LockFileEx (a POSIX lock of that one byte, read for a
// shared lock or a handle without write access, write otherwise).  Each
// build then waits for the other; descriptors of one process exclude each
// other as flock's do, which a process-wide POSIX lock would not.  A
// descriptor opened read-only takes a read lock on the byte, as wine does
// for such a handle.  Where the filesystem has no byte-range locks, flock
// alone is taken.  A try that fails keeps neither.
//
// kReadNoWriters takes a read lease (F_SETLEASE, F_RDLCK), which the kernel
// refuses (EAGAIN) while any process has the file open for writing.  A
// writer that opens the file later breaks the lease: the kernel signals us
// (lease_signal(), named by F_SETSIG so that the default SIGIO does not end
// the process) and holds the writer's open until we let the lease go, or
// for lease-break-time (45 s by default).  The handler lets it go at once,
// so that a log's writer is never held up; from then on F_GETLEASE says
// F_UNLCK, which is how no_writers_since sees the break.  Readers never
// break a read lease.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fs.h"

namespace fs {

extern const char* const kSeparators = "/";

size_t root_length(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

namespace {

// errno to our errors: the one place where that is decided.
Result from_errno(int err) {
  Error e;
  switch (err) {
    case 0: return Result{};
    case ENOENT:
    case ENOTDIR: e = Error::kNotFound; break;
    case EEXIST: e = Error::kExists; break;
    case EACCES:
    case EPERM:
    case EROFS: e = Error::kAccess; break;
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case ENODEV: e = Error::kNotRegular; break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: e = Error::kNoSpace; break;
    case EIO: e = Error::kIo; break;
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY: e = Error::kBusy; break;
    case EXDEV: e = Error::kCrossDevice; break;
    case ENAMETOOLONG:
    case EINVAL: e = Error::kBadName; break;
    default: e = Error::kOther; break;
  }
  return Result{e, err};
}

Result last_error() { return from_errno(errno); }

int fd_of(const File& file) { return static_cast<int>(file.handle()); }

FileInfo info_from_stat(const struct stat& st) {
  FileInfo i;
  i.device = static_cast<uint64_t>(st.st_dev);
  i.inode = static_cast<uint64_t>(st.st_ino);
  i.size = static_cast<uint64_t>(st.st_size);
  i.mtime_sec = st.st_mtim.tv_sec;
  i.mtime_nsec = st.st_mtim.tv_nsec;
  i.mode = st.st_mode & 07777;
  i.owner = st.st_uid;
  i.group = st.st_gid;
  i.links = static_cast<uint32_t>(st.st_nlink);
  i.regular = S_ISREG(st.st_mode);
  i.directory = S_ISDIR(st.st_mode);
  i.symlink = S_ISLNK(st.st_mode);
  return i;
}

// Keeps `fd` only if it is a regular file.
Result adopt_regular(int fd, File* file) {
  if (fd < 0) return last_error();
  File opened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return Result{Error::kNotRegular, 0};
  *file = std::move(opened);
  return Result{};
}

int lease_signal() { return SIGRTMIN; }

// A writer opened a leased file: let the lease go now (fcntl is safe in a
// handler), so that its open goes on.  The descriptor may have been closed
// meanwhile, or even reused; letting go of another lease of ours only makes
// that file count as written, which keeps it.
void on_lease_break(int, siginfo_t* info, void*) {
  const int saved = errno;
  ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// Takes a read lease on `fd`: kBusy while another handle may write the
// file, kUnsupported where no lease can be had (not the owner and no
// CAP_LEASE: EACCES; a file system without leases, or leases disabled by
// /proc/sys/fs/leases-enable: EINVAL; ENOLCK).
Result take_read_lease(int fd) {
  // Installed once, and let through should the program have been started
  // with it blocked (a mask is inherited): a blocked break would hold the
  // writer up.
  static const int handler = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_lease_break;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    if (::sigaction(lease_signal(), &sa, nullptr) != 0) return errno;
    sigset_t lease;
    ::sigemptyset(&lease);
    ::sigaddset(&lease, lease_signal());
    return ::pthread_sigmask(SIG_UNBLOCK, &lease, nullptr);
  }();
  if (handler != 0) return Result{Error::kUnsupported, handler};
  // The signal is named before the lease exists: a break must never raise SIGIO.
  if (::fcntl(fd, F_SETSIG, lease_signal()) != 0) return Result{Error::kUnsupported, errno};
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Result{};
  const int err = errno;
  return Result{err == EAGAIN ? Error::kBusy : Error::kUnsupported, err};
}

Result posix_open(const std::string& path, Access access, File* file) {
  int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY |
              (access == Access::kReadFollowingLinks ? 0 : O_NOFOLLOW) | O_NONBLOCK;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  Result r = adopt_regular(fd, file);
  if (r.ok() && access == Access::kReadNoWriters) {
    r = take_read_lease(fd_of(*file));
    if (!r.ok()) file->close();
  }
  return r;
}

Result posix_no_writers_since(const File& file) {
  const int lease = ::fcntl(fd_of(file), F_GETLEASE);
  if (lease < 0) return last_error();
  return lease == F_RDLCK ? Result{} : Result{Error::kBusy, 0};
}

Result posix_create(const std::string& path, uint32_t mode, File* file) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                 static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return adopt_regular(fd, file);
}

Result posix_read_at(const File& file, void* data, size_t size, uint64_t offset, size_t* done) {
  ssize_t n;
  do n = ::pread(fd_of(file), data, size, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  *done = static_cast<size_t>(n);
  return Result{};
}

Result posix_write_at(const File& file, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_of(file), p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return Result{Error::kNoSpace, ENOSPC};
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Result{};
}

Result posix_sync(const File& file) {
  return ::fsync(fd_of(file)) == 0 ? Result{} : last_error();
}

Result posix_truncate(const File& file, uint64_t length) {
  int rc;
  do rc = ::ftruncate(fd_of(file), static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? Result{} : last_error();
}

Result posix_set_mode(const File& file, uint32_t mode) {
  return ::fchmod(fd_of(file), static_cast<mode_t>(mode)) == 0 ? Result{} : last_error();
}

// The open-file-description lock on kLockByte (see the head comment).
Result lock_byte(int fd, LockKind kind) {
  const int flags = ::fcntl(fd, F_GETFL);
  const bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  struct flock byte = {};
  byte.l_type = kind == LockKind::kExclusive && writable ? F_WRLCK : F_RDLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(kLockByte);
  byte.l_len = 1;
  int rc;
  do rc = ::fcntl(fd, F_OFD_SETLK, &byte);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return Result{};
  if (errno == EAGAIN || errno == EACCES) return Result{Error::kBusy, EWOULDBLOCK};
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
    return Result{};  // no byte-range locks here: the flock stands alone
  return last_error();
}

Result posix_try_lock(const File& file, LockKind kind) {
  const int fd = fd_of(file);
  int rc;
  do rc = ::flock(fd, (kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  const Result r = lock_byte(fd, kind);
  if (!r.ok()) ::flock(fd, LOCK_UN);
  return r;
}

Result posix_info(const File& file, FileInfo* out) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return last_error();
  *out = info_from_stat(st);
  return Result{};
}

Result posix_path_info(const std::string& path, FileInfo* out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  *out = info_from_stat(st);
  return Result{};
}

Result posix_rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Result{};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // This filesystem cannot rename without replacing.  link() fails with
  // EEXIST if the new name exists, so the no-replace promise still holds.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    Result r = last_error();
    ::unlink(to.c_str());
    return r;
  }
  return Result{};
}

Result posix_set_owner(const File& file, uint32_t owner, uint32_t group) {
  return ::fchown(fd_of(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0
             ? Result{}
             : last_error();
}

Result posix_rename_replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? Result{} : last_error();
}

Result posix_remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? Result{} : last_error();
}

Result posix_sync_dir(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_error();
  File dir(fd);
  return ::fsync(fd) == 0 ? Result{} : last_error();
}

// Constant-initialized, so that a test's table installed before main sees it.
constexpr Calls kPosixCalls = {
    posix_open,      posix_create,    posix_read_at,          posix_write_at, posix_sync,
    posix_truncate,  posix_set_mode,  posix_try_lock,         posix_info,     posix_path_info,
    posix_rename_noreplace, posix_remove, posix_sync_dir, posix_no_writers_since,
    posix_set_owner, posix_rename_replace,
};

}  // namespace

const Calls kPlatformCalls = kPosixCalls;
Calls calls = kPosixCalls;

Result File::close() {
  if (handle_ == kNone) return Result{};
  int rc = ::close(static_cast<int>(handle_));
  handle_ = kNone;
  return rc == 0 || errno == EINTR ? Result{} : last_error();
}

std::string describe(const Result& result) {
  if (result.error == Error::kShortRead) return "unexpected end of file";
  if (result.code == 0) {
    switch (result.error) {
      case Error::kNotRegular: return "not a regular file";
      case Error::kBusy: return "locked by another process";
      default: return "failed";
    }
  }
  return std::strerror(result.code);
}

// Reads /proc/locks for a flock on this file's inode.
std::string lock_holder(const File& file) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return "";
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, mode, pid, where;
    if (!(fields >> number >> type)) continue;
    if (type == "->") continue;  // a waiter, listed under the holder
    if (!(fields >> advisory >> mode >> pid >> where) || where != device) continue;
    if (pid == "-1") continue;  // an open-file-description lock names no process
    std::string holder = "process " + pid;
    struct stat proc;
    if (::stat(("/proc/" + pid).c_str(), &proc) == 0)
      holder += " (user " + std::to_string(proc.st_uid) + ")";
    return holder;
  }
  return "";
}

Result list_dir(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return last_error();
  names->clear();
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  Result r = last_error();
  ::closedir(dir);
  return r;
}

uint32_t effective_user() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace fs
