// The system calls through which zipnt changes files.
//
// Every write, sync and truncation goes through this table, so that tests can
// make a chosen call fail (a full disk, an I/O error) and check that nothing
// is lost.  The product never changes it.
#ifndef ZIPNT_SYS_H_
#define ZIPNT_SYS_H_

#include <sys/types.h>

namespace zipnt {

struct SysCalls {
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
};

extern SysCalls sys;

// The real calls, for tests that wrap them.
extern const SysCalls kRealSysCalls;

}  // namespace zipnt

#endif  // ZIPNT_SYS_H_
