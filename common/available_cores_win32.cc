// The cores this process may run on: its affinity mask.  A process runs in
// one processor group of at most 64 processors (Windows before 11 never
// spreads its threads over more), so the mask counts them all.
#include <windows.h>

#include <thread>

#include "available_cores.h"

namespace zipnt {

unsigned available_cores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    if (count > 0) return count;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace zipnt
