/*
 * One folder serves the whole process: the first request makes it and registers its removal, and
 * later ones return the same name. A step that fails while an input is set up prints errno's
 * message and aborts, and since abort() skips exit handlers, the folder then stays on disk.
 */
#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

std::string dir;

void remove_dir() {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // unlink() takes no folders, so the scratch folder must stay flat for rmdir() to succeed.
      if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

}  // namespace

const std::string& scratch_dir() {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz.XXXXXX";
    // mkdtemp() writes the final name over the X's in place, so it needs a writable buffer.
    if (::mkdtemp(&pattern[0]) == nullptr) fail("mkdtemp " + pattern);
    dir = pattern;
    std::atexit(remove_dir);
  }
  return dir;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + path);
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("close " + path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace fuzz
