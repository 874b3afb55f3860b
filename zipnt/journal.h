// The rollback journal that makes an append to an archive atomic.
//
// Files: ARCHIVE and ARCHIVE-journal beside it.
//
// An append overwrites the archive from the start of its central directory
// (offset C) to its end (length L): the directory and end records are
// written anew after the new entries.  Before the archive is touched, the
// journal saves those bytes:
//
//   offset size
//        0    8  magic "zipntJ1\n"
//        8    8  device of the archive       } the journal belongs to this
//       16    8  inode of the archive        } file and no other
//       24    8  L, the archive's length before the append
//       32    8  C, where the saved bytes came from
//       40    4  CRC-32 of the saved bytes
//       44    4  CRC-32 of bytes 0 to 43
//       48  L-C  the saved bytes
//
// All numbers are little-endian.  Write order, and what a crash at each
// point leaves:
//
//   1. write the journal, sync it, sync the folder.  A crash here leaves a
//      journal that is short or fails its checksums, and an untouched
//      archive: the journal is simply removed.
//   2. append to the archive and sync it.  A crash here leaves a valid
//      journal: the saved bytes are written back at C, the archive is cut to
//      L and synced, and the journal is removed.  Rolling back twice is the
//      same as once.
//   3. remove the journal and sync the folder: this is the commit.  Before
//      the folder sync reaches the disk the journal may reappear after a
//      power loss; rolling back then restores the old archive, which is
//      still a whole archive, and the sources are still there (they are
//      removed only after the commit is durable).
//
// The journal is only read or written by a process holding the archive's
// lock, so a journal seen by such a process is "hot": its writer is gone.
#ifndef ZIPNT_JOURNAL_H_
#define ZIPNT_JOURNAL_H_

#include <cstdint>
#include <string>

#include "file.h"
#include "status.h"

namespace zipnt {

std::string journal_path(const std::string& archive);

// An update in progress.  One that is neither committed nor rolled back when
// the object goes (an exception) is rolled back then; should that fail too,
// the journal stays hot for the next run.
class Journal {
 public:
  Journal() = default;
  ~Journal() {
    if (active_) roll_back();
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Saves bytes [from, length) of the archive open on `archive_fd` and makes
  // the journal durable (step 1).
  Status begin(const std::string& archive, int archive_fd, uint64_t from, uint64_t length);

  // Removes the journal (step 3): the archive as it is now is committed.
  Status commit();

  // Puts the saved bytes back, cuts the archive to its old length, syncs it,
  // and removes the journal.
  Status roll_back();

  bool active() const { return active_; }

 private:
  std::string archive_;
  std::string path_;
  int archive_fd_ = -1;
  uint64_t from_ = 0;
  uint64_t length_ = 0;
  std::string saved_;
  bool active_ = false;
};

// Rolls back the hot journal of the archive open on `archive_fd`, if there
// is one: the archive is then as it was before the interrupted append.  A
// journal that is incomplete (the crash came before the archive was touched)
// or that belongs to another file is removed.  `writable` says whether
// `archive_fd` may be written; a hot journal with a read-only descriptor is a
// failure.  The caller holds the archive's lock.
Status recover(const std::string& archive, int archive_fd, bool writable);

}  // namespace zipnt

#endif  // ZIPNT_JOURNAL_H_
