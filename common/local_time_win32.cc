// The local time on Windows: the moment as a FILETIME, converted in the
// time zone Windows is set to, with that year's daylight saving rules.
// (SystemTimeToTzSpecificLocalTimeEx would do the same in one call, but
// wine 8 does not have it.)
#include <windows.h>

#include "local_time.h"

namespace process {

namespace {

// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01, both UTC.
constexpr int64_t kFrom1601 = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns
// FileTimeToSystemTime takes FILETIMEs below 2^63 ticks.
constexpr int64_t kLastSecond = INT64_MAX / kTicksPerSecond - kFrom1601;

int day_of_year(const SYSTEMTIME& t) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = t.wYear;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return kBefore[t.wMonth - 1] + (leap && t.wMonth > 2 ? 1 : 0) + t.wDay - 1;
}

}  // namespace

bool local_time(int64_t utc_seconds, std::tm* out) {
  if (utc_seconds < -kFrom1601 || utc_seconds > kLastSecond) return false;
  const uint64_t ticks = static_cast<uint64_t>(utc_seconds + kFrom1601) * kTicksPerSecond;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&ft, &utc)) return false;
  // The zone's rules for that year; without them, its present rules.
  DYNAMIC_TIME_ZONE_INFORMATION zone;
  TIME_ZONE_INFORMATION rules;
  const bool for_year = ::GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                        ::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules);
  if (!::SystemTimeToTzSpecificLocalTime(for_year ? &rules : nullptr, &utc, &local)) return false;
  *out = std::tm{};
  out->tm_year = local.wYear - 1900;
  out->tm_mon = local.wMonth - 1;
  out->tm_mday = local.wDay;
  out->tm_hour = local.wHour;
  out->tm_min = local.wMinute;
  out->tm_sec = local.wSecond;
  out->tm_wday = local.wDayOfWeek;
  out->tm_yday = day_of_year(local);
  out->tm_isdst = -1;
  return true;
}

}  // namespace process
