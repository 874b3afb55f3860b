// Opening an existing archive under its lock, with any interrupted update
// rolled back: the transaction's side that readers and the writer share.
#ifndef ZIPNT_LOCKED_ARCHIVE_H_
#define ZIPNT_LOCKED_ARCHIVE_H_

#include <cstdint>
#include <string>

#include "fs.h"
#include "journal.h"
#include "status.h"

namespace zipnt {

// How long a run waits for another's lock on the archive by default.
const int64_t kDefaultLockWaitMs = 5 * 60 * 1000;

// How often an archive that another process changes under us is opened
// again: by open_locked, and by a run that finds it missing and another run
// creating it first.
const int kOpenAttempts = 8;

// An existing archive, open and locked, with any interrupted update rolled
// back.  The lock is held until `file` closes.
struct LockedArchive {
  ArchivePlace place;    // where it is (or, when missing, is to be made)
  fs::File file;
  fs::FileInfo info;     // as opened
  bool writable = false;
  bool missing = false;  // set when opening failed because there is no such file
};

// Opens the folder of the archive `path` that a writer writes in
// (fs::open_way) into `*place`.  An archive (a new one, one salvaged) is
// written only in a folder where nobody else can rename, replace or plant
// its files: one that others may write must be sticky; and (Windows) never
// past another user's junction or link.  kUntrusted otherwise, naming the
// folder and the fix.  A folder that cannot be opened leaves `*place` the
// path itself, for the steps after to report.
Status open_archive_folder(const std::string& path, ArchivePlace* place);

// The variable that tells a command run under `zipnt -c` (and the zipnt
// runs it starts) which archive is held for it, as held_archive_id gives
// it (on POSIX followed by ':' and the descriptor it inherited: see
// run_command.h): a reader of that archive then takes its shared lock beside the
// holder (fs::lock_shared_beside_holder) rather than behind a waiting
// writer, which waits for the holder.  Anyone may set it; it lets a reader
// do only what a reader can do anyway.
const char kHeldArchiveVariable[] = "ZIPNT_HELD_ARCHIVE";
std::string held_archive_id(const fs::FileInfo& info);

// Opens `path` (in archive->place, opened first: see
// open_archive_folder; a reader's is opened the same way, but never
// refused) for reading and writing (or, for a reader, `read_only`, for
// reading), waits at most `wait_ms` for its lock (exclusive, or shared for
// a reader) and rolls back a hot journal.  A symbolic link, or (to write)
// an archive owned by neither us nor its folder's owner, is refused with
// kUntrusted; no lock within `wait_ms` fails with kLockTimeout; no such file
// fails with kArchiveMissing and sets `missing`.  A reader goes on, with a
// warning, past a journal that is kept because it cannot be applied.  A
// reader ends read-only under the shared lock, also after it rolled back a
// journal under the exclusive one.
Status open_locked(const std::string& path, bool read_only, int64_t wait_ms,
                   LockedArchive* archive);

}  // namespace zipnt

#endif  // ZIPNT_LOCKED_ARCHIVE_H_
