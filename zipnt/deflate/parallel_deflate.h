// Compressing one source into one raw deflate stream on several cores.
//
// The source is cut into blocks (a 32nd of it, between 128 KiB and 1 MiB:
// see block_size_for).  Each block is compressed on its own by a pool of
// threads and ended on a byte boundary; the last block ends the stream.
// zlib's and ISA-L's blocks are primed with the 32 KiB of input before them
// as the dictionary and end with a sync flush; libdeflate's start afresh
// and end with an empty stored block (libdeflate_deflate.cc).  Laid end to
// end, in order, the pieces are one ordinary raw deflate stream that any
// inflater reads, and the per-block CRCs are combined into the CRC of the
// whole.  What a primed block loses against one long stream is a few bytes
// of flush and Huffman tables: 0.15% of a 4 MiB log at its 128 KiB blocks,
// a few hundredths of a percent at 1 MiB blocks; a block that starts
// afresh loses its first matches too, so libdeflate's are 512 KiB at least.
//
// With one thread, or a source smaller than `min_parallel_size`, zlib and
// ISA-L compress the source as one stream: with zlib (levels 4 to 9 where
// libdeflate is not built in, every level with kZlib) one raw stream
// (window 15, memory level 8, default strategy), byte for byte what zipnt
// has always written; at levels 1 to 3 where ISA-L is built in, one ISA-L
// stream (single-threaded igzip: on server logs 4 times zlib's speed, and
// smaller).  libdeflate compresses whole buffers only: where it takes the
// level, one thread compresses a source of `min_parallel_size` or more
// block after block, the same bytes as many threads write; a smaller one
// is zlib's one stream, as on every build (on a few KiB zlib writes less,
// and a small file is done in a millisecond either way).
//
// Which library compresses a block.  zlib does every level everywhere.
// Where the build found Intel's ISA-L, levels 1 to 3 use its levels 1 to 3
// instead: on 512 MiB of server logs each wrote less than zlib at the same
// level (level 1: 4% less, 2: 2%, 3: 4%) four to five times as fast.  From
// level 4 on zlib compresses better than ISA-L can (ISA-L's best, its level
// 3, writes 6% more than zlib's level 4).  Where the build found libdeflate,
// levels 4 to 9 are its levels 4 to 9: at -6 on 64 MiB of logs about half
// zlib's CPU and 0.7% smaller, even without dictionaries (bench/README.md).
// Level 0 (stored) is zlib's.  bench/deflate_throughput.sh measures it
// against gzip, pigz, igzip, libdeflate-gzip and zip.
//
// Memory: at most 2 blocks in flight per thread, each holding its input
// (the block and its dictionary) and its output, plus each thread's
// compressor (libdeflate's with an inflater that checks its blocks and a
// 64 KiB piece); about 4.5 MiB per thread at the largest, 1 MiB blocks.
// The single stream holds two pieces of 256 KiB and its compressor (zlib's
// about 270 KiB, ISA-L's about 430 KiB), kept in a DeflateScratch from call
// to call when one is given.
#ifndef ZIPNT_PARALLEL_DEFLATE_H_
#define ZIPNT_PARALLEL_DEFLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "fs.h"

namespace zipnt {

// Reads exactly `size` bytes of the source at `offset` into `data`.  Called
// from several threads at once, for ranges that may overlap (a block's
// dictionary is the end of the block before), so it must be safe to call
// concurrently; it must not throw.
using ReadSource = std::function<fs::Result(unsigned char* data, size_t size, uint64_t offset)>;

// Takes the next `size` bytes of the stream; false stops the deflate (the
// output keeps why).  Called only from the thread that called
// parallel_deflate, in stream order; it must not throw.
using WriteOutput = std::function<bool(const unsigned char* data, size_t size)>;

// A source that reads `file` through fs::read_exact (and so through the
// table fs::calls); `file` must outlive the deflate.
ReadSource read_from(const fs::File& file);

enum class DeflateLibrary {
  kAuto,  // the best library built in for the level (see above)
  kZlib,  // zlib for every level
};

// What one thread's single-stream compressions keep from one call to the
// next: the compressor of the level last used and its buffers, so that
// storing many small files allocates nothing per file.  Give the same one
// to the calls made one after another on one thread.
class DeflateScratch {
 public:
  DeflateScratch();
  ~DeflateScratch();
  DeflateScratch(const DeflateScratch&) = delete;
  DeflateScratch& operator=(const DeflateScratch&) = delete;

  struct Kept;  // in parallel_deflate.cc
  Kept* kept() { return kept_.get(); }

 private:
  std::unique_ptr<Kept> kept_;
};

constexpr size_t kMinBlockSize = size_t{4} << 10;

// The block size chosen for a source of `size` bytes when the options give
// none: a 32nd of it, between 128 KiB (512 KiB for libdeflate's blocks,
// which take no dictionary, and ISA-L's, which take less time than handing
// them between threads) and 1 MiB.  It depends on the size and the
// level alone, so that the stream is the same on any number of threads.
size_t block_size_for(uint64_t size, int level = 6, DeflateLibrary library = DeflateLibrary::kAuto);

// Whether a source of min_parallel_size or more is compressed in blocks
// even on one thread: libdeflate's levels, where it is built in.
bool whole_buffer_level(int level, DeflateLibrary library = DeflateLibrary::kAuto);

// Sources smaller than this are compressed as one stream (see
// DeflateOptions::min_parallel_size): eight blocks of the smallest size.
constexpr uint64_t kMinParallelSize = uint64_t{1} << 20;

struct DeflateOptions {
  int level = 6;             // 0 (stored) to 9; -1 is zlib's default, 6
  unsigned threads = 0;      // 0: the cores this process may run on
  size_t block_size = 0;     // 0: block_size_for(size); at least kMinBlockSize
  // A source smaller than this is compressed as one stream whatever
  // `threads` says (and the cores are not asked for): too small to give
  // every thread work.
  uint64_t min_parallel_size = kMinParallelSize;
  DeflateLibrary library = DeflateLibrary::kAuto;
  DeflateScratch* scratch = nullptr;  // null: the single stream's state is made and freed here
};

// What went wrong, for the caller to name the right file.
enum class DeflateStage {
  kNone,
  kRead,      // the source could not be read: the read's own result
  kWrite,     // the output stopped it (and keeps why)
  kResource,  // out of memory, no thread, a library fault: `error` says which
};

// One block of the stream: its compressed length and its length.
struct BlockLengths {
  size_t compressed = 0;
  size_t size = 0;
};

struct DeflateOutcome {
  DeflateStage stage = DeflateStage::kNone;
  fs::Result result;       // kRead: the read's own
  std::error_code error;   // kResource: what ran short (none: the library failed)
  uint32_t crc = 0;        // CRC-32 of the input
  uint64_t in_size = 0;    // bytes read
  uint64_t out_size = 0;   // bytes handed to the output
  // The stream's blocks, in order, when each starts afresh (no window from
  // the one before) and ends on a byte boundary, so that each inflates on
  // its own: libdeflate's; empty otherwise.
  std::vector<BlockLengths> fresh_blocks;

  bool ok() const { return stage == DeflateStage::kNone; }
};

// Compresses `size` bytes of `source` into one raw deflate stream handed to
// `output`.  On failure the first error is returned, every thread has been
// joined, and the output has been given some prefix of the stream (which
// the caller throws away).
DeflateOutcome parallel_deflate(const ReadSource& source, uint64_t size, const WriteOutput& output,
                                const DeflateOptions& options);

}  // namespace zipnt

#endif  // ZIPNT_PARALLEL_DEFLATE_H_
