#include "stream_proof.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "crc32.h"

namespace zipnt {

namespace {

// What a restart of zipnt's blocks is seen to be by restarts_afresh: so
// much input inflated with no history, without damage.
const size_t kLook = 4 << 10;

// Inflates [start, stop) of `file` into `check` (already started), a
// buffer at a time.  kEnd with *end where the stream ended within; kMore
// when every byte was taken and the stream goes on; kBad on damage or a
// failed read.
StreamCheck::Outcome inflate_range(const fs::File& file, uint64_t start, uint64_t stop,
                                   StreamCheck* check, Bytes* buffer, uint64_t* end) {
  for (uint64_t at = start; at < stop;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer->size(), stop - at));
    if (!fs::read_exact(file, buffer->data(), n, at).ok()) return StreamCheck::kBad;
    size_t used = 0;
    const StreamCheck::Outcome o = check->feed(buffer->data(), n, &used);
    if (o == StreamCheck::kEnd) {
      *end = at + used;
      return o;
    }
    if (o == StreamCheck::kBad || used < n) return StreamCheck::kBad;
    at += n;
  }
  return StreamCheck::kMore;
}

}  // namespace

StreamCheck::StreamCheck() : inflater_(make_inflater()), out_(kChunk) {}

bool StreamCheck::start() {
  if (inflater_ == nullptr) return false;
  inflater_->reset();
  crc_ = 0;
  size_ = 0;
  return true;
}

StreamCheck::Outcome StreamCheck::feed(const unsigned char* in, size_t n, size_t* used) {
  *used = 0;
  for (;;) {
    const InflateStep step = inflater_->inflate(in + *used, n - *used, out_.data(), out_.size());
    crc_ = update_crc(crc_, out_.data(), step.produced);
    size_ += step.produced;
    *used += step.used;
    if (step.status == InflateStatus::kEnd) return kEnd;
    if (step.status == InflateStatus::kDamaged) return kBad;
    if (step.produced < out_.size()) return kMore;  // all of `in` taken
  }
}

void prove_stream(const fs::File& file, uint64_t size, StreamCheck* check, Bytes* buffer,
                  Proof* proof) {
  proof->whole = false;
  uint64_t end = 0;
  if (!check->start() || proof->data_at >= size ||
      inflate_range(file, proof->data_at, size, check, buffer, &end) != StreamCheck::kEnd)
    return;
  proof->whole = end > proof->data_at;
  proof->length = end - proof->data_at;
  proof->crc = check->crc();
  proof->size = check->size();
}

uint64_t next_restart(const fs::File& file, uint64_t from, uint64_t to, Bytes* buffer) {
  // A restart r has the marker at [r - 4, r): markers begin in [from - 4, to - 4).
  from = std::max<uint64_t>(from, 4);
  for (uint64_t m = from - 4; m + 4 < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer->size(), to - m));
    if (n < 4 || !fs::read_exact(file, buffer->data(), n, m).ok()) return to;
    const unsigned char* p = buffer->data();
    for (size_t i = 0; i + 4 <= n;) {
      const void* zero = std::memchr(p + i, 0, n - 3 - i);
      if (zero == nullptr) break;
      i = static_cast<size_t>(static_cast<const unsigned char*>(zero) - p);
      if (p[i + 1] == 0 && p[i + 2] == 0xff && p[i + 3] == 0xff) return std::min(to, m + i + 4);
      ++i;
    }
    m += n - 3;
  }
  return to;
}

bool restarts_afresh(const fs::File& file, uint64_t from, uint64_t to, StreamCheck* check,
                     Bytes* buffer) {
  const uint64_t restart = next_restart(file, from, to, buffer);
  if (restart >= to || !check->start()) return false;
  uint64_t end = 0;
  return inflate_range(file, restart, std::min<uint64_t>(to, restart + kLook), check, buffer,
                       &end) != StreamCheck::kBad;
}

void prove_piece(const fs::File& file, uint64_t stream_at, uint64_t limit, StreamCheck* check,
                 Bytes* buffer, Piece* piece) {
  piece->how = Piece::End::kBad;
  piece->start = piece->from == stream_at ? stream_at : next_restart(file, piece->from, piece->to, buffer);
  if (piece->start >= piece->to) {
    piece->how = Piece::End::kNone;
    return;
  }
  // To the next piece's start, or (the last piece, or none after it) to
  // the stream's end.
  const uint64_t stop = piece->to < limit ? next_restart(file, piece->to, limit, buffer) : limit;
  if (!check->start()) return;
  uint64_t end = 0;
  const StreamCheck::Outcome o = inflate_range(file, piece->start, stop, check, buffer, &end);
  if (o == StreamCheck::kEnd) {
    piece->how = Piece::End::kStream;
    piece->end = end;
  } else if (o == StreamCheck::kMore && stop < limit && check->between_blocks()) {
    piece->how = Piece::End::kBetween;
    piece->end = stop;
  } else {
    return;
  }
  piece->crc = check->crc();
  piece->size = check->size();
}

void join_pieces(const Piece* first, const Piece* last, Proof* proof) {
  proof->whole = false;
  uint64_t expected = proof->data_at, size = 0;
  uint32_t crc = 0;
  for (const Piece* p = first; p != last; ++p) {
    if (p->how == Piece::End::kNone) continue;
    // (z_off_t may be 32 bits: a piece of 2 GiB and more is left unjoined.)
    if (p->how == Piece::End::kBad || p->start != expected || p->size > INT32_MAX) return;
    crc = static_cast<uint32_t>(crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size)));
    size += p->size;
    if (p->how == Piece::End::kStream) {
      proof->whole = p->end > proof->data_at;
      proof->length = p->end - proof->data_at;
      proof->crc = crc;
      proof->size = size;
      return;
    }
    expected = p->end;
  }
}

}  // namespace zipnt
