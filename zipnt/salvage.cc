// Salvaging a damaged archive.
//
// The damaged file is read through a window of one block, once from its
// first byte to its last: at each local header signature an entry is tried
// (its data inflated, or for a stored entry read, and copied to the new
// archive as it goes, then checked against every record of its size and
// CRC), and a kept entry's data is skipped; a central header signature adds
// a hint.  Where the end record survives, the directory it points to is
// read first, so that its records can vouch for an entry whose own are
// lost.  Each byte is thus read about once and each entry inflated once;
// memory is the window, the inflater's buffers and the entries' index.
//
// On more than one thread the deflated entries are first proven ahead of
// the scan (prove_ahead): a walk from local header to local header finds
// where entries may lie, and the pool inflates each from its data on,
// noting where its stream ends and its CRC and size, while the scan runs
// behind it.  The scan takes each whole stream's proof (waiting for it if
// need be) for its data instead of inflating it itself,
// and decides, reads, copies and reports exactly as on one thread; a
// stream not proven whole (damaged, unreadable, cut off, never found by
// the walk) is inflated by the scan as before.  The proofs are 40 bytes
// an entry, at most kMostEntries of them.  Where the entries are too few
// to keep the threads busy, a long stream that zipnt wrote in blocks that
// start afresh is proven in pieces by several threads at once, and the
// pieces joined in order (stream_proof.h): the same proof, sooner.
#include "salvage.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "available_cores.h"
#include "buffer_size.h"
#include "checked.h"
#include "crc32.h"
#include "fs.h"
#include "inflater.h"
#include "journal.h"
#include "locked_archive.h"
#include "ordered_pool.h"
#include "little_endian.h"
#include "printable.h"
#include "records.h"
#include "salvage_writer.h"
#include "stream_proof.h"
#include "temporary_archive.h"
#include "zip_index.h"
#include "zip_writer.h"
#include "zip_format.h"

namespace zipnt {

namespace {

const size_t kBlock = 1 << 20;
const size_t kSearch = 64 << 10;  // searched for a signature at a time
const size_t kSector = 4096;      // what a disk fails to read at least
// What memory holds whatever the damaged file holds: the entries kept (a
// year's archive has 366) and the central headers met, at most this many
// of each.
const size_t kMostEntries = 1 << 18;
// A long stream is proven in pieces of about this much of the file, by
// different threads; a look for its first restart goes this far at most;
// and all the pieces are at most this many.
const uint64_t kPiece = 256 << 10;
const uint64_t kRestartLook = 2 << 20;
const uint64_t kMostPieces = 1 << 16;

// A window over the damaged file: reads a block at a time (or, given a
// smaller `least`, as little as asked for but that much) and hands out
// pointers into it.
class Window {
 public:
  Window(const fs::File& file, uint64_t size, size_t least = kBlock + kLongestCentralHeader)
      : file_(file), size_(size), buffer_(kBlock + kLongestCentralHeader), least_(least) {}

  // Makes [offset, offset + n) readable at *p (n at most kLongestCentralHeader +
  // kBlock); *got is less than n only where the file ends.
  fs::Result get(uint64_t offset, size_t n, const unsigned char** p, size_t* got) {
    *p = buffer_.data();
    *got = 0;
    if (offset >= size_) return fs::Result{};
    const uint64_t end = std::min<uint64_t>(size_, offset + std::min(n, buffer_.size()));
    if (offset < start_ || end > start_ + length_) {
      // What the window already holds from `offset` on is moved, not read again.
      size_t kept = 0;
      if (offset >= start_ && offset < start_ + length_) {
        kept = static_cast<size_t>(start_ + length_ - offset);
        std::memmove(buffer_.data(), buffer_.data() + (offset - start_), kept);
      }
      length_ = 0;
      size_t length = static_cast<size_t>(
          std::min<uint64_t>(std::min(buffer_.size(), std::max(n, least_)), size_ - offset));
      fs::Result r = fs::read_exact(file_, buffer_.data() + kept, length - kept, offset + kept);
      if (!r.ok() && end - offset < length) {
        // A bad sector in the block: perhaps not in the part asked for.
        length = static_cast<size_t>(end - offset);
        r = kept >= length ? fs::Result{}
                           : fs::read_exact(file_, buffer_.data() + kept, length - kept, offset + kept);
      }
      if (!r.ok()) return r;
      start_ = offset;
      length_ = length;
    }
    *p = buffer_.data() + (offset - start_);
    *got = static_cast<size_t>(end - offset);
    return fs::Result{};
  }
  uint64_t size() const { return size_; }
  const fs::File& file() const { return file_; }

  // Where [offset, offset + n), whose read failed, fails: "offsets A to B"
  // of the first run of unreadable sectors, found a sector at a time.
  std::string failed_range(uint64_t offset, size_t n) {
    const uint64_t end = std::min<uint64_t>(size_, offset + n);
    uint64_t from = UINT64_MAX, to = end;
    unsigned char sector[kSector];
    for (uint64_t at = offset; at < end;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kSector - at % kSector, end - at));
      const bool bad = !fs::read_exact(file_, sector, piece, at).ok();
      if (bad && from == UINT64_MAX) from = at;
      if (!bad && from != UINT64_MAX) {
        to = at;
        break;
      }
      at += piece;
    }
    if (from == UINT64_MAX) from = offset;
    return "offsets " + std::to_string(from) + " to " + std::to_string(to - 1);
  }

 private:
  const fs::File& file_;
  const uint64_t size_;
  Bytes buffer_;
  const size_t least_;
  uint64_t start_ = 0;
  size_t length_ = 0;
};

// What a central header says of an entry.
struct Hint {
  ZipEntry entry;
  uint16_t made_by = 0;
  uint16_t internal = 0;
  uint32_t external = 0;
  std::string extra;
  bool settled = false;  // kept, or reported lost
  bool from_directory = false;  // from the directory the end record points to
};

// One record of an entry's CRC and sizes, and where the entry then ends.
struct Record {
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
};

bool same(const Record& a, const Record& b) {
  return a.crc == b.crc && a.compressed_size == b.compressed_size && a.size == b.size;
}

// A name that a reader may safely make a file of, and every name zipnt's
// writer stores (any bytes of a file's name, a newline or ESC too): not
// empty, no NUL, not absolute ("/x" or "\\x"), no ".." part between
// slashes or backslashes, and valid UTF-8 when its flag says UTF-8.
bool sound_name(const std::string& name, uint16_t flags) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos)
    return false;
  std::string parts = "/" + name + "/";
  std::replace(parts.begin(), parts.end(), '\\', '/');
  if (parts.find("/../") != std::string::npos) return false;
  return (flags & kUtf8Flag) == 0 || text::valid_utf8(name);
}

// The central header at `at`, when one whole lies there.
bool read_central(Window* window, uint64_t at, Hint* hint, size_t* length) {
  const unsigned char* p = nullptr;
  size_t got = 0;
  if (!window->get(at, kCentralHeaderSize, &p, &got).ok() || got < kCentralHeaderSize ||
      le32(p) != kCentralHeader)
    return false;
  const size_t name = le16(p + central::kNameLength), extra = le16(p + central::kExtraLength);
  *length = kCentralHeaderSize + name + extra + le16(p + central::kCommentLength);
  if (!window->get(at, *length, &p, &got).ok() || got < *length) return false;
  std::string what;
  bool one = false;
  parse_central_directory(p, *length, &what, [&](size_t, ZipEntry&& e) {
    hint->entry = std::move(e);
    one = true;
  });
  if (!one) return false;
  hint->made_by = le16(p + central::kMadeBy);
  hint->internal = le16(p + central::kInternalAttributes);
  hint->external = le32(p + central::kExternalAttributes);
  hint->extra.assign(reinterpret_cast<const char*>(p) + kCentralHeaderSize + name, extra);
  return true;
}

// What the last end record of the file (and its Zip64 record) says: where
// the directory lies and how many entries it holds.  False when none is
// found.
bool read_end_record(Window* window, uint64_t* cd_offset, uint64_t* cd_size, uint64_t* count) {
  const uint64_t size = window->size();
  const uint64_t from = size > kLongestEndRecord ? size - kLongestEndRecord : 0;
  const unsigned char* p = nullptr;
  size_t got = 0;
  if (size < kEndRecordSize || !window->get(from, static_cast<size_t>(size - from), &p, &got).ok())
    return false;
  for (size_t at = got - kEndRecordSize + 1; at-- > 0;) {
    EndRecord r;
    if (!decode_end_record(p + at, &r)) continue;
    *count = r.entries;
    *cd_size = r.directory_size;
    *cd_offset = r.directory_offset;
    const uint64_t eocd = from + at;
    Zip64Locator l;
    if (at >= kLocatorSize && decode_locator(p + at - kLocatorSize, &l)) {
      const unsigned char* z = nullptr;
      size_t n = 0;
      Zip64EndRecord record;
      if (checked::fits(l.record_offset, kZip64EndRecordSize, eocd) &&
          window->get(l.record_offset, kZip64EndRecordSize, &z, &n).ok() &&
          n == kZip64EndRecordSize && decode_zip64_end_record(z, &record)) {
        *count = record.entries;
        *cd_size = record.directory_size;
        *cd_offset = record.directory_offset;
      }
    }
    // Each entry takes a central header at least: a count beyond that is a lie.
    *count = std::min<uint64_t>(*count, *cd_size / kCentralHeaderSize);
    return checked::fits(*cd_offset, *cd_size, eocd + 1);
  }
  return false;
}

class Salvager {
 public:
  // Writes the new archive into `file`, under its temporary name.
  Salvager(Window* window, const fs::File& file, std::FILE* out)
      : window_(window), file_(file), writeback_(file), writer_(file), out_(out) {}
  ~Salvager() { stop_proving(); }

  void read_directory_hints();
  // Starts proving the deflated entries that a walk of the local headers
  // finds, on `threads` threads (1: none are, the scan inflates each
  // itself), in their order, on a thread of its own.
  void prove_ahead(unsigned threads);
  // Cuts the streams to prove into pieces_, a piece for most, several for
  // a long one written in blocks that start afresh (stream_proof.h).
  void cut_into_pieces(unsigned threads);
  // Ends the proving (those not yet begun are not) and waits for it.
  void stop_proving();
  // The scan; fails only when the new archive cannot be written.
  Status scan();
  // Completes the entries kept from the central headers met after them and
  // reports those that name an entry not kept.
  void settle_hints();
  Status finish();
  uint64_t kept() { return writer_.kept().size(); }
  uint64_t lost() const { return lost_; }
  uint64_t announced() const { return announced_; }
  bool end_record_found() const { return end_record_found_; }

 private:
  // What one attempt at an entry came to.
  struct Attempt {
    bool plausible = false;  // a local header that looks like one
    bool kept = false;
    std::string why;         // when lost
    uint64_t end = 0;        // where the entry ends, when whole
    // Where its bytes end as the directory or its sound local header
    // accounts for them (0: as nothing does): nothing inside is an entry.
    uint64_t span_end = 0;
  };
  struct Local {
    FoundEntry e;
    uint64_t at = 0;
    uint64_t data_at = 0;
    std::vector<Record> records;  // what the local header and a central header say
    const Hint* hint = nullptr;   // the central header naming this offset, if any
    LocalHeader local;            // what the local header itself says
    bool local_sound = false;     // its name is sound
  };

  // Where the local headers' walk goes on after `at`, with *data_at set
  // when a deflated entry's data may begin at it (else left 0).
  uint64_t walk_step(Window* window, uint64_t at, uint64_t* data_at);
  // The first local header signature at or after `from` (the file's size
  // if none); unreadable sectors are passed over.
  uint64_t next_signature(Window* window, uint64_t from);
  // The proof of a whole stream at `data_at`, or null; waits for it.
  const Proof* proof_at(uint64_t data_at);
  bool read_local(uint64_t at, Local* l, Attempt* a);
  uint64_t accounted_end(const Local& l, const Record& own) const;
  void name_from(Local* l, bool hint);
  bool hint_agrees(const Local& l) const;
  Record own_record(const LocalHeader& h) const;
  void add_hint_record(Local* l);
  Attempt try_entry(uint64_t at);
  void copy_entry(Local* l, Attempt* a);
  // Where the scan goes on after a lost entry at `at` whose bytes run to
  // `span_end`: there, or at an entry the directory places before it.
  uint64_t span_stop(uint64_t at, uint64_t span_end) const;
  void copy_deflated(Local* l, Attempt* a);
  void copy_stored(Local* l, Attempt* a);
  bool copy(uint64_t from, uint64_t n, uint64_t to, uint32_t* crc, std::string* why);
  bool descriptor_agrees(const Local& l, const Record& found, uint64_t* end);
  void keep(Local* l, Attempt* a);
  void report_lost(const std::string& name, uint64_t at, const std::string& why);
  // Reports the unreadable bytes from *from (if any) to `to`, and clears *from.
  void report_unreadable(uint64_t* from, uint64_t to, const std::string& why);

  Window* window_;
  const fs::File& file_;  // the new archive
  fs::Writeback writeback_;  // of its entries' data, as it is copied
  SalvageWriter writer_;
  StreamCheck inflater_;
  std::vector<Proof> proofs_;  // by data_at, rising
  std::vector<Piece> pieces_;  // what the pool proves, in order: each proof's pieces
  std::vector<size_t> first_piece_;  // proofs_[e]'s are [first_piece_[e], first_piece_[e + 1])
  std::thread prover_;         // runs the pool over proofs_
  std::mutex proof_lock_;      // over the two below
  std::condition_variable proof_taken_;
  size_t proven_ = 0;          // proofs_[0, proven_) are done
  bool stop_proving_ = false;
  std::FILE* out_;
  std::map<uint64_t, Hint> hints_;  // by the offset of the local header they name
  std::set<std::string> names_;
  std::vector<uint64_t> found_at_;  // each kept entry's offset in the damaged file
  std::set<uint64_t> lost_at_;      // the offsets of entries reported lost
  uint64_t lost_ = 0;
  uint64_t announced_ = 0;  // the entry count of a surviving end record
  bool end_record_found_ = false;
  Status write_error_;
};

void Salvager::report_lost(const std::string& name, uint64_t at, const std::string& why) {
  std::fprintf(out_, "lost %s (offset %llu): %s\n", name.empty() ? "?" : text::printable(name).c_str(),
               static_cast<unsigned long long>(at), why.c_str());
  ++lost_;
}

void Salvager::read_directory_hints() {
  uint64_t cd_offset = 0, cd_size = 0, count = 0;
  if (!read_end_record(window_, &cd_offset, &cd_size, &count)) return;
  end_record_found_ = true;
  // Its count is believed only when a central header lies where it says
  // the directory begins (random bytes over it may still parse).
  Hint first;
  size_t first_length = 0;
  if (count > 0 && read_central(window_, cd_offset, &first, &first_length)) announced_ = count;
  for (uint64_t at = cd_offset; at < cd_offset + cd_size;) {
    Hint hint;
    size_t length = 0;
    if (!read_central(window_, at, &hint, &length)) return;  // the rest is met by the scan
    hint.from_directory = true;
    if (hints_.size() < kMostEntries) hints_.emplace(hint.entry.local_offset, std::move(hint));
    at += length;
  }
}

uint64_t Salvager::next_signature(Window* window, uint64_t from) {
  const uint64_t size = window->size();
  while (from + 4 <= size) {
    const unsigned char* p = nullptr;
    size_t got = 0;
    if (!window->get(from, kSearch, &p, &got).ok() || got < 4) {
      from += kSector - from % kSector;
      continue;
    }
    for (size_t i = 0; i + 4 <= got;) {
      const void* c = std::memchr(p + i, 'P', got - 3 - i);
      if (c == nullptr) break;
      i = static_cast<size_t>(static_cast<const unsigned char*>(c) - p);
      if (le32(p + i) == kLocalHeader) return from + i;
      ++i;
    }
    from += got - 3;
  }
  return size;
}

uint64_t Salvager::walk_step(Window* window, uint64_t at, uint64_t* data_at) {
  *data_at = 0;
  const unsigned char* p = nullptr;
  size_t got = 0;
  if (!window->get(at, kLocalHeaderSize, &p, &got).ok() || got < kLocalHeaderSize ||
      le32(p) != kLocalHeader)
    return next_signature(window, at + 1);
  LocalHeader h;
  size_t name = 0, extra = 0, length = 0;
  decode_local_fixed(p, &h, &name, &extra);
  if (name == 0 || !window->get(at, kLocalHeaderSize + name + extra, &p, &got).ok() ||
      decode_local_header(p, got, &h, &length) != Decoded::kWhole)
    return next_signature(window, at + 1);
  const uint64_t data = at + length;
  if (h.method == kDeflated && (h.flags & 1) == 0) *data_at = data;
  // Past the data where a record says how long it is; else searched for.
  uint64_t compressed = 0, end = 0;
  auto hint = hints_.find(at);
  if (hint != hints_.end() && hint->second.from_directory)
    compressed = hint->second.entry.compressed_size;
  else if ((h.flags & kDescriptorFlag) == 0)
    compressed = own_record(h).compressed_size;
  if (compressed > 0 && checked::add(data, compressed, &end) && end <= window->size()) {
    const uint64_t next = next_signature(window, end);  // a descriptor may lie between
    return next > end ? next : end;
  }
  return next_signature(window, std::max(data, at + 1));
}

void Salvager::prove_ahead(unsigned threads) {
  if (threads <= 1) return;
  // The walk reads a few KiB at each header, not the scan's blocks.
  Window walk(window_->file(), window_->size(), kSector);
  for (uint64_t at = next_signature(&walk, 0); at + 4 <= walk.size() && proofs_.size() < kMostEntries;) {
    uint64_t data_at = 0;
    const uint64_t next = walk_step(&walk, at, &data_at);
    if (data_at > 0 && (proofs_.empty() || data_at > proofs_.back().data_at)) {
      proofs_.emplace_back();
      proofs_.back().data_at = data_at;
    }
    at = next;
  }
  for (size_t i = 0; i < proofs_.size(); ++i)
    proofs_[i].cost = (i + 1 < proofs_.size() ? proofs_[i + 1].data_at : window_->size()) -
                      proofs_[i].data_at;
  cut_into_pieces(threads);
  pool::Ordered o;
  o.count = pieces_.size();
  o.threads = threads;
  o.cost = [this](size_t i) { return pieces_[i].to - pieces_[i].from; };
  o.batch_cost = kPiece;
  o.make_worker = [this]() -> pool::DoItem {
    auto check = std::make_shared<StreamCheck>();
    auto buffer = std::make_shared<Bytes>(kChunk);
    return [this, check, buffer](size_t i, size_t) {
      const size_t e = pieces_[i].proof;
      Proof& proof = proofs_[e];
      if (first_piece_[e + 1] - first_piece_[e] == 1)
        prove_stream(window_->file(), window_->size(), check.get(), buffer.get(), &proof);
      else
        prove_piece(window_->file(), proof.data_at, proof.data_at + proof.cost, check.get(),
                    buffer.get(), &pieces_[i]);
      return true;
    };
  };
  o.take = [this](size_t i, size_t) {
    const size_t e = pieces_[i].proof;
    if (i + 1 < first_piece_[e + 1]) return true;  // the stream's pieces are not all in
    if (i > first_piece_[e]) join_pieces(&pieces_[first_piece_[e]], &pieces_[i] + 1, &proofs_[e]);
    std::lock_guard<std::mutex> hold(proof_lock_);
    proven_ = e + 1;
    proof_taken_.notify_all();
    return !stop_proving_;
  };
  try {
    prover_ = std::thread([this, o] {
      try {
        pool::run_ordered(o);
      } catch (const std::bad_alloc&) {
      }
      // Those not taken (a stop, a failure) are left to the scan.
      std::lock_guard<std::mutex> hold(proof_lock_);
      for (size_t i = proven_; i < proofs_.size(); ++i) proofs_[i].whole = false;
      proven_ = proofs_.size();
      proof_taken_.notify_all();
    });
  } catch (const std::system_error&) {
    proofs_.clear();  // the scan inflates every entry itself
  }
}

void Salvager::cut_into_pieces(unsigned threads) {
  // Only when the streams are too few to keep every thread busy, and only
  // those that restart afresh (a quick look at each, on this thread).
  const bool few = proofs_.size() < size_t{4} * threads;
  StreamCheck check;
  Bytes buffer(kChunk);
  first_piece_.assign(1, 0);
  for (size_t e = 0; e < proofs_.size(); ++e) {
    const Proof& proof = proofs_[e];
    const uint64_t end = proof.data_at + proof.cost;
    uint64_t n = 1;
    if (few && proof.cost >= 2 * kPiece &&
        restarts_afresh(window_->file(), proof.data_at + kPiece,
                        std::min(end, proof.data_at + kPiece + kRestartLook), &check, &buffer))
      n = std::min<uint64_t>(proof.cost / kPiece, kMostPieces / proofs_.size());
    const uint64_t span = proof.cost / n;
    for (uint64_t j = 0; j < n; ++j) {
      Piece piece;
      piece.proof = e;
      piece.from = proof.data_at + j * span;
      piece.to = j + 1 == n ? end : piece.from + span;
      pieces_.push_back(piece);
    }
    first_piece_.push_back(pieces_.size());
  }
}

void Salvager::stop_proving() {
  {
    std::lock_guard<std::mutex> hold(proof_lock_);
    stop_proving_ = true;
  }
  if (prover_.joinable()) prover_.join();
}

const Proof* Salvager::proof_at(uint64_t data_at) {
  auto p = std::lower_bound(proofs_.begin(), proofs_.end(), data_at,
                            [](const Proof& a, uint64_t at) { return a.data_at < at; });
  if (p == proofs_.end() || p->data_at != data_at) return nullptr;
  const size_t index = static_cast<size_t>(p - proofs_.begin());
  std::unique_lock<std::mutex> hold(proof_lock_);
  proof_taken_.wait(hold, [&] { return proven_ > index; });
  return p->whole ? &*p : nullptr;
}

// The CRC and sizes in the local header `header`, with those of its Zip64
// field where the 32-bit ones say so.
Record Salvager::own_record(const LocalHeader& h) const {
  Record own{h.crc, h.compressed_size, h.size};
  bool runs_past = false;
  apply_zip64_extra(reinterpret_cast<const unsigned char*>(h.extra.data()), h.extra.size(),
                    {&own.size, &own.compressed_size}, &runs_past);
  return own;
}

// The local header at `at`: false when it is none at all.  Otherwise *l
// gets the entry and the records of its sizes, and *a is plausible, with a
// reason when the entry cannot be used.
bool Salvager::read_local(uint64_t at, Local* l, Attempt* a) {
  const unsigned char* p = nullptr;
  size_t got = 0;
  if (!window_->get(at, kLocalHeaderSize, &p, &got).ok() || got < 4 || le32(p) != kLocalHeader)
    return false;  // (a whole one decoded below)
  l->at = at;
  if (got < kLocalHeaderSize) {  // the last bytes of the file
    a->plausible = true;
    a->why = "the file ends in its local header";
    return true;
  }
  LocalHeader h;
  size_t name = 0, extra = 0;
  decode_local_fixed(p, &h, &name, &extra);
  FoundEntry& e = l->e;
  e.version_needed = h.version_needed;
  e.flags = h.flags;
  e.method = h.method;
  e.dos_time = h.dos_time;
  e.dos_date = h.dos_date;
  if ((e.version_needed & 0xff) > 63 || name == 0) return false;
  a->plausible = true;
  size_t length = 0;
  if (!window_->get(at, kLocalHeaderSize + name + extra, &p, &got).ok() ||
      decode_local_header(p, got, &h, &length) != Decoded::kWhole) {
    a->why = "the file ends in its local header";
    return true;
  }
  e.name = h.name;
  e.local_extra = without_zip64(h.extra);
  l->data_at = at + length;
  l->local = h;
  l->local_sound = sound_name(e.name, e.flags);
  // A central header naming this offset, its name sound, vouches for the
  // entry: its name and time win over the local header's, which may be
  // what was damaged (name_from, hint_agrees).
  auto hint = hints_.find(at);
  if (hint != hints_.end() && sound_name(hint->second.entry.name, hint->second.entry.flags)) {
    l->hint = &hint->second;
    name_from(l, true);
  }
  const Record own = own_record(h);
  a->span_end = accounted_end(*l, own);
  if (l->hint == nullptr && !l->local_sound)
    a->why = "its name is not sound";
  else if (e.flags & 1)
    a->why = "it is encrypted";
  else if (e.method != kStored && e.method != kDeflated)
    a->why = "compression method " + std::to_string(e.method) + " is not supported";
  if (!a->why.empty()) return true;
  // With a data descriptor the local header's record is usually all zeros.
  if ((e.flags & kDescriptorFlag) == 0 || own.crc != 0 || own.size != 0) l->records.push_back(own);
  add_hint_record(l);
  return true;
}

// Where the entry's bytes end as the surviving directory says (from the
// local header's data on), or else its own local header, its name sound
// and its sizes in it; 0 when neither does, or they run past the file.
uint64_t Salvager::accounted_end(const Local& l, const Record& own) const {
  uint64_t end = 0;
  auto hint = hints_.find(l.at);
  if (hint != hints_.end() && hint->second.from_directory &&
      checked::add(l.data_at, hint->second.entry.compressed_size, &end) && end <= window_->size())
    return end;
  if (l.local_sound && (l.local.flags & kDescriptorFlag) == 0 &&
      checked::add(l.data_at, own.compressed_size, &end) && end <= window_->size())
    return end;
  return 0;
}

// The entry's name, time and UTF-8 flag: the central header's (`hint`) or
// the local header's.
void Salvager::name_from(Local* l, bool hint) {
  FoundEntry& e = l->e;
  const uint16_t utf8 = hint ? l->hint->entry.flags & kUtf8Flag : l->local.flags & kUtf8Flag;
  e.name = hint ? l->hint->entry.name : l->local.name;
  e.dos_time = hint ? l->hint->entry.dos_time : l->local.dos_time;
  e.dos_date = hint ? l->hint->entry.dos_date : l->local.dos_date;
  e.flags = static_cast<uint16_t>((e.flags & ~kUtf8Flag) | utf8);
}

// Whether the data found is what the central header naming its offset
// records.
bool Salvager::hint_agrees(const Local& l) const {
  const ZipEntry& c = l.hint->entry;
  return same(Record{c.crc, c.compressed_size, c.size},
              Record{l.e.crc, l.e.compressed_size, l.e.size});
}

// The record of the central header that names this entry's offset.
void Salvager::add_hint_record(Local* l) {
  if (l->hint == nullptr) return;
  const ZipEntry& c = l->hint->entry;
  const Record r{c.crc, c.compressed_size, c.size};
  if (l->records.empty() || !same(l->records[0], r)) l->records.push_back(r);
}

// Copies `n` bytes from `from` in the damaged file to `to` in the new one,
// into the running *crc.  False, with *why, when they cannot all be read.
bool Salvager::copy(uint64_t from, uint64_t n, uint64_t to, uint32_t* crc, std::string* why) {
  uint32_t running = *crc;
  for (uint64_t done = 0; done < n;) {
    const unsigned char* p = nullptr;
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, n - done));
    fs::Result r = window_->get(from + done, want, &p, &got);
    if (!r.ok())
      return *why = "cannot read its data (" + window_->failed_range(from + done, want) +
                    "): " + fs::describe(r),
             false;
    if (got == 0) return *why = "the file ends in its data", false;
    r = fs::write_at(file_, p, got, to + done);
    if (r.ok()) writeback_.written_to(to + done + got);
    if (!r.ok() && write_error_.ok())
      write_error_ =
          Status::from_fs(exit_code_for(r, kWriteFailed), file_.path(), "cannot write", r);
    running = update_crc(running, p, got);
    done += got;
  }
  *crc = running;
  return true;
}

// Whether a data descriptor after the data of `l` records `found`: with
// or without its signature, with 32- or 64-bit sizes.  Sets *end past it.
bool Salvager::descriptor_agrees(const Local& l, const Record& found, uint64_t* end) {
  const uint64_t at = l.data_at + found.compressed_size;
  const unsigned char* p = nullptr;
  size_t got = 0;
  const size_t longest = descriptor::kSignatureSize + descriptor::kZip64Length;
  if ((l.e.flags & kDescriptorFlag) == 0 || !window_->get(at, longest, &p, &got).ok())
    return false;
  for (bool signature : {true, false})
    for (bool zip64 : {false, true}) {
      DataDescriptor d;
      size_t length = 0;
      if (decode_descriptor(p, got, signature, zip64, &d, &length) &&
          same(Record{d.crc, d.compressed_size, d.size}, found))
        return *end = at + length, true;
    }
  return false;
}

// A deflated entry: inflated once from its first byte to the end of its
// stream, copied as it goes, and kept when a record agrees with what the
// stream turned out to be.
void Salvager::copy_deflated(Local* l, Attempt* a) {
  StreamCheck& inflater = inflater_;  // reset for each entry, its buffers kept
  if (!inflater.start()) {
    a->why = "out of memory";
    return;
  }
  const uint64_t to = writer_.data_offset(l->e);
  // Read no further than the longest size recorded (a bad sector after the
  // entry is not its), then on as far as the stream runs.
  uint64_t recorded = 0;
  for (const Record& r : l->records) recorded = std::max(recorded, r.compressed_size);
  // A stream proven whole ahead (prove_ahead) is read and copied the same,
  // but not inflated again.
  const Proof* proof = proof_at(l->data_at);
  uint64_t in = 0;
  for (StreamCheck::Outcome o = StreamCheck::kMore; o != StreamCheck::kEnd; ) {
    const unsigned char* p = nullptr;
    size_t got = 0, used = 0;
    const size_t want =
        in < recorded ? static_cast<size_t>(std::min<uint64_t>(kChunk, recorded - in)) : kChunk;
    fs::Result r = window_->get(l->data_at + in, want, &p, &got);
    if (!r.ok())
      return void(a->why = "cannot read its data (" +
                           window_->failed_range(l->data_at + in, want) +
                           "): " + fs::describe(r));
    if (got == 0) return void(a->why = "the file ends in its data");
    if (proof != nullptr) {
      used = static_cast<size_t>(std::min<uint64_t>(got, proof->length - in));
      o = in + used == proof->length ? StreamCheck::kEnd : StreamCheck::kMore;
    } else {
      o = inflater.feed(p, got, &used);
    }
    if (o == StreamCheck::kMore && used == 0) o = StreamCheck::kBad;  // no progress: never loop on it
    if (o == StreamCheck::kBad)
      return void(a->why = "its data is damaged");  // where inflaters notice differs
    if (used > 0) r = fs::write_at(file_, p, used, to + in);
    if (used > 0 && r.ok()) writeback_.written_to(to + in + used);
    if (!r.ok() && write_error_.ok())
      write_error_ =
          Status::from_fs(exit_code_for(r, kWriteFailed), file_.path(), "cannot write", r);
    in += used;
  }
  Record found = proof != nullptr ? Record{proof->crc, in, proof->size}
                                  : Record{inflater.crc(), in, inflater.size()};
  bool agreed = false;
  for (const Record& r : l->records) {
    // The inflater says exactly where the stream ends: a record of another
    // compressed size describes other bytes (one of fewer would cut the
    // stream short), whatever its CRC and size.
    if (r.crc == found.crc && r.size == found.size && r.compressed_size == in && !agreed) {
      found.compressed_size = r.compressed_size;
      agreed = true;
    }
  }
  a->end = l->data_at + found.compressed_size;
  // A data descriptor that agrees is skipped, whichever record vouched.
  const bool described = descriptor_agrees(*l, found, &a->end);
  a->kept = agreed || described;
  if (a->kept) {
    l->e.crc = found.crc;
    l->e.compressed_size = found.compressed_size;
    l->e.size = found.size;
    return;
  }
  bool sized = false;
  for (const Record& r : l->records) sized = sized || (r.size == found.size && r.compressed_size == in);
  a->why = sized ? "CRC mismatch" : "its data is not the size recorded";
}

// A stored entry: each size recorded is tried until one has the CRC
// recorded with it.
void Salvager::copy_stored(Local* l, Attempt* a) {
  a->why = "stored with its size in a data descriptor, and no central header of it survives";
  for (const Record& r : l->records) {
    if (r.compressed_size != r.size) {
      a->why = "its data is not the size recorded";
      continue;
    }
    l->e.size = l->e.compressed_size = r.size;
    l->e.local_zip64 = r.size >= kZip64SizeThreshold;
    if (!checked::fits(l->data_at, r.size, window_->size())) {
      a->why = "the file ends in its data";
      continue;
    }
    uint32_t crc = 0;
    if (!copy(l->data_at, r.size, writer_.data_offset(l->e), &crc, &a->why)) continue;
    if (crc != r.crc) {
      a->why = "CRC mismatch";
      continue;
    }
    l->e.crc = crc;
    a->end = l->data_at + r.size;
    descriptor_agrees(*l, r, &a->end);
    a->kept = true;
    return;
  }
}

void Salvager::keep(Local* l, Attempt* a) {
  if (!names_.insert(l->e.name).second) {
    a->kept = false;
    a->why = "a second entry of that name (the first is kept)";
    return;
  }
  Status status = writer_.keep(l->e);
  if (!status.ok() && write_error_.ok()) write_error_ = status;
  found_at_.push_back(l->at);
  auto hint = hints_.find(l->at);
  if (hint != hints_.end() && hint->second.entry.name == l->e.name) hint->second.settled = true;
  std::fprintf(out_, "kept %s (offset %llu, %llu bytes)\n", text::printable(l->e.name).c_str(),
               static_cast<unsigned long long>(l->at), static_cast<unsigned long long>(l->e.size));
}

Salvager::Attempt Salvager::try_entry(uint64_t at) {
  Local l;
  Attempt a;
  if (!read_local(at, &l, &a)) return a;
  if (a.why.empty()) copy_entry(&l, &a);
  if (a.kept && l.hint != nullptr && !hint_agrees(l)) {
    // The bytes are what the local header records, not the entry the
    // central header names: copied again under the local header's name
    // (its length places the data).
    a.kept = false;
    a.why = "its name is not sound";
    if (l.local_sound) {
      name_from(&l, false);
      l.hint = nullptr;
      copy_entry(&l, &a);
    }
  }
  if (a.kept) keep(&l, &a);
  if (!a.kept) {
    auto hint = hints_.find(at);
    if (hint != hints_.end()) hint->second.settled = true;
    lost_at_.insert(at);
    report_lost(l.e.name, at, a.why);
  }
  return a;
}

void Salvager::copy_entry(Local* local, Attempt* a) {
  Local& l = *local;
  // Where the data goes depends on whether its local header needs Zip64,
  // decided on the largest size recorded (all sizes may be lost).
  l.e.local_zip64 = l.records.empty();
  for (const Record& r : l.records)
    l.e.local_zip64 = l.e.local_zip64 || std::max(r.size, r.compressed_size) >= kZip64SizeThreshold;
  if (l.e.method == kDeflated)
    copy_deflated(&l, a);
  else
    copy_stored(&l, a);
  if (a->kept && !l.e.local_zip64 && std::max(l.e.size, l.e.compressed_size) >= kZip64SizeThreshold) {
    a->kept = false;  // its data was copied where the Zip64 field should go
    a->why = "only its data descriptor records its size, which needs Zip64";
  }
}

uint64_t Salvager::span_stop(uint64_t at, uint64_t span_end) const {
  auto next = hints_.upper_bound(at);
  for (; next != hints_.end() && next->first < span_end; ++next)
    if (next->second.from_directory) return next->first;
  return span_end;
}

void Salvager::report_unreadable(uint64_t* from, uint64_t to, const std::string& why) {
  if (*from == UINT64_MAX) return;
  std::fprintf(out_, "unreadable bytes at offsets %llu to %llu: %s\n",
               static_cast<unsigned long long>(*from), static_cast<unsigned long long>(to - 1),
               why.c_str());
  *from = UINT64_MAX;
}

Status Salvager::scan() {
  const uint64_t size = window_->size();
  uint64_t unreadable_from = UINT64_MAX;
  std::string unreadable_why;
  for (uint64_t at = 0; at + 4 <= size && write_error_.ok();) {
    if (kept() == kMostEntries) {
      report_lost("", at, "the scan stops after " + std::to_string(kMostEntries) +
                              " entries kept; the rest of the file is not salvaged");
      break;
    }
    const unsigned char* p = nullptr;
    size_t got = 0;
    fs::Result r = window_->get(at, kSearch, &p, &got);
    // A bad sector somewhere in the next kSearch bytes: up to the end of
    // the sector at hand alone, so that the range reported is the sectors
    // that fail.
    if (!r.ok()) r = window_->get(at, kSector - at % kSector, &p, &got);
    if (!r.ok()) {
      // An unreadable stretch (a bad sector): skipped a sector at a time,
      // and reported once it ends.
      if (unreadable_from == UINT64_MAX) unreadable_from = at;
      unreadable_why = fs::describe(r);
      at += kSector - at % kSector;
      continue;
    }
    report_unreadable(&unreadable_from, at, unreadable_why);
    const unsigned char* hit = nullptr;
    for (size_t i = 0; i + 4 <= got && hit == nullptr; ++i) {
      const unsigned char* c = static_cast<const unsigned char*>(std::memchr(p + i, 'P', got - 3 - i));
      if (c == nullptr) break;
      i = static_cast<size_t>(c - p);
      const uint32_t sig = le32(c);
      if (sig == kLocalHeader || sig == kCentralHeader) hit = c;
    }
    if (hit == nullptr) {
      at += got > 3 ? got - 3 : got;
      continue;
    }
    at += static_cast<uint64_t>(hit - p);
    Hint hint;
    size_t length = 0;
    if (le32(hit) == kCentralHeader) {
      if (read_central(window_, at, &hint, &length)) {
        if (hints_.size() < kMostEntries) hints_.emplace(hint.entry.local_offset, std::move(hint));
        at += length;
      } else {
        at += 4;
      }
      continue;
    }
    Attempt a = try_entry(at);
    at = a.kept ? a.end : a.span_end > at + 4 ? span_stop(at, a.span_end) : at + 4;
  }
  report_unreadable(&unreadable_from, size, unreadable_why);
  stop_proving();
  return write_error_;
}

void Salvager::settle_hints() {
  std::vector<FoundEntry>& kept = writer_.kept();
  for (size_t i = 0; i < kept.size(); ++i) {
    auto hint = hints_.find(found_at_[i]);
    if (hint == hints_.end() || hint->second.entry.name != kept[i].name) continue;
    const Hint& h = hint->second;
    hint->second.settled = true;
    kept[i].has_central = true;
    kept[i].made_by = h.made_by;
    kept[i].internal = h.internal;
    kept[i].external = h.external;
    kept[i].central_extra = without_zip64(h.extra);
  }
  for (const auto& entry : hints_) {
    const Hint& h = entry.second;
    if (h.settled || lost_at_.count(entry.first) != 0 || names_.count(h.entry.name) != 0) continue;
    report_lost(h.entry.name, h.entry.local_offset,
                "named by a central header, but its local header was not found");
  }
}

Status Salvager::finish() {
  Status status = writer_.finish();
  return status.ok() ? write_error_ : status;
}

// Opens the damaged archive for reading only, under a shared lock.
Status open_damaged(const std::string& path, int64_t wait_ms, fs::File* file, fs::FileInfo* info) {
  fs::Result r = fs::open(path, fs::Access::kRead, file);
  fs::FileInfo named;
  if (r.error == fs::Error::kNotRegular && fs::path_info(path, &named).ok() && named.symlink)
    return Status::failure(kUntrusted, path, "is a symbolic link; not used as an archive");
  if (r.error == fs::Error::kNotRegular) return Status::failure(kBadArchive, path, "not a regular file");
  if (!r.ok()) return Status::from_fs(kArchiveMissing, path, "cannot open", r);
  r = fs::lock(*file, fs::LockKind::kShared, wait_ms, 1000, nullptr);
  if (r.error == fs::Error::kBusy)
    return Status::failure(kLockTimeout, path, "another process held the lock for longer than " +
                                                   std::to_string(wait_ms / 1000) + " s");
  if (!r.ok()) return Status::from_fs(kOtherFailure, path, "cannot lock", r);
  r = fs::info(*file, info);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot stat", r);
  fs::FileInfo journal;
  if (fs::path_info(journal_path(path), &journal).error != fs::Error::kNotFound)
    warn(journal_path(path),
         "the journal of an unfinished update; not applied, the archive is salvaged as it is "
         "(keep the journal with it)");
  return Status::success();
}

}  // namespace

std::string salvaged_name(const std::string& archive) {
  const std::string base = fs::base_name(archive);
  const size_t n = archive.size();
  if (base.size() > 4 && n >= 4) {
    std::string ext = archive.substr(n - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (ext == ".zip") return archive.substr(0, n - 4) + "-salvaged" + archive.substr(n - 4);
  }
  return archive + "-salvaged.zip";
}

Status salvage(const std::string& damaged, const std::string& salvaged, int64_t wait_ms,
               std::FILE* out, unsigned threads) {
  fs::File file;
  fs::FileInfo info;
  Status status = open_damaged(damaged, wait_ms, &file, &info);
  if (!status.ok()) return status;
  // NEW is made, checked and renamed into place in the folder opened here.
  ArchivePlace place;
  const Status folder = open_archive_folder(salvaged, &place);
  if (!folder.ok()) place = place_by_path(salvaged);
  fs::FileInfo named;
  if (fs::info_in(place.folder, place.name, &named).error != fs::Error::kNotFound)
    return Status::failure(kEntryExists, salvaged, "exists; nothing was written");
  if (!folder.ok()) return folder;

  TemporaryArchive temporary;
  status = temporary.create(place, 0600 | (info.mode & 0044));
  // Nobody reads it who could not read the damaged one: its group and
  // folders are judged as a new archive's are against its files.
  if (status.ok())
    status = temporary.narrow(fs::bits_without_gain(info, folder_reach(damaged), temporary.group(),
                                                    folder_reach(salvaged)));
  if (!status.ok()) return status;

  Window window(file, info.size);
  Salvager salvager(&window, temporary.file(), out);
  salvager.read_directory_hints();
  salvager.prove_ahead(threads == 0 ? available_cores() : threads);
  status = salvager.scan();
  if (!status.ok()) return status;
  salvager.settle_hints();
  if (salvager.kept() == 0)
    return Status::failure(kBadArchive, damaged, "no entry could be salvaged; nothing was written");
  status = salvager.finish();
  if (!status.ok()) return status;
  status = temporary.publish(place, false, "create");
  if (!status.ok()) return status;
  fs::Result r = place.sync_folder();
  if (!r.ok()) return Status::from_fs(kWriteFailed, salvaged, "written, but its folder cannot be synced", r);

  // Entries that the end record counts and nothing else names are lost too.
  const uint64_t unnamed = salvager.announced() > salvager.kept() + salvager.lost()
                               ? salvager.announced() - salvager.kept() - salvager.lost()
                               : 0;
  if (unnamed > 0)
    std::fprintf(out, "lost %llu more: the end record counts %llu entries\n",
                 static_cast<unsigned long long>(unnamed),
                 static_cast<unsigned long long>(salvager.announced()));
  const uint64_t lost = salvager.lost() + unnamed;
  if (!salvager.end_record_found())
    std::fprintf(out, "no end record survives: entries after the last one found may be missing\n");
  std::fprintf(out, "zipnt: %s: %llu %s kept in %s, %llu lost\n", text::printable(damaged).c_str(),
               static_cast<unsigned long long>(salvager.kept()), salvager.kept() == 1 ? "entry" : "entries",
               text::printable(salvaged).c_str(), static_cast<unsigned long long>(lost));
  if (lost == 0) return Status::success();
  return Status::failure(kSalvageIncomplete, damaged,
                         "not every entry could be salvaged; the archive was left as it was");
}

}  // namespace zipnt
