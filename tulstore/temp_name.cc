#include "temp_name.h"

#include "fs.h"

namespace platform {

namespace {

// Whether `name` is a dated log's name, "tulMMDD.log": the only name the
// run ever moves a log to.
bool is_dated_log_name(const std::string& name) {
  if (name.size() != 11 || name.compare(0, 3, "tul") != 0 || name.compare(7, 4, ".log") != 0)
    return false;
  for (size_t i = 3; i < 7; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  const int month = (name[3] - '0') * 10 + (name[4] - '0');
  const int day = (name[5] - '0') * 10 + (name[6] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

bool is_temp_name(const std::string& name) {
  const size_t infix = name.rfind(kTempInfix);
  return name.size() > 1 && name[0] == '.' && infix != std::string::npos && infix > 0 &&
         is_dated_log_name(name.substr(1, infix - 1)) &&
         fs::is_random_suffix(name.substr(infix + sizeof kTempInfix - 1));
}

}  // namespace platform
