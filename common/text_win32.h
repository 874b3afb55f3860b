// UTF-8 and UTF-16 on Windows: the programs hold text as UTF-8, the system
// takes and gives UTF-16.  Windows only.
#ifndef COMMON_TEXT_WIN32_H_
#define COMMON_TEXT_WIN32_H_

#include <cstddef>
#include <string>

namespace text {

// UTF-8 to UTF-16.  False, with GetLastError() set
// (ERROR_NO_UNICODE_TRANSLATION), when `utf8` is not valid UTF-8: invalid
// bytes, overlong forms or encoded surrogates are refused, never replaced.
bool widen(const std::string& utf8, std::wstring* out);

// UTF-16 to UTF-8.  An unpaired surrogate, which Windows allows in names
// and command lines but UTF-8 cannot carry, becomes U+FFFD.
std::string narrow(const wchar_t* text, size_t length);
inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// UTF-16 to UTF-8 as narrow does, except that an unpaired surrogate becomes
// the three bytes that would encode its code point, which are no valid
// UTF-8 and which widen refuses: a name given with one (a command line may
// hold any UTF-16) is refused, never taken for the name with U+FFFD in its
// place.
std::string narrow_keeping_lone_surrogates(const wchar_t* text, size_t length);

}  // namespace text

#endif  // COMMON_TEXT_WIN32_H_
