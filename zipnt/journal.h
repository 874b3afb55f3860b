// The rollback journal that makes an append to an archive atomic, and the
// one account of what a crash leaves at each point of a run that stores
// files (archive.cc carries the steps out; fs_win32.cc adds what a sync
// means on Windows).
//
// Files, beside the archive:
//   ARCHIVE                the archive; every run that reads or writes it
//                          holds its lock.
//   ARCHIVE-journal        while an append is in progress: the bytes it
//                          overwrites.
//   ARCHIVE.zipnt-XXXXXX   while a whole archive is written (a new one, one
//                          written anew with narrower permissions, a
//                          salvaged one), locked by its writer.
// With -m, the sources too: removed only once the archive holding them is
// committed.
//
// An append overwrites the archive from the start of its central directory
// (offset C) to its end (length L): the directory and end records are
// written anew after the new entries.  Before the archive is touched, the
// journal saves those bytes:
//
//   offset size
//        0    8  magic "zipntJ3\n"
//        8    8  L, the archive's length before the append (L > C)
//       16    8  C, where the saved bytes came from
//       24    8  A = min(C, 64 KiB), the length of the anchor: bytes [C-A, C)
//       32    4  CRC-32 of the anchor
//       36    4  CRC-32 of the body (bytes 48 on)
//       40    4  P, the length of the update's first bytes
//       44    4  CRC-32 of bytes 0 to 43
//       48    P  the update's first bytes: the local header it writes at C,
//                up to the end of the name, CRC and sizes zeroed
//     48+P  L-C  the saved bytes, which end with end records placing the
//                directory at C
//
// All numbers are little-endian.  A journal is applied only when every
// claim holds and it is bound to the archive as this update left it: the
// anchor matches (the entries below C are those the update appended after)
// and at C lies either what was saved (the update wrote nothing there yet)
// or the update's first bytes (it did).  No other state of this archive or
// of another one matches: another file under the name holds other bytes at
// C, unless it holds, below C and at C, the very bytes this update meant to
// write.  The binding is by content, not by device and inode numbers, so
// that it still applies after the folder is copied or restored.  Journals
// of the older formats ("zipntJ1", "zipntJ2") could match other archives
// than their own, so they are never applied.  Their magic numbers stay,
// "zipntJ1" too although only builds before the first release wrote it,
// because a journal is removed only when it provably has nothing to undo:
// unrecognised, an older journal would be taken for a half-written one and
// removed, and it may hold the only copy of the bytes its update
// overwrote.  Recognised, it is kept with a message saying what it is.
//
// Invariants, checked where the archive's writes go out (Journal::write):
//   1. No byte of the archive below C is ever written by an update.  So
//      the anchor, read from the archive before the update, still matches
//      after any crash, and the entries already stored are never at risk.
//   2. No write reaches the archive unless the journal is whole and synced,
//      and its folder synced, on disk.
// A write that would break either fails the update, which is rolled back.
//
// Write order of an append, and what a crash at each point leaves:
//   1. write the journal, sync it, sync the folder.  A crash here leaves a
//      journal that is short or fails its checksums, and an untouched
//      archive: the journal provably has nothing to undo and is removed.
//   2. write the new entries and index from C on and sync the archive.  A
//      crash here leaves a whole journal: the saved bytes are written back
//      at C, the archive is cut to L and synced, and the journal is
//      removed.  Rolling back twice is the same as once.
//   3. zero the journal's header through the descriptor written with, sync
//      it, and remove it: the update is committed.  Zeroed, any other name
//      the file may have been given meanwhile (another user's rename in a
//      shared folder) holds a journal that provably has nothing to undo.
//      Should the folder sync after the removal fail, or power be lost
//      before it reaches the disk, the zeroed journal may come back, and is
//      removed as one written in part.  A rollback zeroes the journal the
//      same way before removing it.
//   4. with -m, only once the removal of step 3 is known to be on disk (its
//      folder synced; a run that cannot sync it keeps every source and
//      says so), remove each source and sync its folder.  A crash here
//      keeps the sources not yet removed, which the next run refuses as
//      already stored: nothing is stored twice, nothing is lost.
//
// An archive written whole needs no journal, as no file of value is
// written: the temporary file is created exclusively, locked, written,
// synced, renamed into place and its folder synced.  One written anew
// replaces the archive, whose lock we hold; a new or a salvaged one takes
// the name only while no file has it (a new archive's run otherwise
// appends to the one that appeared).  A crash before the rename is on disk
// leaves the archive as it was (or none) and the temporary file, which a
// later run removes once its lock is free and it is a minute old; after
// it, the whole new archive.  Step 4 then follows as above.
//
// What a run finds beside the archive, once it holds the lock:
//   - no journal: nothing to do;
//   - a journal that is short, fails its checksums or is zeroed: written in
//     part (step 1) or committed (step 3); removed;
//   - a whole journal bound to this archive: rolled back (step 2);
//   - anything else (a journal of an older format, one that does not match,
//     cannot be read or is not trusted): kept, the archive left alone, and
//     the run says what to do.
//
// A journal is trusted only when it is a regular file (never a link) with
// one name, owned by the archive's owner or by us, and not writable by
// group or others: anyone else could forge one.  A journal found where a
// new archive is to be made belongs to an archive that is gone: it is set
// aside under a name that says so, never applied.
//
// The journal is only read or written by a process holding the archive's
// lock, so a journal seen by such a process is "hot": its writer is gone.
#ifndef ZIPNT_JOURNAL_H_
#define ZIPNT_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "archive_output.h"
#include "fs.h"
#include "zip_error.h"

namespace zipnt {

std::string journal_path(const std::string& archive);

// Where an archive is: the folder it is in, opened once (fs::open_way), and
// its name there, so that the archive, its journal and a temporary beside it
// are all reached in that folder, whatever is done to the folders of its
// path meanwhile.  `path` is the archive's path as given, for messages.  A
// place without a folder handle is the path itself (the name is the path).
struct ArchivePlace {
  std::string path;
  fs::Folder folder;
  std::string name;

  // The file named `name` + `suffix` beside the archive, as a path for messages.
  std::string path_with(const std::string& suffix) const { return path + suffix; }
  // Syncs the folder: the names made or removed there are durable.
  fs::Result sync_folder() const;
};

// The place of `path` reached by its path alone (no folder opened).
ArchivePlace place_by_path(const std::string& path);

// An update in progress on an archive that is open and locked.  One that
// is neither committed nor rolled back when the object goes (a failure, an
// exception) is rolled back then; should that fail too, the journal stays
// hot for the next run.
class Journal : public ArchiveOutput {
 public:
  // The update of the archive open on `file`, in `place`, which must
  // outlive this.
  Journal(const ArchivePlace& place, const fs::File& file) : place_(place), file_(file) {}
  // The same for the archive under the name `file` was opened by.
  explicit Journal(const fs::File& file)
      : by_path_(place_by_path(file.path())), place_(by_path_), file_(file) {}
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Saves bytes [from, length) of the archive, which are `saved` (as the
  // index reader read them), with `first`, the first bytes the update is
  // to write at `from` (first_local_header_bytes), and makes the journal
  // durable (step 1).  From here on, writes below `from` are refused.
  ZipError begin(uint64_t from, uint64_t length, const std::string& first, const std::string& saved);

  // The one way an update changes the archive: refused unless the journal
  // is durable and the write lies at or above the saved offset.
  ZipError write(const void* data, size_t size, uint64_t offset) override;

  // Syncs the archive.
  ZipError sync() override;
  // Within the journalled range only: a rollback restores the length.
  ZipError cut(uint64_t size) override;

  const std::string& name() const override { return file_.path(); }

  // Zeroes and removes the journal (step 3): the archive as it is now is
  // committed.
  // `*durable` tells whether the removal reached the disk (the folder was
  // synced); when it is false the update may still be rolled back by a
  // later run after a power loss.  Fails only when the journal could not be
  // removed, in which case the update is still to be rolled back.
  ZipError commit(bool* durable);

  // Puts the saved bytes back, cuts the archive to its old length, syncs it,
  // and zeroes and removes the journal.
  ZipError roll_back();

 private:
  enum class State { kNone, kDurable, kCommitted };

  ArchivePlace by_path_;  // only for a Journal made from the file alone
  const ArchivePlace& place_;
  const fs::File& file_;
  std::unique_ptr<fs::Writeback> writeback_;  // from from_ on, made at the first write
  fs::File journal_;  // named as created, ARCHIVE-journal
  uint64_t from_ = 0;
  uint64_t length_ = 0;
  std::string record_;  // as written to the journal: its header, the first bytes, the saved bytes
  size_t saved_at_ = 0;  // where in record_ the saved bytes begin
  State state_ = State::kNone;
};

// What recover() found.  kJournalKept: it failed on the journal alone (not
// trusted, unreadable, not this archive's, or rolled back but left in
// place), which is kept; the archive is as the journal found it.
enum class Recovery { kNothing, kRolledBack, kRemovedIncomplete, kJournalKept };

// Rolls back the hot journal of the archive open (and locked) on `file`,
// beside the name it was opened by, if there is one: the archive is then as
// it was before the interrupted update.  A journal written only in part is removed.  A journal that is
// not trusted, cannot be read or does not match the archive is kept and
// reported as a failure; so is a hot journal when `writable` is false.
ZipError recover(const fs::File& file, bool writable, Recovery* found = nullptr);
// The same for the archive in `place`, whose journal is looked for there.
ZipError recover(const ArchivePlace& place, const fs::File& file, bool writable,
                 Recovery* found = nullptr);

// Whether the archive described by `info` has a journal beside it
// (*present) that could be applied: success when there is none or it is
// trusted (a regular file with one name, owned by the archive's owner or by
// us, writable by nobody else), kUntrusted otherwise.  Reads no journal.
ZipError check_journal(const ArchivePlace& archive, const fs::FileInfo& info, bool* present);

// Before a new archive is made at `archive`: a journal already beside it
// was left by an update of an archive that is gone, and is renamed to
// ARCHIVE-journal.stale-SECONDS (reported on standard error), so that it is
// never applied to the new one.  Fails (kWrite) when it cannot be.
ZipError set_aside_stale_journal(const ArchivePlace& archive);

}  // namespace zipnt

#endif  // ZIPNT_JOURNAL_H_
