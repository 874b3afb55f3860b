// Storing files in an archive.
#ifndef ZIPNT_ARCHIVE_H_
#define ZIPNT_ARCHIVE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fs.h"
#include "locked_archive.h"
#include "status.h"

namespace zipnt {

struct AddOptions {
  std::string archive;             // the archive's path, extension included
  std::vector<std::string> files;  // stored under their base names
  int level = 6;                   // deflate level, 1 to 9
  unsigned threads = 0;            // compressing threads; 0: the cores we may use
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
// readable by more users than a file stored in it is written anew with
// narrower permissions and renamed over the old one, so that no descriptor
// opened before reads the new entries.
// Summary lines go to `out`.
Status add_files(const AddOptions& options, std::FILE* out);

}  // namespace zipnt

#endif  // ZIPNT_ARCHIVE_H_
