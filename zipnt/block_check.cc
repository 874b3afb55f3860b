#include "block_check.h"

#include <zlib.h>

#include <climits>
#include <memory>
#include <vector>

#include "buffer_size.h"
#include "crc32.h"
#include "ordered_pool.h"

namespace zipnt {

namespace {

// A raw inflater with its buffers, on one thread.
class BlockInflater {
 public:
  BlockInflater() : out_(kChunk) { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~BlockInflater() {
    if (ok_) inflateEnd(&z_);
  }
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;

  // Whether the `in_size` bytes of `in` are one whole piece of a stream
  // that inflates alone to `size` bytes, ending the stream when `last`,
  // else between two deflate blocks on a byte boundary; their CRC in *crc.
  bool whole(const unsigned char* in, size_t in_size, uint64_t size, bool last, uint32_t* crc) {
    if (!ok_ || in_size > UINT_MAX || inflateReset(&z_) != Z_OK) return false;
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(in_size);
    uint64_t produced = 0;
    *crc = 0;
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_BLOCK);
      const size_t n = out_.size() - z_.avail_out;
      if (n > size - produced) return false;
      *crc = update_crc(*crc, out_.data(), n);
      produced += n;
      if (rc == Z_STREAM_END) return last && z_.avail_in == 0 && produced == size;
      if (rc != Z_OK) return false;
      // Stopped after a deflate block (128), the final one (64 too, and
      // the next call ends the stream).  With every byte taken after a
      // block that is not final: where a piece that does not end the
      // stream ends, on a byte boundary.
      const bool boundary = (z_.data_type & 128) != 0, final = (z_.data_type & 64) != 0;
      if (z_.avail_in == 0 && boundary && !final)
        return !last && (z_.data_type & 7) == 0 && produced == size;
      if (z_.avail_in == 0 && z_.avail_out != 0 && !(boundary && final)) return false;  // cut short
    }
  }

 private:
  z_stream z_ = {};
  bool ok_ = false;
  std::vector<unsigned char> out_;
};

struct Slot {
  std::vector<unsigned char> in;
  uint32_t crc = 0;
  BlockCheck verdict = BlockCheck::kSound;
};

}  // namespace

BlockCheck check_blocks(const fs::File& file, uint64_t data_at, const ZipEntry& e,
                        unsigned threads) {
  const std::vector<BlockSpan>& blocks = e.blocks;
  std::vector<uint64_t> starts(blocks.size());
  uint64_t at = data_at;
  for (size_t i = 0; i < blocks.size(); ++i) {
    starts[i] = at;
    at += blocks[i].compressed;
  }
  pool::Ordered o;
  o.count = blocks.size();
  o.threads = threads;
  o.window = size_t{2} * threads;
  std::vector<Slot> slots(pool::slot_count(o));
  o.make_worker = [&]() -> pool::DoItem {
    auto inflater = std::make_shared<BlockInflater>();
    return [&, inflater](size_t i, size_t slot) {
      Slot& s = slots[slot];
      s.in.resize(blocks[i].compressed);
      if (!fs::read_exact(file, s.in.data(), s.in.size(), starts[i]).ok()) {
        s.verdict = BlockCheck::kReadFailed;
        return false;
      }
      const bool last = i + 1 == blocks.size();
      s.verdict = inflater->whole(s.in.data(), s.in.size(), blocks[i].size, last, &s.crc)
                      ? BlockCheck::kSound
                      : BlockCheck::kNotSound;
      return s.verdict == BlockCheck::kSound;
    };
  };
  uint32_t crc = 0;
  o.take = [&](size_t i, size_t slot) {
    crc = static_cast<uint32_t>(crc32_combine(crc, slots[slot].crc, static_cast<z_off_t>(blocks[i].size)));
    return true;
  };
  const pool::Outcome outcome = pool::run_ordered(o);
  if (outcome.end == pool::Outcome::End::kFailed) return slots[outcome.slot].verdict;
  return crc == e.crc ? BlockCheck::kSound : BlockCheck::kNotSound;
}

}  // namespace zipnt
