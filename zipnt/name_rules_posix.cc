// Names on POSIX: bytes, compared exactly.
#include "name_rules.h"

namespace zipnt {

uint32_t fold_name_case(uint32_t code_point) { return code_point; }

std::string entry_key(const std::string& name) { return name; }

bool has_entry_key(const std::string& key, const std::string& name) { return key == name; }

std::string system_file_name(const std::string& path) { return path; }

}  // namespace zipnt
