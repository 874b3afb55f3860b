// Opening an archive under its lock, and storing files in it.
#ifndef ZIPNT_ARCHIVE_H_
#define ZIPNT_ARCHIVE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fs.h"
#include "status.h"

namespace zipnt {

// How long a run waits for another's lock on the archive by default.
const int64_t kDefaultLockWaitMs = 5 * 60 * 1000;

// An existing archive, open and locked, with any interrupted update rolled
// back.  The lock is held until `file` closes.
struct LockedArchive {
  fs::File file;
  fs::FileInfo info;     // as opened
  bool writable = false;
  bool missing = false;  // set when opening failed because there is no such file
};

// Opens `path` for reading and writing (or, for a reader, `read_only`, for
// reading), waits at most `wait_ms` for its lock (exclusive, or shared for
// a reader) and rolls back a hot journal.  A symbolic link, or (to write)
// an archive owned by neither us nor its folder's owner, is refused with
// kUntrusted; no lock within `wait_ms` fails with kLockTimeout; no such file
// fails with kArchiveMissing and sets `missing`.  A reader goes on, with a
// warning, past a journal that is kept because it cannot be applied.
Status open_locked(const std::string& path, bool read_only, int64_t wait_ms,
                   LockedArchive* archive);

struct AddOptions {
  std::string archive;             // the archive's path, extension included
  std::vector<std::string> files;  // stored under their base names
  int level = 6;                   // deflate level, 1 to 9
  bool move = false;               // remove each file once the archive holding it is durable
  bool quiet = false;              // no summary lines
  bool progress = false;           // a progress line on stderr for large files
  int64_t wait_ms = kDefaultLockWaitMs;  // the longest wait for the archive's lock
};

// Stores every file in one atomic update: afterwards either all of them are
// entries of a durable archive, or the archive is byte for byte as it was.
// A file whose name is already an entry, a source that is unreadable or
// changes while it is read, a damaged archive, and a failed write or sync
// each leave the archive as it was and every source in place.  A missing
// archive is created whole under a temporary name and linked into place
// without replacing one that appeared meanwhile; it gets no wider
// permissions than the files stored in it, and an existing archive that is
// readable by more users than a file stored in it is narrowed first.
// Summary lines go to `out`.
Status add_files(const AddOptions& options, std::FILE* out);

// The infix of the temporary names a new archive is written under:
// ARCHIVE + kTemporaryInfix + six characters.
extern const char kTemporaryInfix[];

}  // namespace zipnt

#endif  // ZIPNT_ARCHIVE_H_
