// Proving a stream in pieces (stream_proof.h): whenever the pieces join,
// they say what inflating the one stream from its start says, on zipnt's
// blocks that start afresh (where they must join), on primed blocks (where
// they must not) and one long stream, and on streams full of bytes that
// only look like restarts, damaged or not; and the quick look that decides
// whether to cut a stream at all.
#include "stream_proof.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel_deflate.h"
#include "support.h"

namespace zipnt {
namespace {

using namespace testing_support;

// What lies before and after the stream in the file, as an entry's local
// header and the next one would.
const std::string kBefore = "PK\3\4 some local header bytes";
const std::string kAfter = std::string("PK\3\4\0\0\xff\xff and more", 18);

std::string deflated(const std::string& data, int level, unsigned threads, DeflateLibrary library,
                     size_t block) {
  std::string stream;
  DeflateOptions o;
  o.level = level;
  o.threads = threads;
  o.library = library;
  o.block_size = block;
  o.min_parallel_size = 0;
  const ReadSource source = [&data](unsigned char* out, size_t size, uint64_t offset) {
    data.copy(reinterpret_cast<char*>(out), size, offset);
    return fs::Result{};
  };
  const WriteOutput output = [&stream](const unsigned char* p, size_t n) {
    stream.append(reinterpret_cast<const char*>(p), n);
    return true;
  };
  EXPECT_TRUE(parallel_deflate(source, data.size(), output, o).ok());
  return stream;
}

// Random bytes with the restart marker every 4 KiB or so: sparse enough
// that the compressor keeps them in stored blocks, where the stream's
// bytes hold the marker hundreds of times.
std::string full_of_markers(size_t size) {
  std::string data = random_bytes(size, 41);
  for (size_t at = 100; at + 4 < data.size(); at += 4093) data.replace(at, 4, std::string("\0\0\xff\xff", 4));
  return data;
}

struct Proven {
  Proof whole;   // inflated from its start
  Proof joined;  // from its pieces
};

// The stream, within kBefore and kAfter in a file, proven both ways, in
// pieces of `span` bytes of the file.
Proven prove_both(const TempDir& dir, const std::string& stream, uint64_t span) {
  write_file(dir / "f", kBefore + stream + kAfter);
  fs::File file;
  EXPECT_TRUE(fs::open(dir / "f", fs::Access::kRead, &file).ok());
  const uint64_t size = kBefore.size() + stream.size() + kAfter.size();
  StreamCheck check;
  Bytes buffer(kChunk);
  Proven p;
  p.whole.data_at = p.joined.data_at = kBefore.size();
  prove_stream(file, size, &check, &buffer, &p.whole);
  std::vector<Piece> pieces;
  for (uint64_t from = kBefore.size(); from < size; from += span) {
    Piece piece;
    piece.from = from;
    piece.to = std::min(size, from + span);
    pieces.push_back(piece);
  }
  // Last to first, through the one inflater: each piece finds the history
  // of another (as on a thread that proved other pieces), which it must
  // never use.
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
    prove_piece(file, kBefore.size(), size, &check, &buffer, &*piece);
  join_pieces(pieces.data(), pieces.data() + pieces.size(), &p.joined);
  return p;
}

void expect_same_or_unproven(const Proven& p) {
  if (!p.joined.whole) return;
  ASSERT_TRUE(p.whole.whole);
  EXPECT_EQ(p.joined.length, p.whole.length);
  EXPECT_EQ(p.joined.crc, p.whole.crc);
  EXPECT_EQ(p.joined.size, p.whole.size);
}

TEST(StreamProof, PiecesSayWhatTheOneStreamSaysOrNothing) {
  const std::string log = sample_log(5 << 20, 17);
  enum Join { kMust, kMay, kNever };
  const bool fresh = whole_buffer_level(6);
  const std::string markers = deflated(full_of_markers(3 << 20), 6, 4, DeflateLibrary::kAuto, 512 << 10);
  size_t false_markers = 0;
  for (size_t at = markers.find(std::string("\0\0\xff\xff", 4)); at != std::string::npos;
       at = markers.find(std::string("\0\0\xff\xff", 4), at + 1))
    ++false_markers;
  ASSERT_GT(false_markers, 100u) << "the markers did not stay in the stream";
  const struct {
    const char* label;
    std::string stream;
    Join join;
    bool cut;  // what the quick look (restarts_afresh) says: cut into pieces
  } kStreams[] = {
      {"libdeflate's blocks", deflated(log, 6, 4, DeflateLibrary::kAuto, 512 << 10),
       fresh ? kMust : kNever, fresh},
      // Stored blocks whose bytes hold the marker: pieces that begin at
      // such a false restart fail, and the stream is proven whole at once.
      {"its blocks full of markers", markers, kMay, false},
      // Each block refers to the one before: a piece that begins there
      // needs a history it does not have, and is refused; the look says so.
      {"zlib's primed blocks", deflated(log, 6, 4, DeflateLibrary::kZlib, 512 << 10), kNever, false},
      {"the fast levels' primed blocks", deflated(log, 1, 4, DeflateLibrary::kAuto, 512 << 10), kNever,
       false},
      // No restart at all: the first piece runs to the stream's end, and
      // the look finds nothing to cut at.
      {"one long stream", deflated(log, 6, 1, DeflateLibrary::kZlib, 512 << 10), kMust, false},
  };
  TempDir dir;
  for (const auto& s : kStreams) {
    SCOPED_TRACE(s.label);
    {
      write_file(dir / "f", kBefore + s.stream);
      fs::File file;
      ASSERT_TRUE(fs::open(dir / "f", fs::Access::kRead, &file).ok());
      StreamCheck check;
      Bytes buffer(kChunk);
      EXPECT_EQ(restarts_afresh(file, kBefore.size() + (64 << 10), kBefore.size() + s.stream.size(),
                                &check, &buffer),
                s.cut);
    }
    for (uint64_t span : {uint64_t{4} << 10, uint64_t{64} << 10, uint64_t{256} << 10}) {
      SCOPED_TRACE("pieces of " + std::to_string(span));
      const Proven p = prove_both(dir, s.stream, span);
      ASSERT_TRUE(p.whole.whole);
      EXPECT_EQ(p.whole.length, s.stream.size());
      expect_same_or_unproven(p);
      if (s.join != kMay) {
        EXPECT_EQ(p.joined.whole, s.join == kMust);
      }
    }
    // A byte changed anywhere in the stream: whatever the one stream then
    // says, the pieces say it too or nothing.
    for (size_t at : {size_t{10}, s.stream.size() / 3, s.stream.size() / 2 + 7, s.stream.size() - 3}) {
      SCOPED_TRACE("damaged at " + std::to_string(at));
      std::string damaged = s.stream;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      expect_same_or_unproven(prove_both(dir, damaged, 64 << 10));
    }
  }
}

// A stored block whose bytes are a marker and then a small stream of
// their own, an empty stored block ending it: a piece begins at that false
// restart and inflates to its end without fault, but the piece before
// stops there inside the stored block, not between two blocks, so the two
// never join (joined, they would give the small stream's "abc" for the
// stored bytes).
TEST(StreamProof, APieceThatStopsInsideABlockNeverJoins) {
  const std::string inner = std::string("\0\0\xff\xff", 4) +  // the false restart
                            std::string("\x00\x03\x00\xfc\xff" "abc", 8) +  // stored "abc"
                            std::string("\x00\x00\x00\xff\xff", 5);  // an empty stored block
  const uint16_t n = static_cast<uint16_t>(inner.size());
  std::string stream;
  stream += '\0';  // a stored block, not the last
  stream += static_cast<char>(n & 0xff);
  stream += static_cast<char>(n >> 8);
  stream += static_cast<char>(~n & 0xff);
  stream += static_cast<char>((~n >> 8) & 0xff);
  stream += inner;
  stream += std::string("\x01\x00\x00\xff\xff", 5);  // the last block, empty
  ASSERT_EQ(raw_inflate(stream), inner);
  TempDir dir;
  const Proven p = prove_both(dir, stream, 4);
  ASSERT_TRUE(p.whole.whole);
  EXPECT_EQ(p.whole.size, inner.size());
  EXPECT_FALSE(p.joined.whole);
  expect_same_or_unproven(p);
}

// next_restart finds the marker across the reads it makes, and only whole.
TEST(StreamProof, ARestartIsFoundAcrossReadsAndOnlyWhole) {
  TempDir dir;
  std::string data(1000, 'x');
  data.replace(509, 4, std::string("\0\0\xff\xff", 4));  // across the reads of 512 below
  data.replace(800, 3, std::string("\0\0\xff", 3));      // cut short at 803
  write_file(dir / "f", data);
  fs::File file;
  ASSERT_TRUE(fs::open(dir / "f", fs::Access::kRead, &file).ok());
  Bytes buffer(512);
  EXPECT_EQ(next_restart(file, 0, data.size(), &buffer), 513u);
  EXPECT_EQ(next_restart(file, 513, data.size(), &buffer), 513u);
  EXPECT_EQ(next_restart(file, 514, data.size(), &buffer), data.size());
  EXPECT_EQ(next_restart(file, 0, 513, &buffer), 513u);  // `to` itself: none
}

}  // namespace
}  // namespace zipnt
