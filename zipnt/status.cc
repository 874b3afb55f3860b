/*
 * Turns errors from the system, the file layer and the zip layer into one Status, and prints such
 * values to standard error. The failure builders append the system's reason to the caller's words,
 * so the text is complete before it reaches the reporting functions. Those all end in print(),
 * which escapes the path and the text.
 */
#include "status.h"

#include <cstdio>
#include <cstring>

#include "printable.h"
#include "std_streams.h"

namespace zipnt {

Status Status::from_errno(ExitCode code, const std::string& path, const std::string& what,
                          int err) {
  return failure(code, path, what + ": " + std::strerror(err));
}

Status Status::from_fs(ExitCode code, const std::string& path, const std::string& what,
                       const fs::Result& result) {
  return failure(code, path, what + ": " + fs::describe(result));
}

// Disk full and I/O errors win over the caller's fallback, even for a read: an archive read
// failing with kIo gives kWriteFailed (7), not kBadArchive (3).
ExitCode exit_code_for(const fs::Result& result, ExitCode otherwise) {
  switch (result.error) {
    case fs::Error::kNoSpace:
    case fs::Error::kIo: return kWriteFailed;
    default: return otherwise;
  }
}

Status from_zip_error(const ZipError& error) {
  using Kind = ZipError::Kind;
  std::string reason = error.text;
  // An ok result adds nothing, so damage found without a failed system call keeps its bare text.
  if (!error.result.ok()) reason += ": " + fs::describe(error.result);
  switch (error.kind) {
    case Kind::kNone: return Status::success();
    case Kind::kDamaged: return Status::failure(kBadArchive, error.path, reason);
    case Kind::kRead:
      return Status::failure(exit_code_for(error.result, kBadArchive), error.path, reason);
    case Kind::kWrite:
      return Status::failure(exit_code_for(error.result, kWriteFailed), error.path, reason);
    case Kind::kUntrusted: return Status::failure(kUntrusted, error.path, reason);
    case Kind::kTooLarge:
    // Both leave the switch for the kWriteFailed return below, as would a kind not listed here.
    case Kind::kMisuse: break;
  }
  return Status::failure(kWriteFailed, error.path, reason);
}

namespace {

void print(bool warning, const std::string& path, const std::string& text) {
  std::fprintf(stderr, "%szipnt: %s: %s\n", process::journal_prefix(2, warning),
               text::printable(path).c_str(), text::printable(text).c_str());
}

}  // namespace

void report(const Status& failure) { print(false, failure.path, failure.reason); }

void warn(const std::string& path, const std::string& what) { print(true, path, "warning: " + what); }

void warn(const std::string& path, const std::string& what, const fs::Result& result) {
  warn(path, what + ": " + fs::describe(result));
}

void warn(const Status& failure) { warn(failure.path, failure.reason); }

void note(const std::string& path, const std::string& what) { print(true, path, what); }

}  // namespace zipnt
