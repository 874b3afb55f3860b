// Names on Linux compare byte for byte: case is kept.
#include "name_pattern.h"

namespace zipnt {

uint32_t fold_name_case(uint32_t code_point) { return code_point; }

}  // namespace zipnt
