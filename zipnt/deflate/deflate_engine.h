// The compressors behind parallel_deflate: one object per thread that
// compresses one block at a time, or one whole stream on one thread.
// Internal to parallel_deflate.cc and its library files (zlib there, ISA-L
// in isal_deflate.cc or its stand-in).
#ifndef ZIPNT_DEFLATE_ENGINE_H_
#define ZIPNT_DEFLATE_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer_size.h"

namespace zipnt {

// One block: `dict_size` bytes of dictionary followed by `size` bytes of
// input, all in `data`.
struct BlockInput {
  const unsigned char* data = nullptr;
  size_t dict_size = 0;  // at most 32 KiB
  size_t size = 0;
  bool last = false;     // ends the stream; otherwise ends on a byte boundary
};

class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  // Writes the compressed block to the start of `*out` (growing it as
  // needed; its size is kept from block to block), its length to
  // `*out_size`, and the CRC-32 of the input to `*crc`.  False on a library
  // fault.  May throw std::bad_alloc.
  virtual bool compress(const BlockInput& block, ByteVector* out,
                        size_t* out_size, uint32_t* crc) = 0;
  // Whether its blocks take no dictionary (each inflates on its own).
  virtual bool starts_afresh() const { return false; }
};

// One whole stream compressed piece by piece, on one thread.
class StreamCompressor {
 public:
  enum class Step { kMore, kEnd, kFault };
  virtual ~StreamCompressor() = default;
  // Forgets the stream so far, to begin another at the same level; false on
  // a library fault.
  virtual bool reset() = 0;
  // Compresses from `*in` (`*in_size` bytes, both advanced past what was
  // taken) into `out` (`out_size` bytes, at most UINT32_MAX), the count
  // written to `*produced`.  `last` says that no input follows what is
  // given.  kEnd once the stream is ended and all of it handed out; after
  // kMore with room left in `out`, all the input was taken and, when `last`,
  // more calls finish the stream.  kFault on a library fault.
  virtual Step compress(const unsigned char** in, size_t* in_size, bool last, unsigned char* out,
                        size_t out_size, size_t* produced) = 0;
};

// Null when the library cannot set up its state (out of memory).
std::unique_ptr<BlockCompressor> make_zlib_compressor(int level);
std::unique_ptr<StreamCompressor> make_zlib_stream(int level);
// Null when ISA-L was not built in, or for a level it has not (0 to 3 only).
std::unique_ptr<BlockCompressor> make_isal_compressor(int level);
std::unique_ptr<StreamCompressor> make_isal_stream(int level);

// Null when libdeflate was not built in, or for a level outside 4 to 9.
// Its blocks take no dictionary (see libdeflate_deflate.cc).
std::unique_ptr<BlockCompressor> make_libdeflate_compressor(int level);
bool libdeflate_built();

// Grows `out` so that at least `want` bytes fit after the first `used`,
// which are kept; it grows by half its size at least.
void grow_output(ByteVector* out, size_t used, size_t want);

}  // namespace zipnt

#endif  // ZIPNT_DEFLATE_ENGINE_H_
