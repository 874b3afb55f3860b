// The names of tulstore's temporary copies, shared by both platforms' moves:
// dot-files beside the target, named after it, ".NAME.tulstore-XXXXXX"
// with X one of fs::create_beside's random characters.
#ifndef TULSTORE_TEMP_NAME_H_
#define TULSTORE_TEMP_NAME_H_

#include <cstdint>
#include <string>

namespace platform {

const char kTempInfix[] = ".tulstore-";

// Whether `name` is exactly what a move to a dated log's name makes:
// ".tulMMDD.log.tulstore-" and six random characters.  Only such names are
// ever removed as a killed move's leftovers.
bool is_temp_name(const std::string& name);

}  // namespace platform

#endif  // TULSTORE_TEMP_NAME_H_
