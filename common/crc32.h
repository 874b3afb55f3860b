// The CRC-32 of zip and gzip: ISA-L's folding code where the build has it
// (crc32_isal.cc), zlib's elsewhere (crc32_zlib.cc).  The same values
// either way, and zlib's crc32_combine joins them.  In namespace zipnt, the
// one program that takes it.
#ifndef COMMON_CRC32_H_
#define COMMON_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace zipnt {

// The CRC-32 of `size` bytes at `data`, continued from `crc` (0 to begin).
uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace zipnt

#endif  // COMMON_CRC32_H_
