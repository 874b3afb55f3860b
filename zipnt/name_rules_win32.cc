// Names on Windows: compared ignoring case, trailing dots and spaces dropped.
#include <windows.h>

#include "name_rules.h"
#include "text_win32.h"

namespace zipnt {

// Each character of the Basic Multilingual Plane by its upper case in the
// invariant locale (LCMapStringW, of KERNEL32 like the rest we import).
uint32_t fold_name_case(uint32_t code_point) {
  if (code_point > 0xffff || (code_point >= 0xd800 && code_point < 0xe000)) return code_point;
  WCHAR in = static_cast<WCHAR>(code_point), out = 0;
  if (LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1) != 1) return code_point;
  return out;
}

std::string entry_key(const std::string& name) {
  std::wstring wide;
  if (!text::widen(name, &wide)) return name;
  // A UTF-16 unit of a surrogate pair is kept as it is, as fold_name_case
  // keeps the planes beyond the first.
  for (wchar_t& c : wide) c = static_cast<wchar_t>(fold_name_case(static_cast<uint32_t>(c)));
  return text::narrow(wide);
}

bool has_entry_key(const std::string& key, const std::string& name) {
  return entry_key(name) == key;
}

std::string system_file_name(const std::string& path) {
  const std::string::size_type last = path.find_last_of("/\\:");
  const std::string::size_type start = last == std::string::npos ? 0 : last + 1;
  std::string::size_type end = path.size();
  while (end > start && (path[end - 1] == '.' || path[end - 1] == ' ')) --end;
  if (end == start) return path;
  return path.substr(0, end);
}

}  // namespace zipnt
