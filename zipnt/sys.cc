/*
 * Starts the replaceable call table as a copy of the real calls.
 */
#include "sys.h"

#include <unistd.h>

namespace zipnt {

const SysCalls kRealSysCalls = {::pwrite, ::fsync, ::ftruncate};

SysCalls sys = kRealSysCalls;

}  // namespace zipnt
