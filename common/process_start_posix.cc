#include <signal.h>

#include "process_start.h"
#include "std_streams.h"

namespace common {

void prepare_process() {
  std_streams::open_standard_streams();
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace common
