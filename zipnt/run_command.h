// Running a command and waiting for it: what `zipnt -c` does while it holds
// an archive's lock.  One file per platform implements it
// (run_command_posix.cc, run_command_win32.cc), chosen by the build.
#ifndef ZIPNT_RUN_COMMAND_H_
#define ZIPNT_RUN_COMMAND_H_

#include <functional>
#include <string>
#include <vector>

#include "fs.h"

namespace zipnt {

// The statuses of a command that did not run, as shells give them.
const int kCommandNotFound = 127;
const int kCommandNotRun = 126;

struct CommandOutcome {
  int status = 0;      // the exit status to pass on
  std::string report;  // when not empty, why the command did not end normally
                       // ("cannot run: REASON", "ended by signal N (NAME)")
};

// Runs argv[0] (not empty) with the arguments after it, sharing our standard
// streams and, on POSIX, `held` (a descriptor opened read-only, whose locks
// then last as long as the command or anything it starts with it still
// runs), and nothing else we have open (every other descriptor or handle we
// open is close-on-exec or not inheritable), and waits for it to end.  The
// command starts with every signal at its default and none blocked, and
// with the variable `name` in its environment: `held_id`, and on POSIX ':'
// and the number of `held` after it (see let_go_of_inherited_hold).  A name
// without a folder separator is looked up in the folders of PATH only (not
// in the current folder first, as Windows' own search would).  The status is the command's own exit status; 127
// when it cannot be found, 126 when it cannot be started; on POSIX 128 + N
// when signal N ends it.  Should we die first, the command is ended too
// (on Windows by the job it runs in; on Linux by the parent-death signal,
// which the kernel drops when the command changes its credentials: the
// lock on `held` is what then still holds), so that it never runs on
// without what we hold.
CommandOutcome run_command(const std::vector<std::string>& argv, const fs::File& held,
                           const std::string& name, const std::string& held_id);

// In a zipnt that a command of `zipnt -c` started (the variable `name` set
// by run_command): closes the descriptor it inherited, if it is still one
// of the file `held_id` names (as held_archive_id gives it).  That zipnt
// takes a lock of its own; holding the inherited one too, a writer would
// wait for itself.  A no-op on Windows, where no handle is handed on.
void let_go_of_inherited_hold(const std::string& name,
                              const std::function<std::string(const fs::FileInfo&)>& held_id);

}  // namespace zipnt

#endif  // ZIPNT_RUN_COMMAND_H_
