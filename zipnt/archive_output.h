// Where the zip records of an update go.
//
// An append writes through its journal, which refuses any write the
// journal could not undo; a new archive, written whole under a temporary
// name, writes straight to its file.
#ifndef ZIPNT_ARCHIVE_OUTPUT_H_
#define ZIPNT_ARCHIVE_OUTPUT_H_

#include <cstddef>
#include <cstdint>

#include "fs.h"
#include "status.h"

namespace zipnt {

class ArchiveOutput {
 public:
  virtual ~ArchiveOutput() = default;
  virtual Status write(const void* data, size_t size, uint64_t offset) = 0;
  virtual Status sync() = 0;
};

}  // namespace zipnt

#endif  // ZIPNT_ARCHIVE_OUTPUT_H_
