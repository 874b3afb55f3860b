// The parts of the file-system interface that are the same on every
// platform: they are built from the table's operations.
#include "fs.h"

#include <chrono>
#include <random>
#include <thread>

namespace fs {

// From the platform file: the characters that separate folders, and the
// length of the root that begins `path` (0 for a relative path): the part
// no parent goes above, "/" on POSIX; "C:\\", "\\", "\\\\server\\share\\"
// or the drive-relative "C:" on Windows.
extern const char* const kSeparators;
size_t root_length(const std::string& path);
// The system's own text for its error code `code` (errno, or GetLastError).
std::string system_text(int code);

namespace {

bool is_separator(char c) {
  for (const char* s = kSeparators; *s != '\0'; ++s)
    if (*s == c) return true;
  return false;
}

// The characters of the random part of create_beside's names, and its length.
const char kRandomChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const size_t kRandomLength = 6;

std::string random_suffix(size_t length) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kRandomChars - 2);
  std::string s(length, ' ');
  for (char& c : s) c = kRandomChars[pick(generator)];
  return s;
}

}  // namespace

Result File::close() {
  if (handle_ == kNone) return Result{};
  const Handle handle = handle_;
  handle_ = kNone;
  return calls.close(handle);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNone;
    path_ = std::move(other.path_);
  }
  return *this;
}

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool Reach::others() const {
  for (const auto& f : folders)
    if ((f.second & 0001) == 0) return false;
  return true;
}

bool Reach::group(uint32_t group_id) const {
  for (const auto& f : folders)
    if ((f.second & (f.first == group_id ? 0010 : 0001)) == 0) return false;
  return true;
}

uint32_t bits_without_gain(const FileInfo& from, const Reach& from_reach, uint32_t to_group,
                           const Reach& to) {
  uint32_t others = from.mode & 0006;
  if (to.others() && !from_reach.others()) others = 0;
  uint32_t group = from.mode & 0060;
  if (to.group(to_group)) {
    // What the members of to_group could do to `from`: as its group, or as others.
    const uint32_t had = from.group == to_group
                             ? (from_reach.group(to_group) ? from.mode & 0060 : 0)
                             : (from_reach.others() ? (from.mode & 0006) << 3 : 0);
    group &= had;
  }
  return group | others;
}

bool same_file_unchanged(const FileInfo& a, const FileInfo& b) {
  return same_file(a, b) && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec;
}

Result read_exact(const File& file, void* data, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    size_t done = 0;
    Result r = read_at(file, p, size, offset, &done);
    if (!r.ok()) return r;
    if (done == 0) return Result{Error::kShortRead, 0};
    p += done;
    size -= done;
    offset += done;
  }
  return Result{};
}

namespace {

// One try at the lock of `kind` (fs.h): a writer takes its intent first,
// once (`*intent` says it holds it), then tries the lock whether or not the
// intent was had, so that a reader testing it at that moment holds nobody
// up; a reader tries the lock only while no writer holds the intent, unless
// told not to mind it.
Result try_lock_respecting_intent(const File& file, LockKind kind, bool mind_intent, bool* intent) {
  if (kind == LockKind::kExclusive) {
    if (!*intent) *intent = calls.try_intent(file, LockKind::kExclusive).ok();
    return calls.try_lock(file, kind);
  }
  Result r = mind_intent ? calls.try_intent(file, LockKind::kShared) : Result{};
  return r.ok() ? calls.try_lock(file, kind) : r;
}

// lock() and lock_shared_beside_holder(): tries until the lock is had or
// the time runs out.
Result lock_minding(const File& file, LockKind kind, bool mind_intent, int64_t timeout_ms,
                    int64_t notify_after_ms,
                    const std::function<void(const std::string& holder)>& on_wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool notified = false, intent = false;
  std::chrono::milliseconds pause(1);
  for (;;) {
    Result r = try_lock_respecting_intent(file, kind, mind_intent, &intent);
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (r.error != Error::kBusy || waited >= timeout_ms) {
      if (intent) calls.drop_intent(file);  // held or given up: no longer waiting
      return r;
    }
    if (!notified && waited >= notify_after_ms && on_wait) {
      on_wait(lock_holder(file));
      notified = true;
    }
    // Short pauses at first, so that a lock held for a moment costs little.
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
}

}  // namespace

Result lock(const File& file, LockKind kind, int64_t timeout_ms, int64_t notify_after_ms,
            const std::function<void(const std::string& holder)>& on_wait) {
  return lock_minding(file, kind, true, timeout_ms, notify_after_ms, on_wait);
}

Result lock_shared_beside_holder(const File& file, int64_t timeout_ms, int64_t notify_after_ms,
                                 const std::function<void(const std::string& holder)>& on_wait) {
  return lock_minding(file, LockKind::kShared, false, timeout_ms, notify_after_ms, on_wait);
}

std::string Folder::path_of(const std::string& name) const {
  if (path_.empty() || path_ == ".") return name;
  if (name == ".") return path_;
  // Behind Windows' \\?\ prefix only '\' separates.
  const bool literal = is_separator('\\') && path_.compare(0, 4, "\\\\?\\") == 0;
  const char separator = literal ? '\\' : kSeparators[0];
  return path_ + (is_separator(path_.back()) ? "" : std::string(1, separator)) + name;
}

namespace {

// Creates a file by `create_named` under `stem` + random characters,
// trying new names while the one tried is taken.
Result create_new(const std::function<Result(const std::string& name)>& create_named,
                  const std::string& stem, std::string* created) {
  Result r;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem + random_suffix(kRandomLength);
    r = create_named(name);
    if (r.ok()) {
      *created = name;
      return r;
    }
    if (r.error != Error::kExists) return r;
  }
  return r;
}

}  // namespace

Result create_beside(const std::string& path, const std::string& infix, uint32_t mode,
                     File* file, std::string* created) {
  return create_new([&](const std::string& name) { return create(name, mode, file); },
                    path + infix, created);
}

Result create_beside_in(const Folder& folder, const std::string& name, const std::string& infix,
                        uint32_t mode, File* file, std::string* created) {
  return create_new([&](const std::string& n) { return create_in(folder, n, mode, file); },
                    name + infix, created);
}

bool is_random_suffix(const std::string& suffix) {
  return suffix.size() == kRandomLength &&
         suffix.find_first_not_of(kRandomChars) == std::string::npos;
}

std::vector<std::string> remove_dead_leftovers(const Folder& folder,
                                               const std::function<bool(const std::string&)>& ours,
                                               int64_t now_sec) {
  std::vector<std::string> names, removed;
  if (!list_dir_in(folder, &names).ok()) return removed;
  for (const std::string& name : names) {
    if (!ours(name)) continue;
    FileInfo named, opened, locked;
    if (!info_in(folder, name, &named).ok() || !named.regular || named.symlink ||
        named.owner != effective_user() || now_sec - named.mtime_sec < kDeadLeftoverAgeSec)
      continue;
    File file;
    if (!open_in(folder, name, Access::kRead, &file).ok() || !info(file, &opened).ok() ||
        !same_file_unchanged(named, opened) || !lock(file, LockKind::kExclusive, 0, 0, nullptr).ok())
      continue;
    // Locked now, it must still be the file found under that name.
    if (info_in(folder, name, &locked).ok() && same_file_unchanged(opened, locked) &&
        remove_in(folder, name).ok())
      removed.push_back(folder.path_of(name));
  }
  return removed;
}

// The root stays whole: the parent of "C:\\x.zip" is "C:\\" (not "C:", the
// current folder of drive C), of "\\\\server\\share\\x.zip" the share's
// root.  A root without a separator after it (the drive-relative "C:x.zip")
// has its current folder as the parent: "C:.", which a name can be joined
// to with a separator.
std::string parent_dir(const std::string& path) {
  const std::string::size_type root = root_length(path);
  std::string::size_type end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;   // trailing separators
  while (end > root && !is_separator(path[end - 1])) --end;  // the last part
  while (end > root && is_separator(path[end - 1])) --end;   // the separators before it
  if (end > root) return path.substr(0, end);
  if (root == 0) return ".";
  if (is_separator(path[root - 1]) || root == path.size()) return path.substr(0, root);
  return path.substr(0, root) + ".";
}

std::string base_name(const std::string& path) {
  const std::string::size_type root = root_length(path);
  std::string::size_type end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  std::string::size_type start = end;
  while (start > root && !is_separator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::string describe(const Result& result) {
  if (result.error == Error::kShortRead) return "unexpected end of file";
  if (result.code != 0) return system_text(result.code);
  switch (result.error) {
    case Error::kNotRegular: return "not a regular file";
    case Error::kBusy: return "locked by another process";
    case Error::kUntrustedLink:
      return "a folder on its path is a symbolic link of another user; not followed";
    default: return "failed";
  }
}

}  // namespace fs
