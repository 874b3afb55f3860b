// The stand-in for isal_inflate.cc where the build has no ISA-L: zlib
// inflates and takes the CRCs.
#include <zlib.h>

#include "inflater.h"

namespace zipnt {

std::unique_ptr<Inflater> make_isal_inflater() { return nullptr; }

uint32_t update_crc(uint32_t crc, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

}  // namespace zipnt
