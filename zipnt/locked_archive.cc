// Opening an archive under its lock, shared by the readers and the writer.
//
// The name is opened (never following a link), checked, locked with a
// bounded wait, and checked again: another run may have renamed a new
// archive into place, or rolled one back, while we waited.  Any hot journal
// is then rolled back (journal.h) before the caller reads a byte.
#include "locked_archive.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "journal.h"

namespace zipnt {

namespace {

// After this long a wait for the lock is announced.
const int64_t kAnnounceWaitMs = 1000;

// Opens the archive of `place` for reading (and writing when `write`),
// named `place.path` for messages.
fs::Result open_in_place(const ArchivePlace& place, bool write, fs::File* file) {
  fs::Result r = fs::open_in(place.folder, place.name,
                             write ? fs::Access::kReadWrite : fs::Access::kRead, file);
  if (r.ok()) file->set_path(place.path);
  return r;
}

// Opens the archive once, for reading and writing when `write` (a reader
// that may not write goes on read-only), else for reading.
Status open_once(bool write, bool read_only, LockedArchive* archive) {
  const ArchivePlace& place = archive->place;
  const std::string& path = place.path;
  archive->writable = write;
  fs::Result r = open_in_place(place, write, &archive->file);
  if (r.error == fs::Error::kAccess && write && read_only) {
    archive->writable = false;
    r = open_in_place(place, false, &archive->file);
  }
  fs::FileInfo named;
  if (r.error == fs::Error::kNotRegular && fs::info_in(place.folder, place.name, &named).ok()) {
    if (named.symlink)
      return Status::failure(kUntrusted, path, "is a symbolic link; not used as an archive");
    if (named.directory) return Status::failure(kArchiveMissing, path, "cannot open: is a folder");
    return Status::failure(kBadArchive, path, "not a regular file");
  }
  if (!r.ok()) {
    archive->missing = r.error == fs::Error::kNotFound;
    return Status::from_fs(kArchiveMissing, path, "cannot open", r);
  }
  r = fs::info(archive->file, &archive->info);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot stat", r);
  return Status::success();
}

// An archive we write must be ours or belong to the owner of its folder,
// the folder its path reaches (a link on the way is another's than the
// folder's: its owner's is no say): anything else was put there by someone
// we should not write for.
bool trusted_owner(const ArchivePlace& place, const fs::FileInfo& info) {
  fs::FileInfo folder;
  const fs::Result r = place.folder.file().valid()
                           ? fs::info(place.folder.file(), &folder)
                           : fs::path_info_following(fs::parent_dir(place.path), &folder);
  return info.owner == fs::effective_user() || (r.ok() && info.owner == folder.owner);
}

}  // namespace

Status open_archive_folder(const std::string& path, ArchivePlace* place) {
  // Where folders carry no bits to judge the folder reached by (Windows), a
  // folder on the way that is another user's junction or link would have the
  // archive written where they chose: refused, as on a FILE's way.
  std::string refused;
  fs::Folder opened;
  std::string name;
  fs::Result r = fs::open_way(path, &opened, &name, &refused);
  if (r.error == fs::Error::kUntrustedLink)
    return Status::failure(kUntrusted, path,
                           "not written to: the folder " + refused +
                               " on its path is a symbolic link owned by another user; not "
                               "followed");
  if (!r.ok()) {
    *place = place_by_path(path);
    return Status::success();  // opening the archive reports it
  }
  *place = ArchivePlace{path, std::move(opened), name};
  const std::string folder = fs::parent_dir(path);
  // The folder reached, whatever links led there, is judged by its bits.
  fs::FileInfo info;
  r = fs::info(place->folder.file(), &info);
  if (!r.ok()) return Status::success();  // opening the archive reports it
  if (!fs::others_may_replace_in(info)) return Status::success();
  return Status::failure(kUntrusted, path,
                         "not written to: its folder " + folder +
                             " is writable by others and not sticky, so anyone could replace "
                             "the archive or its journal (make it private with 'chmod o-w', or "
                             "sticky with 'chmod +t')");
}

namespace {

// Milliseconds left until `deadline`, never below 0.
int64_t left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left > 0 ? static_cast<int64_t>(left) : 0;
}

// Whether the environment says that `info`'s archive is held for us
// (kHeldArchiveVariable).
bool held_for_us(const fs::FileInfo& info) {
  const char* held = std::getenv(kHeldArchiveVariable);
  if (held == nullptr) return false;
  const std::string value = held, id = held_archive_id(info);
  return value.compare(0, id.size(), id) == 0 &&
         (value.size() == id.size() || value[id.size()] == ':');
}

// Waits for the lock of `kind`; a shared one beside the holder when the
// archive is held for us.
Status wait_for_lock(const std::string& path, const LockedArchive& archive, fs::LockKind kind,
                     int64_t left_ms, int64_t wait_ms) {
  auto announce = [&](const std::string& holder) {
    note(path,
         "waiting for the lock held by " + (holder.empty() ? std::string("another run") : holder));
  };
  const fs::Result r =
      kind == fs::LockKind::kShared && held_for_us(archive.info)
          ? fs::lock_shared_beside_holder(archive.file, left_ms, kAnnounceWaitMs, announce)
          : fs::lock(archive.file, kind, left_ms, kAnnounceWaitMs, announce);
  if (r.error == fs::Error::kBusy)
    return Status::failure(kLockTimeout, path,
                           "another process held the lock for longer than " +
                               std::to_string(wait_ms / 1000) + " s; nothing was changed");
  if (!r.ok()) return Status::from_fs(kOtherFailure, path, "cannot lock", r);
  return Status::success();
}

// What a writer checks of the archive it opened: its owner and its names.
Status check_to_write(bool read_only, LockedArchive* archive) {
  const std::string& path = archive->place.path;
  if (archive->writable && !trusted_owner(archive->place, archive->info)) {
    if (!read_only)
      return Status::failure(kUntrusted, path,
                             "is owned by another user than its folder's; not written to");
    archive->file.close();
    archive->writable = false;
    fs::Result r = open_in_place(archive->place, false, &archive->file);
    if (!r.ok()) return Status::from_fs(kArchiveMissing, path, "cannot open", r);
  }
  if (archive->writable && archive->info.links != 1)
    return Status::failure(kUntrusted, path,
                           "has more than one name (hard links), so writing to it would change "
                           "another archive too; not written to");
  return Status::success();
}

}  // namespace

std::string held_archive_id(const fs::FileInfo& info) {
  return std::to_string(info.device) + ":" + std::to_string(info.inode);
}

Status open_locked(const std::string& path, bool read_only, int64_t wait_ms,
                   LockedArchive* archive) {
  // One bound for the whole wait, however often the archive is opened again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // A reader reads what the path names, past any link, as before: only a
  // writer refuses the folder.
  Status status = open_archive_folder(path, &archive->place);
  if (!status.ok() && read_only) {
    archive->place = place_by_path(path);
    status = Status::success();
  }
  if (!status.ok()) return status;
  const ArchivePlace& place = archive->place;
  // Readers open read-only and share the lock; a reader turns writer only
  // to roll back a journal it trusts.
  bool exclusive = !read_only;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kOpenAttempts)
      return Status::failure(kOtherFailure, path, "keeps changing while it is opened");
    status = open_once(exclusive, read_only, archive);
    if (status.ok()) status = check_to_write(read_only, archive);
    if (!status.ok()) return status;
    const bool exclusive_now = exclusive && archive->writable;
    status = wait_for_lock(path, *archive,
                           exclusive_now ? fs::LockKind::kExclusive : fs::LockKind::kShared,
                           left_until(deadline), wait_ms);
    if (!status.ok()) return status;
    // The name may have been given to another file while we waited.
    fs::FileInfo named;
    if (!fs::info_in(place.folder, place.name, &named).ok() || !fs::same_file(named, archive->info))
      continue;
    if (read_only) {
      // Under the shared lock no writer is at work: a journal is hot, or planted.
      bool present = false;
      status = from_zip_error(check_journal(place, archive->info, &present));
      if (!status.ok()) {
        warn(status);
        return Status::success();
      }
      if (!present) return Status::success();
      if (!exclusive) {
        exclusive = true;
        archive->file.close();
        continue;
      }
    }
    Recovery found = Recovery::kNothing;
    status = from_zip_error(recover(place, archive->file, archive->writable, &found));
    const bool rolled_back = status.ok();
    if (!status.ok() && read_only && found == Recovery::kJournalKept) {
      warn(status);
      status = Status::success();
    }
    if (rolled_back && read_only && archive->writable) {
      // Rolled back: a reader goes on as readers do, read-only under the
      // shared lock, so that other readers are not kept out and `-c`'s
      // command gets no descriptor it could write through.
      exclusive = false;
      archive->file.close();
      continue;
    }
    if (status.ok()) fs::info(archive->file, &archive->info);
    return status;
  }
}

}  // namespace zipnt
