// tulstore's move on Windows: the one move of move.cc, over the project's
// Win32 file-system interface (common/fs_win32.cc), with the Win32 error
// code of each failure.  Within a volume it is one rename through the
// folders' handles, never replacing and never a copy; between volumes
// (ERROR_NOT_SAME_DEVICE) a checked copy, the source held open denying
// write sharing (so no Windows program can write to it meanwhile) until
// its name is gone.  A read-only log is refused before anything moves, on
// the same volume as on another: Windows would not let it be removed once
// stored, and a copy left under the dated name would stop that day's run.
#include <windows.h>

#include <string>

#include "fs.h"
#include "move.h"
#include "platform.h"
#include "text_win32.h"

namespace {

// The Win32 code of a failed operation of the file-system interface, which
// keeps GetLastError's value; what it reports without one is named here.
DWORD code_of(const fs::Result& r) {
  if (r.error == fs::Error::kNotRegular) return ERROR_ACCESS_DENIED;  // a folder, device, link
  if (r.error == fs::Error::kExists) return ERROR_ALREADY_EXISTS;     // CREATE_NEW says 80
  if (r.error == fs::Error::kUntrustedLink) return ERROR_ACCESS_DENIED;  // another user's link
  if (r.code != 0) return static_cast<DWORD>(r.code);
  switch (r.error) {
    case fs::Error::kNoSpace: return ERROR_DISK_FULL;
    case fs::Error::kBusy: return ERROR_SHARING_VIOLATION;
    case fs::Error::kShortRead: return ERROR_HANDLE_EOF;
    default: return ERROR_GEN_FAILURE;
  }
}

// A part of `path` longer than a volume's names may be (255 UTF-16 units):
// the name is too long, whatever the prefix that lifts the path's limit.
bool has_overlong_part(const std::string& path) {
  std::wstring w;
  if (!text::widen(path, &w)) return false;  // refused as a bad name later
  size_t length = 0;
  for (wchar_t c : w) {
    length = c == L'/' || c == L'\\' ? 0 : length + 1;
    if (length > 255) return true;
  }
  return false;
}

// The move (move.h), as the Win32 code of its outcome: 0 when moved.
DWORD move_file(const std::string& from, const std::string& to) {
  if (has_overlong_part(from)) return ERROR_FILENAME_EXCED_RANGE;
  const platform::MoveResult m = platform::move_in_folders(from, to);
  switch (m.end) {
    case platform::MoveEnd::kMoved: return 0;
    case platform::MoveEnd::kExists: return ERROR_ALREADY_EXISTS;
    case platform::MoveEnd::kChanged: return ERROR_SHARING_VIOLATION;
    case platform::MoveEnd::kRefused: return ERROR_ACCESS_DENIED;
    case platform::MoveEnd::kFailed: break;
  }
  return code_of(m.failure);
}

}  // namespace

namespace platform {

int rename(const char* from, const char* to) {
  const DWORD code = move_file(from, to);
  ::SetLastError(code);
  return code == 0 ? 0 : -1;
}

}  // namespace platform
