// The file a whole archive is written into before it is renamed into place:
// a new archive, one written anew with narrower permissions, a salvaged one.
#ifndef ZIPNT_TEMPORARY_ARCHIVE_H_
#define ZIPNT_TEMPORARY_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "fs.h"
#include "journal.h"
#include "status.h"

namespace zipnt {

// The infix of the temporary names: ARCHIVE + kTemporaryInfix + six
// characters of fs::create_beside's random alphabet.
extern const char kTemporaryInfix[];

// ARCHIVE.zipnt-XXXXXX beside `archive`, created exclusively with `mode`,
// locked while it lives (a live run's file is never taken for a dead run's
// leftover), and removed when it goes unless released once it has been
// renamed into place.
// Who passes the folders above the folder holding `path` (fs::Reach); where
// that cannot be told, everyone is taken to.
fs::Reach folder_reach(const std::string& path);

class TemporaryArchive {
 public:
  // Creates and locks it in the folder of `archive`, which must outlive
  // this.  Failures name the archive ("cannot create") or the temporary
  // file ("cannot lock").
  Status create(const ArchivePlace& archive, uint32_t mode);

  const fs::File& file() const { return file_; }
  const std::string& path() const { return file_.path(); }
  // The group it was given when created: ours, or its folder's where that
  // is set-group-ID.
  uint32_t group() const { return created_.group; }

  // Takes away the group and other bits (of 0066) outside `allowed`.
  Status narrow(uint32_t allowed);

  // Renames it to `archive` (over the file of that name when `replace`,
  // else never replacing one: kExists then) and checks that `archive` then
  // names this very file.  Whoever may rename files in the folder (its
  // owner, a group that may write it) could have given the temporary name
  // to a file of theirs meanwhile, and what they wrote must never be taken
  // for the archive written: that is kUntrusted, and nothing counts as
  // done.  Failures of the rename itself are reported as "cannot
  // `what`" (kEntryExists for a name taken, with `*taken` set if given).
  // The rename is done in the folder of `archive` (the one given to create).
  Status publish(const ArchivePlace& archive, bool replace, const std::string& what,
                 bool* taken = nullptr);

 private:
  fs::File file_;
  fs::FileInfo created_;  // the file as created, to know it by
  std::string name_;      // its name in the archive's folder
  // Declared after the file, so that the name goes while the file is still
  // open and locked.
  std::unique_ptr<fs::CreatedFile> removed_when_gone_;
};

}  // namespace zipnt

#endif  // ZIPNT_TEMPORARY_ARCHIVE_H_
