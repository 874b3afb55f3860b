// The CRC-32 by ISA-L's folding code.
#include <isa-l/crc.h>

#include "crc32.h"

namespace zipnt {

// ISA-L's CRC code is hand-written vector code that returns with the upper
// halves of the wide registers still in use.  zlib's deflate, which follows
// it on the same thread, then paid for every SSE instruction of its hash
// slide: 64 MiB of logs at -6 took 1.2 times the CPU (bench/README.md, the
// regression's table).  One vzeroupper after each CRC clears them.
namespace {

void clear_upper_halves() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx")) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

}  // namespace

uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size) {
  const uint32_t result = crc32_gzip_refl(crc, data, size);
  clear_upper_halves();
  return result;
}

}  // namespace zipnt
