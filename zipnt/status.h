// Exit statuses and the error value passed up to the command line.
#ifndef ZIPNT_STATUS_H_
#define ZIPNT_STATUS_H_

#include <string>

#include "fs.h"
#include "zip_error.h"

namespace zipnt {

// The documented exit statuses.
enum ExitCode {
  kOk = 0,
  kUsage = 2,             // bad command line
  kBadArchive = 3,        // damaged, truncated or not a zip archive; a CRC error
  kEntryExists = 4,       // a file of that name is already in the archive
  kSourceUnreadable = 5,  // a file to store is missing, unreadable or not a regular file
  kSourceChanged = 6,     // a file changed while it was being stored
  kWriteFailed = 7,       // a write or sync failed (disk full, I/O error)
  kEntryMissing = 8,      // -p: no entry of that name
  kArchiveMissing = 9,    // -l, -t, -p: the archive cannot be opened
  kOtherFailure = 10,     // anything else (out of memory)
  kLockTimeout = 11,      // another process held the archive's lock for longer than the wait allowed
  kUntrusted = 12,        // the archive or its journal is a link, has a second name or is another
                          // user's; the journal is writable by others; the folder is shared, not sticky
  kSalvageIncomplete = 13,  // -F: some entries of the damaged archive could not be salvaged
};

// The outcome of a step: ok, or an exit code with the path and reason that
// the command line reports as "zipnt: PATH: reason".
struct Status {
  ExitCode code = kOk;
  std::string path;
  std::string reason;

  bool ok() const { return code == kOk; }
  static Status success() { return Status(); }
  static Status failure(ExitCode code, std::string path, std::string reason) {
    return Status{code, std::move(path), std::move(reason)};
  }
  // A failure described by errno.
  static Status from_errno(ExitCode code, const std::string& path, const std::string& what,
                           int err);
  // A failed file-system operation: "what: the system's reason".
  static Status from_fs(ExitCode code, const std::string& path, const std::string& what,
                        const fs::Result& result);
};

// The status of a failure of the zip layer or the journal: damaged
// archives (and journals kept) are kBadArchive, failed reads and writes as
// exit_code_for has them (a read's otherwise kBadArchive, a write's
// kWriteFailed), what the format cannot hold kWriteFailed, a file not to be
// trusted kUntrusted.  The one place where its errors meet our
// statuses.
Status from_zip_error(const ZipError& error);

// The exit code for a failed write, read or open: the one place where the
// file system's errors meet our statuses.  `otherwise` is used for errors
// that say nothing more specific.
ExitCode exit_code_for(const fs::Result& result, ExitCode otherwise);

// What goes to standard error, one line each, names shown escaped
// (common/printable.h): report() a failure, as "zipnt: PATH: reason";
// warn() what the run goes on past, as "zipnt: PATH: warning: WHAT" (with
// ": the system's reason" after a failed file-system operation, or a
// failure's reason); note() what the run did or waits for, as "zipnt:
// PATH: WHAT".  On the journal's own stream a failure's line begins with
// <3>, a warning's and a note's with <4> (process::journal_prefix).  The
// one way each goes out.
void report(const Status& failure);
void warn(const std::string& path, const std::string& what);
void warn(const std::string& path, const std::string& what, const fs::Result& result);
void warn(const Status& failure);
void note(const std::string& path, const std::string& what);

}  // namespace zipnt

#endif  // ZIPNT_STATUS_H_
