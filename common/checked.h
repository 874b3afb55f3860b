// Overflow-safe arithmetic on numbers read from files.
//
// Every bound check on an offset or a size that came from a file goes
// through these, so that a crafted value cannot wrap a sum past a limit.
#ifndef COMMON_CHECKED_H_
#define COMMON_CHECKED_H_

#include <cstdint>

namespace checked {

// True when [offset, offset + length) lies within [0, limit).
inline bool fits(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Sets *sum to a + b; false (and *sum untouched) when that wraps.
inline bool add(uint64_t a, uint64_t b, uint64_t* sum) {
  if (b > UINT64_MAX - a) return false;
  *sum = a + b;
  return true;
}

}  // namespace checked

#endif  // COMMON_CHECKED_H_
