// The local wall-clock time of a moment, on every platform.
#ifndef COMMON_LOCAL_TIME_H_
#define COMMON_LOCAL_TIME_H_

#include <cstdint>
#include <ctime>

namespace process {

// `utc_seconds` (seconds since 1970, UTC) as the clock of this machine's
// time zone showed it at that moment: tm_year from 1900, tm_mon from 0,
// tm_sec up to 60 (a leap second), tm_isdst unknown (-1) on Windows.
// False, with *out unspecified, when the system cannot convert it (out of
// its range).
//
// POSIX: localtime_r, so the TZ rules in force with their history.
// Windows: the time zone Windows is set to, with the daylight saving rules
// of the year concerned where Windows knows them (its dynamic time zone
// data), else its present rules; so a moment in a year whose rules changed
// may be an hour off what a POSIX system with full history says.
bool local_time(int64_t utc_seconds, std::tm* out);

}  // namespace process

#endif  // COMMON_LOCAL_TIME_H_
