// tulstore's move of a log, one for every platform, written over the
// project's file-system interface (common/fs.h) alone: each platform's
// layer (platform_posix.cc, platform_win32.cc) resolves the names as Win32
// does and turns the outcome into its error code.
#ifndef TULSTORE_MOVE_H_
#define TULSTORE_MOVE_H_

#include <string>

#include "fs.h"

namespace platform {

// How a move ended: moved, refused before anything moved (kExists: the
// target's name is taken; kChanged: the log was being written or was
// swapped while it was moved; kRefused: not a regular file, read-only,
// another user's link on the way, or a target folder others may replace
// files in), or failed with `failure`.  The log is then where it was.
enum class MoveEnd { kMoved, kExists, kChanged, kRefused, kFailed };
struct MoveResult {
  MoveEnd end = MoveEnd::kMoved;
  fs::Result failure;
};

// Moves the regular file `from` to `to`, never replacing a file, in the
// folders fs::open_parent walks to (a link on the way is followed only when
// trusted, another is refused), every step done in those folders.  Within
// one filesystem the move is one rename, checked to have moved the file
// that was checked; across filesystems a checked copy (see move.cc).  A
// read-only file (FileInfo::attributes, Windows' only) is refused either
// way: Windows would not let it be removed once stored.
MoveResult move_in_folders(const std::string& from, const std::string& to);

}  // namespace platform

#endif  // TULSTORE_MOVE_H_
