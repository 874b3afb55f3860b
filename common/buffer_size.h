// The size of the buffers a file is read or written through a piece at a
// time: large enough that a call moves much, small enough to stay in cache.
// In namespace zipnt, the one program that takes it.
#ifndef COMMON_BUFFER_SIZE_H_
#define COMMON_BUFFER_SIZE_H_

#include <cstddef>

namespace zipnt {

const size_t kChunk = 256 << 10;

}  // namespace zipnt

#endif  // COMMON_BUFFER_SIZE_H_
