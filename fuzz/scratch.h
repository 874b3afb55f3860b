// A private folder for the fuzz targets' files, made on first use and
// removed with what it holds when the program exits.
#ifndef TULSTORE_FUZZ_SCRATCH_H_
#define TULSTORE_FUZZ_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The folder, under $TMPDIR (else /tmp).
const std::string& scratch_dir();

// Replaces the contents of `path` with `size` bytes of `data`, keeping the
// file (and so its inode) when it exists.  Aborts on failure: a target that
// cannot set up its input has nothing to test.
void write_file(const std::string& path, const uint8_t* data, size_t size);

bool exists(const std::string& path);

}  // namespace fuzz

#endif  // TULSTORE_FUZZ_SCRATCH_H_
