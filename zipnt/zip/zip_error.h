// How the zip layer fails: what went wrong (a kind), the file-system
// failure beneath it where there is one, and a text saying what was being
// done.  The layer knows nothing of exit statuses; each operation above
// turns a ZipError into one (status.h, from_zip_error).
#ifndef ZIPNT_ZIP_ERROR_H_
#define ZIPNT_ZIP_ERROR_H_

#include <string>
#include <utility>

#include "fs.h"

namespace zipnt {

struct ZipError {
  enum class Kind {
    kNone,      // no error
    kDamaged,   // not a zip archive, or not one we read: text says why
    kRead,      // a read failed: result says how, text what was read
    kWrite,     // a write or sync failed: result says how
    kTooLarge,  // what the format cannot hold (past the largest offset, a name over 65535 bytes)
    kMisuse,    // a call out of order or with a value the format has no place for
    kUntrusted, // a file not to be used: a link, a second name, another user's (the journal)
  };
  Kind kind = Kind::kNone;
  fs::Result result;
  std::string path;  // the file, as it was opened
  std::string text;

  bool ok() const { return kind == Kind::kNone; }
  static ZipError none() { return ZipError(); }
  static ZipError make(Kind kind, std::string path, std::string text, fs::Result result = {}) {
    ZipError e;
    e.kind = kind;
    e.path = std::move(path);
    e.text = std::move(text);
    e.result = result;
    return e;
  }
};

}  // namespace zipnt

#endif  // ZIPNT_ZIP_ERROR_H_
