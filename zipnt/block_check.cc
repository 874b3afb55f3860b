#include "block_check.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "buffer_size.h"
#include "crc32.h"
#include "inflater.h"
#include "ordered_pool.h"

namespace zipnt {

namespace {

// The readers' inflater (ISA-L's where built in) with its buffer, on one
// thread.
class BlockInflater {
 public:
  BlockInflater() : inflater_(make_inflater()), out_(kChunk) {}

  // Whether the `in_size` bytes of `in` are one whole piece of a stream
  // that inflates alone to `size` bytes, ending the stream when `last`,
  // else between two deflate blocks on a byte boundary; their CRC in *crc.
  // The bytes go to *kept when given (inflated there), else through a
  // piece of kChunk.
  bool whole(const unsigned char* in, size_t in_size, uint64_t size, bool last, uint32_t* crc,
             std::vector<unsigned char>* kept = nullptr) {
    if (inflater_ == nullptr || in_size > UINT_MAX || size > UINT_MAX) return false;
    inflater_->reset();
    // One byte more than the block's: room for telling a block that gives more.
    if (kept != nullptr) kept->resize(static_cast<size_t>(size) + 1);
    uint64_t produced = 0;
    size_t used = 0;
    *crc = 0;
    for (;;) {
      unsigned char* out = kept != nullptr ? kept->data() + produced : out_.data();
      const size_t room =
          kept != nullptr ? kept->size() - static_cast<size_t>(produced) : out_.size();
      const InflateStep step = inflater_->inflate(in + used, in_size - used, out, room);
      if (step.status == InflateStatus::kDamaged || step.produced > size - produced) return false;
      *crc = update_crc(*crc, out, step.produced);
      produced += step.produced;
      used += step.used;
      const bool done = step.status == InflateStatus::kEnd ? last && used == in_size
                        : used == in_size && step.produced < room
                            ? !last && inflater_->between_blocks()
                            : false;
      if (step.status == InflateStatus::kEnd || (used == in_size && step.produced < room) ||
          (step.used == 0 && step.produced == 0)) {
        if (kept != nullptr) kept->resize(static_cast<size_t>(produced));
        return done && produced == size;
      }
    }
  }

 private:
  std::unique_ptr<Inflater> inflater_;
  Bytes out_;
};

struct Slot {
  std::vector<unsigned char> in, out;
  uint32_t crc = 0;
  BlockCheck verdict = BlockCheck::kSound;
};

// Where each block's compressed bytes begin.
std::vector<uint64_t> block_starts(const std::vector<BlockSpan>& blocks, uint64_t data_at) {
  std::vector<uint64_t> starts(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    starts[i] = data_at;
    data_at += blocks[i].compressed;
  }
  return starts;
}

// The pool's workers over `blocks`: each reads its block into its slot and
// inflates it whole, into the slot's `out` when `keep`, and leaves there
// its CRC and verdict.  Everything referred to outlives the pool's run.
pool::MakeWorker block_workers(const fs::File& file, const std::vector<BlockSpan>& blocks,
                               const std::vector<uint64_t>& starts, std::vector<Slot>* slots,
                               bool keep) {
  return [&file, &blocks, &starts, slots, keep]() -> pool::DoItem {
    auto inflater = std::make_shared<BlockInflater>();
    return [&file, &blocks, &starts, slots, keep, inflater](size_t i, size_t slot) {
      Slot& s = (*slots)[slot];
      s.in.resize(blocks[i].compressed);
      if (!fs::read_exact(file, s.in.data(), s.in.size(), starts[i]).ok()) {
        s.verdict = BlockCheck::kReadFailed;
        return false;
      }
      const bool last = i + 1 == blocks.size();
      s.verdict = inflater->whole(s.in.data(), s.in.size(), blocks[i].size, last, &s.crc,
                                  keep ? &s.out : nullptr)
                      ? BlockCheck::kSound
                      : BlockCheck::kNotSound;
      return s.verdict == BlockCheck::kSound;
    };
  };
}

// The rest of an entry's stream inflated as one, from `at` (`left` bytes),
// primed with `window` (the last bytes written), its bytes to `take`; `crc`
// and `produced` are the entry's so far.
BlockPrint inflate_rest(const fs::File& file, uint64_t at, uint64_t left,
                        const std::vector<unsigned char>& window, uint32_t crc, uint64_t produced,
                        const ZipEntry& e,
                        const std::function<bool(const unsigned char*, size_t)>& take,
                        fs::Result* read_failure) {
  z_stream z = {};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return BlockPrint::kDamaged;
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  if (!window.empty() &&
      inflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size())) != Z_OK)
    return BlockPrint::kDamaged;
  Bytes in(kChunk), out(kChunk);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) return BlockPrint::kDamaged;  // ends early
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      *read_failure = fs::read_exact(file, in.data(), n, at);
      if (!read_failure->ok()) return BlockPrint::kReadFailed;
      at += n;
      left -= n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return BlockPrint::kDamaged;
    const size_t n = out.size() - z.avail_out;
    if (n > e.size - produced) return BlockPrint::kDamaged;
    crc = update_crc(crc, out.data(), n);
    produced += n;
    if (n > 0 && !take(out.data(), n)) return BlockPrint::kStopped;
  }
  if (left != 0 || z.avail_in != 0 || produced != e.size) return BlockPrint::kDamaged;
  return crc == e.crc ? BlockPrint::kOk : BlockPrint::kCrcMismatch;
}

}  // namespace

bool readable_by_blocks(const ZipEntry& e) {
  if (e.method != kDeflated || e.blocks.empty()) return false;
  for (const BlockSpan& b : e.blocks)
    if (b.size > kLargestBlock || b.compressed > kLargestBlock) return false;
  return true;
}

BlockPrint print_blocks(const fs::File& file, uint64_t data_at, const ZipEntry& e, unsigned threads,
                        const std::function<bool(const unsigned char*, size_t)>& take,
                        fs::Result* read_failure) {
  const std::vector<BlockSpan>& blocks = e.blocks;
  const std::vector<uint64_t> starts = block_starts(blocks, data_at);
  pool::Ordered o;
  o.count = blocks.size();
  o.threads = threads;
  // Each slot holds a block's output: few of them, reused, so that their
  // pages are touched once.
  o.window = size_t{threads} + 2;
  std::vector<Slot> slots(pool::slot_count(o));
  o.make_worker = block_workers(file, blocks, starts, &slots, true);
  // What was written: the CRC, the count, and the last 32 KiB, which prime
  // the rest when a block does not inflate whole.
  uint32_t crc = 0;
  uint64_t produced = 0;
  std::vector<unsigned char> window;
  const size_t kWindow = 32 << 10;
  o.take = [&](size_t i, size_t slot) {
    const std::vector<unsigned char>& bytes = slots[slot].out;
    if (!take(bytes.data(), bytes.size())) return false;
    crc = static_cast<uint32_t>(
        crc32_combine(crc, slots[slot].crc, static_cast<z_off_t>(blocks[i].size)));
    produced += bytes.size();
    const size_t keep = std::min(kWindow, bytes.size());
    window.insert(window.end(), bytes.end() - static_cast<std::ptrdiff_t>(keep), bytes.end());
    if (window.size() > kWindow)
      window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kWindow));
    return true;
  };
  const pool::Outcome outcome = pool::run_ordered(o);
  if (outcome.end == pool::Outcome::End::kStopped) return BlockPrint::kStopped;
  if (outcome.end == pool::Outcome::End::kDone)
    return crc == e.crc ? BlockPrint::kOk : BlockPrint::kCrcMismatch;
  // From the block that did not inflate whole on, as one stream.
  const uint64_t at = starts[outcome.index];
  const uint64_t left = e.compressed_size - (at - data_at);
  return inflate_rest(file, at, left, window, crc, produced, e, take, read_failure);
}

BlockCheck check_blocks(const fs::File& file, uint64_t data_at, const ZipEntry& e,
                        unsigned threads) {
  const std::vector<BlockSpan>& blocks = e.blocks;
  const std::vector<uint64_t> starts = block_starts(blocks, data_at);
  pool::Ordered o;
  o.count = blocks.size();
  o.threads = threads;
  o.window = size_t{2} * threads;
  std::vector<Slot> slots(pool::slot_count(o));
  o.make_worker = block_workers(file, blocks, starts, &slots, false);
  uint32_t crc = 0;
  o.take = [&](size_t i, size_t slot) {
    crc = static_cast<uint32_t>(
        crc32_combine(crc, slots[slot].crc, static_cast<z_off_t>(blocks[i].size)));
    return true;
  };
  const pool::Outcome outcome = pool::run_ordered(o);
  if (outcome.end == pool::Outcome::End::kFailed) return slots[outcome.slot].verdict;
  return crc == e.crc ? BlockCheck::kSound : BlockCheck::kNotSound;
}

}  // namespace zipnt
