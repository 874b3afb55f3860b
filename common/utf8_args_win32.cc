// A program's arguments on Windows, from the UTF-16 command line.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "text_win32.h"
#include "utf8_args.h"

namespace process {

// Splits the process's own command line and converts each piece, or copies argv unconverted when
// the split fails. The split array and its strings are one allocation, so a single LocalFree after
// the loop releases them all.
std::vector<std::string> utf8_args(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 0; i < count; ++i)
    args.push_back(text::narrow_keeping_lone_surrogates(wide[i], std::wcslen(wide[i])));
  ::LocalFree(wide);
  return args;
}

}  // namespace process
