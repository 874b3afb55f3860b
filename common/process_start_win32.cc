/*
 * Sets the process-wide error mode, replacing whatever flags it had.
 */
#include <windows.h>

#include "process_start.h"

namespace process {

void prepare_process() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace process
