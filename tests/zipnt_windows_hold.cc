// Holds a file as another Windows process would, for the tests that run
// zipnt.exe under wine (zipnt_windows_test.cc):
//
//   zipnt_windows_hold.exe write|append|read|lock|glance PATH READY
//
//   write  opens PATH for writing as a log writer does (GENERIC_WRITE,
//          sharing read and write): a source still being written
//   append opens PATH to append, sharing read, write and delete (as a
//          writer that lets others read, rename and remove its log), and
//          appends "line N" (N from 1) every few milliseconds
//   read   opens PATH for reading sharing read only, not delete: a file
//          that cannot be removed while it is open
//   lock   takes zipnt's exclusive lock on PATH (fs::lock), as a run that
//          is updating the archive holds it
//   glance opens PATH, a file or a folder, sharing nothing, as a virus
//          scanner or an indexer looks at what changed, and closes it
//          again after one second
//
// then creates the file READY and waits to be killed (at most ten minutes).
// Exit status 2 when PATH cannot be held.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs.h"
#include "text_win32.h"
#include "utf8_args.h"

namespace {

std::wstring wide(const std::string& utf8) {
  std::wstring w;
  text::widen(utf8, &w);
  return w;
}

HANDLE open_as(const std::string& how, const std::string& path) {
  DWORD access = GENERIC_READ, share = FILE_SHARE_READ, flags = FILE_ATTRIBUTE_NORMAL;
  if (how == "write") access = GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (how == "append")
    access = FILE_APPEND_DATA | SYNCHRONIZE,
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (how == "glance") share = 0, flags = FILE_FLAG_BACKUP_SEMANTICS;
  return ::CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Appends numbered lines to `held` for at most ten minutes.
void keep_appending(HANDLE held) {
  for (int n = 1; n <= 10 * 60 * 200; ++n) {
    const std::string line = "line " + std::to_string(n) + "\n";
    DWORD written = 0;
    if (!::WriteFile(held, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return;
    ::Sleep(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = process::utf8_args(argc, argv);
  if (args.size() != 4 ||
      (args[1] != "write" && args[1] != "append" && args[1] != "read" && args[1] != "lock" &&
       args[1] != "glance")) {
    std::fprintf(stderr, "usage: zipnt_windows_hold write|append|read|lock|glance PATH READY\n");
    return 2;
  }
  HANDLE held = INVALID_HANDLE_VALUE;
  fs::File locked;
  if (args[1] == "lock") {
    fs::Result r = fs::open(args[2], fs::Access::kReadWrite, &locked);
    if (r.ok()) r = fs::lock(locked, fs::LockKind::kExclusive, 0, 0, nullptr);
    if (!r.ok()) {
      std::fprintf(stderr, "zipnt_windows_hold: %s: %s\n", args[2].c_str(), fs::describe(r).c_str());
      return 2;
    }
  } else {
    held = open_as(args[1], args[2]);
    if (held == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "zipnt_windows_hold: %s: error %lu\n", args[2].c_str(), ::GetLastError());
      return 2;
    }
  }
  fs::File ready;
  if (!fs::create(args[3], 0644, &ready).ok()) return 2;
  ready.close();
  if (args[1] == "glance") {
    ::Sleep(1000);
    ::CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
  }
  if (args[1] == "append")
    keep_appending(held);
  else
    ::Sleep(10 * 60 * 1000);
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  return 0;
}
