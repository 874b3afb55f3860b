// Fuzz target for the entry reader: the input is a whole archive, tested
// (every entry read and its CRC checked) and printed as zipnt -t and -p do.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reader.h"
#include "scratch.h"

namespace {

// The names printed: those of the seed corpus.
const std::vector<std::string> kNames = {"tul0305.log", "tul0306.log", "a"};

// The calls into zipnt: tests (on the two threads of a pool), then prints,
// the archive at `path`.
void read_entries(const std::string& path, std::FILE* out) {
  zipnt::test_archive(path, true, 2, 0, out);
  zipnt::print_entries(path, kNames, 0, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) std::abort();
  const std::string path = fuzz::scratch_dir() + "/fuzzed.zip";
  fuzz::write_file(path, data, size);
  read_entries(path, devnull);
  return 0;
}
