// Names as this platform treats them, one file per platform (picked in
// zipnt/CMakeLists.txt): when two entry names are one entry, and what the
// system makes of an archive's name before it is used.
#ifndef ZIPNT_NAME_RULES_H_
#define ZIPNT_NAME_RULES_H_

#include <cstdint>
#include <string>

namespace zipnt {

// The code point as this platform's names compare it: itself where names
// are case-sensitive (POSIX), its simple upper case in no particular
// language where they are not (Windows, as NTFS compares them: the Basic
// Multilingual Plane only; the planes beyond have no case there).  The one
// case rule of both duplicate detection (entry_key) and patterns
// (name_pattern.h).
uint32_t fold_name_case(uint32_t code_point);

// The form under which two entry names are the same entry here: each
// character folded by fold_name_case, so that on Windows "A.LOG" and
// "a.log" are one name and extracting both into one folder would lose one;
// on POSIX the name's bytes are its key.  A name that is not valid UTF-8 is
// its own key.
std::string entry_key(const std::string& name);

// Whether entry_key(name) is `key`: where names are their own keys, without
// building one.
bool has_entry_key(const std::string& key, const std::string& name);

// `path` as the system will open it.  Windows drops the trailing dots and
// spaces of a path's last part ("tul." and "tul " open "tul"); POSIX keeps
// every byte.  A last part of dots and spaces alone ("." or "..") is kept.
std::string system_file_name(const std::string& path);

}  // namespace zipnt

#endif  // ZIPNT_NAME_RULES_H_
