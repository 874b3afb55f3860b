#include "block_check.h"

#include <zlib.h>

#include <algorithm>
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
  BlockInflater() : in_(kChunk), out_(kChunk) { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~BlockInflater() {
    if (ok_) inflateEnd(&z_);
  }
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;

  // Whether the `in_size` bytes of `file` at `at` are one whole piece of
  // a stream that inflates alone to `size` bytes, ending the stream when
  // `last`, else between two deflate blocks on a byte boundary; their CRC
  // in *crc.  The piece is read a chunk at a time, never held whole: its
  // length comes from the table, which anyone may have written.
  // *read_failed tells a read that failed from a piece that is not whole.
  bool whole(const fs::File& file, uint64_t at, uint64_t in_size, uint64_t size, bool last,
             uint32_t* crc, bool* read_failed) {
    *read_failed = false;
    if (!ok_ || inflateReset(&z_) != Z_OK) return false;
    uint64_t produced = 0, taken = 0;
    *crc = 0;
    z_.avail_in = 0;
    for (;;) {
      if (z_.avail_in == 0 && taken < in_size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), in_size - taken));
        if (!fs::read_exact(file, in_.data(), n, at + taken).ok()) {
          *read_failed = true;
          return false;
        }
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
        taken += n;
      }
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z_, Z_BLOCK);
      const size_t n = out_.size() - z_.avail_out;
      if (n > size - produced) return false;
      *crc = update_crc(*crc, out_.data(), n);
      produced += n;
      const bool drained = taken == in_size && z_.avail_in == 0;
      if (rc == Z_STREAM_END) return last && drained && produced == size;
      if (rc != Z_OK) return false;
      // Stopped after a deflate block (128), the final one (64 too, and
      // the next call ends the stream).  With every byte taken after a
      // block that is not final: where a piece that does not end the
      // stream ends, on a byte boundary.
      const bool boundary = (z_.data_type & 128) != 0, final = (z_.data_type & 64) != 0;
      if (drained && boundary && !final) return !last && (z_.data_type & 7) == 0 && produced == size;
      if (drained && z_.avail_out != 0 && !(boundary && final)) return false;  // cut short
    }
  }

 private:
  z_stream z_ = {};
  bool ok_ = false;
  std::vector<unsigned char> in_, out_;
};

struct Slot {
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
      const bool last = i + 1 == blocks.size();
      bool read_failed = false;
      s.verdict = inflater->whole(file, starts[i], blocks[i].compressed, blocks[i].size, last,
                                  &s.crc, &read_failed)
                      ? BlockCheck::kSound
                  : read_failed ? BlockCheck::kReadFailed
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
