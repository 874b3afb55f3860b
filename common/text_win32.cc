// UTF-8 and UTF-16 on Windows.
#include <windows.h>

#include <climits>

#include "text_win32.h"

namespace text {

bool widen(const std::string& utf8, std::wstring* out) {
  out->clear();
  // MultiByteToWideChar fails on a zero length, so empty text is settled here as success.
  if (utf8.empty()) return true;
  // The API counts in int, which a larger size would not fit.
  if (utf8.size() > static_cast<size_t>(INT_MAX)) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const int in = static_cast<int>(utf8.size());
  // The first call only measures: the two bytes c3 b6 give n = 1. With an explicit length, no
  // terminator is counted.
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, &(*out)[0], n);
  if (n <= 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

std::string narrow(const wchar_t* text, size_t length) {
  // One UTF-16 unit becomes at most 3 bytes of UTF-8, so this limit keeps the byte count within
  // int.
  if (length == 0 || length > static_cast<size_t>(INT_MAX) / 4) return std::string();
  const int in = static_cast<int>(length);
  // No WC_ERR_INVALID_CHARS: an unpaired surrogate becomes U+FFFD.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, text, in, &s[0], n, nullptr, nullptr);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

}  // namespace text
