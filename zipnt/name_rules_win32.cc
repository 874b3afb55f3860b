// Names on Windows: compared ignoring case, trailing dots and spaces dropped.
#include <windows.h>

#include <climits>

#include "name_rules.h"
#include "text_win32.h"

namespace zipnt {

std::string entry_key(const std::string& name) {
  std::wstring wide;
  if (!win32_text::widen(name, &wide) || wide.empty() || wide.size() > INT_MAX) return name;
  // Uppercase in the invariant locale, character by character: the same
  // length out as in.
  std::wstring upper(wide.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                static_cast<int>(wide.size()), &upper[0],
                                static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (n <= 0) return name;
  upper.resize(static_cast<size_t>(n));
  return win32_text::narrow(upper);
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
