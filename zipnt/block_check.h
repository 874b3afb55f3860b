// Checking one large entry on several cores by its block table (records.h):
// each block read and inflated on its own, as zipnt's writer made them.
#ifndef ZIPNT_BLOCK_CHECK_H_
#define ZIPNT_BLOCK_CHECK_H_

#include <cstdint>
#include <functional>

#include "fs.h"
#include "zip_index.h"

namespace zipnt {

enum class BlockCheck {
  kSound,  // every block inflated whole to its length; the CRCs add up to the entry's
  kNotSound,  // some block did not, or the CRC differs: the table lied or the data is damaged
  kReadFailed,  // a block could not be read
};

// Checks the deflated data of `e` (at `data_at` in `file`;
// readable_by_blocks) on up to `threads` threads: each block is inflated
// on its own by the readers' inflater (inflater.h), and must give exactly its length and end where
// its bytes end (the last one ending the stream, the others on a byte
// boundary between two deflate blocks), so that laid end to end they are
// the one stream; their CRCs, combined, must be the entry's.  kSound
// proves the entry sound; anything else proves nothing about it (a table
// may lie): the caller then reads the entry as one stream, which decides.
BlockCheck check_blocks(const fs::File& file, uint64_t data_at, const ZipEntry& e,
                        unsigned threads);

// Whether `e`'s block table may be used to read it: a deflated entry whose
// blocks are at most kLargestBlock each, compressed and inflated.  A block
// is held whole in memory (its compressed bytes for -t, and its output for
// -p, in each slot of the pool), so that what a table claims bounds memory
// by the threads: zipnt's blocks are 1 MiB at most, merged in pairs for
// entries past 8 GiB (and past 16 GiB too large here: one stream).
const uint32_t kLargestBlock = 2 << 20;
bool readable_by_blocks(const ZipEntry& e);

enum class BlockPrint {
  kOk,  // every byte written, of the entry's size and CRC
  kDamaged,  // not valid deflate, or not of the recorded size
  kCrcMismatch,  // of the recorded size, with another CRC
  kReadFailed,  // a read failed: *read_failure says how
  kStopped,  // `take` refused its bytes
};

// Writes the data of `e` (at `data_at`; readable_by_blocks) to `take` in
// order, its blocks inflated apart on up to `threads` threads as
// check_blocks does.  Only blocks that inflate whole are written; from the
// first that does not (a lying table, or damage) the rest of the entry is
// inflated as one stream, primed with what was written, as a reader of the
// whole stream would: so the bytes written and the verdict are those of
// reading the entry as one stream, whatever the table says.
BlockPrint print_blocks(const fs::File& file, uint64_t data_at, const ZipEntry& e, unsigned threads,
                        const std::function<bool(const unsigned char*, size_t)>& take,
                        fs::Result* read_failure);

}  // namespace zipnt

#endif  // ZIPNT_BLOCK_CHECK_H_
