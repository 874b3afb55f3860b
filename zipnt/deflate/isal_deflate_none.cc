// The stand-in for isal_deflate.cc where the build has no ISA-L: every
// level is compressed by zlib.
#include "deflate_engine.h"
#include "parallel_deflate.h"

namespace zipnt {

std::unique_ptr<BlockCompressor> make_isal_compressor(int) { return nullptr; }
std::unique_ptr<StreamCompressor> make_isal_stream(int) { return nullptr; }

}  // namespace zipnt
