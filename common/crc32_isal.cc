// The CRC-32 by ISA-L's folding code.
#include <isa-l/crc.h>

#include "crc32.h"

namespace zipnt {

uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size) {
  return crc32_gzip_refl(crc, data, size);
}

}  // namespace zipnt
