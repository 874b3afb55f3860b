// Shell-style patterns over entry names, matched by zipnt itself (so that
// they work alike where no shell expands them, as on Windows):
//
//   *        any run of characters, none included
//   ?        one character
//   [...]    one of the characters listed, with ranges such as a-z; a ']'
//            first in the list is one of them
//   [!...]   one character not listed ([^...] too)
//
// Characters are UTF-8 code points (a byte of no valid sequence counts as
// one character); '/' is matched like any other.  A '[' without a closing
// ']' stands for itself.  There is no escape character: '\' separates
// folders on Windows.  Case is compared as the platform's names compare it:
// exactly on Linux, ignoring case on Windows (name_rules.h).
#ifndef ZIPNT_NAME_PATTERN_H_
#define ZIPNT_NAME_PATTERN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zipnt {

// Whether `text` holds any of the characters that make it a pattern.  A
// name without them matches only itself.
bool is_pattern(const std::string& text);

// A pattern decoded once, to be matched against many names (the readers
// match every entry's name).  Not to be used by two threads at once: it
// keeps a name's characters from match to match.
class NamePattern {
 public:
  explicit NamePattern(const std::string& pattern);

  // Whether `name` matches the pattern as a whole.  Time is at most the
  // product of the two lengths, whatever the pattern; a plain name (no
  // pattern's characters) compares the bytes first and decodes only from
  // the first character where they differ.
  bool matches(const std::string& name);

 private:
  bool matches_plain(const std::string& name) const;

  std::string text_;
  bool plain_;
  std::vector<uint32_t> p_;  // the pattern's characters
  std::vector<size_t> ends_;  // where the set opening at each '[' ends (0: none)
  std::vector<uint32_t> n_;  // the name's, kept from match to match
};

// Whether `name` matches `pattern` as a whole (NamePattern, for one name).
bool matches(const std::string& pattern, const std::string& name);

}  // namespace zipnt

#endif  // ZIPNT_NAME_PATTERN_H_
