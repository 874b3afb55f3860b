// What fault_calls.cc needs of Win32.  TerminateProcess ends the process
// where it stands, as SIGKILL does; its status is 137, what a shell shows
// for a process killed by SIGKILL.
#include <windows.h>

#include <cstdlib>

#include "fs.h"

[[noreturn]] void die_at_once() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::abort();
}

fs::File::Handle duplicate(const fs::File& file) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file.handle()),
                         ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fs::File::kNone;
  return reinterpret_cast<fs::File::Handle>(copy);
}
