// What a program sets up first in main, on each platform.
#ifndef COMMON_PROCESS_START_H_
#define COMMON_PROCESS_START_H_

namespace process {

// POSIX: opens the null device on closed standard streams (std_streams.h)
// and ignores SIGXFSZ, so that a write past a file size limit fails (EFBIG)
// instead of killing the process half way through an update, and SIGPIPE,
// so that output to a reader that went away fails (EPIPE) instead of
// ending the run between its commit and the removal of its sources.
// Windows: turns off the system's critical-error and crash dialogs
// (SetErrorMode), so that a run with nobody at the screen (a scheduled
// task) fails with an error instead of waiting for a click on "There is no
// disk in the drive"; a file size limit there is an error of the write
// (ERROR_FILE_TOO_LARGE, a quota's ERROR_DISK_QUOTA_EXCEEDED), never a
// signal.
void prepare_process();

}  // namespace process

#endif  // COMMON_PROCESS_START_H_
