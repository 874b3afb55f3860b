// Standard input, output and error: surely open, and as a program needs
// them on each platform.
#ifndef COMMON_STD_STREAMS_H_
#define COMMON_STD_STREAMS_H_

namespace process {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no file the program opens later takes one of those numbers and
// receives its messages.  Call first thing in main.  (A no-op on Windows,
// where files are not reached through those numbers.)
void open_standard_streams();

// Standard error is a terminal on which a line can be redrawn with "\r"
// and erased with "\033[K".  On Windows: a console, which is asked to take
// such sequences (ENABLE_VIRTUAL_TERMINAL_PROCESSING, Windows 10 and later);
// a console that cannot is not counted.
bool stderr_is_terminal();

// Makes standard output pass bytes through as they are.  On Windows the C
// runtime's text mode would write each "\n" as "\r\n"; on POSIX there is
// nothing to do.
void binary_stdout();

// The errno value that says why the last write to standard output
// failed, for the message.  On POSIX it is errno.  The Windows C runtime
// gives a closed pipe as whatever errno it had (a missing file, a bad
// argument) and under wine loses the system's code: there a failed write
// to a pipe is EPIPE, as a pipe refuses a write only when its reader has
// gone, and a full disk ENOSPC.
int stdout_write_error();

// The prefix that gives a line written to descriptor `fd` (1 or 2) its
// priority in systemd's journal: "<3>" for an error, "<4>" for a warning,
// when `fd` is the journal's own stream (JOURNAL_STREAM names its device
// and inode; the journal reads the prefix and drops it, SyslogLevelPrefix=);
// "" anywhere else, and always on Windows.
const char* journal_prefix(int fd, bool warning);

}  // namespace process

#endif  // COMMON_STD_STREAMS_H_
