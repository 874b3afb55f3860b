// Names as they are shown: file and entry names come from others (a folder
// anyone may write, an archive from anywhere), and a name that reaches a
// terminal raw could forge lines, clear the screen or retitle the window.
#ifndef COMMON_PRINTABLE_H_
#define COMMON_PRINTABLE_H_

#include <string>

namespace text {

// `text` (UTF-8) with every byte that a terminal could take for a command
// written as \xHH (two lowercase hex digits): the C0 controls (newline,
// carriage return, ESC and the rest), DEL, the two bytes of a C1 control
// (U+0080 to U+009F), and each byte that is not part of a valid UTF-8
// sequence (a lone continuation byte, a sequence cut short, an overlong
// form, a surrogate, a code point past U+10FFFF).  Everything else is kept
// as it is, the backslash included, so that an ordinary name (a Windows
// path too) is shown byte for byte.
std::string printable(const std::string& text);

// Whether `text` is valid UTF-8 throughout: the shortest form of each
// character, no surrogate, nothing past U+10FFFF.  ASCII alone is.
bool valid_utf8(const std::string& text);

}  // namespace text

#endif  // COMMON_PRINTABLE_H_
