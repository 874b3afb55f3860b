// Checking one large entry on several cores by its block table (records.h):
// each block read and inflated on its own, as zipnt's writer made them.
#ifndef ZIPNT_BLOCK_CHECK_H_
#define ZIPNT_BLOCK_CHECK_H_

#include <cstdint>

#include "fs.h"
#include "zip_index.h"

namespace zipnt {

enum class BlockCheck {
  kSound,       // every block inflated whole to its length; the CRCs add up to the entry's
  kNotSound,    // some block did not, or the CRC differs: the table lied or the data is damaged
  kReadFailed,  // a block could not be read
};

// Checks the deflated data of `e` (at `data_at` in `file`, e.blocks at
// least two blocks) on up to `threads` threads: each block is inflated by
// zlib with a fresh window, and must give exactly its length and end where
// its bytes end (the last one ending the stream, the others on a byte
// boundary between two deflate blocks), so that laid end to end they are
// the one stream; their CRCs, combined, must be the entry's.  kSound
// proves the entry sound; anything else proves nothing about it (a table
// may lie): the caller then reads the entry as one stream, which decides.
BlockCheck check_blocks(const fs::File& file, uint64_t data_at, const ZipEntry& e,
                        unsigned threads);

}  // namespace zipnt

#endif  // ZIPNT_BLOCK_CHECK_H_
