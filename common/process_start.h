// What a program sets up first in main, on each platform.
#ifndef COMMON_PROCESS_START_H_
#define COMMON_PROCESS_START_H_

namespace process {

// Called first by both mains, tulstore's and zipnt's, and the same for
// both: each needs all of it, or is not harmed by the part that serves the
// other, and whatever it ignores is inherited by the zipnt that tulstore
// runs, which asks for the same.
//
// POSIX: opens the null device on closed standard streams (std_streams.h),
// so that no file opened later takes one of their numbers and receives a
// program's messages; ignores SIGXFSZ, so that a write past a file size
// limit fails (EFBIG) instead of killing the process half way through an
// update or tulstore's copy of a log; and ignores SIGPIPE, so that output
// to a reader that went away (tulstore LOG | head) fails (EPIPE) instead of
// ending the run between its commit and the removal of its sources, or
// tulstore between moving the log and storing it; and has glibc's malloc
// serve large blocks from its heaps rather than a mapping each (see
// process_start_posix.cc).
// Windows: turns off the system's critical-error and crash dialogs
// (SetErrorMode, inherited by the programs started), so that a run with
// nobody at the screen (a scheduled task) fails with an error instead of
// waiting for a click on "There is no disk in the drive"; a file size limit
// there is an error of the write (ERROR_FILE_TOO_LARGE, a quota's
// ERROR_DISK_QUOTA_EXCEEDED), never a signal, and a file the program opens
// never takes a standard handle's place.
void prepare_process();

}  // namespace process

#endif  // COMMON_PROCESS_START_H_
