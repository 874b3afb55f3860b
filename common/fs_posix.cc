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
// alone is taken.  A try that fails keeps neither.  The writers' intent
// (fs.h's kIntentByte) is an open-file-description lock of the byte before,
// alone: flock has no second lock to give.
//
// A Folder is an O_PATH descriptor, and the operations in it are the *at
// calls relative to it.  open_parent reaches one by opening each part of the
// path through the folder before it with O_PATH | O_NOFOLLOW, so a folder
// renamed or swapped for a link after it was opened is never reached by
// name again.
//
// kReadNoWriters takes a read lease (F_SETLEASE, F_RDLCK), which the kernel
// refuses (EAGAIN) while any process has the file open for writing.  A
// writer that opens the file later breaks the lease: the kernel signals us
// (lease_signal(), named by F_SETSIG so that the default SIGIO does not end
// the process) and holds the writer's open until we let the lease go, or
// for lease-break-time (45 s by default).  The handler lets it go at once,
// so that a log's writer is never held up; from then on F_GETLEASE says
// F_UNLCK, which is how no_writers_since sees the break.  Readers never
// break a read lease.  Where the signal cannot be queued (the real-time
// queue full, RLIMIT_SIGPENDING reached) the kernel sends a plain SIGIO,
// which names no descriptor: its handler lets every lease of ours go,
// which only makes each leased file count as written, and kept.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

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

// kOk when `fd` (the result of an open) is a regular file; else it is
// closed here, by the system (see fs.h).
Result regular_or_closed(int fd) {
  if (fd < 0) return last_error();
  struct stat st;
  Result r = ::fstat(fd, &st) != 0 ? last_error() : Result{};
  if (r.ok() && !S_ISREG(st.st_mode)) r = Result{Error::kNotRegular, 0};
  if (!r.ok()) ::close(fd);
  return r;
}

// Syncs the folder open as `fd` (< 0: its open failed) and closes it.
Result sync_and_close(int fd) {
  if (fd < 0) return last_error();
  const Result r = ::fsync(fd) == 0 ? Result{} : last_error();
  ::close(fd);
  return r;
}

int lease_signal() { return SIGRTMIN; }

// The highest descriptor a lease was taken on: what on_unnamed_break scans.
std::atomic<int> highest_leased{-1};

// A writer opened a leased file: let the lease go now (fcntl is safe in a
// handler), so that its open goes on.  The descriptor may have been closed
// meanwhile, or even reused; letting go of another lease of ours only makes
// that file count as written, which keeps it.
void on_lease_break(int, siginfo_t* info, void*) {
  const int saved = errno;
  ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// The break that came as SIGIO, naming no descriptor: every lease of ours
// is let go.
void on_unnamed_break(int) {
  const int saved = errno;
  const int highest = highest_leased.load();
  for (int fd = 0; fd <= highest; ++fd)
    if (::fcntl(fd, F_GETLEASE) == F_RDLCK) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// Installs the handlers of both signals a lease break may come as, and lets
// them through should the program have been started with them blocked (a
// mask is inherited): a blocked break would hold the writer up.  0 or the
// errno value.
int install_break_handlers() {
  struct sigaction named = {};
  struct sigaction unnamed = {};
  named.sa_sigaction = on_lease_break;
  named.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigemptyset(&named.sa_mask);
  unnamed.sa_handler = on_unnamed_break;
  unnamed.sa_flags = SA_RESTART;
  ::sigemptyset(&unnamed.sa_mask);
  if (::sigaction(lease_signal(), &named, nullptr) != 0 ||
      ::sigaction(SIGIO, &unnamed, nullptr) != 0)
    return errno;
  sigset_t breaks;
  ::sigemptyset(&breaks);
  ::sigaddset(&breaks, lease_signal());
  ::sigaddset(&breaks, SIGIO);
  return ::pthread_sigmask(SIG_UNBLOCK, &breaks, nullptr);
}

// Takes a read lease on `fd`: kBusy while another handle may write the
// file, kUnsupported where no lease can be had (not the owner and no
// CAP_LEASE: EACCES; a file system without leases, or leases disabled by
// /proc/sys/fs/leases-enable: EINVAL; ENOLCK).
Result take_read_lease(int fd) {
  static const int handler = install_break_handlers();  // once
  if (handler != 0) return Result{Error::kUnsupported, handler};
  // The signal is named, and the descriptor counted, before the lease exists.
  if (::fcntl(fd, F_SETSIG, lease_signal()) != 0) return Result{Error::kUnsupported, errno};
  int seen = highest_leased.load();
  while (seen < fd && !highest_leased.compare_exchange_weak(seen, fd)) {
  }
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Result{};
  const int err = errno;
  return Result{err == EAGAIN ? Error::kBusy : Error::kUnsupported, err};
}

// Opens `path` relative to `dir` (a folder's descriptor, or AT_FDCWD).
// A final link is followed only for kReadFollowingLinks, and only when
// `may_follow`.
Result open_at(int dir, const std::string& path, Access access, bool may_follow, File* file) {
  const bool follow = may_follow && access == Access::kReadFollowingLinks;
  int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY |
              (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK;
  int fd;
  do fd = ::openat(dir, path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  Result r = regular_or_closed(fd);
  if (r.ok() && access == Access::kReadNoWriters) {
    r = take_read_lease(fd);
    if (!r.ok()) ::close(fd);
  }
  if (r.ok()) *file = File(fd);
  return r;
}

Result posix_no_writers_since(const File& file) {
  const int lease = ::fcntl(fd_of(file), F_GETLEASE);
  if (lease < 0) return last_error();
  return lease == F_RDLCK ? Result{} : Result{Error::kBusy, 0};
}

Result create_at(int dir, const std::string& path, uint32_t mode, File* file) {
  int fd;
  do fd = ::openat(dir, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                   static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  const Result r = regular_or_closed(fd);
  if (r.ok()) *file = File(fd);
  return r;
}

Result posix_open(const std::string& path, Access access, File* file) {
  return open_at(AT_FDCWD, path, access, true, file);
}

Result posix_create(const std::string& path, uint32_t mode, File* file) {
  return create_at(AT_FDCWD, path, mode, file);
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

Result posix_start_writeback(const File& file, uint64_t offset, uint64_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(INT64_MAX) - offset)
    return from_errno(EINVAL);
  return ::sync_file_range(fd_of(file), static_cast<off64_t>(offset), static_cast<off64_t>(size),
                           SYNC_FILE_RANGE_WRITE) == 0
             ? Result{}
             : last_error();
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

// An open-file-description lock on the byte at `offset` (see the head
// comment): a write lock for `kind` kExclusive on a descriptor that can
// write, a read lock otherwise, F_UNLCK for `unlock`.
Result lock_byte_at(int fd, uint64_t offset, LockKind kind, bool unlock) {
  const int flags = ::fcntl(fd, F_GETFL);
  const bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  struct flock byte = {};
  byte.l_type = unlock ? F_UNLCK : kind == LockKind::kExclusive && writable ? F_WRLCK : F_RDLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(offset);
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

Result lock_byte(int fd, LockKind kind) { return lock_byte_at(fd, kLockByte, kind, false); }

// The writers' intent (fs.h): held as the lock byte is; a reader's try is
// let go at once.
Result posix_try_intent(const File& file, LockKind kind) {
  const Result r = lock_byte_at(fd_of(file), kIntentByte, kind, false);
  if (r.ok() && kind == LockKind::kShared) lock_byte_at(fd_of(file), kIntentByte, kind, true);
  return r;
}

Result posix_drop_intent(const File& file) {
  return lock_byte_at(fd_of(file), kIntentByte, LockKind::kExclusive, true);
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

Result posix_path_info_following(const std::string& path, FileInfo* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  *out = info_from_stat(st);
  return Result{};
}

Result posix_copy_times(const File& from, const File& to) {
  struct stat st;
  if (::fstat(fd_of(from), &st) != 0) return last_error();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(fd_of(to), times) == 0 ? Result{} : last_error();
}

Result rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0)
    return Result{};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // This filesystem cannot rename without replacing.  link() fails with
  // EEXIST if the new name exists, so the no-replace promise still holds.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return last_error();
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    Result r = last_error();
    ::unlinkat(to_dir, to.c_str(), 0);
    return r;
  }
  return Result{};
}

Result posix_rename_noreplace(const std::string& from, const std::string& to) {
  return rename_at(AT_FDCWD, from, AT_FDCWD, to);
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
  return sync_and_close(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
}

// Operations in an open folder: relative to its descriptor, or to the
// current folder for a Folder without one.
int at_fd(const Folder& at) { return at.file().valid() ? fd_of(at.file()) : AT_FDCWD; }

// An O_PATH descriptor of what the name is, never followed: a folder to
// walk into, or a link to read.  It reads and writes nothing.
Result posix_open_name_in(const Folder& at, const std::string& name, Folder* opened) {
  int fd;
  do fd = ::openat(at_fd(at), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  *opened = Folder(File(fd), at.path_of(name));
  return Result{};
}

// The target of the link opened by posix_open_name_in.
Result posix_read_link(const Folder& link, std::string* target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlinkat(fd_of(link.file()), "", buffer.data(), buffer.size());
    if (n < 0) return last_error();
    if (static_cast<size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(n));
      return Result{};
    }
    if (buffer.size() >= (1u << 16)) return from_errno(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

Result posix_info_in(const Folder& at, const std::string& name, FileInfo* out) {
  struct stat st;
  if (::fstatat(at_fd(at), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  *out = info_from_stat(st);
  return Result{};
}

// Never follows a link: fs::open_in does that, by the walk's rule.
Result posix_open_in(const Folder& at, const std::string& name, Access access, File* file) {
  return open_at(at_fd(at), name, access, false, file);
}

Result posix_create_in(const Folder& at, const std::string& name, uint32_t mode, File* file) {
  return create_at(at_fd(at), name, mode, file);
}

Result posix_rename_in(const Folder& from_at, const std::string& from, const Folder& to_at,
                       const std::string& to) {
  return rename_at(at_fd(from_at), from, at_fd(to_at), to);
}

Result posix_rename_replace_in(const Folder& from_at, const std::string& from, const Folder& to_at,
                               const std::string& to) {
  return ::renameat(at_fd(from_at), from.c_str(), at_fd(to_at), to.c_str()) == 0 ? Result{}
                                                                                : last_error();
}

Result posix_remove_in(const Folder& at, const std::string& name) {
  return ::unlinkat(at_fd(at), name.c_str(), 0) == 0 ? Result{} : last_error();
}

// An O_PATH descriptor cannot be synced: the folder is opened through it.
Result posix_sync_folder(const Folder& folder) {
  int fd;
  do fd = ::openat(at_fd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  return sync_and_close(fd);
}

// A close interrupted by a signal has still let the descriptor go (Linux).
Result posix_close(File::Handle handle) {
  return ::close(static_cast<int>(handle)) == 0 || errno == EINTR ? Result{} : last_error();
}

// The names `dir` lists (it is closed here).
Result read_names(DIR* dir, std::vector<std::string>* names) {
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

Result posix_list_dir_in(const Folder& folder, std::vector<std::string>* names) {
  const int fd = ::openat(at_fd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return read_names(dir, names);
}

// The name of the user `uid`, or its number when it has none.
std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

// The holder of a lock on the file `device` ("MAJ:MIN:INODE") as one read
// of /proc/locks shows it, or "".
std::string holder_in_proc_locks(const std::string& device) {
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
    if (::stat(("/proc/" + pid).c_str(), &proc) == 0) holder += " (user " + user_name(proc.st_uid) + ")";
    return holder;
  }
  return "";
}

// A flock on this file's inode, as /proc/locks shows it.  The file is read
// in pieces: a lock taken or let go elsewhere between two of them shifts
// the lines, and one may be missed.  A few reads make that unlikely; the
// answer only ever goes into a message.
Result posix_lock_holder(const File& file, std::string* holder) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return last_error();
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  holder->clear();
  for (int read = 0; read < 4 && holder->empty(); ++read) *holder = holder_in_proc_locks(device);
  return Result{};
}

// Constant-initialized, so that a test's table installed before main sees it.
constexpr Calls kPosixCalls = {
    posix_open,        posix_create,      posix_read_at,          posix_write_at, posix_sync,
    posix_truncate,    posix_set_mode,    posix_try_lock,         posix_info,     posix_path_info,
    posix_rename_noreplace, posix_remove, posix_sync_dir,         posix_no_writers_since,
    posix_set_owner,   posix_rename_replace, posix_open_name_in,  posix_read_link,
    posix_info_in,     posix_open_in,     posix_create_in,        posix_rename_in,
    posix_remove_in,   posix_sync_folder, posix_close,            posix_list_dir_in,
    posix_lock_holder, posix_copy_times,  posix_path_info_following, posix_try_intent,
    posix_drop_intent, posix_rename_replace_in, posix_start_writeback,
};

// The walk of open_parent.  At most this many links are followed in one
// path, as the kernel does.
const int kMaxLinks = 40;

// The protected_symlinks rule: a link is followed when root, the user we
// act as, or the owner of the folder holding it owns it.
bool trusted_link(uint32_t link_owner, uint32_t folder_owner) {
  return link_owner == 0 || link_owner == static_cast<uint32_t>(::geteuid()) ||
         link_owner == folder_owner;
}

// A link followed that neither root nor the user we act as owns may lead
// only where its owner could have put what it names anyway: the folder it
// leads to, and every folder after it on the path, must be that owner's.
// Each is kept with the depth of the walk's stack at which the link's
// target is used up; from then on (the stack no deeper) it binds.
struct Bound {
  uint32_t owner;
  size_t depth;
  std::string link;  // its path, for the message
};

// Whether `folder`, where the walk stands with `left` parts still to
// walk, is one that every bound in force allows.  `at_end`: the walk is
// over, and every bound is in force (the folder holds the last part, the
// link's own target or one after it).
Result check_bounds(const Folder& folder, const std::vector<Bound>& bounds, size_t left,
                    bool at_end, std::string* refused) {
  bool binds = false;
  for (const Bound& b : bounds) binds = binds || at_end || left <= b.depth;
  if (!binds) return Result{};
  FileInfo info;
  Result r = calls.info(folder.file(), &info);
  if (!r.ok()) return r;
  for (const Bound& b : bounds) {
    if ((at_end || left <= b.depth) && info.owner != b.owner) {
      if (refused != nullptr) *refused = b.link;
      return Result{Error::kUntrustedLink, 0};
    }
  }
  return Result{};
}

// Pushes the parts of `path` (empty ones dropped) onto `parts`, the first
// last, so that the back is the next to walk.
void push_parts(const std::string& path, std::vector<std::string>* parts) {
  std::vector<std::string> forward;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) forward.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  parts->insert(parts->end(), forward.rbegin(), forward.rend());
}

// Walks `parts` (the next at the back) from `*folder`, each folder opened
// through the one before, until one part is left (or, with `follow_last`,
// until the last is not a link).  A link met on the way is replaced by the
// parts of its target, from "/" for an absolute one, if trusted_link, and
// where it leads is then bound by its owner (Bound) unless that is root or
// we.
Result walk(Folder* folder, std::vector<std::string>* parts, bool follow_last,
            std::string* refused) {
  int links = 0;
  std::vector<Bound> bounds;
  while (parts->size() > 1 || (follow_last && !parts->empty())) {
    Result bound = check_bounds(*folder, bounds, parts->size(), false, refused);
    if (!bound.ok()) return bound;
    Folder next;
    FileInfo seen, holder;
    Result r = calls.open_name_in(*folder, parts->back(), &next);
    if (r.ok()) r = calls.info(next.file(), &seen);
    if (!r.ok()) return r;
    if (!seen.symlink) {
      if (parts->size() == 1)  // the last part, not a link
        return check_bounds(*folder, bounds, 1, true, refused);
      if (!seen.directory) return from_errno(ENOTDIR);
      *folder = std::move(next);
      parts->pop_back();
      continue;
    }
    r = calls.info(folder->file(), &holder);
    if (!r.ok()) return r;
    if (!trusted_link(seen.owner, holder.owner)) {
      if (refused != nullptr) *refused = next.path();
      return Result{Error::kUntrustedLink, 0};
    }
    if (++links > kMaxLinks) return from_errno(ELOOP);
    std::string target;
    r = calls.read_link(next, &target);
    if (!r.ok()) return r;
    parts->pop_back();
    if (seen.owner != 0 && seen.owner != static_cast<uint32_t>(::geteuid())) {
      bounds.push_back(Bound{seen.owner, parts->size(), next.path()});
    }
    if (!target.empty() && target[0] == '/') {
      r = calls.open_name_in(Folder(), "/", folder);
      if (!r.ok()) return r;
    }
    push_parts(target, parts);
    if (parts->empty()) parts->push_back(".");
  }
  return check_bounds(*folder, bounds, parts->size(), true, refused);
}

// Opens the folder holding `path` (relative to `from`) by walk().
Result resolve(const Folder& from, const std::string& path, bool follow_last, Folder* folder,
               std::string* name, std::string* refused) {
  Folder at;
  Result r = calls.open_name_in(from, !path.empty() && path[0] == '/' ? "/" : ".", &at);
  if (!r.ok()) return r;
  std::vector<std::string> parts;
  push_parts(path, &parts);
  if (parts.empty()) parts.push_back(".");
  r = walk(&at, &parts, follow_last, refused);
  if (!r.ok()) return r;
  *folder = std::move(at);
  *name = parts.back();
  return Result{};
}

}  // namespace

const Calls kPlatformCalls = kPosixCalls;
Calls calls = kPosixCalls;

Result open_parent(const std::string& path, Folder* folder, std::string* name,
                   std::string* refused) {
  return resolve(Folder(), path, false, folder, name, refused);
}

// The folder an archive's path reaches, its links followed ("F/." makes
// the system follow a link F too), is judged by its own bits.
Result open_way(const std::string& path, Folder* folder, std::string* name,
                std::string* /*refused*/) {
  const std::string parent = parent_dir(path);
  Folder opened;
  const Result r = calls.open_name_in(Folder(), parent + "/.", &opened);
  if (!r.ok()) return r;
  *folder = Folder(std::move(opened).take_file(), parent);
  *name = base_name(path);
  return Result{};
}

// Names are bytes: each spelling is another name.
std::string known_name(const Folder& /*folder*/, const std::string& name) { return name; }

// At most this many folders above a file are judged; a deeper one is
// taken as reached by nobody else (the Reach ends in a folder of mode 0).
const size_t kMaxReachDepth = 4096;

Result reach_of(const Folder& folder, const std::string& name, bool follow, Reach* reach) {
  Folder at;
  std::string last;
  Result r = follow ? resolve(folder, name, true, &at, &last, nullptr)
                    : calls.open_name_in(folder, ".", &at);
  reach->folders.clear();
  for (FileInfo info, above; r.ok();) {
    r = calls.info(at.file(), &info);
    if (!r.ok()) break;
    reach->folders.emplace_back(info.group, info.mode);
    Folder parent;
    r = calls.open_name_in(at, "..", &parent);
    if (r.ok()) r = calls.info(parent.file(), &above);
    if (!r.ok() || same_file(info, above)) break;  // the root is its own parent
    if (reach->folders.size() == kMaxReachDepth) {
      reach->folders.emplace_back(0, 0);
      break;
    }
    at = std::move(parent);
  }
  return r;
}

Result open_in(const Folder& folder, const std::string& name, Access access, File* file) {
  Result r;
  if (access != Access::kReadFollowingLinks) {
    r = calls.open_in(folder, name, access, file);
  } else {
    Folder at;
    std::string last;
    r = resolve(folder, name, true, &at, &last, nullptr);
    if (r.ok()) r = calls.open_in(at, last, Access::kRead, file);
  }
  if (r.ok()) file->set_path(folder.path_of(name));
  return r;
}

std::string system_text(int code) { return std::strerror(code); }

uint32_t effective_user() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace fs
