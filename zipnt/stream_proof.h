// Proving that a raw deflate stream in a damaged file ends whole, where it
// ends, and its CRC and size, without keeping what it inflates to: what
// -F does ahead of its scan (salvage.cc), on every core.
//
// A stream is proven whole by inflating it from its first byte
// (prove_stream), or in pieces on several threads at once (prove_piece,
// then join_pieces).  The pieces rest on how zipnt writes a large entry in
// blocks that start afresh (deflate/parallel_deflate.h): each block ends
// with an empty stored block, the bytes "00 00 ff ff" on a byte boundary,
// and the next one refers to nothing before it.  A piece begins just after
// such bytes (a restart) and is inflated with no history: an inflater
// refuses a distance that reaches before the bytes it has produced.  So if
// the first piece begins where the stream does, each later one begins
// exactly where the one before stopped between two deflate blocks, and one
// of them ends the stream, then inflating the stream from its start goes
// through the same blocks to the same bytes, and the proof is that of the
// one stream.  Anything else, whether bytes that only look like a restart,
// blocks that lean on the ones before (zlib's and ISA-L's primed blocks,
// other writers' one long stream), or damage, leaves the stream unproven,
// never wrongly proven: the caller then inflates it whole itself.
#ifndef ZIPNT_STREAM_PROOF_H_
#define ZIPNT_STREAM_PROOF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer_size.h"
#include "fs.h"
#include "inflater.h"

namespace zipnt {

// A raw deflate stream inflated only to be checked, through the readers'
// inflater (inflater.h): its CRC, its size, and exactly where it ends.
class StreamCheck {
 public:
  StreamCheck();
  // Begins a stream with no history; false when the inflater could not be
  // had (out of memory).
  bool start();
  enum Outcome { kMore, kEnd, kBad };
  // Inflates from `n` bytes of `in`; *used gets how many it took (all of
  // them, unless the stream ended within).
  Outcome feed(const unsigned char* in, size_t n, size_t* used);
  // After kMore with every byte taken: the stream stopped between two
  // deflate blocks, on a byte boundary, its last block not yet begun.
  bool between_blocks() const { return inflater_->between_blocks(); }
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<Inflater> inflater_;
  Bytes out_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// What inflating a deflated entry's data ahead of the scan found.
struct Proof {
  uint64_t data_at = 0;  // where the data begins in the damaged file
  uint64_t cost = 0;     // about how many bytes it spans (for the pool's runs)
  bool whole = false;    // the stream ended: then the three below hold
  uint64_t length = 0;   // its compressed bytes, to the end of the stream
  uint32_t crc = 0;      // of what it inflates to
  uint64_t size = 0;
};

// Inflates the deflate stream at proof->data_at of `file` (`size` bytes
// long), read `buffer`'s size at a time, and notes in *proof whether and
// where it ends whole.  Any failure (a read, damage, the file's end) leaves
// it not whole: the caller then finds out why itself.
void prove_stream(const fs::File& file, uint64_t size, StreamCheck* check, Bytes* buffer,
                  Proof* proof);

// The first restart (the offset just after "00 00 ff ff") in [from, to) of
// `file`, or `to` when there is none (or a read fails).
uint64_t next_restart(const fs::File& file, uint64_t from, uint64_t to, Bytes* buffer);

// Whether the stream at `data_at` may be proven in pieces: the first
// restart after `from` (and before `to`) begins something that inflates
// with no history for a while.  A cheap look, so that a stream of primed
// blocks is proven whole at once instead of piece after failing piece.
bool restarts_afresh(const fs::File& file, uint64_t from, uint64_t to, StreamCheck* check,
                     Bytes* buffer);

// One piece of a stream: the part of its span [from, to) it begins in.
struct Piece {
  size_t proof = 0;  // which stream (the caller's index)
  uint64_t from = 0;
  uint64_t to = 0;
  // What prove_piece found: `how`, and where it began and stopped.
  enum class End {
    kNone,     // no restart in [from, to): nothing begins here
    kBetween,  // stopped at `end`, between two blocks
    kStream,   // the stream ended at `end`
    kBad,      // neither: damage, history needed, a restart that is not one
  };
  End how = End::kNone;
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Proves *piece of the stream that begins at `stream_at` and lies within
// [stream_at, limit).  It begins at `stream_at` when its span does, else at
// the first restart in its span; it runs to the first restart at or after
// its span's end when that lies before `limit`, else to the stream's end.
void prove_piece(const fs::File& file, uint64_t stream_at, uint64_t limit, StreamCheck* check,
                 Bytes* buffer, Piece* piece);

// The proof of the stream at proof->data_at from its pieces [first, last),
// in order (see the top of this file).
void join_pieces(const Piece* first, const Piece* last, Proof* proof);

}  // namespace zipnt

#endif  // ZIPNT_STREAM_PROOF_H_
