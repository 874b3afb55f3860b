/*
 * Secures the standard descriptors, then makes two fatal signals plain write errors.
 */
#include <signal.h>

#include "process_start.h"
#include "std_streams.h"

namespace process {

void prepare_process() {
  process::open_standard_streams();
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace process
