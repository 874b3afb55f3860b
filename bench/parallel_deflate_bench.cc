// Compresses one file with parallel_deflate and prints what it took:
//
//   parallel_deflate_bench [-l LEVEL] [-j THREADS] [-b BLOCK_KIB] [-L zlib]
//                          [-o OUT.gz] FILE
//
// prints "IN_BYTES OUT_BYTES SECONDS MB/S" (MB: 10^6 bytes of input).  With
// -o the stream is also written as a gzip file, for gzip -t to check.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs.h"
#include "parallel_deflate.h"

namespace {

// Parses the options, opens the input and asks its size through fs, then times one compression run
// that hands its output to a callback. With an output file, main frames those bytes as gzip,
// writing the header before the run and the checksum and length after it. Without one the callback
// drops the bytes and reports success, so no output writing is timed. Bad usage exits with 2, a
// reported failure with 1.
struct Args {
  zipnt::DeflateOptions options;
  std::string input;
  std::string output;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: parallel_deflate_bench [-l LEVEL] [-j THREADS] [-b BLOCK_KIB] "
               "[-L zlib] [-o OUT.gz] FILE\n");
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  int c;
  while ((c = ::getopt(argc, argv, "l:j:b:L:o:")) != -1) {
    switch (c) {
      case 'l': a.options.level = std::atoi(optarg); break;
      case 'j': a.options.threads = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10)); break;
      // The option counts KiB and the field bytes: 128 becomes 131072.
      case 'b': a.options.block_size = std::strtoul(optarg, nullptr, 10) << 10; break;
      case 'L':
        if (std::strcmp(optarg, "zlib") != 0) usage();
        a.options.library = zipnt::DeflateLibrary::kZlib;
        break;
      case 'o': a.output = optarg; break;
      default: usage();
    }
  }
  // getopt leaves optind at the first operand, so exactly one file name must remain.
  if (optind + 1 != argc) usage();
  a.input = argv[optind];
  return a;
}

// Shifting keeps the order independent of the host: 0x11223344 is stored as 44 33 22 11.
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  fs::File file;
  fs::FileInfo info;
  fs::Result r = fs::open(a.input, fs::Access::kRead, &file);
  if (r.ok()) r = fs::info(file, &info);
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", a.input.c_str(), fs::describe(r).c_str());
    return 1;
  }
  std::unique_ptr<std::FILE, FileCloser> out;
  if (!a.output.empty()) {
    out.reset(std::fopen(a.output.c_str(), "wb"));
    if (!out) return 1;
    static const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    std::fwrite(kHeader, 1, sizeof kHeader, out.get());
  }
  // Keeps the reason for a failed write, since the callback can return only a bool.
  fs::Result written;
  zipnt::WriteOutput write = [&out, &written](const unsigned char* data, size_t size) {
    // A short write counts as failure. The error then stays set, so later calls return false too.
    if (out && std::fwrite(data, 1, size, out.get()) != size) written = fs::Result{fs::Error::kIo, errno};
    return written.ok();
  };
  const auto start = std::chrono::steady_clock::now();
  zipnt::DeflateOutcome o = zipnt::parallel_deflate(zipnt::read_from(file), info.size, write, a.options);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!o.ok()) {
    // The stage tells which of three places holds the reason.
    const std::string why = o.stage == zipnt::DeflateStage::kWrite  ? fs::describe(written)
                            : o.stage == zipnt::DeflateStage::kRead ? fs::describe(o.result)
                                                                    : o.error.message();
    std::fprintf(stderr, "%s: %s\n", a.input.c_str(), why.c_str());
    return 1;
  }
  if (out) {
    unsigned char trailer[8];
    put_le32(trailer, o.crc);
    // gzip keeps the input length modulo 2^32, so 5 GiB is stored as 1073741824.
    put_le32(trailer + 4, static_cast<uint32_t>(o.in_size));
    if (std::fwrite(trailer, 1, sizeof trailer, out.get()) != sizeof trailer) return 1;
  }
  // 250000000 bytes in 0.5 seconds give 500.0 MB/s.
  std::printf("%llu %llu %.3f %.1f\n", static_cast<unsigned long long>(o.in_size),
              static_cast<unsigned long long>(o.out_size), took.count(),
              static_cast<double>(o.in_size) / 1e6 / took.count());
  return 0;
}
