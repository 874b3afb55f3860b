// Fuzz target for the salvage scan: the input is a damaged archive, whose
// whole entries are copied into a new archive as zipnt -F does, and the new
// archive (when one was written) is then read back as zipnt -t does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader.h"
#include "salvage.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) std::abort();
  const std::string path = fuzz::scratch_dir() + "/fuzzed.zip";
  const std::string salvaged = fuzz::scratch_dir() + "/salvaged.zip";
  fuzz::write_file(path, data, size);
  zipnt::Status status = zipnt::salvage(path, salvaged, 0, devnull);
  // What was salvaged is a sound archive, every entry of it whole.
  if ((status.ok() || status.code == zipnt::kSalvageIncomplete) &&
      !zipnt::test_archive(salvaged, {}, true, 1, 0, devnull).ok())
    std::abort();
  ::unlink(salvaged.c_str());
  return 0;
}
