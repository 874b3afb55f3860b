// The number of cores this process may run on, which the compressor and
// the checks of zipnt take as their default thread count.  In namespace
// zipnt, the one program that takes it.
#ifndef COMMON_AVAILABLE_CORES_H_
#define COMMON_AVAILABLE_CORES_H_

namespace zipnt {

// The cores this process may run on (its CPU affinity where the platform
// has one), at least 1.
unsigned available_cores();

}  // namespace zipnt

#endif  // COMMON_AVAILABLE_CORES_H_
