// The one place that knows which system we are built for.
//
// The storage run is written against the Win32 names it needs: SYSTEMTIME,
// GetLocalTime, LocalAlloc/LocalFree with LMEM_ZEROINIT and GetLastError.
// On Windows they are the real ones.  Elsewhere a small layer of ours gives
// the same names the same meaning (see platform_posix.h).
//
// The move and the command run are reached as platform::rename and
// platform::system.  On Windows the move is ours (platform_win32.cc, over
// the project's Win32 file-system interface) rather than the C runtime's
// rename, which copies a log on another drive with none of the checks a
// log still being written needs; on POSIX the C library's own functions of
// those names replace existing files and return raw wait statuses, which is
// not what the run relies on.  What the process sets up first is
// common/process_start.h's, as for zipnt.
#ifndef TULSTORE_PLATFORM_H_
#define TULSTORE_PLATFORM_H_

#ifdef _WIN32

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace platform {
// Moves the file `from` (UTF-8) to `to` in the current folder, never
// replacing a file: 0 on success, else -1 with GetLastError() set to the
// Win32 code.  MoveFileExW without copying; between volumes a checked copy
// (see platform_win32.cc).  A folder is refused (ERROR_ACCESS_DENIED)
// before anything moves.
int rename(const char* from, const char* to);
// Runs `line` through cmd.exe /c and returns its exit status; cmd's own
// status for a command it cannot find (9009) is 127, the shell's, so that
// both builds report a missing tool alike.  -1 when no interpreter started.
inline int system(const char* line) {
  const int status = std::system(line);
  return status == 9009 ? 127 : status;
}
}  // namespace platform

#else

#include "platform_posix.h"

#endif

#endif  // TULSTORE_PLATFORM_H_
