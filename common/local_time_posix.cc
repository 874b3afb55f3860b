// The local time on POSIX: localtime_r.
#include <time.h>

#include "local_time.h"

namespace process {

bool local_time(int64_t utc_seconds, std::tm* out) {
  const time_t t = static_cast<time_t>(utc_seconds);
  if (static_cast<int64_t>(t) != utc_seconds) return false;
  return ::localtime_r(&t, out) != nullptr;
}

}  // namespace process
