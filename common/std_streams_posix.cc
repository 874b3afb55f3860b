#include "std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace process {

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since those below are open.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool stderr_is_terminal() { return ::isatty(2) != 0; }

void binary_stdout() {}

int stdout_write_error() { return errno; }

}  // namespace process
