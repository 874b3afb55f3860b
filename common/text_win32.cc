// UTF-8 and UTF-16 on Windows.
#include <windows.h>

#include <climits>
#include <cstdint>

#include "text_win32.h"

namespace text {

// Converts text both ways between UTF-8 and UTF-16. Two functions call the system's converter
// twice, first to measure and then to fill a string of that size; the third decodes by hand, since
// the system's converter would replace unpaired surrogates. Lengths are passed explicitly, so no
// terminator is needed or counted. Only the direction to UTF-16 reports failure; the others return
// just a string.
bool widen(const std::string& utf8, std::wstring* out) {
  out->clear();
  if (utf8.empty()) return true;
  if (utf8.size() > static_cast<size_t>(INT_MAX)) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const int in = static_cast<int>(utf8.size());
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
  // A UTF-16 unit needs at most three bytes of UTF-8, so this bound keeps the converted length
  // within an int. Longer input yields an empty string, just as empty input does.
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

namespace {

void append_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // An unpaired surrogate lands here: 0xD800 becomes ED A0 80.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_high(uint32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

std::string narrow_keeping_lone_surrogates(const wchar_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    if (is_high(c) && i + 1 < length && is_low(static_cast<uint16_t>(text[i + 1]))) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra ++i then skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(text[i + 1]) - 0xDC00u);
      ++i;
    }
    append_utf8(c, &out);
  }
  return out;
}

}  // namespace text
