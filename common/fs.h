// The file-system interface that zipnt and tulstore's move are written
// against.
//
// One file per platform implements it (fs_posix.cc, fs_win32.cc), chosen by
// the build.  Every operation that reads or changes a file goes through the
// table `fs::calls` (closing a file, listing a folder and asking who holds a
// lock included), so that a test can make call N fail or kill the process
// there; the programs never change the table.  What an entry does inside
// (a folder opened to be synced, a handle dropped because it is no regular
// file) is the system's own, so one call made is one call counted.  Each
// platform file maps its own error codes to `Error` in one place, and the
// programs map `Error` to their exit statuses in one place.
//
// Names are UTF-8.  Nothing here follows a symbolic link unless it says so,
// and nothing blocks on a FIFO or a device: opening one fails with
// kNotRegular.
#ifndef COMMON_FS_H_
#define COMMON_FS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs {

enum class Error {
  kOk = 0,
  kNotFound,     // no such file, or a folder on the way is missing
  kExists,       // a file of that name exists
  kAccess,       // permission denied, read-only filesystem
  kNotRegular,   // a folder, FIFO, device or symbolic link where a regular file is needed
  kNoSpace,      // disk full, quota exceeded, file size limit
  kIo,           // an I/O error
  kBusy,         // locked, or open elsewhere in a way that excludes us
  kShortRead,    // the file ends before the bytes asked for
  kCrossDevice,  // a rename between filesystems
  kBadName,      // a name the system cannot take (too long, invalid)
  kUnsupported,  // this file system, or our rights on the file, do not offer it
  kUntrustedLink,  // a folder on the way is a symbolic link we do not follow (see open_parent)
  kOther,
};

// The outcome of one operation: kOk, or the error and the system's own code
// (errno, or GetLastError on Windows) for the message.
struct Result {
  Error error = Error::kOk;
  int code = 0;

  bool ok() const { return error == Error::kOk; }
};

// The system's text for a failed result ("No space left on device").
std::string describe(const Result& result);

// What is known of a file.  `device` and `inode` together name it (the
// volume serial number and file index on Windows).
struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;   // modification time, seconds since 1970 (UTC)
  int64_t mtime_nsec = 0;
  uint32_t mode = 0;       // permission bits (07777); on Windows 0644, or 0444 when read-only
  uint32_t owner = 0;      // user id; on Windows see fs_win32.cc (0: trusted)
  uint32_t group = 0;      // group id; 0 on Windows
  uint32_t links = 1;
  uint32_t attributes = 0; // DOS attributes on Windows, 0 elsewhere
  bool regular = false;
  bool directory = false;
  bool symlink = false;
};

// Same device and inode.
bool same_file(const FileInfo& a, const FileInfo& b);
// The folder rule of both programs: a folder that others may write and
// that is not sticky lets anyone rename, replace or remove what it holds,
// so nothing of ours is written or left there.  (Never so on Windows,
// where a folder's FileInfo has no such bits: access is by ACL.)
inline bool others_may_replace_in(const FileInfo& folder) {
  return (folder.mode & 0002) != 0 && (folder.mode & 01000) == 0;
}
// The same file with the same size and modification time: nobody changed it.
bool same_file_unchanged(const FileInfo& a, const FileInfo& b);

// An open file, closed when it goes, and the path it was opened by, for
// messages: the calls below that open or create a file set it.
class File {
 public:
  using Handle = intptr_t;
  static constexpr Handle kNone = -1;

  File() = default;
  explicit File(Handle handle) : handle_(handle) {}
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = kNone;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Handle handle() const { return handle_; }
  bool valid() const { return handle_ != kNone; }
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }
  // Closes now (a no-op when not open) and reports the result.
  Result close();
  // Gives the handle up without closing it.
  void release() { handle_ = kNone; }

 private:
  Handle handle_ = kNone;
  std::string path_;
};

// An open folder: the handle that operations in it are relative to, so that
// a folder swapped for a link under its name after it was opened changes
// nothing, and the path it was reached by, for messages.  On POSIX the
// handle is an O_PATH descriptor; on Windows a handle of the folder opened
// without following a reparse point, which operations in it are relative
// to (see fs_win32.cc).  A Folder without a handle stands for the current
// folder in open_name_in.
class Folder {
 public:
  Folder() = default;
  Folder(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  const File& file() const { return file_; }
  // The handle, taken out of the folder (which is left without one).
  File take_file() && { return std::move(file_); }
  const std::string& path() const { return path_; }
  // `name` in this folder, as a path (for messages, and on Windows for use).
  std::string path_of(const std::string& name) const;

 private:
  File file_;
  std::string path_;
};

// kReadFollowingLinks reads what a symbolic link points to: for files the
// caller named, once it has decided to trust the link.
// kReadNoWriters opens for reading like kRead and guards the file against
// writers for as long as it is open: it fails with kBusy when another open
// handle may write the file (a log still being written), and
// no_writers_since() then tells whether one has opened it for writing
// since.  On Windows that is a share mode (FILE_SHARE_READ |
// FILE_SHARE_DELETE): nobody can open the file for writing while it is
// open.  On Linux it is a read lease (fcntl F_SETLEASE), which only the
// file's owner or a process with CAP_LEASE can take, on a local file system
// with leases enabled; elsewhere the open fails with kUnsupported (the
// code says why) and the caller may open it with kRead instead.  A writer
// that opens a leased file is let through at once, and breaks the guard.
enum class Access { kRead, kReadWrite, kReadFollowingLinks, kReadNoWriters };
enum class LockKind { kShared, kExclusive };

// The table.  Each entry is one operation of the platform; see the
// functions below for what each promises.
struct Calls {
  Result (*open)(const std::string& path, Access access, File* file);
  Result (*create)(const std::string& path, uint32_t mode, File* file);
  Result (*read_at)(const File& file, void* data, size_t size, uint64_t offset, size_t* done);
  Result (*write_at)(const File& file, const void* data, size_t size, uint64_t offset);
  Result (*sync)(const File& file);
  Result (*truncate)(const File& file, uint64_t length);
  Result (*set_mode)(const File& file, uint32_t mode);
  Result (*try_lock)(const File& file, LockKind kind);
  Result (*info)(const File& file, FileInfo* info);
  Result (*path_info)(const std::string& path, FileInfo* info);
  Result (*rename_noreplace)(const std::string& from, const std::string& to);
  Result (*remove)(const std::string& path);
  Result (*sync_dir)(const std::string& folder);
  Result (*no_writers_since)(const File& file);
  Result (*set_owner)(const File& file, uint32_t owner, uint32_t group);
  Result (*rename_replace)(const std::string& from, const std::string& to);
  // Relative to an open folder (the *at calls on POSIX).
  Result (*open_name_in)(const Folder& at, const std::string& name, Folder* opened);
  Result (*read_link)(const Folder& link, std::string* target);
  Result (*info_in)(const Folder& at, const std::string& name, FileInfo* info);
  Result (*open_in)(const Folder& at, const std::string& name, Access access, File* file);
  Result (*create_in)(const Folder& at, const std::string& name, uint32_t mode, File* file);
  Result (*rename_in)(const Folder& from_at, const std::string& from, const Folder& to_at,
                      const std::string& to);
  Result (*remove_in)(const Folder& at, const std::string& name);
  Result (*sync_folder)(const Folder& folder);
  // Closing (File::close hands its handle here), listing, who holds a
  // lock, a copy's times, and what a path names with its links followed.
  Result (*close)(File::Handle handle);
  Result (*list_dir_in)(const Folder& folder, std::vector<std::string>* names);
  Result (*lock_holder)(const File& file, std::string* holder);
  Result (*copy_times)(const File& from, const File& to);
  Result (*path_info_following)(const std::string& path, FileInfo* info);
  // The writers' intent, beside the lock (see lock()): with kExclusive
  // taken and held until drop_intent, with kShared only tried (kOk when no
  // writer holds it, kBusy when one does) and never kept.
  Result (*try_intent)(const File& file, LockKind kind);
  Result (*drop_intent)(const File& file);
  // rename_in, replacing a file of the new name (rename_replace's twin).
  Result (*rename_replace_in)(const Folder& from_at, const std::string& from, const Folder& to_at,
                              const std::string& to);
  // Starts writing a range of a file to its disk, without waiting.
  Result (*start_writeback)(const File& file, uint64_t offset, uint64_t size);
};

// What the programs use; tests may wrap it.
extern Calls calls;
// This platform's own operations.
extern const Calls kPlatformCalls;

// Opens an existing regular file without following a symbolic link and
// without blocking (a FIFO or device gives kNotRegular, a link kNotRegular).
inline Result open(const std::string& path, Access access, File* file) {
  Result r = calls.open(path, access, file);
  if (r.ok()) file->set_path(path);
  return r;
}

// Creates a new regular file for reading and writing with permissions
// `mode` (before the umask); kExists when the name is taken, whatever it
// names (a dangling link included).
inline Result create(const std::string& path, uint32_t mode, File* file) {
  Result r = calls.create(path, mode, file);
  if (r.ok()) file->set_path(path);
  return r;
}

// Reads exactly `size` bytes at `offset` (kShortRead if the file ends first).
Result read_exact(const File& file, void* data, size_t size, uint64_t offset);

// Reads up to `size` bytes at `offset`; `*done` is 0 only at end of file.
inline Result read_at(const File& file, void* data, size_t size, uint64_t offset, size_t* done) {
  return calls.read_at(file, data, size, offset, done);
}

// Writes all of `size` bytes at `offset` (kNoSpace for a short write).
inline Result write_at(const File& file, const void* data, size_t size, uint64_t offset) {
  return calls.write_at(file, data, size, offset);
}

// Makes the file's contents and size durable.
inline Result sync(const File& file) { return calls.sync(file); }

// Asks the system to start writing [offset, offset + size) of the file to
// its disk now and returns at once, so that a later sync waits only for
// what was written since.  A hint: it makes nothing durable, a failure is
// left for the sync to report, and where the platform has no such call
// (Windows) it does nothing.
inline Result start_writeback(const File& file, uint64_t offset, uint64_t size) {
  return calls.start_writeback(file, offset, size);
}

// Starts the writeback of a file written front to back, a few MiB at a
// time behind its writer: the sync that ends an archive of hundreds of MiB
// then waits for its last piece, not for all of it, and the disk writes
// while the compressors run.  Writes behind the furthest point (a header
// filled in afterwards) are left to the sync.
class Writeback {
 public:
  // The file is written from `from` on (an append: its old end).
  explicit Writeback(const File& file, uint64_t from = 0) : file_(file), started_(from) {}
  // Bytes up to `end` have been written.
  void written_to(uint64_t end) {
    if (end < started_ + kStep) return;
    start_writeback(file_, started_, end - started_);  // a hint: see above
    started_ = end;
  }

 private:
  static const uint64_t kStep = uint64_t{8} << 20;
  const File& file_;
  uint64_t started_;
};

inline Result truncate(const File& file, uint64_t length) { return calls.truncate(file, length); }

// Sets the permission bits (no-op on Windows, where access is by ACL).
inline Result set_mode(const File& file, uint32_t mode) { return calls.set_mode(file, mode); }

// Gives the file this owner and group (no-op on Windows, where access is by ACL).
inline Result set_owner(const File& file, uint32_t owner, uint32_t group) {
  return calls.set_owner(file, owner, group);
}

inline Result info(const File& file, FileInfo* out) { return calls.info(file, out); }

// What `path` names, not following a final symbolic link.
inline Result path_info(const std::string& path, FileInfo* out) {
  return calls.path_info(path, out);
}

// What `path` names, following every symbolic link on it as the system
// does: for a path the caller was given and trusts as it stands.
inline Result path_info_following(const std::string& path, FileInfo* out) {
  return calls.path_info_following(path, out);
}

// Gives `to` the access and modification times of `from` (on Windows its
// creation time too, and the hidden, system, archive and not-indexed
// attributes a rename keeps): a copy that keeps its original's times.
inline Result copy_times(const File& from, const File& to) { return calls.copy_times(from, to); }

// Renames without ever replacing a file of the new name (kExists then).
inline Result rename_noreplace(const std::string& from, const std::string& to) {
  return calls.rename_noreplace(from, to);
}

// Renames `from` to `to` in one step, replacing the file that `to` names
// (never a folder): a file written whole under a temporary name takes the
// place of the one it is a new version of.  The caller must know that `to`
// still names that file.
inline Result rename_replace(const std::string& from, const std::string& to) {
  return calls.rename_replace(from, to);
}

// Removes the name (a link itself, never what it points to).
inline Result remove(const std::string& path) { return calls.remove(path); }

// Makes the names created or removed in `folder` durable.
inline Result sync_dir(const std::string& folder) { return calls.sync_dir(folder); }

// For a file opened with kReadNoWriters: kOk while no handle has been opened
// to write it since, kBusy once one has (the guard is then gone).
inline Result no_writers_since(const File& file) { return calls.no_writers_since(file); }

// Opens the folder that holds `path`, and sets `*name` to its last part
// ("." when there is none), which is neither resolved nor checked.  The path
// is walked a part at a time from "/" or the current folder, each folder
// opened relative to the one before and never through a link, so that what
// is checked is what is used.  A symbolic link on the way is followed only
// when root, the user we act as, or the owner of the folder holding it owns
// it (the kernel's protected_symlinks rule), at most 40 of them, and one
// that neither root nor we own only into its owner's own folders: the
// folder it leads to and every folder after it must be that owner's (they
// could move nothing there that they could not reach).  Any other gives
// kUntrustedLink, with the link's path in `*refused` (if given).
// On Windows the path is first made full by Win32's rules and walked from
// its root the same way, a junction, mount point or symbolic link followed
// only when SYSTEM, the Administrators or the user we act as owns it
// (FileInfo::owner 0), and `*name` is as known_name gives it (see
// fs_win32.cc).
Result open_parent(const std::string& path, Folder* folder, std::string* name,
                   std::string* refused = nullptr);

// Opens the folder that a writer writes `path` in, and sets `*name` to the
// last part, as open_parent does; everything the writer then does there is
// done in this folder, so that a folder of the way swapped afterwards
// changes nothing.  On Windows, where a folder has no bits to judge the
// folder reached by (others_may_replace_in), the folder is reached by
// open_parent's walk, and a junction or link of another user on the way is
// kUntrustedLink, with the link's path in `*refused`.  On POSIX the folder
// is the one the path reaches with its links followed, as the system
// follows them: it is judged by its own bits.
Result open_way(const std::string& path, Folder* folder, std::string* name, std::string* refused);

// `name` in `folder` as the file system spells it: on Windows, for a file
// that exists, its long name in the case it was created with and without
// the trailing dots and spaces Win32 drops, so that every spelling of one
// file is one name; elsewhere, and for a name that does not exist, `name`
// as given (trailing dots and spaces dropped on Windows).
std::string known_name(const Folder& folder, const std::string& name);

// Who can reach the files of a folder through the folders above it: the
// folder and each one up to the root, as ".." leads (the folders that hold
// it, whatever path named it), each by its group and permission bits.  On
// Windows, where access is by ACL, none is listed: nothing is judged.
struct Reach {
  std::vector<std::pair<uint32_t, uint32_t>> folders;  // group, mode; the nearest first

  // Whether every folder lets others search it (o+x).
  bool others() const;
  // Whether every folder lets the members of `group` search it: its group
  // bits where it is that group's, its other bits where not.
  bool group(uint32_t group) const;
};

// A Reach that lets nobody else through: what a file is taken to have when
// its folders could not be judged.
inline Reach reached_by_nobody_else() { return Reach{{{0, 0}}}; }

// The group and other permission bits (of 0066) that a file of group
// `to_group`, in folders reached as `to`, may grant so that nobody can read
// or write it who could not read or write `from` (its group and mode) in
// folders reached as `from_reach`: no more than `from` grants, no group
// bits to another group than its own unless others could use them on
// `from`, and nothing to a class that could not pass `from`'s folders but
// passes `to`'s.
uint32_t bits_without_gain(const FileInfo& from, const Reach& from_reach, uint32_t to_group,
                           const Reach& to);

// The Reach of the folder that holds `name` in `folder`; with `follow`, of
// the folder holding what a symbolic link of that name leads to (followed
// by the rule of open_parent).
Result reach_of(const Folder& folder, const std::string& name, bool follow, Reach* reach);

// Opens an existing regular file `name` in `folder` as open() does.  With
// kReadFollowingLinks a symbolic link under that name is followed by the
// rule of open_parent, its target walked the same way (the link itself
// must be trusted by the caller).
Result open_in(const Folder& folder, const std::string& name, Access access, File* file);

// What `name` in `folder` is, not following a symbolic link.
inline Result info_in(const Folder& folder, const std::string& name, FileInfo* out) {
  return calls.info_in(folder, name, out);
}

// Creates a new regular file `name` in `folder`, as create() does.
inline Result create_in(const Folder& folder, const std::string& name, uint32_t mode, File* file) {
  Result r = calls.create_in(folder, name, mode, file);
  if (r.ok()) file->set_path(folder.path_of(name));
  return r;
}

// Renames `from` in `from_folder` to `to` in `to_folder`, never replacing.
inline Result rename_in(const Folder& from_folder, const std::string& from,
                        const Folder& to_folder, const std::string& to) {
  return calls.rename_in(from_folder, from, to_folder, to);
}

// Renames `from` in `from_folder` to `to` in `to_folder` in one step,
// replacing the file `to` names (never a folder), as rename_replace does.
inline Result rename_replace_in(const Folder& from_folder, const std::string& from,
                                const Folder& to_folder, const std::string& to) {
  return calls.rename_replace_in(from_folder, from, to_folder, to);
}

// Removes the name `name` in `folder` (a link itself, never its target).
inline Result remove_in(const Folder& folder, const std::string& name) {
  return calls.remove_in(folder, name);
}

// Makes the names created or removed in `folder` durable.
inline Result sync_folder(const Folder& folder) { return calls.sync_folder(folder); }

// The byte that locks stand on, in every build: far beyond any data, and
// below 2^63 so that it is a valid offset where offsets are signed.  The
// Windows build locks it with LockFileEx, which wine and Samba turn into a
// POSIX byte-range lock on this byte of the Unix file; the Linux build
// takes an open-file-description lock on it (beside its flock), so that
// each build waits for the other.
constexpr uint64_t kLockByte = 0x7FFFFFFFFFFFFFFEull;

// The byte before it holds a writer's intent, locked the same way in both
// builds (LockFileEx; an open-file-description lock on Linux, where a
// filesystem without byte-range locks has no intent, and flock alone
// serialises): a writer waiting for the exclusive lock holds it
// exclusively, and a new reader waits while anyone does, so that readers
// that keep coming cannot starve a waiting writer.
constexpr uint64_t kIntentByte = kLockByte - 1;

// Takes the lock of `kind` on `file`, waiting at most `timeout_ms`
// milliseconds (0: try once).  A wait for the exclusive lock holds the
// writers' intent (kIntentByte) until it ends; a shared lock is taken only
// while no writer's intent is held: readers wait behind a writer that was
// waiting before them, and a writer waits only for the readers that came
// before it.  After `notify_after_ms` of waiting,
// `on_wait` (if set) is called once, with a description of who holds the
// lock where the platform can tell.  Fails with kBusy when the time runs out.
// The lock is released when the file is closed.
Result lock(const File& file, LockKind kind, int64_t timeout_ms, int64_t notify_after_ms,
            const std::function<void(const std::string& holder)>& on_wait);

// As lock() with kShared, for a reader that a holder of the shared lock on
// the same file waits for (a command's own reader under `zipnt -c`): it
// does not wait behind a writer's intent, since that writer waits for the
// holder, which waits for this reader.
Result lock_shared_beside_holder(const File& file, int64_t timeout_ms, int64_t notify_after_ms,
                                 const std::function<void(const std::string& holder)>& on_wait);

// Who holds a lock on `file`, as "process 1234 (user alice)", or "" when
// the platform cannot tell.
inline std::string lock_holder(const File& file) {
  std::string holder;
  return calls.lock_holder(file, &holder).ok() ? holder : "";
}

// Creates a new file beside `path`, named `path` + `infix` + six random
// characters, with permissions `mode`; its name goes to `*created`.
Result create_beside(const std::string& path, const std::string& infix, uint32_t mode,
                     File* file, std::string* created);
// The same in `folder`: a new file named `name` + `infix` + six random
// characters, its name (in the folder) to `*created`.
Result create_beside_in(const Folder& folder, const std::string& name, const std::string& infix,
                        uint32_t mode, File* file, std::string* created);
// Whether `suffix` could be the random part of a name create_beside made.
bool is_random_suffix(const std::string& suffix);

// The folder part of `path` ("." when it has none), and the last part.
// A root is never cut: on Windows the folder of "C:\\x.zip" is "C:\\", of
// "\\\\server\\share\\x.zip" "\\\\server\\share\\", of the
// drive-relative "C:x.zip" "C:." (drive C's current folder), and the last
// part of each is "x.zip".
std::string parent_dir(const std::string& path);
std::string base_name(const std::string& path);

// Syncs the folder that holds `path`.
inline Result sync_dir_of(const std::string& path) { return sync_dir(parent_dir(path)); }

// The names in `folder`, without "." and "..".
inline Result list_dir_in(const Folder& folder, std::vector<std::string>* names) {
  return calls.list_dir_in(folder, names);
}

// How long a temporary file of ours stays unmodified and unlocked before it
// counts as a dead run's: a live run writes or holds the lock on its own.
const int64_t kDeadLeftoverAgeSec = 60;

// Removes the files in `folder` whose names `ours` picks and that are
// provably left by a run that died: a regular file (never a link) owned by
// the user we act as, not modified for kDeadLeftoverAgeSec before `now_sec`, and
// not locked (a live run holds a lock on the file it writes), and still the
// same unchanged file once we hold its lock.  Anything else is left alone.
// Best effort: returns the paths removed.
std::vector<std::string> remove_dead_leftovers(const Folder& folder,
                                               const std::function<bool(const std::string&)>& ours,
                                               int64_t now_sec);

// The user this process acts as (0 on Windows, where 0 is the owner of
// every file we trust as our own: see FileInfo::owner).
uint32_t effective_user();

// A file created here, removed when it goes unless released: by its path,
// or by its name in `folder`, which must outlive this.
class CreatedFile {
 public:
  CreatedFile() = default;
  explicit CreatedFile(std::string path) : path_(std::move(path)) {}
  CreatedFile(const Folder& folder, std::string name) : folder_(&folder), path_(std::move(name)) {}
  ~CreatedFile() {
    if (path_.empty()) return;
    if (folder_ != nullptr)
      remove_in(*folder_, path_);
    else
      remove(path_);
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  const Folder* folder_ = nullptr;
  std::string path_;
};

}  // namespace fs

#endif  // COMMON_FS_H_
