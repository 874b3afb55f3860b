#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include "process_start.h"
#include "std_streams.h"

namespace process {

void prepare_process() {
  process::open_standard_streams();
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // glibc's malloc gives a block of 128 KiB or more a mapping of its own,
  // and grows a thread's heap a little at a time: each of those mappings,
  // growths and unmappings takes the address space's lock for writing,
  // which stalls every other thread's page faults.  The compressors' and
  // inflaters' buffers (a MiB or so each, on every thread at once) come
  // from the heaps instead, grown 16 MiB at a time: 64 MiB at -6 on 15
  // threads took 48 ms and 530 context switches, 42 ms and 260 with this.
  // Pages are still touched only as they are used.  But a heap's growth is
  // made writable at once, and a limit on the data or the address space
  // counts it in full (under `ulimit -d 65536` storing a 6-byte log ran out
  // of memory with steps of 64 MiB): under such a limit malloc keeps its
  // own ways.
  struct rlimit data = {}, space = {};
  if (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur == RLIM_INFINITY &&
      ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur == RLIM_INFINITY) {
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
  }
}

}  // namespace process
