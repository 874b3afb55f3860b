// Exit statuses and the error value passed up to the command line.
#ifndef ZIPNT_STATUS_H_
#define ZIPNT_STATUS_H_

#include <string>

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
  kOtherFailure = 10,     // anything else (out of memory, locking)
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
};

}  // namespace zipnt

#endif  // ZIPNT_STATUS_H_
