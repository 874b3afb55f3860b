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
//        0    8  magic "zipntJ2\n"
//        8    8  L, the archive's length before the append
//       16    8  C, where the saved bytes came from
//       24    8  A, the length of the anchor: the archive's bytes [C-A, C)
//       32    4  CRC-32 of the anchor                } bind the journal to
//       36    4  CRC-32 of the saved bytes           } what the archive holds
//       40    4  zero
//       44    4  CRC-32 of bytes 0 to 43
//       48  L-C  the saved bytes
//
// All numbers are little-endian.  The journal is bound to its archive by
// content, not by device and inode numbers, so that it still applies after
// the folder is copied or restored, or the disk is numbered anew.
//
// Invariants, checked where the archive's writes go out (Journal::write):
//   1. No byte of the archive below C is ever written by an update.  So
//      the anchor, read from the archive before the update, still matches
//      after any crash, and the entries already stored are never at risk.
//   2. No write reaches the archive unless the journal is whole and synced,
//      and its folder synced, on disk.
// A write that would break either fails the update, which is rolled back.
//
// Write order, and what a crash at each point leaves:
//   1. write the journal, sync it, sync the folder.  A crash here leaves a
//      journal that is short or fails its checksums, and an untouched
//      archive: the journal provably has nothing to undo and is removed.
//   2. write the new entries and index from C on and sync the archive.  A
//      crash here leaves a whole journal: the saved bytes are written back
//      at C, the archive is cut to L and synced, and the journal is
//      removed.  Rolling back twice is the same as once.
//   3. remove the journal: the update is committed.  Should the folder
//      sync after it fail, or power be lost before it reaches the disk,
//      the journal may come back and roll the update back; the sources are
//      therefore removed only after that sync succeeded.
//
// A journal is applied only when it is a regular file (never a link),
// owned by the archive's owner or by us, and not writable by group or
// others: anyone else could forge one.  A journal that is whole but does
// not match the archive, that cannot be read, or is not trusted is kept,
// the archive is left alone, and the run says what to do.
//
// The journal is only read or written by a process holding the archive's
// lock, so a journal seen by such a process is "hot": its writer is gone.
#ifndef ZIPNT_JOURNAL_H_
#define ZIPNT_JOURNAL_H_

#include <cstdint>
#include <string>

#include "archive_output.h"
#include "fs.h"
#include "status.h"

namespace zipnt {

std::string journal_path(const std::string& archive);

// An update in progress on an archive that is open and locked.  One that
// is neither committed nor rolled back when the object goes (a failure, an
// exception) is rolled back then; should that fail too, the journal stays
// hot for the next run.
class Journal : public ArchiveOutput {
 public:
  Journal(std::string archive, const fs::File& file) : archive_(std::move(archive)), file_(file) {}
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Saves bytes [from, length) of the archive, which are `saved` when
  // given (read from the archive otherwise), and makes the journal durable
  // (step 1).  From here on, writes below `from` are refused.
  Status begin(uint64_t from, uint64_t length, const std::string* saved = nullptr);

  // The one way an update changes the archive: refused unless the journal
  // is durable and the write lies at or above the saved offset.
  Status write(const void* data, size_t size, uint64_t offset) override;

  // Syncs the archive.
  Status sync() override;

  // Removes the journal (step 3): the archive as it is now is committed.
  // `*durable` tells whether the removal reached the disk (the folder was
  // synced); when it is false the update may still be rolled back by a
  // later run after a power loss.  Fails only when the journal could not be
  // removed, in which case the update is still to be rolled back.
  Status commit(bool* durable);

  // Puts the saved bytes back, cuts the archive to its old length, syncs it,
  // and removes the journal.
  Status roll_back();

 private:
  enum class State { kNone, kDurable, kCommitted };

  std::string archive_;
  const fs::File& file_;
  std::string path_;
  uint64_t from_ = 0;
  uint64_t length_ = 0;
  std::string record_;  // as written to the journal: its header, then the saved bytes
  State state_ = State::kNone;
};

// What recover() found.
enum class Recovery { kNothing, kRolledBack, kRemovedIncomplete };

// Rolls back the hot journal of the archive open (and locked) on `file`,
// if there is one: the archive is then as it was before the interrupted
// update.  A journal written only in part is removed.  A journal that is
// not trusted, cannot be read or does not match the archive is kept and
// reported as a failure; so is a hot journal when `writable` is false.
Status recover(const std::string& archive, const fs::File& file, bool writable,
               Recovery* found = nullptr);

}  // namespace zipnt

#endif  // ZIPNT_JOURNAL_H_
