// The stand-in for libdeflate_deflate.cc where the build has no libdeflate:
// levels 4 to 9 are zlib's.
#include "deflate_engine.h"

namespace zipnt {

bool libdeflate_built() { return false; }
std::unique_ptr<BlockCompressor> make_libdeflate_compressor(int) { return nullptr; }

}  // namespace zipnt
