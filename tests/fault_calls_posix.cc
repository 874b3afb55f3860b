// What fault_calls.cc needs of POSIX.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "fs.h"

// Ends the process uncatchably, with no cleanup, and duplicates open descriptors.
[[noreturn]] void die_at_once() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// The copy shares the file offset; -1 on failure.
fs::File::Handle duplicate(const fs::File& file) { return ::dup(static_cast<int>(file.handle())); }

// Linux makes real links for its tests: nothing is planted.
void plant_links(fs::Calls* /*calls*/) {}
