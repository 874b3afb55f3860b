// tulstore's move on Windows, over the project's Win32 file-system
// interface (common/fs_win32.cc): wide names throughout, no copy hidden in
// the system's move, and the Win32 error code of each failure.
//
// Within a volume the move is one MoveFileExW without MOVEFILE_COPY_ALLOWED
// and without MOVEFILE_REPLACE_EXISTING (fs::rename_noreplace).  Between
// volumes (ERROR_NOT_SAME_DEVICE) the log is copied under a temporary name
// beside the target, ".NAME.tulstore-XXXXXX", created exclusively and
// locked while it lives; the source is held open denying write sharing
// from before the first byte is read until its name is gone, so no Windows
// program can write to it meanwhile, and a writer the system cannot see (a
// process of another system on a share) is caught by its size and times,
// checked against the name after the copy.  The copy is given the log's
// times, synced, renamed into place without replacing, and only then is the
// source removed; on any failure the copy is removed and the log kept.
// Temporaries of killed moves are removed by a later move into the same
// folder once provably dead (fs::remove_dead_leftovers).
//
// A read-only log on another volume is refused before anything is copied:
// Windows would not let it be removed, and a copy left under the dated name
// would stop that day's run.  Within a volume a read-only log is renamed as
// any other.
#include <windows.h>

#include <string>
#include <vector>

#include "fs.h"
#include "platform.h"
#include "temp_name.h"
#include "text_win32.h"

namespace {

// The Win32 code of a failed operation of the file-system interface, which
// keeps GetLastError's value; what it reports without one is named here.
DWORD code_of(const fs::Result& r) {
  if (r.error == fs::Error::kNotRegular) return ERROR_ACCESS_DENIED;  // a folder, device, link
  if (r.error == fs::Error::kExists) return ERROR_ALREADY_EXISTS;     // CREATE_NEW says 80
  if (r.error == fs::Error::kUntrustedLink) return ERROR_ACCESS_DENIED;  // another user's link
  if (r.code != 0) return static_cast<DWORD>(r.code);
  switch (r.error) {
    case fs::Error::kNoSpace: return ERROR_DISK_FULL;
    case fs::Error::kBusy: return ERROR_SHARING_VIOLATION;
    case fs::Error::kShortRead: return ERROR_HANDLE_EOF;
    default: return ERROR_GEN_FAILURE;
  }
}

// Gives `out` the contents and times of `in`, and syncs it.
fs::Result copy_file(const fs::File& in, const fs::File& out) {
  std::vector<char> buffer(1 << 18);
  for (uint64_t offset = 0;;) {
    size_t done = 0;
    fs::Result r = fs::read_at(in, buffer.data(), buffer.size(), offset, &done);
    if (!r.ok()) return r;
    if (done == 0) break;
    r = fs::write_at(out, buffer.data(), done, offset);
    if (!r.ok()) return r;
    offset += done;
  }
  const fs::Result r = fs::copy_times(in, out);
  return r.ok() ? fs::sync(out) : r;
}

// Where a name is: the folder holding it, opened by fs::open_parent's
// walk, and its last part.  Every step of a move is done in these folders,
// through their handles.
struct Place {
  fs::Folder folder;
  std::string name;
};

// The move between volumes.  Returns 0, or the Win32 code of the failure;
// the source is then as it was and nothing of ours is left behind.
DWORD move_by_copy(const Place& from, const Place& to) {
  // 1. Held denying write sharing (a log open for writing is refused with
  //    ERROR_SHARING_VIOLATION), a regular file, not read-only.
  fs::File in;
  fs::FileInfo before;
  fs::Result r = fs::open_in(from.folder, from.name, fs::Access::kReadNoWriters, &in);
  if (r.ok()) r = fs::info(in, &before);
  if (!r.ok()) return code_of(r);
  if (before.attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;

  // 2. A taken name is reported before anything is copied; the rename below
  //    is what makes sure it is never replaced.
  fs::FileInfo existing;
  if (fs::info_in(to.folder, to.name, &existing).ok()) return ERROR_ALREADY_EXISTS;

  // 3. The temporary: created exclusively, locked while it lives.
  fs::File out;
  std::string temp_name;
  r = fs::create_beside_in(to.folder, "." + to.name, platform::kTempInfix, 0600, &out, &temp_name);
  if (!r.ok()) return code_of(r);
  fs::CreatedFile temp(to.folder, temp_name);
  fs::FileInfo created;
  if (fs::lock(out, fs::LockKind::kExclusive, 0, 0, nullptr).ok() && fs::info(out, &created).ok())
    fs::remove_dead_leftovers(
        to.folder,
        [&](const std::string& name) { return name != temp_name && platform::is_temp_name(name); },
        created.mtime_sec);

  // 4. A log written or replaced under its name while it was copied would
  //    lose what came after the copy: refuse it.
  r = copy_file(in, out);
  fs::FileInfo after, named;
  if (r.ok()) r = fs::info(in, &after);
  if (r.ok()) r = fs::info_in(from.folder, from.name, &named);
  if (!r.ok()) return code_of(r);
  if (!fs::same_file_unchanged(before, after) || !fs::same_file_unchanged(before, named) ||
      !fs::no_writers_since(in).ok())
    return ERROR_SHARING_VIOLATION;

  // 5. Into place, the name made durable, and only then is the source
  //    removed, still held so that nobody opens it for writing first.
  r = fs::rename_in(to.folder, temp_name, to.folder, to.name);
  if (!r.ok()) return code_of(r);
  temp.release();
  fs::CreatedFile target(to.folder, to.name);
  r = fs::sync_folder(to.folder);
  if (r.ok()) r = out.close();
  if (r.ok()) r = fs::remove_in(from.folder, from.name);
  if (!r.ok()) return code_of(r);
  target.release();
  in.close();
  fs::sync_folder(from.folder);  // the move is done; this only hastens it
  return 0;
}

// A part of `path` longer than a volume's names may be (255 UTF-16 units):
// the name is too long, whatever the prefix that lifts the path's limit.
bool has_overlong_part(const std::string& path) {
  std::wstring w;
  if (!text::widen(path, &w)) return false;  // refused as a bad name later
  size_t length = 0;
  for (wchar_t c : w) {
    length = c == L'/' || c == L'\\' ? 0 : length + 1;
    if (length > 255) return true;
  }
  return false;
}

// The move, in the folders of both names: a rename, or between volumes a
// copy.  A folder on either path that is another user's junction or link
// is access denied.
DWORD move_file(const std::string& from, const std::string& to) {
  if (has_overlong_part(from)) return ERROR_FILENAME_EXCED_RANGE;
  Place source, target;
  fs::Result r = fs::open_parent(from, &source.folder, &source.name);
  if (r.ok()) r = fs::open_parent(to, &target.folder, &target.name);
  fs::FileInfo info;
  if (r.ok()) r = fs::info_in(source.folder, source.name, &info);
  if (!r.ok()) return code_of(r);
  if (info.directory) return ERROR_ACCESS_DENIED;
  r = fs::rename_in(source.folder, source.name, target.folder, target.name);
  if (r.error == fs::Error::kCrossDevice) return move_by_copy(source, target);
  return r.ok() ? 0 : code_of(r);
}

}  // namespace

namespace platform {

int rename(const char* from, const char* to) {
  const DWORD code = move_file(from, to);
  ::SetLastError(code);
  return code == 0 ? 0 : -1;
}

}  // namespace platform
