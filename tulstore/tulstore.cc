// tulstore: files away one log a day.
//
//   tulstore LOG
//
// moves LOG to tulMMDD.log in the current folder (the local month and day),
// then has the archiving tool store it in the year's archive by handing
// "zipnt -m tulYYYY tulMMDD.log" to the command interpreter.  Everything is
// written to standard output.  Exit status: 0 when the log was stored, 1 in
// every other case.
//
// The log's path is taken as the system gives it: UTF-8 bytes on POSIX, the
// UTF-16 command line on Windows (common/utf8_args.h), and every message is
// UTF-8 on both, as zipnt's are.
#include <cstdio>
#include <string>
#include <vector>

#include "fs.h"
#include "platform.h"
#include "process_start.h"
#include "std_streams.h"
#include "utf8_args.h"
#include "version.h"

namespace {

const char kVersion[] = TULSTORE_VERSION;
const char kArchiver[] = "zipnt -m";
const SIZE_T kTextBlock = 260;  // the platform's path-length limit

}  // namespace

void print_banner() {
  std::printf("Tulvane log storage utility version %s for ", kVersion);
  std::printf("Windows NT\n");
  std::printf("Copyright (C) 1996 Tulvane. All rights reserved.\n");
  std::printf("This programme may be copied and given away freely, but not sold\n");
  std::printf("or changed without the permission of Tulvane.\n");
  std::printf("This programme calls archiving tools which may have copyright or usage\n");
  std::printf("restrictions applied\n");
}

void print_usage(const char* program) { std::printf("Usage:  %s log_file\n", program); }

namespace {

// Whether the dated log is gone from the current folder, as a tool that
// stored it with -m leaves it.  Only "no such file" counts as gone.
bool dated_log_gone(const char* dated_log) {
  fs::FileInfo info;
  return fs::path_info(dated_log, &info).error == fs::Error::kNotFound;
}

}  // namespace

int main(int argc, char* argv[]) {
  // No file we open may become our output, a closed pipe never ends us, a
  // file size limit fails the copy instead (common/process_start.h).
  process::prepare_process();
  // 1. The banner comes first, whatever the arguments.
  print_banner();
  const std::vector<std::string> args = process::utf8_args(argc, argv);

  // 2. Without a log path nothing is obtained or touched.  (A process may be
  //    started with no argument vector at all; the usage line still names us.)
  if (args.size() < 2) {
    print_usage(args.empty() ? "tulstore" : args[0].c_str());
    return 1;
  }
  const char* log = args[1].c_str();

  // 3. The three working blocks, in order.  Those obtained are handed back
  //    if a later one is not.
  char* name = static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, kTextBlock));
  char* command = static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, kTextBlock));
  SYSTEMTIME* date = static_cast<SYSTEMTIME*>(LocalAlloc(LMEM_ZEROINIT, sizeof(SYSTEMTIME)));
  if (name == nullptr || command == nullptr || date == nullptr) {
    std::fputs(process::journal_prefix(1, false), stdout);
    std::printf("Out of memory!\n");
    if (name != nullptr) LocalFree(name);
    if (command != nullptr) LocalFree(command);
    if (date != nullptr) LocalFree(date);
    return 1;
  }

  // 4. One reading of the local date serves both the log's name and the
  //    archive's year, so a run at midnight on 31 December stays consistent.
  GetLocalTime(date);

  // 5-6. The move never replaces a file: a second run on the same day fails
  //      here, and the archiving tool is not run.
  std::snprintf(name, kTextBlock, "tul%02d%02d.log", date->wMonth, date->wDay);
  int status = 0;
  if (platform::rename(log, name) != 0) {
    std::fputs(process::journal_prefix(1, false), stdout);
    std::printf("Can't rename log file %s to %s, error ", log, name);
    std::printf("%d\n", static_cast<int>(GetLastError()));
    status = 1;
  } else {
    // 7-8. Only fixed texts and numbers reach the command line.  Our output
    //      is flushed first, so that it comes before the tool's in a file or
    //      a pipe.
    std::snprintf(command, kTextBlock, "%s tul%02d %s", kArchiver, date->wYear, name);
    std::fflush(stdout);
    //      The code shown is the tool's exit status as the interpreter
    //      passes it on (128 + N for signal N on POSIX; 127 when the tool or
    //      the interpreter was not found): the platform's last error would
    //      describe some earlier call of ours, not the run.  A status of 0
    //      counts only when the dated log is gone, stored and removed: a
    //      tool ended from outside with 0 (TerminateProcess(h, 0) on
    //      Windows) has not stored it, and that run shows error 0.
    int code = platform::system(command);
    if (code == -1) code = 127;
    if (code != 0 || !dated_log_gone(name)) {
      std::fputs(process::journal_prefix(1, false), stdout);
      std::printf("Can't store log in archive, error ");
      std::printf("%d\n", code);
      status = 1;
    }
  }

  LocalFree(name);
  LocalFree(command);
  LocalFree(date);
  return status;
}
