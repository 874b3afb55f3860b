// Names on POSIX: bytes, compared exactly.
#include "name_rules.h"

namespace zipnt {

std::string entry_key(const std::string& name) { return name; }

std::string system_file_name(const std::string& path) { return path; }

}  // namespace zipnt
