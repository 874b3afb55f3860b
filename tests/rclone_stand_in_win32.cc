// Stands in for rclone.exe under wine, for the Task Scheduler example's
// test (zipnt_windows_test.cc), which has no Windows rclone to run:
//
//   rclone.exe [--config FILE] copyto SOURCE REMOTE:PATH
//
// copies SOURCE to PATH under the folder named by RCLONE_STAND_IN_STORE
// (folders made as needed), through a temporary name renamed into place as
// an upload appears whole.  Exit status 1 on any failure, 2 for anything
// else on the command line.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "text_win32.h"
#include "utf8_args.h"

namespace {

std::wstring wide(const std::string& utf8) {
  std::wstring w;
  text::widen(utf8, &w);
  return w;
}

// Makes each folder on the way to the file `path`.
void make_folders(const std::wstring& path) {
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
    ::CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = process::utf8_args(argc, argv);
  size_t i = 1;
  if (i + 1 < args.size() && args[i] == "--config") i += 2;
  if (args.size() != i + 3 || args[i] != "copyto" || args[i + 2].find(':') == std::string::npos) {
    std::fprintf(stderr, "rclone stand-in: expected [--config FILE] copyto SOURCE REMOTE:PATH\n");
    return 2;
  }
  wchar_t store[MAX_PATH];
  if (::GetEnvironmentVariableW(L"RCLONE_STAND_IN_STORE", store, MAX_PATH) == 0) return 2;
  std::wstring target =
      std::wstring(store) + L"\\" + wide(args[i + 2].substr(args[i + 2].find(':') + 1));
  for (wchar_t& c : target)
    if (c == L'/') c = L'\\';
  make_folders(target);
  const std::wstring partial = target + L".partial";
  if (!::CopyFileW(wide(args[i + 1]).c_str(), partial.c_str(), FALSE) ||
      !::MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::fprintf(stderr, "rclone stand-in: %s: cannot copy (error %lu)\n", args[i + 1].c_str(),
                 ::GetLastError());
    return 1;
  }
  return 0;
}
