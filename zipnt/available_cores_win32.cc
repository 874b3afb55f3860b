// The cores this process may run on, as the C++ runtime counts them.
#include <thread>

#include "parallel_deflate.h"

namespace zipnt {

unsigned available_cores() {
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace zipnt
