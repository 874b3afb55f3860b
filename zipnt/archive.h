// Opening an archive under its lock, and storing files in it.
#ifndef ZIPNT_ARCHIVE_H_
#define ZIPNT_ARCHIVE_H_

#include <cstdio>
#include <string>
#include <vector>

#include "file.h"
#include "status.h"

namespace zipnt {

// An existing archive, open and locked, with any interrupted update rolled
// back.  The lock (flock on the archive itself) is held until `fd` closes.
struct LockedArchive {
  Fd fd;
  bool writable = false;
  bool missing = false;  // set when opening failed because there is no such file
};

// Opens `path` for reading and writing (or, when `read_only_ok` and write
// access is refused, for reading), waits for its lock (exclusive, or shared
// when read-only) and rolls back a hot journal.  Fails with kArchiveMissing
// (and `missing` set) when there is no such file.
Status open_locked(const std::string& path, bool read_only_ok, LockedArchive* archive);

struct AddOptions {
  std::string archive;             // the archive's path, extension included
  std::vector<std::string> files;  // stored under their base names
  int level = 6;                   // deflate level, 1 to 9
  bool move = false;               // remove each file once the archive holding it is durable
  bool quiet = false;              // no summary lines
  bool progress = false;           // a progress line on stderr for large files
};

// Stores every file in one atomic update: afterwards either all of them are
// entries of a durable archive, or the archive is byte for byte as it was.
// A file whose name is already an entry, a source that is unreadable or
// changes while it is read, a damaged archive, and a failed write or sync
// each leave the archive as it was and every source in place.  A missing
// archive is created whole under a temporary name and linked into place
// without replacing one that appeared meanwhile.  Summary lines go to `out`.
Status add_files(const AddOptions& options, std::FILE* out);

}  // namespace zipnt

#endif  // ZIPNT_ARCHIVE_H_
