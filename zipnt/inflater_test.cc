// The inflaters: ISA-L's and zlib's give the same bytes of every stream
// zipnt writes, and the same verdict on the same damaged streams, through
// one decoder each that is kept from entry to entry.
#include "inflater.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deflate_engine.h"
#include "parallel_deflate.h"
#include "support.h"

namespace zipnt {
namespace {

using namespace testing_support;

struct Decoded {
  DataVerdict verdict;
  std::string content;
};

// Decodes `stored` as an entry of `method` recorded as `size` bytes with `crc`.
Decoded decode(EntryDecoder* decoder, const std::string& stored, uint64_t size, uint32_t crc,
               uint16_t method = 8) {
  size_t at = 0;
  Decoded d;
  auto read = [&](unsigned char* data, size_t n) {
    stored.copy(reinterpret_cast<char*>(data), n, at);
    at += n;
    return fs::Result{};
  };
  auto take = [&](const unsigned char* data, size_t n) {
    d.content.append(reinterpret_cast<const char*>(data), n);
    return true;
  };
  d.verdict = decoder->decode({method, stored.size(), size, crc}, read, take);
  return d;
}

// A stream written with zlib's deflate and a preset dictionary: it refers
// to bytes before its start.
std::string deflate_with_dictionary(const std::string& dictionary, const std::string& data) {
  z_stream z = {};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                       static_cast<uInt>(dictionary.size()));
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string flipped(std::string s, size_t at, unsigned char mask) {
  s[at] = static_cast<char>(s[at] ^ mask);
  return s;
}

class InflaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ISA-L inflates wherever it compresses.
    ASSERT_EQ(make_isal_inflater() != nullptr, make_isal_stream(1) != nullptr);
    ASSERT_TRUE(zlib_.ok() && isal_.ok());
  }
  // zlib's, and ISA-L's where it is built (zlib's again elsewhere).
  EntryDecoder zlib_{make_zlib_inflater()};
  EntryDecoder isal_{make_inflater()};
};

TEST_F(InflaterTest, BothGiveBackWhatEveryLevelAndEveryWriterWrote) {
  // More than a chunk, so that reads and output come in several pieces.
  const std::string log = sample_log(700 << 10, 4);
  for (int level = 1; level <= 9; ++level) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " threads " << threads);
      std::string stream;
      DeflateOptions o;
      o.level = level;
      o.threads = threads;
      o.block_size = 64 << 10;
      o.min_parallel_size = 0;
      auto read = [&log](unsigned char* data, size_t n, uint64_t at) {
        log.copy(reinterpret_cast<char*>(data), n, at);
        return fs::Result{};
      };
      auto write = [&stream](const unsigned char* data, size_t n) {
        stream.append(reinterpret_cast<const char*>(data), n);
        return true;
      };
      ASSERT_TRUE(parallel_deflate(read, log.size(), write, o).ok());
      for (EntryDecoder* d : {&zlib_, &isal_}) {
        Decoded got = decode(d, stream, log.size(), crc_of(log));
        EXPECT_EQ(got.verdict, DataVerdict::kOk);
        EXPECT_TRUE(got.content == log);
      }
    }
  }
  for (EntryDecoder* d : {&zlib_, &isal_}) {
    EXPECT_EQ(decode(d, raw_deflate("", 6), 0, 0).verdict, DataVerdict::kOk);
    Decoded stored = decode(d, log, log.size(), crc_of(log), 0);
    EXPECT_EQ(stored.verdict, DataVerdict::kOk);
    EXPECT_TRUE(stored.content == log);
  }
}

TEST_F(InflaterTest, BothRefuseTheSameDamagedStreams) {
  const std::string log = sample_log(600 << 10, 9);
  const std::string good = raw_deflate(log, 6);
  const std::string fast = raw_deflate(log, 1);
  const std::string noise = random_bytes(300 << 10, 3);
  const std::string stored_block = raw_deflate(noise, 0);
  const uint32_t crc = crc_of(log);
  const uint64_t size = log.size();
  struct Case {
    const char* label;
    std::string stream;
    uint64_t size;
    uint32_t crc;
    DataVerdict expected;
  } cases[] = {
      {"sound", good, size, crc, DataVerdict::kOk},
      {"no bytes at all", "", size, crc, DataVerdict::kDamaged},
      {"truncated to half", good.substr(0, good.size() / 2), size, crc, DataVerdict::kDamaged},
      {"last byte cut", good.substr(0, good.size() - 1), size, crc, DataVerdict::kDamaged},
      {"first byte flipped", flipped(good, 0, 0x04), size, crc, DataVerdict::kDamaged},
      {"bad block type", flipped(good, 0, 0x06), size, crc, DataVerdict::kDamaged},
      {"a header bit flipped", flipped(good, 40, 0x10), size, crc, DataVerdict::kDamaged},
      // Still deflate, of other bytes of the same length.
      {"a middle bit flipped", flipped(good, good.size() / 2, 0x08), size, crc,
       DataVerdict::kCrcMismatch},
      {"a late bit flipped", flipped(good, good.size() - 3, 0x01), size, crc,
       DataVerdict::kCrcMismatch},
      {"level 1, a middle bit flipped", flipped(fast, fast.size() / 3, 0x20), size, crc,
       DataVerdict::kDamaged},
      {"stored block's length flipped", flipped(stored_block, 1, 0x01), noise.size(),
       crc_of(noise), DataVerdict::kDamaged},
      {"stored block cut", stored_block.substr(0, 1000), noise.size(), crc_of(noise),
       DataVerdict::kDamaged},
      {"reaches back before its start", deflate_with_dictionary(log.substr(0, 32768), log), size,
       crc, DataVerdict::kDamaged},
      {"random bytes", noise, size, crc, DataVerdict::kDamaged},
      {"trailing garbage after the end", good + "PK\x03\x04junk", size, crc, DataVerdict::kOk},
      {"ends before the recorded size", good, size + 1, crc, DataVerdict::kDamaged},
      {"ends after the recorded size", good, size - 1, crc, DataVerdict::kDamaged},
      {"recorded as empty", good, 0, 0, DataVerdict::kDamaged},
      {"another CRC recorded", good, size, crc ^ 1, DataVerdict::kCrcMismatch},
  };
  // A few passes, so that each decoder starts a stream after every verdict.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      Decoded by_zlib = decode(&zlib_, c.stream, c.size, c.crc);
      Decoded by_isal = decode(&isal_, c.stream, c.size, c.crc);
      EXPECT_EQ(by_zlib.verdict, c.expected);
      EXPECT_EQ(by_isal.verdict, c.expected);
    }
  }
  // A bit flipped at every 997th byte: whatever the verdict, both agree.
  for (size_t at = 0; at < good.size(); at += 997) {
    SCOPED_TRACE(at);
    const std::string damaged = flipped(good, at, static_cast<unsigned char>(1u << (at % 8)));
    EXPECT_EQ(decode(&zlib_, damaged, size, crc).verdict,
              decode(&isal_, damaged, size, crc).verdict);
  }
}

// A piece of a stream that ends with a sync flush (an empty stored block,
// as each of libdeflate's blocks but the last does) leaves either inflater
// between two blocks once all of it is taken; a piece cut anywhere else,
// or a whole stream, does not.
TEST(InflaterBetweenBlocks, AfterAFlushedPieceAndNowhereElse) {
  const std::string log = sample_log(300 << 10, 3);
  z_stream z = {};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string piece(deflateBound(&z, log.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(log.data()));
  z.avail_in = static_cast<uInt>(log.size());
  z.next_out = reinterpret_cast<Bytef*>(&piece[0]);
  z.avail_out = static_cast<uInt>(piece.size());
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  piece.resize(z.total_out);
  deflateEnd(&z);
  std::vector<std::unique_ptr<Inflater>> inflaters;
  inflaters.push_back(make_zlib_inflater());
  inflaters.push_back(make_inflater());
  std::vector<unsigned char> out(log.size() + 1);
  for (auto& inflater : inflaters) {
    for (size_t cut : {piece.size(), piece.size() - 1, piece.size() - 4, piece.size() / 2}) {
      SCOPED_TRACE(cut);
      inflater->reset();
      const InflateStep step = inflater->inflate(reinterpret_cast<const unsigned char*>(piece.data()),
                                                 cut, out.data(), out.size());
      ASSERT_EQ(step.status, InflateStatus::kMore);
      ASSERT_EQ(step.used, cut);
      EXPECT_EQ(inflater->between_blocks(), cut == piece.size());
      if (cut == piece.size()) {
        EXPECT_EQ(step.produced, log.size());
      }
    }
  }
}

// An inflater that takes all its input at once, then gives `total` bytes
// of 'a' as room allows, the last of them with the stream's end: what a
// real one does when the last stored bytes leave output still to come.
class EagerInflater : public Inflater {
 public:
  explicit EagerInflater(size_t total) : total_(total) {}
  void reset() override { given_ = 0; }
  InflateStep inflate(const unsigned char*, size_t in_size, unsigned char* out,
                      size_t out_size) override {
    InflateStep step;
    step.used = in_size;
    step.produced = std::min(out_size, total_ - given_);
    std::fill(out, out + step.produced, 'a');
    given_ += step.produced;
    if (given_ == total_) step.status = InflateStatus::kEnd;
    return step;
  }
  bool between_blocks() const override { return false; }

 private:
  size_t total_, given_ = 0;
};

TEST(EntryDecoderTest, OutputStillToComeAfterTheLastInputIsTaken) {
  const std::string content(700 << 10, 'a');
  EntryDecoder decoder(std::make_unique<EagerInflater>(content.size()));
  Decoded got = decode(&decoder, "stored bytes", content.size(), crc_of(content));
  EXPECT_EQ(got.verdict, DataVerdict::kOk);
  EXPECT_TRUE(got.content == content);
  // And an inflater that never stops is cut off past the recorded size.
  EntryDecoder endless(std::make_unique<EagerInflater>(size_t{1} << 40));
  EXPECT_EQ(decode(&endless, "x", content.size(), crc_of(content)).verdict, DataVerdict::kDamaged);
}

TEST_F(InflaterTest, AFailedReadOrARefusedOutputStops) {
  const std::string log = sample_log(600 << 10, 2);
  const std::string stream = raw_deflate(log, 6);
  for (EntryDecoder* d : {&zlib_, &isal_}) {
    for (uint16_t method : {uint16_t{0}, uint16_t{8}}) {
      const std::string& stored = method == 0 ? log : stream;
      int reads = 0;
      auto failing_read = [&](unsigned char*, size_t) {
        return ++reads == 1 ? fs::Result{fs::Error::kIo, 5} : fs::Result{};
      };
      auto keep = [](const unsigned char*, size_t) { return true; };
      EXPECT_EQ(d->decode({method, stored.size(), log.size(), crc_of(log)}, failing_read, keep),
                DataVerdict::kReadFailed);
      EXPECT_EQ(d->read_failure().code, 5);
      auto read = [](unsigned char*, size_t) { return fs::Result{}; };
      auto refuse = [](const unsigned char*, size_t) { return false; };
      EXPECT_EQ(d->decode({0, log.size(), log.size(), 0}, read, refuse), DataVerdict::kStopped);
      // And the next entry is read as if nothing had happened.
      EXPECT_EQ(decode(d, stored, log.size(), crc_of(log), method).verdict, DataVerdict::kOk);
    }
  }
}

}  // namespace
}  // namespace zipnt
