// The cores this process may run on: its CPU affinity mask.
#include <sched.h>

#include <thread>

#include "available_cores.h"

namespace zipnt {

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // More cores than a cpu_set_t holds, or no affinity to ask.
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace zipnt
