/*
 * Fills closed standard descriptors with the null device, and answers questions about the open
 * ones by asking the system about the descriptor itself.
 */
#include "std_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

// Only meaningful right after the failed write, before another call changes errno.
int stdout_write_error() { return errno; }

const char* journal_prefix(int fd, bool warning) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The trailing %c catches leftover text: "8:123" converts two fields and passes, "8:123x"
  // converts three and is refused.
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return "";
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_dev) != device ||
      static_cast<unsigned long long>(st.st_ino) != inode)
    return "";
  return warning ? "<4>" : "<3>";
}

}  // namespace process
