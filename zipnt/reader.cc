#include "reader.h"

#include <unzip.h>

#include <cerrno>
#include <memory>

#include "archive.h"
#include "zip_index.h"
#include "zip_stream.h"

namespace zipnt {

namespace {

const size_t kChunk = 256 << 10;

// The archive open, locked and checked, with minizip reading it through
// the locked descriptor.
class OpenArchive {
 public:
  ~OpenArchive() {
    if (unz_ != nullptr) unzClose(unz_);
  }

  Status open(const std::string& path) {
    path_ = path;
    Status status = open_locked(path, true, &locked_);
    if (status.ok()) status = read_index(locked_.fd.get(), path, &index_);
    if (!status.ok()) return status;
    stream_.fd = locked_.fd.get();
    zlib_filefunc64_def table = stream_.functions();
    unz_ = unzOpen2_64(path.c_str(), &table);
    if (unz_ == nullptr) return Status::failure(kBadArchive, path, "not a valid zip archive");
    return Status::success();
  }

  const ZipIndex& index() const { return index_; }

  // Streams the current entry to `out` (or nowhere when null), checking its
  // size and CRC.
  Status extract_current(const ZipEntry& entry, std::FILE* out) {
    if (unzOpenCurrentFile(unz_) != UNZ_OK)
      return Status::failure(kBadArchive, path_, entry.name + ": cannot be read");
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint64_t total = 0;
    int n;
    while ((n = unzReadCurrentFile(unz_, buffer.get(), kChunk)) > 0) {
      total += static_cast<uint64_t>(n);
      if (out != nullptr && std::fwrite(buffer.get(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
        return Status::from_errno(kWriteFailed, "standard output", "cannot write", errno);
    }
    int closed = unzCloseCurrentFile(unz_);
    if (n < 0 || total != entry.size)
      return Status::failure(kBadArchive, path_, entry.name + ": data damaged");
    if (closed == UNZ_CRCERROR) return Status::failure(kBadArchive, path_, entry.name + ": CRC mismatch");
    if (closed != UNZ_OK) return Status::failure(kBadArchive, path_, entry.name + ": cannot be read");
    return Status::success();
  }

  unzFile unz() const { return unz_; }

 private:
  std::string path_;
  LockedArchive locked_;
  ZipIndex index_;
  ZipStream stream_;
  unzFile unz_ = nullptr;
};

}  // namespace

Status list_archive(const std::string& archive, std::FILE* out) {
  OpenArchive a;
  Status status = a.open(archive);
  if (!status.ok()) return status;
  std::fprintf(out, "%12s %12s  %-16s  %s\n", "Size", "Stored", "Date", "Name");
  uint64_t size = 0, stored = 0;
  for (const ZipEntry& e : a.index().entries) {
    std::fprintf(out, "%12llu %12llu  %04u-%02u-%02u %02u:%02u  %s\n",
                 static_cast<unsigned long long>(e.size),
                 static_cast<unsigned long long>(e.compressed_size), 1980u + (e.dos_date >> 9),
                 (e.dos_date >> 5) & 15u, e.dos_date & 31u, e.dos_time >> 11u,
                 (e.dos_time >> 5) & 63u, e.name.c_str());
    size += e.size;
    stored += e.compressed_size;
  }
  std::fprintf(out, "%12llu %12llu  %zu entries\n", static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(stored), a.index().entries.size());
  return Status::success();
}

Status test_archive(const std::string& archive, bool quiet, std::FILE* out) {
  OpenArchive a;
  Status status = a.open(archive);
  if (!status.ok()) return status;
  int rc = unzGoToFirstFile(a.unz());
  for (const ZipEntry& e : a.index().entries) {
    if (rc != UNZ_OK) return Status::failure(kBadArchive, archive, e.name + ": cannot be read");
    status = a.extract_current(e, nullptr);
    if (!status.ok()) return status;
    if (!quiet) std::fprintf(out, "ok %s\n", e.name.c_str());
    rc = unzGoToNextFile(a.unz());
  }
  if (!quiet) std::fprintf(out, "zipnt: %s: %zu entries, no errors\n", archive.c_str(),
                           a.index().entries.size());
  return Status::success();
}

Status print_entries(const std::string& archive, const std::vector<std::string>& entries,
                     std::FILE* out) {
  OpenArchive a;
  Status status = a.open(archive);
  if (!status.ok()) return status;
  Status first;
  for (const std::string& name : entries) {
    const ZipEntry* e = a.index().find(name);
    if (e == nullptr || unzLocateFile(a.unz(), name.c_str(), 1) != UNZ_OK)
      status = Status::failure(kEntryMissing, archive, name + ": no such entry");
    else
      status = a.extract_current(*e, out);
    if (status.ok()) continue;
    if (!first.ok()) std::fprintf(stderr, "zipnt: %s: %s\n", status.path.c_str(), status.reason.c_str());
    if (first.ok()) first = status;
  }
  std::fflush(out);
  return first;
}

}  // namespace zipnt
