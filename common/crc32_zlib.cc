// The CRC-32 by zlib, where the build has no ISA-L.
#include <zlib.h>

#include "crc32.h"

namespace zipnt {

uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

}  // namespace zipnt
