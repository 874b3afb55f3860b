// parallel_deflate: the stream it writes is one raw deflate stream that
// zlib, gzip and Python read back to the input, with the right CRC and
// sizes; one thread writes what zlib alone writes; and any failure, in a
// read, a write or an allocation, is returned with every thread gone and
// nothing left allocated.
#include "parallel_deflate.h"

#include <dirent.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deflate_engine.h"
#include "support.h"

// Kept by parallel_deflate_test_heap.cc, which replaces operator new.
extern std::atomic<long> g_live_allocations;
extern std::atomic<long> g_allocations_until_failure;

namespace zipnt {
namespace {

using namespace testing_support;

const size_t kBlock = 64 << 10;
const unsigned kThreads = 4;
// kAuto is ISA-L for levels 1 to 3 where it is built.
const DeflateLibrary kLibraries[] = {DeflateLibrary::kZlib, DeflateLibrary::kAuto};

// Whether this build has ISA-L, and whether kAuto gives it `level` (1 to 3
// where it is built in).
bool isal_built() { return make_isal_stream(1) != nullptr; }
bool isal_takes_level(int level) { return isal_built() && level >= 1 && level <= 3; }

ReadSource read_string(const std::string& data) {
  return [&data](unsigned char* out, size_t size, uint64_t offset) {
    if (offset > data.size() || size > data.size() - offset) return fs::Result{fs::Error::kShortRead, 0};
    data.copy(reinterpret_cast<char*>(out), size, offset);
    return fs::Result{};
  };
}

struct Compressed {
  DeflateOutcome outcome;
  std::string stream;
};

Compressed compress(const ReadSource& source, uint64_t size, const DeflateOptions& options) {
  Compressed c;
  WriteOutput output = [&c](const unsigned char* data, size_t n) {
    c.stream.append(reinterpret_cast<const char*>(data), n);
    return true;
  };
  c.outcome = parallel_deflate(source, size, output, options);
  return c;
}

DeflateOptions options_for(int level, unsigned threads, DeflateLibrary library,
                           size_t block = kBlock) {
  DeflateOptions o;
  o.level = level;
  o.threads = threads;
  o.library = library;
  o.block_size = block;
  o.min_parallel_size = 0;
  return o;
}

// The bytes a raw deflate stream holds; fails the test unless the stream
// ends exactly where the data does.
std::string inflate_raw(const std::string& stream) {
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  std::vector<unsigned char> buffer(256 << 10);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&z);
  return out;
}

void put_le32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A gzip member around the stream: header, stream, CRC-32 and size.
std::string gzip_member(const Compressed& c) {
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  gz += c.stream;
  put_le32(&gz, c.outcome.crc);
  put_le32(&gz, static_cast<uint32_t>(c.outcome.in_size));
  return gz;
}

// What gzip and Python's zlib read from the stream.
void expect_real_readers_read(const Compressed& c, const std::string& input) {
  TempDir dir;
  write_file(dir / "data.gz", gzip_member(c));
  write_file(dir / "data.raw", c.stream);
  RunResult gzip = run({"gzip", "-dc", dir / "data.gz"});
  EXPECT_EQ(gzip.exit_code, 0) << gzip.err;
  EXPECT_TRUE(gzip.out == input) << "gzip read " << gzip.out.size() << " bytes";
  RunResult python = run({"python3", "-c",
                          "import sys, zlib\n"
                          "d = zlib.decompressobj(-15)\n"
                          "out = d.decompress(open(sys.argv[1], 'rb').read())\n"
                          "assert d.eof and not d.unused_data, 'not one whole stream'\n"
                          "sys.stdout.buffer.write(out)\n",
                          dir / "data.raw"});
  EXPECT_EQ(python.exit_code, 0) << python.err;
  EXPECT_TRUE(python.out == input) << "Python read " << python.out.size() << " bytes";
}

std::string repetitive(size_t size) {
  std::string s;
  while (s.size() < size) s += "GET /index.html 200 ";
  s.resize(size);
  return s;
}

struct Input {
  const char* name;
  std::string (*make)();
  size_t block;
};

const Input kInputs[] = {
    {"Empty", [] { return std::string(); }, kBlock},
    {"OneByte", [] { return std::string("x"); }, kBlock},
    {"OneBlock", [] { return sample_log(kBlock); }, kBlock},
    {"OneBlockAndAByte", [] { return sample_log(kBlock + 1); }, kBlock},
    {"RandomManyBlocks", [] { return random_bytes(37 * kBlock + 5, 1996); }, kBlock},
    {"RepetitiveManyBlocks", [] { return repetitive(37 * kBlock + 5); }, kBlock},
    // Blocks smaller than the window: a dictionary spans several blocks.
    {"LogBlocksSmallerThanTheWindow", [] { return sample_log(300000, 7); }, kMinBlockSize},
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

class StreamTest : public ::testing::TestWithParam<Input> {};

TEST_P(StreamTest, InflatesToTheInputWithItsCrcAndSizes) {
  const std::string input = GetParam().make();
  for (DeflateLibrary library : kLibraries) {
    for (int level : {0, 1, 3, 6, 9}) {
      std::string one_thread_bytes;
      for (unsigned threads : {1u, kThreads}) {
        SCOPED_TRACE(::testing::Message() << "library " << static_cast<int>(library) << " level "
                                          << level << " threads " << threads);
        Compressed c = compress(read_string(input), input.size(),
                                options_for(level, threads, library, GetParam().block));
        ASSERT_TRUE(c.outcome.ok()) << fs::describe(c.outcome.result);
        EXPECT_EQ(c.outcome.in_size, input.size());
        EXPECT_EQ(c.outcome.out_size, c.stream.size());
        EXPECT_EQ(c.outcome.crc, crc_of(input));
        const std::string back = inflate_raw(c.stream);
        EXPECT_TRUE(back == input) << "inflated " << back.size() << " bytes";
        if (threads == 1) one_thread_bytes = back;
        EXPECT_TRUE(back == one_thread_bytes) << "1 and " << threads << " threads differ";
        expect_real_readers_read(c, input);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamTest, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& param) { return param.param.name; });

TEST(ParallelDeflateTest, OneThreadOrASmallFileIsExactlyOneZlibStream) {
  // A little below the size from which the blocks are compressed apart, so
  // even many threads take the single stream.
  const std::string input = sample_log(kMinParallelSize - 4321, 3);
  // Level 0 is left out: zipnt does not offer it, and zlib's stored blocks
  // follow how the input was handed in.  Levels 1 to 3 are zlib's with
  // kZlib, and everywhere in a build without ISA-L.
  for (DeflateLibrary library : kLibraries) {
    for (int level : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
      if (library == DeflateLibrary::kAuto && isal_takes_level(level)) continue;
      for (unsigned threads : {1u, kThreads}) {
        SCOPED_TRACE(::testing::Message() << "level " << level << " threads " << threads);
        DeflateOptions o;
        o.level = level;
        o.threads = threads;
        o.library = library;
        Compressed c = compress(read_string(input), input.size(), o);
        ASSERT_TRUE(c.outcome.ok());
        EXPECT_TRUE(c.stream == raw_deflate(input, level));
      }
    }
  }
}

TEST(ParallelDeflateTest, TheBlockSizeIsAThirtySecondOfTheSourceBetween128KiBAnd1MiB) {
  // zlib's blocks, primed with the window before them, from 128 KiB;
  // libdeflate's, which start afresh, and ISA-L's, fast, from 512 KiB.
  const size_t fresh = libdeflate_built() ? 512 << 10 : 128 << 10;
  const struct {
    uint64_t size;
    size_t primed, fresh, fast;
  } kCases[] = {
      {0, 128 << 10, fresh, 512 << 10},
      {kMinParallelSize, 128 << 10, fresh, 512 << 10},
      {(4 << 20) + 31, 128 << 10, fresh, 512 << 10},
      {(8 << 20) + 32, (256 << 10) + 1, fresh, 512 << 10},
      {(24 << 20) + 64, (768 << 10) + 2, (768 << 10) + 2, (768 << 10) + 2},
      {32 << 20, 1 << 20, 1 << 20, 1 << 20},
      {uint64_t{1} << 40, 1 << 20, 1 << 20, 1 << 20},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(block_size_for(c.size, 6, DeflateLibrary::kZlib), c.primed) << c.size;
    EXPECT_EQ(block_size_for(c.size, 3, DeflateLibrary::kAuto), isal_built() ? c.fast : c.primed)
        << c.size;
    EXPECT_EQ(block_size_for(c.size, 6, DeflateLibrary::kAuto), c.fresh) << c.size;
  }
}

TEST(ParallelDeflateTest, TheStreamIsTheSameOnAnyNumberOfThreads) {
  // The default options, on sizes that give the smallest blocks, some in
  // between, and the largest; zlib's primed blocks and libdeflate's (where
  // it is built), which one thread writes too.
  const struct {
    int level;
    DeflateLibrary library;
    unsigned fewest;
  } kEngines[] = {{1, DeflateLibrary::kZlib, 2}, {6, DeflateLibrary::kAuto, libdeflate_built() ? 1u : 2u}};
  for (size_t size : {size_t{kMinParallelSize}, size_t{8 << 20} + 4321, size_t{40 << 20}}) {
    const std::string input = sample_log(size, 11);
    for (const auto& e : kEngines) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, level " << e.level);
      DeflateOptions o;
      o.level = e.level;
      o.library = e.library;
      o.block_size = block_size_for(size, e.level, e.library);
      o.threads = 2;
      const Compressed two = compress(read_string(input), input.size(), o);
      ASSERT_TRUE(two.outcome.ok());
      EXPECT_TRUE(inflate_raw(two.stream) == input);
      o.block_size = 0;
      for (unsigned threads : {e.fewest, 3u, 15u}) {
        o.threads = threads;
        const Compressed c = compress(read_string(input), input.size(), o);
        ASSERT_TRUE(c.outcome.ok());
        EXPECT_TRUE(c.stream == two.stream) << threads << " threads";
      }
    }
  }
}

TEST(ParallelDeflateTest, OneThreadAtTheFastLevelsIsOneIsalStreamWhereItIsBuilt) {
  EXPECT_EQ(isal_takes_level(1) && isal_takes_level(3), isal_built());
  EXPECT_FALSE(isal_takes_level(4) || isal_takes_level(-1) || isal_takes_level(9));
  for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{2 << 20} + 4321}) {
    const std::string input = sample_log(size, 8);
    for (int level = 1; level <= 3; ++level) {
      SCOPED_TRACE(::testing::Message() << "level " << level << ", " << size << " bytes");
      DeflateOptions o;
      o.level = level;
      o.threads = 1;
      Compressed c = compress(read_string(input), input.size(), o);
      ASSERT_TRUE(c.outcome.ok());
      EXPECT_EQ(c.outcome.crc, crc_of(input));
      EXPECT_EQ(c.outcome.in_size, input.size());
      EXPECT_EQ(c.outcome.out_size, c.stream.size());
      EXPECT_TRUE(inflate_raw(c.stream) == input);
      // A byte or none comes out the same from either library.
      if (size > 1) {
        EXPECT_EQ(c.stream != raw_deflate(input, level), isal_built());
      }
    }
  }
}

TEST(ParallelDeflateTest, AScratchKeptFromCallToCallChangesNothingAndAllocatesNothing) {
  DeflateScratch scratch;
  // Levels change from call to call, and come back.
  const int levels[] = {1, 1, 6, 3, 9, 1};
  for (size_t i = 0; i < sizeof levels / sizeof levels[0]; ++i) {
    const std::string input = sample_log(1000 + 50000 * i, static_cast<unsigned>(i) + 20);
    for (DeflateLibrary library : kLibraries) {
      SCOPED_TRACE(::testing::Message() << "level " << levels[i] << ", call " << i);
      DeflateOptions o;
      o.level = levels[i];
      o.threads = 1;
      o.library = library;
      Compressed alone = compress(read_string(input), input.size(), o);
      o.scratch = &scratch;
      Compressed kept = compress(read_string(input), input.size(), o);
      ASSERT_TRUE(alone.outcome.ok() && kept.outcome.ok());
      EXPECT_TRUE(kept.stream == alone.stream);
      EXPECT_EQ(kept.outcome.crc, alone.outcome.crc);
    }
  }
  // Once the scratch holds level 1, another file at level 1 needs no memory.
  const std::string input = sample_log(30000, 7);
  std::string stream;
  stream.reserve(2 * input.size());
  const ReadSource source = read_string(input);
  const WriteOutput output = [&stream](const unsigned char* data, size_t n) {
    stream.append(reinterpret_cast<const char*>(data), n);
    return true;
  };
  DeflateOptions o;
  o.level = 1;
  o.threads = 1;
  o.scratch = &scratch;
  g_allocations_until_failure = 0;
  DeflateOutcome outcome = parallel_deflate(source, input.size(), output, o);
  g_allocations_until_failure = -1;
  EXPECT_TRUE(outcome.ok());
  EXPECT_TRUE(inflate_raw(stream) == input);
}

TEST(ParallelDeflateTest, TheFastLevelsUseIsalAndTheOthersLibdeflateWhereBuilt) {
  const std::string input = sample_log(8 * kBlock, 5);
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    Compressed automatic = compress(read_string(input), input.size(),
                                    options_for(level, kThreads, DeflateLibrary::kAuto));
    Compressed zlib = compress(read_string(input), input.size(),
                               options_for(level, kThreads, DeflateLibrary::kZlib));
    ASSERT_TRUE(automatic.outcome.ok() && zlib.outcome.ok());
    EXPECT_EQ(automatic.stream != zlib.stream, level <= 3 ? isal_built() : libdeflate_built());
    EXPECT_TRUE(inflate_raw(automatic.stream) == input);
  }
}

TEST(ParallelDeflateTest, EachBlockSeesTheWindowBeforeIt) {
  // Sixteen blocks of a 4 KiB pattern repeated: primed with what came
  // before, a block costs a few hundred bytes; on its own, the pattern again.
  const std::string pattern = random_bytes(4 << 10, 1996);
  std::string input;
  while (input.size() < 16 * kBlock) input += pattern;
  for (DeflateLibrary library : kLibraries) {
    SCOPED_TRACE(static_cast<int>(library));
    Compressed c = compress(read_string(input), input.size(), options_for(1, kThreads, library));
    ASSERT_TRUE(c.outcome.ok());
    EXPECT_LT(c.stream.size(), 6 * pattern.size());
    EXPECT_TRUE(inflate_raw(c.stream) == input);
  }
}

// Inflates `piece` with a fresh raw inflater, no dictionary: what a block
// that starts afresh and ends on a byte boundary (or ends the stream) gives.
std::string inflate_alone(const std::string& piece, bool last) {
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(4 * kBlock + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_EQ(rc, last ? Z_STREAM_END : Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(ParallelDeflateTest, LibdeflatesBlocksEachInflateAloneAndEndOnAByteBoundary) {
  if (!libdeflate_built()) GTEST_SKIP() << "built without libdeflate";
  // Logs, incompressible bytes (stored blocks) and one long repeat; blocks
  // of 4 KiB to 4 blocks' worth, the last one short.
  const std::string inputs[] = {sample_log(9 * kBlock + 77, 4), random_bytes(5 * kBlock + 3, 9),
                                repetitive(6 * kBlock + 1)};
  for (const std::string& input : inputs) {
    for (size_t block : {kMinBlockSize, kBlock, 4 * kBlock}) {
      for (int level : {4, 6, 9}) {
        SCOPED_TRACE(::testing::Message() << input.size() << " bytes, blocks of " << block
                                          << ", level " << level);
        std::vector<std::string> pieces;
        WriteOutput output = [&pieces](const unsigned char* data, size_t n) {
          pieces.emplace_back(reinterpret_cast<const char*>(data), n);
          return true;
        };
        const DeflateOutcome o =
            parallel_deflate(read_string(input), input.size(), output,
                             options_for(level, kThreads, DeflateLibrary::kAuto, block));
        ASSERT_TRUE(o.ok());
        ASSERT_EQ(pieces.size(), (input.size() + block - 1) / block);
        std::string stream;
        for (size_t i = 0; i < pieces.size(); ++i) {
          const bool last = i + 1 == pieces.size();
          if (!last) {
            EXPECT_EQ(pieces[i].substr(pieces[i].size() - 4), std::string("\0\0\xff\xff", 4));
          }
          EXPECT_TRUE(inflate_alone(pieces[i], last) == input.substr(i * block, block))
              << "block " << i;
          stream += pieces[i];
        }
        EXPECT_TRUE(inflate_raw(stream) == input);
      }
    }
  }
}

// The threads of this process.
size_t thread_count() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// The threads of this process once it has `expected`, or after ten seconds:
// a joined thread can stay listed for a moment until the kernel reaps it.
size_t threads_settled_at(size_t expected) {
  size_t count = thread_count();
  for (int attempt = 0; attempt < 1000 && count != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = thread_count();
  }
  return count;
}

// Reads through the file-system table, the Nth read failing with EIO.
std::atomic<int> g_reads_until_failure{-1};
std::atomic<int> g_reads{0};

fs::Result failing_read_at(const fs::File& file, void* data, size_t size, uint64_t offset,
                           size_t* done) {
  ++g_reads;
  if (g_reads_until_failure.fetch_sub(1) == 0) return fs::Result{fs::Error::kIo, EIO};
  return fs::kPlatformCalls.read_at(file, data, size, offset, done);
}

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Incompressible, so that even one stream writes several times.
    input_ = random_bytes(11 * kBlock + 100, 1996);
    write_file(dir_ / "day.log", input_);
    ASSERT_TRUE(fs::open(dir_ / "day.log", fs::Access::kRead, &file_).ok());
    saved_calls_ = fs::calls;
    fs::calls.read_at = failing_read_at;
    threads_before_ = thread_count();
  }
  void TearDown() override { fs::calls = saved_calls_; }

  // Compresses the file with `output`, the allocation `fail_allocation`
  // (counting from 0) failing; checks that no thread and no allocation
  // outlives the call.
  // `*failed` tells whether the allocation that was to fail was reached.
  DeflateOutcome run_job(const DeflateOptions& options, const WriteOutput& output,
                         long fail_allocation = -1, bool* failed = nullptr) {
    const ReadSource source = read_from(file_);
    const long live = g_live_allocations.load();
    g_allocations_until_failure = fail_allocation;
    DeflateOutcome o = parallel_deflate(source, input_.size(), output, options);
    if (failed != nullptr) *failed = g_allocations_until_failure.load() < 0;
    g_allocations_until_failure = -1;
    // The outcome's own list of blocks is the caller's.
    const long kept = o.fresh_blocks.capacity() > 0 ? 1 : 0;
    EXPECT_EQ(g_live_allocations.load(), live + kept) << "allocations left behind";
    EXPECT_EQ(threads_settled_at(threads_before_), threads_before_) << "threads left running";
    return o;
  }

  TempDir dir_;
  std::string input_;
  fs::File file_;
  fs::Calls saved_calls_ = {};
  size_t threads_before_ = 0;
};

TEST_F(FailureTest, AFailedReadAtAnyPointIsReturned) {
  const struct {
    DeflateLibrary library;
    unsigned threads;
    int level;  // 6: libdeflate's blocks where it is built, on one thread too
  } kCases[] = {{DeflateLibrary::kZlib, 1, 1},        {DeflateLibrary::kZlib, kThreads, 1},
                {DeflateLibrary::kAuto, 1, 1},        {DeflateLibrary::kAuto, kThreads, 1},
                {DeflateLibrary::kAuto, 1, 6},        {DeflateLibrary::kAuto, kThreads, 6}};
  for (const auto& c : kCases) {
    g_reads = 0;
    g_reads_until_failure = -1;
    WriteOutput discard = [](const unsigned char*, size_t) { return true; };
    ASSERT_TRUE(run_job(options_for(c.level, c.threads, c.library), discard).ok());
    const int reads = g_reads.load();
    ASSERT_GT(reads, 2);
    for (int n = 0; n < reads; ++n) {
      SCOPED_TRACE(::testing::Message() << "threads " << c.threads << " level " << c.level
                                        << " read " << n + 1);
      g_reads_until_failure = n;
      DeflateOutcome o = run_job(options_for(c.level, c.threads, c.library), discard);
      EXPECT_EQ(o.stage, DeflateStage::kRead);
      EXPECT_EQ(o.result.error, fs::Error::kIo);
      EXPECT_EQ(o.result.code, EIO);
    }
    g_reads_until_failure = -1;
  }
}

TEST_F(FailureTest, AFailedWriteAtAnyPointIsReturned) {
  for (DeflateLibrary library : kLibraries) {
    for (unsigned threads : {1u, kThreads}) {
      int writes = 0;
      int fail_at = -1;
      WriteOutput output = [&writes, &fail_at](const unsigned char*, size_t) {
        return writes++ != fail_at;
      };
      ASSERT_TRUE(run_job(options_for(6, threads, library), output).ok());
      const int total = writes;
      ASSERT_GT(total, 2);
      for (fail_at = 0; fail_at < total; ++fail_at) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads << " write " << fail_at + 1);
        writes = 0;
        DeflateOutcome o = run_job(options_for(6, threads, library), output);
        EXPECT_EQ(o.stage, DeflateStage::kWrite);
        EXPECT_FALSE(o.ok());
        EXPECT_EQ(writes, fail_at + 1) << "written on after the failure";
      }
    }
  }
}

TEST_F(FailureTest, AFailedAllocationAnywhereIsOutOfMemory) {
  for (DeflateLibrary library : kLibraries) {
    for (unsigned threads : {1u, kThreads}) {
      std::string stream;
      WriteOutput output = [&stream](const unsigned char* data, size_t n) {
        stream.append(reinterpret_cast<const char*>(data), n);
        return true;
      };
      // Fails the first allocation, then the second, and so on, until the
      // job needs fewer than that.  A thread that could not be started
      // leaves its work to the others: the job may still succeed.
      for (long n = 0;; ++n) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads << " allocation " << n + 1);
        ASSERT_LT(n, 10000);
        stream.clear();
        stream.reserve(2 * input_.size());
        bool failed = false;
        DeflateOutcome o = run_job(options_for(1, threads, library), output, n, &failed);
        if (o.ok()) {
          EXPECT_TRUE(inflate_raw(stream) == input_);
          if (!failed) break;
          continue;
        }
        EXPECT_EQ(o.stage, DeflateStage::kResource);
        EXPECT_EQ(o.error, std::errc::not_enough_memory);
      }
    }
  }
}

}  // namespace
}  // namespace zipnt
