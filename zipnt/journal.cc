#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "little_endian.h"
#include "sys.h"

namespace zipnt {

namespace {

const char kMagic[8] = {'z', 'i', 'p', 'n', 't', 'J', '1', '\n'};
const size_t kHeaderSize = 48;

uint32_t crc_of(const void* data, size_t size) {
  return static_cast<uint32_t>(
      ::crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Step 2 undone: the saved bytes back at `from`, the archive cut to
// `length` and synced, then the journal removed.
Status restore(const std::string& archive, int fd, uint64_t from, uint64_t length,
               const std::string& saved, const std::string& journal) {
  if (!pwrite_all(fd, saved.data(), saved.size(), from) ||
      sys.ftruncate(fd, static_cast<off_t>(length)) != 0 || !sync_file(fd))
    return Status::from_errno(kWriteFailed, archive, "cannot roll back the update (the journal "
                              "is kept and the next run retries)", errno);
  if (::unlink(journal.c_str()) != 0 || !sync_dir_of(journal))
    return Status::from_errno(kWriteFailed, journal, "cannot remove the journal", errno);
  return Status::success();
}

}  // namespace

std::string journal_path(const std::string& archive) { return archive + "-journal"; }

Status Journal::begin(const std::string& archive, int archive_fd, uint64_t from,
                      uint64_t length) {
  archive_ = archive;
  path_ = journal_path(archive);
  archive_fd_ = archive_fd;
  from_ = from;
  length_ = length;
  struct stat st;
  if (::fstat(archive_fd, &st) != 0)
    return Status::from_errno(kWriteFailed, archive, "cannot stat", errno);

  std::string record(kHeaderSize + (length - from), '\0');
  unsigned char* h = reinterpret_cast<unsigned char*>(&record[0]);
  if (length > from && !pread_all(archive_fd, h + kHeaderSize, length - from, from))
    return Status::from_errno(kBadArchive, archive, "cannot read the central directory", errno);
  std::memcpy(h, kMagic, sizeof kMagic);
  put_le(h + 8, st.st_dev, 8);
  put_le(h + 16, st.st_ino, 8);
  put_le(h + 24, length, 8);
  put_le(h + 32, from, 8);
  put_le(h + 40, crc_of(h + kHeaderSize, length - from), 4);
  put_le(h + 44, crc_of(h, 44), 4);
  saved_ = record.substr(kHeaderSize);

  Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Status::from_errno(kWriteFailed, path_, "cannot create the journal", errno);
  active_ = true;
  if (!pwrite_all(fd.get(), record.data(), record.size(), 0) || !sync_file(fd.get()) ||
      !sync_dir_of(path_)) {
    int err = errno;
    ::unlink(path_.c_str());
    active_ = false;
    return Status::from_errno(kWriteFailed, path_, "cannot write the journal", err);
  }
  return Status::success();
}

Status Journal::commit() {
  if (::unlink(path_.c_str()) != 0 || !sync_dir_of(path_))
    return Status::from_errno(kWriteFailed, path_, "cannot remove the journal", errno);
  active_ = false;
  return Status::success();
}

Status Journal::roll_back() {
  Status status = restore(archive_, archive_fd_, from_, length_, saved_, path_);
  if (status.ok()) active_ = false;
  return status;
}

Status recover(const std::string& archive, int archive_fd, bool writable) {
  const std::string path = journal_path(archive);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return Status::success();
    return Status::from_errno(kBadArchive, path, "cannot read the journal", errno);
  }
  struct stat journal_st, archive_st;
  if (::fstat(fd.get(), &journal_st) != 0 || ::fstat(archive_fd, &archive_st) != 0)
    return Status::from_errno(kBadArchive, path, "cannot stat", errno);

  // The header first: only a journal whose header holds together, and
  // whose length is what the header says, is read on.
  unsigned char h[kHeaderSize];
  const uint64_t length = static_cast<uint64_t>(journal_st.st_size);
  bool valid = length >= kHeaderSize && pread_all(fd.get(), h, kHeaderSize, 0) &&
               std::memcmp(h, kMagic, sizeof kMagic) == 0 && crc_of(h, 44) == le32(h + 44) &&
               le64(h + 24) >= le64(h + 32) && length - kHeaderSize == le64(h + 24) - le64(h + 32);
  std::string saved;
  if (valid) {
    saved.resize(static_cast<size_t>(length - kHeaderSize));
    valid = pread_all(fd.get(), &saved[0], saved.size(), kHeaderSize) &&
            crc_of(saved.data(), saved.size()) == le32(h + 40);
  }
  bool ours = valid && le64(h + 8) == static_cast<uint64_t>(archive_st.st_dev) &&
              le64(h + 16) == static_cast<uint64_t>(archive_st.st_ino);

  if (!ours) {
    // Written only part way (the archive was not touched yet), or left by
    // another file of this name: it has nothing to undo.
    if (::unlink(path.c_str()) != 0 || !sync_dir_of(path))
      return Status::from_errno(kWriteFailed, path, "cannot remove the stale journal", errno);
    return Status::success();
  }
  if (!writable)
    return Status::failure(kBadArchive, archive,
                           "an interrupted update must be rolled back, which needs write access");
  return restore(archive, archive_fd, le64(h + 32), le64(h + 24), saved, path);
}

}  // namespace zipnt
