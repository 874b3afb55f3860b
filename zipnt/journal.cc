#include "journal.h"

#include "status.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "checked.h"
#include "crc32.h"
#include "little_endian.h"
#include "zip_format.h"
#include "zip_index.h"

namespace zipnt {

namespace {

const char kMagic[8] = {'z', 'i', 'p', 'n', 't', 'J', '3', '\n'};
// Older formats, bound too loosely to be applied (see journal.h).
const char kMagicV1[8] = {'z', 'i', 'p', 'n', 't', 'J', '1', '\n'};
const char kMagicV2[8] = {'z', 'i', 'p', 'n', 't', 'J', '2', '\n'};
const size_t kHeaderSize = 48;
// The header's fields (journal.h); the header's CRC covers the bytes before
// its own.
namespace field {
const size_t kLength = 8, kFrom = 16, kAnchor = 24, kAnchorCrc = 32, kBodyCrc = 36;
const size_t kFirstSize = 40, kHeaderCrc = 44;
}  // namespace field
const uint64_t kAnchorSize = 64 << 10;
// No index we write comes near this; a larger file is not one of our journals.
const uint64_t kMaxJournal = uint64_t(1) << 32;
// The update's first bytes: a local header and its name.
// Where in them the CRC and the sizes lie, which are written back at the
// end of the entry: not compared.
const size_t kPatchedAt = local::kCrc, kPatchedEnd = local::kNameLength;
// At most this much of the saved bytes is compared with what lies at C.
const size_t kComparedSaved = 512;

// CRC-32 of the archive's bytes [C - A, C), the anchor.
fs::Result anchor_crc(const fs::File& file, uint64_t from, uint64_t anchor, uint32_t* crc) {
  std::string bytes(static_cast<size_t>(anchor), '\0');
  fs::Result r = fs::read_exact(file, &bytes[0], bytes.size(), from - anchor);
  if (r.ok())
    *crc = update_crc(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return r;
}

// Zeroes the journal's header through its descriptor and syncs it: any
// name the file still has holds a journal that provably has nothing to undo.
fs::Result invalidate(const fs::File& journal) {
  const char zeros[kHeaderSize] = {};
  fs::Result r = fs::write_at(journal, zeros, sizeof zeros, 0);
  return r.ok() ? fs::sync(journal) : r;
}

// A parsed journal of the current format.
struct Parsed {
  uint64_t length = 0, from = 0, anchor = 0;
  uint32_t anchor_crc = 0;
  std::string first, saved;
};

// Step 2 undone: the saved bytes back at `from` in the archive open on
// `file`, the archive cut to `length` and synced, then the journal open on
// `journal` zeroed and removed.
ZipError restore(const ArchivePlace& place, const fs::File& file, uint64_t from, uint64_t length,
                 const char* saved, size_t saved_size, const fs::File& journal,
                 bool* journal_left) {
  *journal_left = false;
  fs::Result r = fs::write_at(file, saved, saved_size, from);
  if (r.ok()) r = fs::truncate(file, length);
  if (r.ok()) r = fs::sync(file);
  if (!r.ok())
    return ZipError::make(ZipError::Kind::kWrite, file.path(),
                           "cannot roll back the update (the journal is kept and the next run "
                           "retries)", r);
  r = invalidate(journal);
  if (r.ok()) r = fs::remove_in(place.folder, journal_path(place.name));
  if (r.ok()) r = place.sync_folder();
  *journal_left = !r.ok();
  if (!r.ok()) return ZipError::make(ZipError::Kind::kWrite, journal.path(), "cannot remove the journal", r);
  return ZipError::none();
}

ZipError keep(const std::string& journal, const std::string& why) {
  return ZipError::make(ZipError::Kind::kDamaged, journal,
                         why + "; it is kept and the archive left alone (if 'zipnt -t' finds "
                               "the archive sound, remove the journal)");
}

// A journal anyone but the archive's owner or we could have written, or
// that has another name than its own, is never applied.
ZipError check_trusted(const std::string& journal, const fs::FileInfo& j, const fs::FileInfo& a) {
  if (j.symlink || !j.regular)
    return ZipError::make(ZipError::Kind::kUntrusted, journal,
                           "is not a regular file; not used (remove it if it is not yours)");
  if (j.links != 1)
    return ZipError::make(ZipError::Kind::kUntrusted, journal,
                           "has more than one name (hard links); not used (check who made "
                           "them, then remove it)");
  if ((j.owner != a.owner && j.owner != fs::effective_user()) || (j.mode & 022) != 0)
    return ZipError::make(ZipError::Kind::kUntrusted, journal,
                           "is owned by another user or writable by others; not used (check "
                           "who made it, then remove it)");
  return ZipError::none();
}

// Reads the whole journal, `size` bytes: a journal that cannot be read is
// never taken as "incomplete".
ZipError read_journal(const fs::File& journal, uint64_t size, std::string* bytes) {
  if (size > kMaxJournal) return keep(journal.path(), "is larger than any journal of ours");
  bytes->resize(static_cast<size_t>(size));
  fs::Result r = fs::read_exact(journal, &(*bytes)[0], bytes->size(), 0);
  if (!r.ok())
    return ZipError::make(ZipError::Kind::kDamaged, journal.path(), "cannot read the journal (it is kept)", r);
  return ZipError::none();
}

bool older_format(const std::string& j) {
  return j.size() >= 8 && (std::memcmp(j.data(), kMagicV1, 8) == 0 ||
                           std::memcmp(j.data(), kMagicV2, 8) == 0);
}

// True when `j` is a whole journal: header and body checksums right, its
// parts as long as the header says.  Fills *p.
bool whole(const std::string& j, Parsed* p) {
  if (j.size() < kHeaderSize) return false;
  const unsigned char* h = reinterpret_cast<const unsigned char*>(j.data());
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 ||
      update_crc(0, h, field::kHeaderCrc) != le32(h + field::kHeaderCrc))
    return false;
  p->length = le64(h + field::kLength);
  p->from = le64(h + field::kFrom);
  p->anchor = le64(h + field::kAnchor);
  p->anchor_crc = le32(h + field::kAnchorCrc);
  const uint64_t first = le32(h + field::kFirstSize), body = j.size() - kHeaderSize;
  if (p->from > p->length || first > body || body - first != p->length - p->from) return false;
  if (update_crc(0, h + kHeaderSize, body) != le32(h + field::kBodyCrc)) return false;
  p->first = j.substr(kHeaderSize, static_cast<size_t>(first));
  p->saved = j.substr(kHeaderSize + static_cast<size_t>(first));
  return true;
}

// What a whole journal claims that it must: an anchor of the one length an
// update takes, something saved, first bytes that are a local header with
// its name, and saved bytes that end with end records placing the
// directory where they were saved from.  Empty when all hold.
std::string false_claim(const Parsed& p) {
  const unsigned char* f = reinterpret_cast<const unsigned char*>(p.first.data());
  if (p.anchor != (p.from < kAnchorSize ? p.from : kAnchorSize)) return "its anchor is not the one an update takes";
  if (p.length <= p.from) return "it saves nothing";
  if (!p.first.empty() && (p.first.size() < kLocalHeaderSize || le32(f) != kLocalHeader ||
                           p.first.size() != kLocalHeaderSize + le16(f + local::kNameLength)))
    return "it does not say what its update wrote";
  if (!ends_with_end_records(p.saved, p.from)) return "what it saved is not an archive's index";
  return "";
}

// Whether `at` (read from the archive at C) is `first` but for the fields
// written back at the end of the entry.
bool is_first_bytes(const std::string& at, const std::string& first) {
  if (first.empty() || at.size() < first.size()) return false;
  for (size_t i = 0; i < first.size(); ++i)
    if ((i < kPatchedAt || i >= kPatchedEnd) && at[i] != first[i]) return false;
  return true;
}

// Whether the whole journal `p` belongs to the archive on `file`, as its
// update left it (journal.h).
ZipError matches(const std::string& path, const Parsed& p, const fs::File& file,
               const fs::FileInfo& archive) {
  const std::string claim = false_claim(p);
  if (!claim.empty()) return keep(path, "is not one of an update: " + claim);
  if (archive.size < p.from)
    return keep(path, "does not match the archive, which is shorter than the journal says");
  uint32_t crc = 0;
  fs::Result r = anchor_crc(file, p.from, p.anchor, &crc);
  std::string at;
  if (r.ok()) {
    const size_t saved = p.saved.size() < kComparedSaved ? p.saved.size() : kComparedSaved;
    const uint64_t want = p.first.size() > saved ? p.first.size() : saved;
    at.resize(static_cast<size_t>(archive.size - p.from < want ? archive.size - p.from : want));
    r = fs::read_exact(file, &at[0], at.size(), p.from);
    if (r.ok() && (crc != p.anchor_crc ||
                   (at.compare(0, saved, p.saved, 0, saved) != 0 && !is_first_bytes(at, p.first))))
      return keep(path, "does not match the archive's contents (it belongs to another update)");
  }
  if (!r.ok()) return ZipError::make(ZipError::Kind::kDamaged, path, "cannot check the journal (kept)", r);
  return ZipError::none();
}

}  // namespace

std::string journal_path(const std::string& archive) { return archive + "-journal"; }

fs::Result ArchivePlace::sync_folder() const {
  return folder.file().valid() ? fs::sync_folder(folder) : fs::sync_dir_of(path);
}

ArchivePlace place_by_path(const std::string& path) { return ArchivePlace{path, fs::Folder(), path}; }

Journal::~Journal() {
  if (state_ != State::kDurable) return;
  ZipError undo = roll_back();
  if (!undo.ok()) report(from_zip_error(undo));
}

ZipError Journal::begin(uint64_t from, uint64_t length, const std::string& first,
                      const std::string& saved) {
  const std::string path = journal_path(file_.path());
  const std::string name = journal_path(place_.name);
  from_ = from;
  length_ = length;
  std::string record(kHeaderSize, '\0');
  record += first;
  record += saved;
  const uint64_t anchor = from < kAnchorSize ? from : kAnchorSize;
  uint32_t anchor_sum = 0;
  fs::Result r = anchor_crc(file_, from, anchor, &anchor_sum);
  if (!r.ok()) return ZipError::make(ZipError::Kind::kDamaged, file_.path(), "cannot read", r);
  unsigned char* h = reinterpret_cast<unsigned char*>(&record[0]);
  std::memcpy(h, kMagic, sizeof kMagic);
  put_le(h + field::kLength, length, 8);
  put_le(h + field::kFrom, from, 8);
  put_le(h + field::kAnchor, anchor, 8);
  put_le(h + field::kAnchorCrc, anchor_sum, 4);
  put_le(h + field::kBodyCrc, update_crc(0, h + kHeaderSize, record.size() - kHeaderSize), 4);
  put_le(h + field::kFirstSize, first.size(), 4);
  put_le(h + field::kHeaderCrc, update_crc(0, h, field::kHeaderCrc), 4);
  // Never write a journal that recovery would not apply.
  Parsed parsed;
  if (!whole(record, &parsed) || !false_claim(parsed).empty())
    return ZipError::make(ZipError::Kind::kDamaged, file_.path(),
                           "its index cannot be journalled (" + false_claim(parsed) +
                               "); nothing was changed");

  r = fs::create_in(place_.folder, name, 0600, &journal_);
  if (!r.ok()) return ZipError::make(ZipError::Kind::kWrite, path, "cannot create the journal", r);
  journal_.set_path(path);
  fs::CreatedFile created(place_.folder, name);
  r = fs::write_at(journal_, record.data(), record.size(), 0);
  if (r.ok()) r = fs::sync(journal_);
  if (r.ok()) r = place_.sync_folder();
  if (!r.ok()) return ZipError::make(ZipError::Kind::kWrite, path, "cannot write the journal", r);
  created.release();
  saved_at_ = kHeaderSize + first.size();
  record_ = std::move(record);
  state_ = State::kDurable;
  return ZipError::none();
}

ZipError Journal::write(const void* data, size_t size, uint64_t offset) {
  if (state_ != State::kDurable || offset < from_ || !checked::fits(offset, size, UINT64_MAX))
    return ZipError::make(ZipError::Kind::kMisuse, file_.path(),
                          "refused a write outside the journalled range; the update is undone");
  fs::Result r = fs::write_at(file_, data, size, offset);
  if (!r.ok()) return ZipError::make(ZipError::Kind::kWrite, file_.path(), "cannot write", r);
  if (!writeback_) writeback_ = std::make_unique<fs::Writeback>(file_, from_);
  writeback_->written_to(offset + size);
  return ZipError::none();
}

ZipError Journal::cut(uint64_t size) {
  if (state_ != State::kDurable || size < from_)
    return ZipError::make(ZipError::Kind::kMisuse, file_.path(),
                          "refused a cut outside the journalled range; the update is undone");
  fs::Result r = fs::truncate(file_, size);
  return r.ok() ? ZipError::none() : ZipError::make(ZipError::Kind::kWrite, file_.path(), "cannot cut", r);
}

ZipError Journal::sync() {
  fs::Result r = fs::sync(file_);
  return r.ok() ? ZipError::none() : ZipError::make(ZipError::Kind::kWrite, file_.path(), "cannot sync", r);
}

ZipError Journal::commit(bool* durable) {
  *durable = false;
  fs::Result r = invalidate(journal_);
  if (!r.ok())
    return ZipError::make(ZipError::Kind::kWrite, journal_.path(), "cannot invalidate the journal", r);
  // From here the update is committed: the journal holds nothing to undo it with.
  state_ = State::kCommitted;
  r = fs::remove_in(place_.folder, journal_path(place_.name));
  // A name someone else took away holds only the invalidated journal.
  if (r.error == fs::Error::kNotFound) r = fs::Result{};
  if (r.ok()) r = place_.sync_folder();
  *durable = r.ok();
  if (!r.ok())
    warn(journal_.path(), "invalidated, but it cannot be removed or its folder synced", r);
  return ZipError::none();
}

ZipError Journal::roll_back() {
  bool journal_left = false;
  ZipError status = restore(place_, file_, from_, length_, record_.data() + saved_at_,
                          record_.size() - saved_at_, journal_, &journal_left);
  if (status.ok()) state_ = State::kNone;
  return status;
}

ZipError check_journal(const ArchivePlace& archive, const fs::FileInfo& info, bool* present) {
  const std::string path = journal_path(archive.path);
  fs::FileInfo named;
  fs::Result r = fs::info_in(archive.folder, journal_path(archive.name), &named);
  *present = r.error != fs::Error::kNotFound;
  if (!*present) return ZipError::none();
  if (!r.ok()) return ZipError::make(ZipError::Kind::kDamaged, path, "cannot examine the journal (kept)", r);
  return check_trusted(path, named, info);
}

// recover(), with *found set at each outcome: kJournalKept wherever it
// fails on the journal alone.
ZipError recover_journal(const ArchivePlace& place, const fs::File& file, bool writable,
                         Recovery* found) {
  auto kept = [found](ZipError failure) {
    *found = Recovery::kJournalKept;
    return failure;
  };
  const std::string& archive = place.path;
  const std::string path = journal_path(archive);
  const std::string name = journal_path(place.name);
  fs::FileInfo named, archive_info;
  fs::Result r = fs::info_in(place.folder, name, &named);
  if (r.error == fs::Error::kNotFound) return ZipError::none();
  if (r.ok()) r = fs::info(file, &archive_info);
  if (!r.ok()) return kept(ZipError::make(ZipError::Kind::kDamaged, path, "cannot examine the journal (kept)", r));
  ZipError status = check_trusted(path, named, archive_info);
  if (!status.ok()) return kept(status);

  fs::File journal;
  fs::FileInfo opened;
  r = fs::open_in(place.folder, name, writable ? fs::Access::kReadWrite : fs::Access::kRead, &journal);
  if (r.ok()) journal.set_path(path);
  if (r.ok()) r = fs::info(journal, &opened);
  if (!r.ok()) return kept(ZipError::make(ZipError::Kind::kDamaged, path, "cannot open the journal (kept)", r));
  if (!fs::same_file(named, opened) || opened.links != 1)
    return kept(keep(path, "was replaced while it was opened"));
  std::string bytes;
  status = read_journal(journal, opened.size, &bytes);
  if (!status.ok()) return kept(status);
  if (older_format(bytes))
    return kept(keep(path, "was written by an older zipnt, whose journals are not applied"));

  Parsed parsed;
  if (!whole(bytes, &parsed)) {
    // Written only in part, or invalidated by a commit: nothing to undo.
    r = fs::remove_in(place.folder, name);
    if (r.ok()) r = place.sync_folder();
    if (!r.ok()) return kept(ZipError::make(ZipError::Kind::kWrite, path, "cannot remove the stale journal", r));
    *found = Recovery::kRemovedIncomplete;
    return ZipError::none();
  }
  status = matches(path, parsed, file, archive_info);
  if (!status.ok()) return kept(status);
  if (!writable)
    return ZipError::make(ZipError::Kind::kDamaged, archive,
                           "an interrupted update must be rolled back, which needs write access");
  bool journal_left = false;
  status = restore(place, file, parsed.from, parsed.length, parsed.saved.data(), parsed.saved.size(),
                   journal, &journal_left);
  if (status.ok()) *found = Recovery::kRolledBack;
  return journal_left ? kept(status) : status;
}

ZipError recover(const ArchivePlace& place, const fs::File& file, bool writable, Recovery* found) {
  Recovery outcome = Recovery::kNothing;
  ZipError status = recover_journal(place, file, writable, &outcome);
  if (found != nullptr) *found = outcome;
  return status;
}

ZipError recover(const fs::File& file, bool writable, Recovery* found) {
  return recover(place_by_path(file.path()), file, writable, found);
}

ZipError set_aside_stale_journal(const ArchivePlace& archive) {
  const std::string path = journal_path(archive.path);
  const std::string name = journal_path(archive.name);
  fs::FileInfo info;
  if (fs::info_in(archive.folder, name, &info).error == fs::Error::kNotFound)
    return ZipError::none();
  // A journal is made only beside an archive: with none there, it is stale.
  if (fs::info_in(archive.folder, archive.name, &info).error != fs::Error::kNotFound)
    return ZipError::none();
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  fs::Result r;
  for (int n = 0; n < 10; ++n) {
    const std::string aside = path + ".stale-" + std::to_string(now) +
                              (n == 0 ? "" : "-" + std::to_string(n));
    r = fs::rename_in(archive.folder, name, archive.folder, name + aside.substr(path.size()));
    if (r.error == fs::Error::kExists) continue;
    if (r.ok()) r = archive.sync_folder();
    if (!r.ok()) break;
    note(path, "left by an update of an archive that is gone; set aside as " + aside +
                   ", never to be applied to the new archive");
    return ZipError::none();
  }
  return ZipError::make(ZipError::Kind::kWrite, path,
                         "left by an update of an archive that is gone, and cannot be set aside; "
                         "no new archive was made", r);
}

}  // namespace zipnt
