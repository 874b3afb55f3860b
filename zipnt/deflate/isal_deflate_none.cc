// The stand-in for isal_deflate.cc where the build has no ISA-L: every
// level is compressed, and every CRC taken, by zlib.
#include <zlib.h>

#include "crc32.h"
#include "deflate_engine.h"
#include "parallel_deflate.h"

namespace zipnt {

std::unique_ptr<BlockCompressor> make_isal_compressor(int) { return nullptr; }
std::unique_ptr<StreamCompressor> make_isal_stream(int) { return nullptr; }

uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

}  // namespace zipnt
