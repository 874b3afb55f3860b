// tulstore's move, the same on every platform (see move.h).
//
// Across filesystems the log is copied under a temporary name beside the
// target, ".NAME.tulstore-XXXXXX" (temp_name.h), created exclusively and
// locked while it lives.  The source is held guarded against writers
// (fs::Access::kReadNoWriters: a share mode that lets no writer in on
// Windows, a read lease on Linux where one can be had) from before the first
// byte is read until its name is gone, and a writer the guard cannot see is
// caught by the size and times, checked against the name after the copy.
// The copy is given the source's permission bits (never set-user-ID,
// set-group-ID or sticky), times and kept attributes, synced, renamed into
// place without replacing, checked to be the copy, and only then is the
// source removed; on any failure the copy is removed and the log kept.
// Temporaries of killed moves are removed by a later move into the same
// folder once provably dead (fs::remove_dead_leftovers).
#include "move.h"

#include <cstdint>
#include <vector>

#include "temp_name.h"

namespace platform {

namespace {

// FileInfo::attributes' read-only bit (a DOS attribute; 0 on POSIX).
const uint32_t kReadOnlyAttribute = 0x1;

// The permission bits a copy takes from its source: never set-user-ID,
// set-group-ID or sticky, which on a file the run owns would make another
// user's program run as the run's user.
const uint32_t kCopiedModeBits = 0777;

MoveResult ended(MoveEnd end) { return MoveResult{end, fs::Result{}}; }

// A failed operation: refused where it says the name is no regular file or
// lies behind another user's link, else failed with its code.
MoveResult failed(const fs::Result& r) {
  if (r.error == fs::Error::kNotRegular || r.error == fs::Error::kUntrustedLink)
    return ended(MoveEnd::kRefused);
  if (r.error == fs::Error::kBusy) return ended(MoveEnd::kChanged);
  return MoveResult{MoveEnd::kFailed, r};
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

// Gives `out` the contents, times and kept attributes of `in` and the
// permissions `mode`, and syncs it.  A write past a file size limit fails
// (EFBIG on POSIX, as SIGXFSZ is ignored from the start:
// common/process_start.h).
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

// Opens the source guarded against writers where the platform can; `*guarded`
// says whether it was.
fs::Result open_source(const Place& from, fs::File* in, bool* guarded) {
  fs::Result r = fs::open_in(from.folder, from.name, fs::Access::kReadNoWriters, in);
  *guarded = r.ok();
  if (r.error == fs::Error::kUnsupported)
    r = fs::open_in(from.folder, from.name, fs::Access::kRead, in);
  return r;
}

// Creates the temporary beside the target, locks it, and removes the dead
// moves' leftovers in that folder.  Without locks on this filesystem no
// temporary is ever found dead, so a failed lock costs only the clean-up.
fs::Result create_temporary(const Place& to, fs::File* out, std::string* temp_name,
                            fs::FileInfo* created) {
  fs::Result r =
      fs::create_beside_in(to.folder, "." + to.name, kTempInfix, 0600, out, temp_name);
  if (!r.ok()) return r;
  r = fs::info(*out, created);
  if (!r.ok()) {
    fs::remove_in(to.folder, *temp_name);
    return r;
  }
  const std::string own = *temp_name;
  if (fs::lock(*out, fs::LockKind::kExclusive, 0, 0, nullptr).ok())
    fs::remove_dead_leftovers(
        to.folder, [&](const std::string& name) { return name != own && is_temp_name(name); },
        created->mtime_sec);
  return r;
}

// The move across filesystems.  The copy is renamed into place without
// replacing, so the target's name only ever shows a whole copy.  A move
// killed before that leaves its temporary, which a later move into the same
// folder removes; one killed between the rename and the source's removal
// leaves the log under both names, the target whole.
MoveResult move_by_copy(const Place& from, const Place& to) {
  // 1. A regular file, opened without blocking, guarded where it can be: a
  //    log that a writer still holds open would lose every line written
  //    after the copy, so it is refused as one that changed.
  fs::File in;
  fs::FileInfo before;
  bool guarded = false;
  fs::Result r = open_source(from, &in, &guarded);
  if (r.ok()) r = fs::info(in, &before);
  if (!r.ok()) return failed(r);
  if (before.attributes & kReadOnlyAttribute) return ended(MoveEnd::kRefused);

  // 2. A taken name is reported before anything is copied; the rename below
  //    is what makes sure it is never replaced.
  fs::FileInfo existing;
  if (fs::info_in(to.folder, to.name, &existing).ok()) return ended(MoveEnd::kExists);

  // 3. The temporary, private until the source's permissions are applied.
  fs::File out;
  std::string temp_name;
  fs::FileInfo created;
  r = create_temporary(to, &out, &temp_name, &created);
  if (!r.ok()) return failed(r);
  fs::CreatedFile temp(to.folder, temp_name);

  // 4. A log written or replaced under its name while it was copied would
  //    lose what came after the copy: refuse it.
  r = copy_file(in, mode_moved(from, to, before, created.group), out);
  fs::FileInfo after, named;
  if (r.ok()) r = fs::info(in, &after);
  if (r.ok()) r = fs::info_in(from.folder, from.name, &named);
  if (!r.ok()) return failed(r);
  if (!fs::same_file_unchanged(before, after) || !fs::same_file_unchanged(before, named) ||
      (guarded && !fs::no_writers_since(in).ok()))
    return ended(MoveEnd::kChanged);

  // 5. Into place, checked to hold our copy (whoever may rename files in
  //    the folder could swap another in for the temporary, and the log would
  //    be removed with no copy of it filed), the name made durable, and only
  //    then is the source removed, still guarded, the lock held until the
  //    temporary's name is gone.
  r = fs::rename_in(to.folder, temp_name, to.folder, to.name);
  if (r.error == fs::Error::kNotFound) return ended(MoveEnd::kChanged);  // renamed away meanwhile
  if (!r.ok()) return failed(r);
  temp.release();
  fs::FileInfo published;
  r = fs::info_in(to.folder, to.name, &published);
  if (!r.ok()) return failed(r);
  if (!fs::same_file(created, published)) return ended(MoveEnd::kChanged);
  fs::CreatedFile target(to.folder, to.name);
  r = fs::sync_folder(to.folder);
  if (r.ok()) r = out.close();
  if (r.ok() && guarded && !fs::no_writers_since(in).ok()) return ended(MoveEnd::kChanged);
  if (r.ok()) r = fs::remove_in(from.folder, from.name);
  if (!r.ok()) return failed(r);
  target.release();
  in.close();
  fs::sync_folder(from.folder);  // the move is done; this only hastens it
  return ended(MoveEnd::kMoved);
}

// The move within one filesystem: one rename, of a regular file that is
// not read-only.  The log is opened first, guarded against writers where
// the platform can (open_source): Win32 refuses to move a file that another
// process has open without sharing its deletion, and a read lease on Linux
// tells the same, so a log its writer holds open is refused as in use
// (kChanged) and left where its writer writes.  It is checked and narrowed
// to mode_moved (which changes nothing where it is: the bits taken were of
// no use to anyone there), and the guard is held across the rename.  What
// the rename moved must then be that file, and no writer may have opened it
// meanwhile: another file swapped in between (a link or a FIFO planted in a
// shared log folder), or a writer that broke the guard, puts the name back,
// refused as changed.  `*across` is set when the names are on two
// filesystems, for a copy instead (nothing done).
MoveResult move_by_rename(const Place& from, const Place& to, bool* across) {
  *across = false;
  fs::File log;
  fs::FileInfo checked, moved;
  bool guarded = false;
  fs::Result r = open_source(from, &log, &guarded);
  if (r.ok()) r = fs::info(log, &checked);
  if (!r.ok()) return failed(r);
  if (checked.attributes & kReadOnlyAttribute) return ended(MoveEnd::kRefused);
  const uint32_t mode = mode_moved(from, to, checked, checked.group);
  if (mode != checked.mode && !(r = fs::set_mode(log, mode)).ok()) return failed(r);
  r = fs::rename_in(from.folder, from.name, to.folder, to.name);
  if (r.error == fs::Error::kCrossDevice) {
    *across = true;
    return ended(MoveEnd::kFailed);
  }
  if (!r.ok()) return failed(r);
  r = fs::info_in(to.folder, to.name, &moved);
  const bool same = r.ok() && fs::same_file(checked, moved);
  if (same && (!guarded || fs::no_writers_since(log).ok())) return ended(MoveEnd::kMoved);
  if (fs::rename_in(to.folder, to.name, from.folder, from.name).ok()) fs::sync_folder(from.folder);
  return r.ok() ? ended(MoveEnd::kChanged) : failed(r);
}

}  // namespace

// The folder rule of zipnt's archives applies before anything moves: into a
// folder that others may write and that is not sticky the log would be
// left (when the store fails) where anyone could remove or replace it.
MoveResult move_in_folders(const std::string& from, const std::string& to) {
  Place source, target;
  fs::Result r = fs::open_parent(from, &source.folder, &source.name);
  if (r.ok()) r = fs::open_parent(to, &target.folder, &target.name);
  fs::FileInfo folder;
  if (r.ok()) r = fs::info(target.folder.file(), &folder);
  if (!r.ok()) return failed(r);
  if (fs::others_may_replace_in(folder)) return ended(MoveEnd::kRefused);
  bool across = false;
  const MoveResult moved = move_by_rename(source, target, &across);
  return across ? move_by_copy(source, target) : moved;
}

}  // namespace platform
