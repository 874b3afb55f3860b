// A program's arguments as UTF-8, on every platform.
//
// On Windows the `argv` that main receives is in the ANSI code page, so a
// name outside it (most non-Latin names) arrives as '?'.  utf8_args reads
// the arguments again from GetCommandLineW, split by CommandLineToArgvW
// (the usual quoting rules; no wildcard expansion), and converts them to
// UTF-8; an unpaired surrogate becomes bytes that are no valid UTF-8
// (text::narrow_keeping_lone_surrogates), so that a name holding one is
// refused where it is used (ERROR_INVALID_NAME), not read as another.  On POSIX the arguments are
// bytes, UTF-8 by convention, and argv is returned as it is.
#ifndef COMMON_UTF8_ARGS_H_
#define COMMON_UTF8_ARGS_H_

#include <string>
#include <vector>

namespace process {

// argv[0] first, as main's argv.  On Windows, argc and argv are used only
// if the command line cannot be read.
std::vector<std::string> utf8_args(int argc, char** argv);

}  // namespace process

#endif  // COMMON_UTF8_ARGS_H_
