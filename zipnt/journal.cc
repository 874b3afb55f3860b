#include "journal.h"

#include <zlib.h>

#include <cstring>

#include "checked.h"
#include "little_endian.h"

namespace zipnt {

namespace {

const char kMagic[8] = {'z', 'i', 'p', 'n', 't', 'J', '2', '\n'};
// Journals written before the anchor was kept: bound by device and inode.
const char kMagicV1[8] = {'z', 'i', 'p', 'n', 't', 'J', '1', '\n'};
const size_t kHeaderSize = 48;
const uint64_t kAnchorSize = 64 << 10;
// No index we write comes near this; a larger file is not one of our journals.
const uint64_t kMaxJournal = uint64_t(1) << 32;

uint32_t crc_of(const void* data, size_t size) {
  return static_cast<uint32_t>(
      ::crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// CRC-32 of the archive's bytes [C - A, C), the anchor.
fs::Result anchor_crc(const fs::File& file, uint64_t from, uint64_t anchor, uint32_t* crc) {
  std::string bytes(static_cast<size_t>(anchor), '\0');
  fs::Result r = fs::read_exact(file, &bytes[0], bytes.size(), from - anchor);
  if (r.ok()) *crc = crc_of(bytes.data(), bytes.size());
  return r;
}

// Step 2 undone: the saved bytes (the journal's `record` past its header)
// back at `from`, the archive cut to `length` and synced, then the journal
// removed.
Status restore(const std::string& archive, const fs::File& file, uint64_t from, uint64_t length,
               const std::string& record, const std::string& journal) {
  fs::Result r = fs::write_at(file, record.data() + kHeaderSize, record.size() - kHeaderSize, from);
  if (r.ok()) r = fs::truncate(file, length);
  if (r.ok()) r = fs::sync(file);
  if (!r.ok())
    return Status::from_fs(kWriteFailed, archive,
                           "cannot roll back the update (the journal is kept and the next run "
                           "retries)", r);
  r = fs::remove(journal);
  if (r.ok()) r = fs::sync_dir_of(journal);
  if (!r.ok()) return Status::from_fs(kWriteFailed, journal, "cannot remove the journal", r);
  return Status::success();
}

Status keep(const std::string& journal, const std::string& why) {
  return Status::failure(kBadArchive, journal,
                         why + "; it is kept and the archive left alone (if 'zipnt -t' finds "
                               "the archive sound, remove the journal)");
}

// A journal anyone but the archive's owner or we could have written is
// never applied.
Status check_trusted(const std::string& journal, const fs::FileInfo& j, const fs::FileInfo& a) {
  if (j.symlink || !j.regular)
    return Status::failure(kUntrusted, journal,
                           "is not a regular file; not used (remove it if it is not yours)");
  if ((j.owner != a.owner && j.owner != fs::effective_user()) || (j.mode & 022) != 0)
    return Status::failure(kUntrusted, journal,
                           "is owned by another user or writable by others; not used (check "
                           "who made it, then remove it)");
  return Status::success();
}

// Reads the whole journal: false with *status set when it cannot be read,
// which is never taken as "incomplete".
bool read_journal(const std::string& path, const fs::File& fd, uint64_t size, std::string* bytes,
                  Status* status) {
  if (size > kMaxJournal) {
    *status = keep(path, "is larger than any journal of ours");
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  fs::Result r = fs::read_exact(fd, &(*bytes)[0], bytes->size(), 0);
  if (!r.ok()) {
    *status = Status::from_fs(kBadArchive, path, "cannot read the journal (it is kept)", r);
    return false;
  }
  return true;
}

// True when `j` is a whole journal of either format: header and body
// checksums right, length as the header says.
bool whole(const std::string& j) {
  if (j.size() < kHeaderSize) return false;
  const unsigned char* h = reinterpret_cast<const unsigned char*>(j.data());
  bool v2 = std::memcmp(h, kMagic, 8) == 0, v1 = std::memcmp(h, kMagicV1, 8) == 0;
  if ((!v2 && !v1) || crc_of(h, 44) != le32(h + 44)) return false;
  uint64_t length = le64(h + (v2 ? 8 : 24)), from = le64(h + (v2 ? 16 : 32));
  if (from > length || j.size() - kHeaderSize != length - from) return false;
  return crc_of(h + kHeaderSize, j.size() - kHeaderSize) == le32(h + (v2 ? 36 : 40));
}

// Whether the whole journal `j` belongs to the archive on `file`.
Status matches(const std::string& path, const std::string& j, const fs::File& file,
               const fs::FileInfo& archive) {
  const unsigned char* h = reinterpret_cast<const unsigned char*>(j.data());
  if (std::memcmp(h, kMagicV1, 8) == 0) {
    if (le64(h + 8) == archive.device && le64(h + 16) == archive.inode) return Status::success();
    return keep(path, "was written for another file (its device and inode differ)");
  }
  const uint64_t from = le64(h + 16), anchor = le64(h + 24);
  uint32_t crc = 0;
  if (anchor > from || archive.size < from)
    return keep(path, "does not match the archive, which is shorter than the journal says");
  fs::Result r = anchor_crc(file, from, anchor, &crc);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot check the journal (kept)", r);
  if (crc != le32(h + 32)) return keep(path, "does not match the archive's contents");
  return Status::success();
}

}  // namespace

std::string journal_path(const std::string& archive) { return archive + "-journal"; }

Journal::~Journal() {
  if (state_ != State::kDurable) return;
  Status undo = roll_back();
  if (!undo.ok()) report(undo);
}

Status Journal::begin(uint64_t from, uint64_t length, const std::string* saved) {
  path_ = journal_path(archive_);
  from_ = from;
  length_ = length;
  std::string record(kHeaderSize, '\0');
  if (saved != nullptr) {
    record += *saved;
  } else {
    record.resize(kHeaderSize + static_cast<size_t>(length - from));
    fs::Result r = fs::read_exact(file_, &record[kHeaderSize], record.size() - kHeaderSize, from);
    if (!r.ok()) return Status::from_fs(kBadArchive, archive_, "cannot read the index", r);
  }
  const uint64_t anchor = from < kAnchorSize ? from : kAnchorSize;
  uint32_t anchor_sum = 0;
  fs::Result r = anchor_crc(file_, from, anchor, &anchor_sum);
  if (!r.ok()) return Status::from_fs(kBadArchive, archive_, "cannot read", r);
  unsigned char* h = reinterpret_cast<unsigned char*>(&record[0]);
  std::memcpy(h, kMagic, sizeof kMagic);
  put_le(h + 8, length, 8);
  put_le(h + 16, from, 8);
  put_le(h + 24, anchor, 8);
  put_le(h + 32, anchor_sum, 4);
  put_le(h + 36, crc_of(h + kHeaderSize, record.size() - kHeaderSize), 4);
  put_le(h + 44, crc_of(h, 44), 4);

  fs::File journal;
  r = fs::create(path_, 0600, &journal);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path_, "cannot create the journal", r);
  fs::CreatedFile created(path_);
  r = fs::write_at(journal, record.data(), record.size(), 0);
  if (r.ok()) r = fs::sync(journal);
  if (r.ok()) r = fs::sync_dir_of(path_);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path_, "cannot write the journal", r);
  created.release();
  record_ = std::move(record);
  state_ = State::kDurable;
  return Status::success();
}

Status Journal::write(const void* data, size_t size, uint64_t offset) {
  if (state_ != State::kDurable || offset < from_ || !checked::fits(offset, size, UINT64_MAX))
    return Status::failure(kWriteFailed, archive_,
                           "refused a write outside the journalled range; the update is undone");
  fs::Result r = fs::write_at(file_, data, size, offset);
  return r.ok() ? Status::success()
                : Status::from_fs(exit_code_for(r, kWriteFailed), archive_, "cannot write", r);
}

Status Journal::sync() {
  fs::Result r = fs::sync(file_);
  return r.ok() ? Status::success() : Status::from_fs(kWriteFailed, archive_, "cannot sync", r);
}

Status Journal::commit(bool* durable) {
  *durable = false;
  fs::Result r = fs::remove(path_);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path_, "cannot remove the journal", r);
  // From here the update is committed: there is no journal to undo it with.
  state_ = State::kCommitted;
  r = fs::sync_dir_of(path_);
  *durable = r.ok();
  if (!r.ok())
    report(Status::from_fs(kWriteFailed, path_,
                           "warning: removed, but its folder cannot be synced", r));
  return Status::success();
}

Status Journal::roll_back() {
  Status status = restore(archive_, file_, from_, length_, record_, path_);
  if (status.ok()) state_ = State::kNone;
  return status;
}

Status recover(const std::string& archive, const fs::File& file, bool writable,
               Recovery* found) {
  if (found != nullptr) *found = Recovery::kNothing;
  const std::string path = journal_path(archive);
  fs::FileInfo named, archive_info;
  fs::Result r = fs::path_info(path, &named);
  if (r.error == fs::Error::kNotFound) return Status::success();
  if (r.ok()) r = fs::info(file, &archive_info);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot examine the journal (kept)", r);
  Status status = check_trusted(path, named, archive_info);
  if (!status.ok()) return status;

  fs::File journal;
  fs::FileInfo opened;
  r = fs::open(path, fs::Access::kRead, &journal);
  if (r.ok()) r = fs::info(journal, &opened);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot open the journal (kept)", r);
  if (!fs::same_file(named, opened)) return keep(path, "was replaced while it was opened");
  std::string bytes;
  if (!read_journal(path, journal, opened.size, &bytes, &status)) return status;

  if (!whole(bytes)) {
    // Written only in part: its writer died before touching the archive.
    r = fs::remove(path);
    if (r.ok()) r = fs::sync_dir_of(path);
    if (!r.ok()) return Status::from_fs(kWriteFailed, path, "cannot remove the stale journal", r);
    if (found != nullptr) *found = Recovery::kRemovedIncomplete;
    return Status::success();
  }
  status = matches(path, bytes, file, archive_info);
  if (!status.ok()) return status;
  if (!writable)
    return Status::failure(kBadArchive, archive,
                           "an interrupted update must be rolled back, which needs write access");
  const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool v2 = std::memcmp(h, kMagic, 8) == 0;
  status = restore(archive, file, le64(h + (v2 ? 16 : 32)), le64(h + (v2 ? 8 : 24)),
                   bytes, path);
  if (status.ok() && found != nullptr) *found = Recovery::kRolledBack;
  return status;
}

}  // namespace zipnt
