// Standard handles on Windows.  A file the program opens never takes their
// place, so there is nothing to open; what differs is the console and the C
// runtime's text mode.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "std_streams.h"

// Not in every MinGW-w64's wincon.h.
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace process {

void open_standard_streams() {}

bool stderr_is_terminal() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  // The console is shared with whoever started us; the mode stays set after
  // we end, which only lets other programs' sequences work too.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void binary_stdout() {
  std::fflush(stdout);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

int stdout_write_error() {
  switch (::GetLastError()) {
    case ERROR_NO_DATA:             // the reader has closed its end
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:  // wine's word for it
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: break;
  }
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_PIPE)
    return EPIPE;
  return errno;
}

const char* journal_prefix(int, bool) { return ""; }

}  // namespace process
