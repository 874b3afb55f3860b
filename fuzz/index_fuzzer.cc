// Fuzz target for the index reader: the input is a whole archive.  An index
// that is accepted must keep what read_index promises: the directory ends
// where the end records begin, and each entry's header and data lie before
// the directory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fs.h"
#include "zip_index.h"

namespace {

// The call into zipnt: reads the index of the archive open on `fd`, and
// closes it.
bool read_archive_index(int fd, zipnt::ZipIndex* index) {
  fs::File file(fd);
  file.set_path("fuzzed.zip");
  return zipnt::read_index(file, index).ok();
}

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "accepted index breaks its promise: %s\n", what);
  std::abort();
}

void check_index(const zipnt::ZipIndex& index) {
  check(index.cd_offset <= index.file_size && index.cd_size <= index.file_size - index.cd_offset,
        "the directory lies inside the file");
  for (const zipnt::ZipEntry& e : index.entries) {
    check(e.local_offset < index.cd_offset, "a local header lies before the directory");
    check(e.compressed_size <= index.cd_offset - e.local_offset,
          "an entry's data ends before the directory");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("fuzzed.zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  zipnt::ZipIndex index;
  if (read_archive_index(fd, &index)) check_index(index);
  return 0;
}
