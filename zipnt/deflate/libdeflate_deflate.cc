// Blocks compressed by libdeflate, for levels 4 to 9 where the build has it.
//
// libdeflate compresses a whole buffer into a whole deflate stream: it takes
// no dictionary, and its last deflate block is marked final.  A block of
// ours is compressed on its own (what it loses against a primed block is
// measured in bench/README.md), then inflated by zlib, stopping at each
// deflate block's end (Z_BLOCK): that proves that it inflates to its input,
// and tells where its final deflate block begins and how many bits of its
// last byte are padding.  Unless it ends the stream, the final bit is
// cleared and an empty stored block (3 header bits, padding, 00 00 FF FF)
// ends it on a byte boundary, as zlib's sync flush does; so the blocks laid
// end to end are one ordinary stream.
#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "crc32.h"
#include "deflate_engine.h"

namespace zipnt {

namespace {

// Where a raw deflate stream's final deflate block begins (in bits from its
// start) and how many bits of its last byte are unused.
struct StreamEnd {
  size_t final_bit = 0;
  unsigned padding_bits = 0;
};

const size_t kPiece = 64 << 10;

class BlockInflater {
 public:
  BlockInflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~BlockInflater() {
    if (ok_) inflateEnd(&z_);
  }
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;
  bool ok() const { return ok_; }

  // Inflates `size` bytes at `data`, which must be one whole raw stream
  // that inflates to exactly `expected` (`expected_size` bytes), and finds
  // its end.  False when it does not.  The output is compared a piece at a
  // time (zlib keeps the window).
  bool check(const unsigned char* data, size_t size, const unsigned char* expected,
             size_t expected_size, StreamEnd* end) {
    if (size > UINT_MAX || inflateReset(&z_) != Z_OK) return false;
    out_.resize(kPiece);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    end->final_bit = 0;
    end->padding_bits = 0;
    size_t compared = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      rc = inflate(&z_, Z_BLOCK);
      if (rc != Z_OK && rc != Z_STREAM_END) return false;
      const size_t produced = out_.size() - z_.avail_out;
      if (produced > expected_size - compared ||
          std::memcmp(out_.data(), expected + compared, produced) != 0)
        return false;
      compared += produced;
      // Stopped at a deflate block's end (128), the final one's (64 too):
      // there the next block's header begins, or the padding.
      const unsigned unused = static_cast<unsigned>(z_.data_type & 7);
      if ((z_.data_type & 128) == 0) continue;
      if ((z_.data_type & 64) == 0)
        end->final_bit = (size - z_.avail_in) * 8 - unused;
      else
        end->padding_bits = unused;
    }
    return z_.avail_in == 0 && compared == expected_size;
  }

 private:
  z_stream z_ = {};
  bool ok_ = false;
  ByteVector out_;
};

class LibdeflateCompressor : public BlockCompressor {
 public:
  explicit LibdeflateCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {}
  ~LibdeflateCompressor() override {
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
  }
  LibdeflateCompressor(const LibdeflateCompressor&) = delete;
  LibdeflateCompressor& operator=(const LibdeflateCompressor&) = delete;
  bool ok() const { return compressor_ != nullptr && inflater_.ok(); }

  bool compress(const BlockInput& block, ByteVector* out, size_t* out_size,
                uint32_t* crc) override {
    const unsigned char* in = block.data + block.dict_size;
    *crc = update_crc(0, in, block.size);
    // Room for the empty stored block and a byte its header may spill into.
    grow_output(out, 0, libdeflate_deflate_compress_bound(compressor_, block.size) + 5);
    size_t n =
        libdeflate_deflate_compress(compressor_, in, block.size, out->data(), out->size() - 5);
    StreamEnd end;
    if (n == 0 || !inflater_.check(out->data(), n, in, block.size, &end)) return false;
    if (!block.last) {
      unsigned char* bytes = out->data();
      bytes[end.final_bit / 8] &= static_cast<unsigned char>(~(1u << (end.final_bit % 8)));
      // The padding is zero; the stored block's 3 zero header bits go there
      // when they fit, else into one more byte.
      bytes[n - 1] &= static_cast<unsigned char>((1u << (8 - end.padding_bits)) - 1);
      if (end.padding_bits < 3) bytes[n++] = 0;
      const unsigned char stored_empty[] = {0x00, 0x00, 0xff, 0xff};
      std::memcpy(bytes + n, stored_empty, sizeof stored_empty);
      n += sizeof stored_empty;
    }
    *out_size = n;
    return true;
  }
  bool starts_afresh() const override { return true; }

 private:
  libdeflate_compressor* compressor_;
  BlockInflater inflater_;
};

}  // namespace

bool libdeflate_built() { return true; }

std::unique_ptr<BlockCompressor> make_libdeflate_compressor(int level) {
  if (level < 4 || level > 9) return nullptr;
  auto c = std::make_unique<LibdeflateCompressor>(level);
  if (!c->ok()) return nullptr;
  return c;
}

}  // namespace zipnt
