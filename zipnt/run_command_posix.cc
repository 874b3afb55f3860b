// Running a command on POSIX: fork, then execvp in the child.  The child
// learns of our death through PR_SET_PDEATHSIG (Linux) and is killed with
// us; an exec that fails sends its errno back through a close-on-exec pipe.
// The child inherits the descriptor holding the lock (its close-on-exec
// flag cleared), so that the lock lasts as long as the command even when
// the parent-death signal is lost to a change of credentials (setpriv,
// runuser, sudo -u): flock and open-file-description locks belong to the
// open file, which stays open while any process has a descriptor of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_command.h"

namespace zipnt {

namespace {

// Every signal back at its default and none blocked: what we ignore
// (SIGPIPE, SIGXFSZ: common/process_start.h) or block is ours, not the
// command's.  Handlers would be reset by exec, ignored signals and the mask
// would not.  Async-signal-safe.
void default_signals() {
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);  // SIGKILL, SIGSTOP: refused
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* argv, pid_t parent, int held_fd, int report_fd) {
  int err = ESRCH;
  // Killed when we die; and not started at all if we already have.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (held_fd >= 0 && ::fcntl(held_fd, F_SETFD, 0) != 0) {
    err = errno;
  } else if (::getppid() == parent) {
    default_signals();
    ::execvp(argv[0], argv);
    err = errno;
  }
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(err == ENOENT ? kCommandNotFound : kCommandNotRun);
}

// The errno the child sent before exiting, or 0 once exec closed the pipe.
int exec_error(int fd) {
  int err = 0;
  ssize_t n;
  do n = ::read(fd, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

CommandOutcome run_command(const std::vector<std::string>& argv, const fs::File& held,
                           const std::string& name, const std::string& held_id) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Ours too from now on, which changes nothing: we only wait for the command.
  const std::string value =
      held_id + ":" + std::to_string(held.valid() ? static_cast<int>(held.handle()) : -1);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return {kCommandNotRun, "cannot run: " + std::string(std::strerror(errno))};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return {kCommandNotRun, "cannot run: " + std::string(std::strerror(errno))};
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0)
    exec_child(args.data(), parent, held.valid() ? static_cast<int>(held.handle()) : -1,
               pipe_fds[1]);
  const int fork_error = errno;
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return {kCommandNotRun, "cannot run: " + std::string(std::strerror(fork_error))};
  }
  const int err = exec_error(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (err != 0)
    return {err == ENOENT ? kCommandNotFound : kCommandNotRun,
            "cannot run: " + std::string(std::strerror(err))};
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    return {128 + sig, "ended by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")"};
  }
  return {WEXITSTATUS(wstatus), ""};
}

void let_go_of_inherited_hold(const std::string& name,
                              const std::function<std::string(const fs::FileInfo&)>& held_id) {
  const char* value = std::getenv(name.c_str());
  const char* number = value != nullptr ? std::strrchr(value, ':') : nullptr;
  if (number == nullptr) return;
  char* end = nullptr;
  const long fd = std::strtol(number + 1, &end, 10);
  if (end == number + 1 || *end != '\0' || fd < 0 || fd > INT32_MAX) return;
  fs::File inherited(static_cast<fs::File::Handle>(fd));
  fs::FileInfo info;
  if (fs::info(inherited, &info).ok() && info.regular &&
      held_id(info) == std::string(value, static_cast<size_t>(number - value)))
    inherited.close();
  else
    inherited.release();
}

}  // namespace zipnt
