#include "parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "available_cores.h"
#include "buffer_size.h"
#include "crc32.h"
#include "deflate_engine.h"
#include "ordered_pool.h"

namespace zipnt {

namespace {

// Deflate looks back at most this far: the dictionary a block needs.
const size_t kWindow = 32 << 10;
// Blocks are kept small enough for zlib's 32-bit counts.
const size_t kMaxBlockSize = size_t{64} << 20;

DeflateOutcome failed(DeflateStage stage, fs::Result result) {
  DeflateOutcome o;
  o.stage = stage;
  o.result = result;
  return o;
}

DeflateOutcome short_of(std::error_code error) {
  DeflateOutcome o;
  o.stage = DeflateStage::kResource;
  o.error = error;
  return o;
}

DeflateOutcome out_of_memory() {
  return short_of(std::make_error_code(std::errc::not_enough_memory));
}
DeflateOutcome library_fault() { return short_of(std::error_code()); }

int normalized_level(int level) {
  if (level < 0) return 6;
  return std::min(level, 9);
}

// A zlib raw deflate stream, ended when it goes.
class ZStream {
 public:
  explicit ZStream(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZStream() {
    if (ok_) deflateEnd(&z_);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_ = {};
  bool ok_ = false;
};

class ZlibCompressor : public BlockCompressor {
 public:
  explicit ZlibCompressor(int level) : stream_(level) {}
  bool ok() const { return stream_.ok(); }

  bool compress(const BlockInput& block, ByteVector* out, size_t* out_size,
                uint32_t* crc) override {
    z_stream* z = stream_.get();
    if (deflateReset(z) != Z_OK) return false;
    if (block.dict_size > 0 &&
        deflateSetDictionary(z, block.data, static_cast<uInt>(block.dict_size)) != Z_OK)
      return false;
    const unsigned char* in = block.data + block.dict_size;
    *crc = update_crc(0, in, block.size);
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = static_cast<uInt>(block.size);
    // Room for the worst case and the flush marker, so one call is the rule.
    grow_output(out, 0, deflateBound(z, static_cast<uLong>(block.size)) + 16);
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t used = 0;
    for (;;) {
      const size_t room = std::min<size_t>(out->size() - used, UINT_MAX);
      z->next_out = out->data() + used;
      z->avail_out = static_cast<uInt>(room);
      const int rc = deflate(z, flush);
      used += room - z->avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      // A sync flush is complete once deflate stops short of the end.
      if (!block.last && z->avail_out != 0) break;
      grow_output(out, used, out->size() / 2 + 64);
    }
    *out_size = used;
    return true;
  }

 private:
  ZStream stream_;
};

class ZlibStream : public StreamCompressor {
 public:
  explicit ZlibStream(int level) : stream_(level) {}
  bool ok() const { return stream_.ok(); }
  bool reset() override { return deflateReset(stream_.get()) == Z_OK; }

  Step compress(const unsigned char** in, size_t* in_size, bool last, unsigned char* out,
                size_t out_size, size_t* produced) override {
    z_stream* z = stream_.get();
    z->next_in = const_cast<Bytef*>(*in);
    z->avail_in = static_cast<uInt>(*in_size);
    z->next_out = out;
    z->avail_out = static_cast<uInt>(out_size);
    const int rc = deflate(z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return Step::kFault;
    *in += *in_size - z->avail_in;
    *in_size = z->avail_in;
    *produced = out_size - z->avail_out;
    return rc == Z_STREAM_END ? Step::kEnd : Step::kMore;
  }

 private:
  ZStream stream_;
};

// Whether ISA-L is tried first: at levels 1 to 3 (see parallel_deflate.h),
// where it is built in (else its factories return null).
bool isal_first(int level, DeflateLibrary library) {
  return library == DeflateLibrary::kAuto && level >= 1 && level <= 3;
}

std::unique_ptr<StreamCompressor> make_stream(int level, DeflateLibrary library) {
  if (isal_first(level, library)) {
    std::unique_ptr<StreamCompressor> c = make_isal_stream(level);
    if (c) return c;
  }
  return make_zlib_stream(level);
}

}  // namespace

// The single stream's compressor and buffers, kept from call to call.
struct DeflateScratch::Kept {
  int level = 0;
  DeflateLibrary library = DeflateLibrary::kAuto;
  std::unique_ptr<StreamCompressor> stream;
  ByteVector in, out;
};

DeflateScratch::DeflateScratch() : kept_(std::make_unique<Kept>()) {}
DeflateScratch::~DeflateScratch() = default;

namespace {

// Compresses the whole source as one stream, reading and writing it in
// pieces on this thread, with the compressor and buffers of `kept` when it
// has them for this level.
DeflateOutcome deflate_one_stream(const ReadSource& source, uint64_t size,
                                  const WriteOutput& output, int level, DeflateLibrary library,
                                  DeflateScratch::Kept* kept) {
  DeflateScratch::Kept here;
  DeflateScratch::Kept& k = kept != nullptr ? *kept : here;
  if (k.stream && k.level == level && k.library == library) {
    if (!k.stream->reset()) return library_fault();
  } else {
    k.stream = make_stream(level, library);
    k.level = level;
    k.library = library;
  }
  if (!k.stream) return out_of_memory();
  k.in.resize(kChunk);
  k.out.resize(kChunk);
  StreamCompressor* stream = k.stream.get();
  ByteVector& in = k.in;
  ByteVector& out = k.out;
  DeflateOutcome o;
  StreamCompressor::Step step = StreamCompressor::Step::kMore;
  while (step != StreamCompressor::Step::kEnd) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - o.in_size));
    if (n > 0) {
      fs::Result r = source(in.data(), n, o.in_size);
      if (!r.ok()) return failed(DeflateStage::kRead, r);
    }
    o.crc = update_crc(o.crc, in.data(), n);
    o.in_size += n;
    const bool last = o.in_size == size;
    const unsigned char* next = in.data();
    size_t left = n, produced = 0;
    // Until the piece is taken and, for the last, the stream ended.
    do {
      step = stream->compress(&next, &left, last, out.data(), out.size(), &produced);
      if (step == StreamCompressor::Step::kFault) return library_fault();
      if (produced > 0) {
        if (!output(out.data(), produced)) return failed(DeflateStage::kWrite, fs::Result{});
        o.out_size += produced;
      }
    } while (step != StreamCompressor::Step::kEnd &&
             (produced == out.size() || left > 0 || last));
  }
  return o;
}

// Whether libdeflate compresses the level (see parallel_deflate.h): a
// source from min_parallel_size on, in blocks, on one thread or many.
bool libdeflate_first(int level, DeflateLibrary library) {
  return library == DeflateLibrary::kAuto && level >= 4 && libdeflate_built();
}

std::unique_ptr<BlockCompressor> make_compressor(int level, DeflateLibrary library) {
  if (libdeflate_first(level, library)) {
    std::unique_ptr<BlockCompressor> c = make_libdeflate_compressor(level);
    if (c) return c;
  }
  if (isal_first(level, library)) {
    std::unique_ptr<BlockCompressor> c = make_isal_compressor(level);
    if (c) return c;
  }
  return make_zlib_compressor(level);
}

// A block compressed and waiting to be written: the storage of one slot of
// the ordered pool, its worker's until the block is written.
struct Slot {
  ByteVector in, out;
  size_t in_size = 0;
  size_t out_size = 0;
  uint32_t crc = 0;
  bool fresh = false;      // compressed without a dictionary
  DeflateOutcome failure;  // why the block could not be compressed
};

struct Job {
  const ReadSource* source = nullptr;
  uint64_t size = 0;
  size_t block_size = 0;
  uint64_t blocks = 0;
  int level = 6;
  DeflateLibrary library = DeflateLibrary::kAuto;
};

// Reads block `index` with its dictionary into `slot` and compresses it.
DeflateOutcome compress_block(const Job& job, BlockCompressor* compressor, uint64_t index,
                              Slot* slot) {
  const uint64_t start = index * job.block_size;
  const size_t size = static_cast<size_t>(std::min<uint64_t>(job.block_size, job.size - start));
  const size_t dict = static_cast<size_t>(std::min<uint64_t>(kWindow, start));
  slot->in.resize(dict + size);
  fs::Result r = (*job.source)(slot->in.data(), dict + size, start - dict);
  if (!r.ok()) return failed(DeflateStage::kRead, r);
  BlockInput block;
  block.data = slot->in.data();
  block.dict_size = dict;
  block.size = size;
  block.last = index + 1 == job.blocks;
  if (!compressor->compress(block, &slot->out, &slot->out_size, &slot->crc)) return library_fault();
  slot->in_size = size;
  return DeflateOutcome();
}

// Compresses the blocks on the ordered pool, at most 2 in flight per
// thread, and writes them in order as they come, combining their CRCs.
DeflateOutcome deflate_blocks(const Job& job, const WriteOutput& output, unsigned threads) {
  pool::Ordered o;
  o.count = static_cast<size_t>(job.blocks);
  o.threads = threads;
  o.window = size_t{2} * threads;
  std::vector<Slot> slots(pool::slot_count(o));
  o.make_worker = [&job, &slots]() -> pool::DoItem {
    std::shared_ptr<BlockCompressor> compressor = make_compressor(job.level, job.library);
    return [&job, &slots, compressor](size_t index, size_t slot) {
      Slot& s = slots[slot];
      s.failure = compressor ? compress_block(job, compressor.get(), index, &s) : out_of_memory();
      s.fresh = compressor && compressor->starts_afresh();
      return s.failure.ok();
    };
  };
  DeflateOutcome written;
  bool all_fresh = true;
  o.take = [&output, &slots, &written, &all_fresh](size_t, size_t slot) {
    const Slot& s = slots[slot];
    if (!output(s.out.data(), s.out_size)) return false;
    all_fresh = all_fresh && s.fresh;
    if (all_fresh) written.fresh_blocks.push_back(BlockLengths{s.out_size, s.in_size});
    written.crc = static_cast<uint32_t>(crc32_combine(written.crc, s.crc, static_cast<z_off_t>(s.in_size)));
    written.in_size += s.in_size;
    written.out_size += s.out_size;
    return true;
  };
  const pool::Outcome outcome = pool::run_ordered(o);
  if (outcome.end == pool::Outcome::End::kFailed) return slots[outcome.slot].failure;
  if (outcome.end == pool::Outcome::End::kStopped) return failed(DeflateStage::kWrite, fs::Result{});
  if (!all_fresh) written.fresh_blocks.clear();
  return written;
}

}  // namespace

void grow_output(ByteVector* out, size_t used, size_t want) {
  if (out->size() - used >= want) return;
  out->resize(std::max(used + want, out->size() + out->size() / 2));
}

std::unique_ptr<StreamCompressor> make_zlib_stream(int level) {
  auto c = std::make_unique<ZlibStream>(level);
  if (!c->ok()) return nullptr;
  return c;
}

std::unique_ptr<BlockCompressor> make_zlib_compressor(int level) {
  auto c = std::make_unique<ZlibCompressor>(level);
  if (!c->ok()) return nullptr;
  return c;
}

bool whole_buffer_level(int level, DeflateLibrary library) {
  return libdeflate_first(normalized_level(level), library);
}

size_t block_size_for(uint64_t size, int level, DeflateLibrary library) {
  // Blocks that start afresh lose more the smaller they are: 6% of a 4 MiB
  // log at 128 KiB, none at 512 KiB, against primed blocks of 1 MiB.  ISA-L
  // compresses a 128 KiB block in a tenth of a millisecond, less than
  // handing it between threads costs: a 4 MiB log at -1 took 17.9 ms of CPU
  // in blocks of 128 KiB, 13.9 in blocks of 512 KiB.  Only zlib's slow
  // primed blocks go down to 128 KiB.
  const int l = normalized_level(level);
  const uint64_t smallest =
      libdeflate_first(l, library) || isal_first(l, library) ? 512 << 10 : 128 << 10;
  const uint64_t largest = 1 << 20;
  return static_cast<size_t>(std::min(std::max(size / 32, smallest), largest));
}

ReadSource read_from(const fs::File& file) {
  return [&file](unsigned char* data, size_t size, uint64_t offset) {
    return fs::read_exact(file, data, size, offset);
  };
}

DeflateOutcome parallel_deflate(const ReadSource& source, uint64_t size, const WriteOutput& output,
                                const DeflateOptions& options) {
  const int level = normalized_level(options.level);
  const bool small = size < options.min_parallel_size;
  // libdeflate writes no stream piece by piece: its blocks, on one thread
  // too.  A small source is zlib's one stream.
  const bool whole_blocks = size > 0 && !small && libdeflate_first(level, options.library);
  const size_t block_size =
      options.block_size == 0 ? block_size_for(size, level, options.library)
                              : std::min(std::max(options.block_size, kMinBlockSize), kMaxBlockSize);
  const uint64_t blocks = size / block_size + (size % block_size != 0 ? 1 : 0);
  // The cores are asked for only for a large source: a run may store
  // thousands of small ones.
  const unsigned threads = blocks == 0 || small      ? 1
                           : options.threads == 0 ? available_cores()
                                                  : options.threads;
  try {
    if (threads <= 1 && !whole_blocks)
      return deflate_one_stream(source, size, output, level, options.library,
                                options.scratch != nullptr ? options.scratch->kept() : nullptr);
    Job job;
    job.source = &source;
    job.size = size;
    job.block_size = block_size;
    job.blocks = blocks;
    job.level = level;
    job.library = options.library;
    return deflate_blocks(job, output, static_cast<unsigned>(std::min<uint64_t>(threads, blocks)));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace zipnt
