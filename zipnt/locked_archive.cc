// Opening an archive under its lock, shared by the readers and the writer.
//
// The name is opened (never following a link), checked, locked with a
// bounded wait, and checked again: another run may have renamed a new
// archive into place, or rolled one back, while we waited.  Any hot journal
// is then rolled back (journal.h) before the caller reads a byte.
#include "locked_archive.h"

#include <cstdio>

#include "journal.h"
#include "printable.h"

namespace zipnt {

namespace {

// How often an archive that another process changes under us is opened again.
const int kAttempts = 8;
// After this long a wait for the lock is announced.
const int64_t kAnnounceWaitMs = 1000;

// Opens `path` once: Opened with the file and its state, or a failure.
Status open_once(const std::string& path, bool read_only, LockedArchive* archive) {
  archive->writable = true;
  fs::Result r = fs::open(path, fs::Access::kReadWrite, &archive->file);
  if (r.error == fs::Error::kAccess && read_only) {
    archive->writable = false;
    r = fs::open(path, fs::Access::kRead, &archive->file);
  }
  fs::FileInfo named;
  if (r.error == fs::Error::kNotRegular && fs::path_info(path, &named).ok()) {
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

// An archive we write must be ours or belong to the owner of its folder:
// anything else was put there by someone we should not write for.
bool trusted_owner(const std::string& path, const fs::FileInfo& info) {
  fs::FileInfo folder;
  return info.owner == fs::effective_user() ||
         (fs::path_info(fs::parent_dir(path), &folder).ok() && info.owner == folder.owner);
}

Status wait_for_lock(const std::string& path, const LockedArchive& archive, fs::LockKind kind,
                     int64_t wait_ms) {
  fs::Result r = fs::lock(archive.file, kind, wait_ms, kAnnounceWaitMs, [&](const std::string& holder) {
                            std::fprintf(stderr, "zipnt: %s: waiting for the lock held by %s\n",
                                         common::printable(path).c_str(),
                                         holder.empty() ? "another run" : holder.c_str());
                          });
  if (r.error == fs::Error::kBusy)
    return Status::failure(kLockTimeout, path,
                           "another process held the lock for longer than " +
                               std::to_string(wait_ms / 1000) + " s; nothing was changed");
  if (!r.ok()) return Status::from_fs(kOtherFailure, path, "cannot lock", r);
  return Status::success();
}

}  // namespace

Status open_locked(const std::string& path, bool read_only, int64_t wait_ms,
                   LockedArchive* archive) {
  // Readers share the lock, unless there is a journal to roll back.
  bool exclusive = !read_only;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts)
      return Status::failure(kOtherFailure, path, "keeps changing while it is opened");
    Status status = open_once(path, read_only, archive);
    if (!status.ok()) return status;
    if (archive->writable && !trusted_owner(path, archive->info)) {
      if (!read_only)
        return Status::failure(kUntrusted, path,
                               "is owned by another user than its folder's; not written to");
      archive->file.close();
      archive->writable = false;
      fs::Result r = fs::open(path, fs::Access::kRead, &archive->file);
      if (!r.ok()) return Status::from_fs(kArchiveMissing, path, "cannot open", r);
    }
    const bool exclusive_now = exclusive && archive->writable;
    status = wait_for_lock(path, *archive,
                           exclusive_now ? fs::LockKind::kExclusive : fs::LockKind::kShared, wait_ms);
    if (!status.ok()) return status;
    // The name may have been given to another file while we waited.
    fs::FileInfo named;
    if (!fs::path_info(path, &named).ok() || !fs::same_file(named, archive->info)) continue;
    if (!exclusive_now && archive->writable &&
        fs::path_info(journal_path(path), &named).error != fs::Error::kNotFound) {
      exclusive = true;
      archive->file.close();
      continue;
    }
    status = recover(path, archive->file, archive->writable);
    if (!status.ok() && read_only && status.path == journal_path(path)) {
      report(Status::failure(status.code, status.path, "warning: " + status.reason));
      status = Status::success();
    }
    if (status.ok()) fs::info(archive->file, &archive->info);
    return status;
  }
}


}  // namespace zipnt
