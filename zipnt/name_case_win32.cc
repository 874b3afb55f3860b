// Names on Windows compare ignoring case, as NTFS compares them: each
// character of the Basic Multilingual Plane by its upper case in the
// invariant locale (LCMapStringW, of KERNEL32 like the rest we import); the
// planes beyond have no case mapping there.
#include <windows.h>

#include "name_pattern.h"

namespace zipnt {

uint32_t fold_name_case(uint32_t code_point) {
  if (code_point > 0xffff || (code_point >= 0xd800 && code_point < 0xe000)) return code_point;
  WCHAR in = static_cast<WCHAR>(code_point), out = 0;
  if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1) != 1) return code_point;
  return out;
}

}  // namespace zipnt
