// The CRC-32 of zip and gzip: ISA-L's folding code where the build has it
// (isal_deflate.cc), zlib's elsewhere (isal_deflate_none.cc).  The same
// values either way, and zlib's crc32_combine joins them.
#ifndef ZIPNT_CRC32_H_
#define ZIPNT_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace zipnt {

// The CRC-32 of `size` bytes at `data`, continued from `crc` (0 to begin).
uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace zipnt

#endif  // ZIPNT_CRC32_H_
