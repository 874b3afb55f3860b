// A table of file-system calls that fails, kills or loses power at call N,
// linked into a test build of zipnt (zipnt_faulty).
//
// Set by the environment:
//   ZIPNT_FAULT=count         just count the calls; at exit the file named by
//                             ZIPNT_FAULT_COUNT gets "CALLS SYNCS" on its
//                             first line, then "NAME COUNT" for each entry
//                             of the table that was called
//   ZIPNT_FAULT=kill:N        SIGKILL at the start of call N
//   ZIPNT_FAULT=fail:N        call N fails with an I/O error
//   ZIPNT_FAULT=kill:NAME:N   the same at the Nth call of the entry NAME
//   ZIPNT_FAULT=fail:NAME:N   (fs::Calls' member: close, list_dir_in, ...)
//   ZIPNT_FAULT=power:K:SEED  at the Kth sync (of a file or a folder), power
//                             is lost: of the writes not yet synced, a subset
//                             chosen by SEED is undone (the last one kept may
//                             be torn in half), then SIGKILL.  SEED 0 loses
//                             every unsynced write, SEED 1 none.
//   ZIPNT_FAULT=unreadable:FROM:TO  every read of bytes [FROM, TO) of a file
//                             fails with an I/O error, as a bad sector's do
//   ZIPNT_FAULT=pause:N       at the start of call N (or pause:NAME:N), creates
//                             the file named by ZIPNT_FAULT_PAUSED and waits
//                             until it is removed: a test acts there, between
//                             two calls, as another process could
//   ZIPNT_FAULT_LINK=...      (Windows) a folder seen as a junction: see
//                             fault_calls_win32.cc
// Folder operations (create, rename, remove, in a folder or by path) are taken as reaching the disk
// in order; only file contents can be lost.  Every entry of the table counts,
// closing a file included; a close that fails still lets its handle go, as
// POSIX's close does.
//
// The same file builds zipnt_faulty.exe for Windows; what differs (how the
// process dies, how a file is kept open to the crash) is in
// fault_calls_posix.cc and fault_calls_win32.cc.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"

// From the platform file: ends the process at once, as SIGKILL does (no
// exit handlers, nothing flushed); and a second handle of `file`'s open
// file, kept to the crash.
[[noreturn]] void die_at_once();
fs::File::Handle duplicate(const fs::File& file);
// From the platform file: wraps `calls` so that the links the environment
// names are seen where the system cannot make them (see fault_calls_win32.cc).
void plant_links(fs::Calls* calls);

namespace {

enum class Mode { kCount, kKill, kFail, kPower, kPause, kUnreadable };

Mode mode = Mode::kCount;
long target = 0;
std::string target_entry;  // "": call `target` of all; else of this entry alone
unsigned long seed = 0;
uint64_t unreadable_from = 0, unreadable_to = 0;  // kUnreadable: the bad bytes
// Reads come from several threads when a file is compressed in parallel.
std::atomic<long> calls_seen{0};
std::mutex entries_lock;
std::map<std::string, long> entry_calls;  // under entries_lock
long syncs_seen = 0;

// A write not yet synced, with what it overwrote.
struct Pending {
  uint64_t inode;
  const fs::File* kept;    // our own handle of the file, kept to the crash
  uint64_t offset;
  std::string before;      // the bytes it overwrote, up to the old end
  uint64_t old_size;
  uint64_t size;
};
std::vector<Pending> pending;
std::map<uint64_t, fs::File> kept_files;  // inode -> a duplicate handle

uint64_t inode_of(const fs::File& f) {
  fs::FileInfo i;
  return fs::kPlatformCalls.info(f, &i).ok() ? i.inode : 0;
}

// Says that the process stands before a call, and waits until told to go
// on.  (Through the platform's own calls, which count nothing.)
void pause_here() {
  const char* paused = std::getenv("ZIPNT_FAULT_PAUSED");
  if (paused == nullptr) return;
  {
    fs::File marker;
    if (!fs::kPlatformCalls.create(paused, 0644, &marker).ok()) return;
  }
  fs::FileInfo info;
  while (fs::kPlatformCalls.path_info(paused, &info).ok())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Counts a call of the entry `entry`; true when it is the one to fail.
bool step(const char* entry) {
  long n = ++calls_seen;
  {
    std::lock_guard<std::mutex> hold(entries_lock);
    const long nth = ++entry_calls[entry];
    if (!target_entry.empty()) n = target_entry == entry ? nth : 0;
  }
  if (mode == Mode::kKill && n == target) die_at_once();
  if (mode == Mode::kPause && n == target) pause_here();
  return mode == Mode::kFail && n == target;
}

const fs::Result kFailed{fs::Error::kIo, 5};

// Undoes the chosen unsynced writes, newest first, and dies.  (Through the
// platform's own calls, which count nothing.)
[[noreturn]] void lose_power() {
  std::mt19937_64 pick(seed);
  const fs::Calls& os = fs::kPlatformCalls;
  for (size_t k = pending.size(); k-- > 0;) {
    const Pending& p = pending[k];
    const bool keep = seed == 1 || (seed > 1 && pick() % 2 == 0);
    const bool grew = p.old_size < p.offset + p.size;
    if (keep && seed > 1 && k + 1 == pending.size() && pick() % 2 == 0) {
      // Torn: only the first half of the last write reached the disk.
      const uint64_t half = p.size / 2;
      if (p.before.size() > half)
        os.write_at(*p.kept, p.before.data() + half, p.before.size() - half, p.offset + half);
      if (grew) os.truncate(*p.kept, std::max(p.old_size, p.offset + half));
    } else if (!keep) {
      os.write_at(*p.kept, p.before.data(), p.before.size(), p.offset);
      if (grew) os.truncate(*p.kept, p.old_size);
    }
  }
  die_at_once();
}

void synced(const fs::File* f) {
  ++syncs_seen;
  if (mode == Mode::kPower && syncs_seen == target) lose_power();
  if (f == nullptr) return;
  const uint64_t inode = inode_of(*f);
  std::vector<Pending> left;
  for (Pending& p : pending)
    if (p.inode != inode) left.push_back(std::move(p));
  pending.swap(left);
}

void remember(const fs::File& f, uint64_t offset, size_t size) {
  if (mode != Mode::kPower) return;
  fs::FileInfo i;
  if (!fs::kPlatformCalls.info(f, &i).ok()) return;
  fs::File& kept = kept_files[i.inode];
  if (!kept.valid()) kept = fs::File(duplicate(f));
  Pending p{i.inode, &kept, offset, "", i.size, size};
  if (offset < i.size) {
    p.before.resize(static_cast<size_t>(std::min<uint64_t>(size, i.size - offset)));
    fs::read_exact(f, &p.before[0], p.before.size(), offset);
  }
  pending.push_back(std::move(p));
}

fs::Result f_open(const std::string& path, fs::Access a, fs::File* f) {
  return step("open") ? kFailed : fs::kPlatformCalls.open(path, a, f);
}
fs::Result f_create(const std::string& path, uint32_t m, fs::File* f) {
  return step("create") ? kFailed : fs::kPlatformCalls.create(path, m, f);
}
fs::Result f_read_at(const fs::File& f, void* d, size_t n, uint64_t o, size_t* done) {
  if (mode == Mode::kUnreadable && o < unreadable_to && o + n > unreadable_from) {
    step("read_at");
    *done = 0;
    return kFailed;
  }
  return step("read_at") ? kFailed : fs::kPlatformCalls.read_at(f, d, n, o, done);
}
fs::Result f_write_at(const fs::File& f, const void* d, size_t n, uint64_t o) {
  if (step("write_at")) return kFailed;
  remember(f, o, n);
  return fs::kPlatformCalls.write_at(f, d, n, o);
}
fs::Result f_sync(const fs::File& f) {
  if (step("sync")) return kFailed;
  synced(&f);
  return fs::kPlatformCalls.sync(f);
}
fs::Result f_truncate(const fs::File& f, uint64_t n) {
  return step("truncate") ? kFailed : fs::kPlatformCalls.truncate(f, n);
}
fs::Result f_set_mode(const fs::File& f, uint32_t m) {
  return step("set_mode") ? kFailed : fs::kPlatformCalls.set_mode(f, m);
}
fs::Result f_try_lock(const fs::File& f, fs::LockKind k) {
  return step("try_lock") ? kFailed : fs::kPlatformCalls.try_lock(f, k);
}
fs::Result f_info(const fs::File& f, fs::FileInfo* i) {
  return step("info") ? kFailed : fs::kPlatformCalls.info(f, i);
}
fs::Result f_path_info(const std::string& p, fs::FileInfo* i) {
  return step("path_info") ? kFailed : fs::kPlatformCalls.path_info(p, i);
}
fs::Result f_rename(const std::string& a, const std::string& b) {
  return step("rename_noreplace") ? kFailed : fs::kPlatformCalls.rename_noreplace(a, b);
}
fs::Result f_remove(const std::string& p) {
  return step("remove") ? kFailed : fs::kPlatformCalls.remove(p);
}
fs::Result f_sync_dir(const std::string& p) {
  if (step("sync_dir")) return kFailed;
  synced(nullptr);
  return fs::kPlatformCalls.sync_dir(p);
}

fs::Result f_no_writers_since(const fs::File& f) {
  return step("no_writers_since") ? kFailed : fs::kPlatformCalls.no_writers_since(f);
}
fs::Result f_set_owner(const fs::File& f, uint32_t owner, uint32_t group) {
  return step("set_owner") ? kFailed : fs::kPlatformCalls.set_owner(f, owner, group);
}
fs::Result f_rename_replace(const std::string& a, const std::string& b) {
  return step("rename_replace") ? kFailed : fs::kPlatformCalls.rename_replace(a, b);
}
fs::Result f_open_name_in(const fs::Folder& at, const std::string& n, fs::Folder* out) {
  return step("open_name_in") ? kFailed : fs::kPlatformCalls.open_name_in(at, n, out);
}
fs::Result f_read_link(const fs::Folder& link, std::string* to) {
  return step("read_link") ? kFailed : fs::kPlatformCalls.read_link(link, to);
}
fs::Result f_info_in(const fs::Folder& at, const std::string& n, fs::FileInfo* i) {
  return step("info_in") ? kFailed : fs::kPlatformCalls.info_in(at, n, i);
}
fs::Result f_open_in(const fs::Folder& at, const std::string& n, fs::Access a, fs::File* f) {
  return step("open_in") ? kFailed : fs::kPlatformCalls.open_in(at, n, a, f);
}
fs::Result f_create_in(const fs::Folder& at, const std::string& n, uint32_t m, fs::File* f) {
  return step("create_in") ? kFailed : fs::kPlatformCalls.create_in(at, n, m, f);
}
fs::Result f_rename_in(const fs::Folder& a, const std::string& from, const fs::Folder& b,
                       const std::string& to) {
  return step("rename_in") ? kFailed : fs::kPlatformCalls.rename_in(a, from, b, to);
}
fs::Result f_remove_in(const fs::Folder& at, const std::string& n) {
  return step("remove_in") ? kFailed : fs::kPlatformCalls.remove_in(at, n);
}
fs::Result f_sync_folder(const fs::Folder& folder) {
  if (step("sync_folder")) return kFailed;
  synced(nullptr);
  return fs::kPlatformCalls.sync_folder(folder);
}
fs::Result f_close(fs::File::Handle h) {
  if (!step("close")) return fs::kPlatformCalls.close(h);
  fs::kPlatformCalls.close(h);
  return kFailed;
}
fs::Result f_list_dir_in(const fs::Folder& at, std::vector<std::string>* names) {
  return step("list_dir_in") ? kFailed : fs::kPlatformCalls.list_dir_in(at, names);
}
fs::Result f_try_intent(const fs::File& f, fs::LockKind k) {
  return step("try_intent") ? kFailed : fs::kPlatformCalls.try_intent(f, k);
}
fs::Result f_drop_intent(const fs::File& f) {
  return step("drop_intent") ? kFailed : fs::kPlatformCalls.drop_intent(f);
}
fs::Result f_lock_holder(const fs::File& f, std::string* holder) {
  return step("lock_holder") ? kFailed : fs::kPlatformCalls.lock_holder(f, holder);
}
fs::Result f_copy_times(const fs::File& from, const fs::File& to) {
  return step("copy_times") ? kFailed : fs::kPlatformCalls.copy_times(from, to);
}
fs::Result f_path_info_following(const std::string& p, fs::FileInfo* i) {
  return step("path_info_following") ? kFailed : fs::kPlatformCalls.path_info_following(p, i);
}

fs::Result f_rename_replace_in(const fs::Folder& a, const std::string& from, const fs::Folder& b,
                               const std::string& to) {
  return step("rename_replace_in") ? kFailed : fs::kPlatformCalls.rename_replace_in(a, from, b, to);
}

// A hint whose failure the programs ignore: failing it must change nothing.
fs::Result f_start_writeback(const fs::File& f, uint64_t offset, uint64_t size) {
  return step("start_writeback") ? kFailed : fs::kPlatformCalls.start_writeback(f, offset, size);
}

void write_count() {
  const char* file = std::getenv("ZIPNT_FAULT_COUNT");
  if (file == nullptr) return;
  if (FILE* f = std::fopen(file, "w")) {
    std::fprintf(f, "%ld %ld\n", calls_seen.load(), syncs_seen);
    std::lock_guard<std::mutex> hold(entries_lock);
    for (const auto& entry : entry_calls) std::fprintf(f, "%s %ld\n", entry.first.c_str(), entry.second);
    std::fclose(f);
  }
}

// The call of "N" or "NAME:N" (after "kill:" or "fail:").
void set_target(const char* point) {
  const char* colon = std::strchr(point, ':');
  if (colon != nullptr) {
    target_entry.assign(point, colon);
    point = colon + 1;
  }
  target = std::atol(point);
}

struct Install {
  Install() {
    const char* setting = std::getenv("ZIPNT_FAULT");
    if (setting == nullptr) {
      plant_links(&fs::calls);
      return;
    }
    if (std::strncmp(setting, "kill:", 5) == 0) mode = Mode::kKill, set_target(setting + 5);
    if (std::strncmp(setting, "fail:", 5) == 0) mode = Mode::kFail, set_target(setting + 5);
    if (std::strncmp(setting, "pause:", 6) == 0) mode = Mode::kPause, set_target(setting + 6);
    if (std::strncmp(setting, "unreadable:", 11) == 0) {
      mode = Mode::kUnreadable;
      char* end = nullptr;
      unreadable_from = std::strtoull(setting + 11, &end, 10);
      if (end != nullptr && *end == ':') unreadable_to = std::strtoull(end + 1, nullptr, 10);
    }
    if (std::strncmp(setting, "power:", 6) == 0) {
      mode = Mode::kPower;
      char* end = nullptr;
      target = std::strtol(setting + 6, &end, 10);
      if (end != nullptr && *end == ':') seed = std::strtoul(end + 1, nullptr, 10);
    }
    fs::calls = {f_open,      f_create,       f_read_at,   f_write_at,  f_sync,
                 f_truncate,  f_set_mode,     f_try_lock,  f_info,      f_path_info,
                 f_rename,    f_remove,       f_sync_dir,  f_no_writers_since,
                 f_set_owner, f_rename_replace, f_open_name_in, f_read_link, f_info_in,
                 f_open_in,   f_create_in,    f_rename_in, f_remove_in, f_sync_folder,
                 f_close,     f_list_dir_in,  f_lock_holder, f_copy_times,
                 f_path_info_following, f_try_intent, f_drop_intent, f_rename_replace_in,
                 f_start_writeback};
    plant_links(&fs::calls);
    std::atexit(write_count);
  }
} install;

}  // namespace
