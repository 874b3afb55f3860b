// Where the zip records of an update go: the one way bytes are written to
// an archive.
//
// An append writes through its journal (journal.h), which refuses any
// write the journal could not undo; a new archive, written whole under a
// temporary name, writes straight to its file (PlainOutput).  Each reports
// its own failures, naming the file it writes.
#ifndef ZIPNT_ARCHIVE_OUTPUT_H_
#define ZIPNT_ARCHIVE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs.h"
#include "zip_error.h"

namespace zipnt {

class ArchiveOutput {
 public:
  virtual ~ArchiveOutput() = default;
  // Writes all of `size` bytes at `offset`.
  virtual ZipError write(const void* data, size_t size, uint64_t offset) = 0;
  virtual ZipError sync() = 0;
  // Makes `size` the file's length: the end of what was written, where the
  // old end lay further.
  virtual ZipError cut(uint64_t size) = 0;
  // The file written, as messages name it.
  virtual const std::string& name() const = 0;
};

// Straight to a file of our own, named as it was opened.
class PlainOutput : public ArchiveOutput {
 public:
  explicit PlainOutput(const fs::File& file) : file_(file), writeback_(file) {}
  ZipError write(const void* data, size_t size, uint64_t offset) override {
    fs::Result r = fs::write_at(file_, data, size, offset);
    if (!r.ok()) return ZipError::make(ZipError::Kind::kWrite, name(), "cannot write", r);
    writeback_.written_to(offset + size);
    return ZipError::none();
  }
  ZipError sync() override {
    fs::Result r = fs::sync(file_);
    return r.ok() ? ZipError::none() : ZipError::make(ZipError::Kind::kWrite, name(), "cannot sync", r);
  }
  ZipError cut(uint64_t size) override {
    fs::Result r = fs::truncate(file_, size);
    return r.ok() ? ZipError::none() : ZipError::make(ZipError::Kind::kWrite, name(), "cannot cut", r);
  }
  const std::string& name() const override { return file_.path(); }

 private:
  const fs::File& file_;
  fs::Writeback writeback_;
};

}  // namespace zipnt

#endif  // ZIPNT_ARCHIVE_OUTPUT_H_
