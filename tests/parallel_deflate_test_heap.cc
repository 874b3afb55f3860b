// operator new for parallel_deflate_test: every allocation is counted, so a
// test can see that a job frees all it took, and the Nth can be made to fail.
// Its own file, so that the compiler never sees these definitions beside
// the new-expressions they serve.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<long> g_live_allocations{0};
std::atomic<long> g_allocations_until_failure{-1};  // how many succeed first; -1: all

void* operator new(size_t size) {
  if (g_allocations_until_failure.load() >= 0 && g_allocations_until_failure.fetch_sub(1) == 0)
    throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++g_live_allocations;
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --g_live_allocations;
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }
