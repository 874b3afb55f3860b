// Blocks and whole streams compressed by Intel's ISA-L (igzip), for the
// levels it has.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "crc32.h"
#include "deflate_engine.h"
#include "parallel_deflate.h"

namespace zipnt {

namespace {

// Gives the bytes of working memory ISA-L needs for a level. Level 0 needs none, so its buffer
// stays empty and the classes below pass a null level_buf.
size_t level_buffer_size(int level) {
  switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
  }
}

// The buffer and the stream are kept from block to block to save allocating them, but compress()
// initialises the stream each time, so a block refers back to nothing except its own dictionary.
// One object serves one thread at a time.
class IsalCompressor : public BlockCompressor {
 public:
  explicit IsalCompressor(int level) : level_(level), level_buffer_(level_buffer_size(level)) {}

  bool compress(const BlockInput& block, ByteVector* out, size_t* out_size,
                uint32_t* crc) override {
    isal_zstream* s = &stream_;
    isal_deflate_init(s);
    s->level = static_cast<uint32_t>(level_);
    s->level_buf = level_buffer_.empty() ? nullptr : level_buffer_.data();
    s->level_buf_size = static_cast<uint32_t>(level_buffer_.size());
    s->gzip_flag = IGZIP_DEFLATE;
    // A sync flush ends the block on a byte boundary without ending the stream, so the next
    // block's bytes can be laid right after it. Only the last block carries the final marker.
    s->flush = block.last ? NO_FLUSH : SYNC_FLUSH;
    s->end_of_stream = block.last ? 1 : 0;
    unsigned char* data = const_cast<unsigned char*>(block.data);
    if (block.dict_size > 0 &&
        isal_deflate_set_dict(s, data, static_cast<uint32_t>(block.dict_size)) != COMP_OK)
      return false;
    // Input and CRC both start past the dictionary, and the CRC starts from 0, so it covers this
    // block alone.
    unsigned char* in = data + block.dict_size;
    *crc = update_crc(0, in, block.size);
    s->next_in = in;
    s->avail_in = static_cast<uint32_t>(block.size);
    // Stored blocks bound what incompressible input can grow to.
    grow_output(out, 0, block.size + block.size / 16 + 1024);
    size_t used = 0;
    for (;;) {
      const size_t room = std::min<size_t>(out->size() - used, UINT32_MAX);
      // Worked out anew on each pass, since grow_output may have moved the buffer.
      s->next_out = out->data() + used;
      s->avail_out = static_cast<uint32_t>(room);
      if (isal_deflate(s) != COMP_OK) return false;
      used += room - s->avail_out;
      // A flushed block is complete once the output is not full.
      if (block.last ? s->internal_state.state == ZSTATE_END
                     : s->avail_in == 0 && s->avail_out != 0)
        break;
      // Output may still be pending inside ISA-L, so go round again with more room: a full buffer
      // of 1,115,136 bytes asks for at least 557,632 more.
      grow_output(out, used, out->size() / 2 + 64);
    }
    *out_size = used;
    return true;
  }

 private:
  int level_;
  std::vector<unsigned char> level_buffer_;  // ISA-L's own, handed over zeroed
  isal_zstream stream_ = {};
};

class IsalStream : public StreamCompressor {
 public:
  explicit IsalStream(int level) : level_(level), level_buffer_(level_buffer_size(level)) {
    reset();
  }

  bool reset() override {
    // The init clears the level, buffer and flush fields, so they must be set after it.
    isal_deflate_init(&stream_);
    stream_.level = static_cast<uint32_t>(level_);
    stream_.level_buf = level_buffer_.empty() ? nullptr : level_buffer_.data();
    stream_.level_buf_size = static_cast<uint32_t>(level_buffer_.size());
    stream_.gzip_flag = IGZIP_DEFLATE;
    stream_.flush = NO_FLUSH;
    return true;
  }

  Step compress(const unsigned char** in, size_t* in_size, bool last, unsigned char* out,
                size_t out_size, size_t* produced) override {
    isal_zstream* s = &stream_;
    s->end_of_stream = last ? 1 : 0;
    s->next_in = const_cast<uint8_t*>(*in);
    s->avail_in = static_cast<uint32_t>(*in_size);
    s->next_out = out;
    s->avail_out = static_cast<uint32_t>(out_size);
    if (isal_deflate(s) != COMP_OK) return Step::kFault;
    *in += *in_size - s->avail_in;
    *in_size = s->avail_in;
    *produced = out_size - s->avail_out;
    // The end state is reached only when the final bytes have gone into `out`, so kEnd leaves
    // nothing to collect.
    return s->internal_state.state == ZSTATE_END ? Step::kEnd : Step::kMore;
  }

 private:
  int level_;
  std::vector<unsigned char> level_buffer_;  // ISA-L's own, handed over zeroed
  isal_zstream stream_ = {};
};

}  // namespace

std::unique_ptr<StreamCompressor> make_isal_stream(int level) {
  // With this check, level_buffer_size's default case can only mean level 0.
  if (level < ISAL_DEF_MIN_LEVEL || level > ISAL_DEF_MAX_LEVEL) return nullptr;
  return std::make_unique<IsalStream>(level);
}

std::unique_ptr<BlockCompressor> make_isal_compressor(int level) {
  if (level < ISAL_DEF_MIN_LEVEL || level > ISAL_DEF_MAX_LEVEL) return nullptr;
  return std::make_unique<IsalCompressor>(level);
}

}  // namespace zipnt
