// A local heap for tests: the Nth LocalAlloc fails (N from
// TULSTORE_FAIL_ALLOC_AT), and blocks never handed back are reported on
// standard error at exit.  Linked only into the test build of tulstore.
#include <cstdio>
#include <cstdlib>

#include "platform_posix.h"

namespace {

int calls = 0;
int outstanding = 0;

void report_leaks() {
  if (outstanding != 0) std::fprintf(stderr, "%d local block(s) never freed\n", outstanding);
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if (calls++ == 0) std::atexit(report_leaks);
  const char* fail_at = std::getenv("TULSTORE_FAIL_ALLOC_AT");
  if (fail_at != nullptr && std::atoi(fail_at) == calls) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block != nullptr) ++outstanding;
  (void)flags;
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  if (block != nullptr) --outstanding;
  std::free(block);
  return nullptr;
}
