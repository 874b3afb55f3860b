// Storing files in an archive.
//
// An update is one transaction over all the files named:
//
//   1. Each source is checked: readable, a regular file, a name of its own.
//   2. The archive is opened and locked; a hot journal is rolled back.  Its
//      index is read and checked; a damaged archive or a name already
//      present ends the run before anything is written.
//   3. The journal saves the index (see journal.h) and the new entries are
//      appended where the index stood, followed by the new index.  No
//      existing entry is read or rewritten.
//   4. The archive is synced and its new index checked; a source that
//      changed meanwhile, or any failed write, rolls the update back.
//   5. Removing the journal commits.  Only once that removal is durable
//      (its folder synced), with -m, are the sources removed and their
//      folders synced.
//
// A missing archive is written whole to ARCHIVE.zipnt-XXXXXX, locked while
// it is written, synced, and renamed into place only if still no file has
// that name; otherwise the run starts again at step 2 on the archive that
// appeared.  A temporary file of that pattern left by a run that died (its
// lock is free, it is ours and older than a minute) is removed by the next
// run; nothing else is.
#include "archive.h"

#include <time.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <unordered_set>

#include "journal.h"
#include "little_endian.h"
#include "progress.h"
#include "zip_index.h"
#include "zip_stream.h"

namespace zipnt {

const char kTemporaryInfix[] = ".zipnt-";

namespace {

const size_t kChunk = 256 << 10;
// Above this size an entry gets Zip64 fields from the start: deflate may
// grow incompressible data a little, and minizip must know before it writes.
const uint64_t kZip64Threshold = 0xf0000000u;
const uLong kMadeByUnix = (3 << 8) | 30;
const uLong kUtf8Flag = 1 << 11;
// How often an archive that another process changes under us is opened again.
const int kAttempts = 8;
// After this long a wait for the lock is announced.
const int64_t kAnnounceWaitMs = 1000;
// A temporary file of ours this old whose lock is free belongs to a dead run.
const int64_t kLeftoverAgeSec = 60;
// Group and other permission bits: what a more private log takes away.
const uint32_t kOthersBits = 0066;

struct Source {
  std::string path;
  std::string entry;
  fs::FileInfo named;  // the name itself, as first seen (a link, or the file)
  fs::FileInfo info;   // the file read, as first seen: what is stored must still be this
  uint64_t stored_size = 0;
};

// Writes straight to a file of our own (a new archive under its temporary name).
class PlainOutput : public ArchiveOutput {
 public:
  PlainOutput(const std::string& path, const fs::File& file) : path_(path), file_(file) {}
  Status write(const void* data, size_t size, uint64_t offset) override {
    fs::Result r = fs::write_at(file_, data, size, offset);
    return r.ok() ? Status::success()
                  : Status::from_fs(exit_code_for(r, kWriteFailed), path_, "cannot write", r);
  }
  Status sync() override {
    fs::Result r = fs::sync(file_);
    return r.ok() ? Status::success() : Status::from_fs(kWriteFailed, path_, "cannot sync", r);
  }
  const fs::File& file() const override { return file_; }

 private:
  const std::string& path_;
  const fs::File& file_;
};

// Opens a source that check_sources accepted, following it if it is a link.
fs::Result open_source(const Source& s, fs::File* file) {
  return fs::open(s.path, s.named.symlink ? fs::Access::kReadFollowingLinks : fs::Access::kRead,
                  file);
}

// Checks one source before anything is written: a symbolic link must be
// our own (another user's link could point at what we may read and they
// may not), and what it names must open for reading and be a regular file.
Status check_source(const std::string& path, Source* s) {
  s->path = path;
  s->entry = fs::base_name(path);
  fs::Result r = fs::path_info(path, &s->named);
  if (r.ok() && s->named.symlink && s->named.owner != fs::effective_user())
    return Status::failure(kSourceUnreadable, path,
                           "is a symbolic link owned by another user; not followed");
  fs::File file;
  if (r.ok()) r = open_source(*s, &file);
  if (r.ok()) r = fs::info(file, &s->info);
  if (r.error == fs::Error::kNotRegular)
    return Status::failure(kSourceUnreadable, path, "not a regular file");
  if (!r.ok()) return Status::from_fs(kSourceUnreadable, path, "cannot open", r);
  return Status::success();
}

// Every source is checked, and no two may share an entry name.  Each is
// opened again when it is stored, so any number of them can be given.
Status check_sources(const std::vector<std::string>& paths, std::vector<Source>* sources) {
  std::unordered_set<std::string> entries;
  for (const std::string& path : paths) {
    Source s;
    Status status = check_source(path, &s);
    if (!status.ok()) return status;
    if (!entries.insert(s.entry).second)
      return Status::failure(kEntryExists, path,
                             "two files to store have the name " + s.entry + "; nothing was done");
    sources->push_back(std::move(s));
  }
  return Status::success();
}

// The group and other bits that every source grants.
uint32_t shared_bits(const std::vector<Source>& sources) {
  uint32_t bits = kOthersBits;
  for (const Source& s : sources) bits &= s.info.mode;
  return bits;
}

Status changed(const Source& s) {
  return Status::failure(kSourceChanged, s.path,
                         "changed while it was being stored; the archive was left as it was");
}

// The entry's record: modification time as DOS local time (1980 at the
// earliest) and permissions, plus the universal time in an extended
// timestamp field ("UT") where it fits.
struct EntryInfo {
  zip_fileinfo info = {};
  unsigned char ut[9] = {};
  uInt ut_size = 0;
};

EntryInfo entry_info(const fs::FileInfo& st) {
  EntryInfo e;
  struct tm local = {};
  const time_t mtime = static_cast<time_t>(st.mtime_sec);
  ::localtime_r(&mtime, &local);
  // DOS dates run from 1980 to 2107.
  if (local.tm_year < 80) local = tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
  if (local.tm_year > 207) local = tm{58, 59, 23, 31, 11, 207, 0, 0, 0, 0, nullptr};
  e.info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
  e.info.external_fa = static_cast<uLong>((st.mode | 0100000) & 0xffff) << 16;
  // Readers take the field's time as a signed 32-bit number.
  if (st.mtime_sec >= 0 && st.mtime_sec <= 0x7fffffffLL) {
    uint32_t t = static_cast<uint32_t>(st.mtime_sec);
    put_le(e.ut, 0x5455, 2);
    put_le(e.ut + 2, 5, 2);
    e.ut[4] = 1;  // modification time present
    put_le(e.ut + 5, t, 4);
    e.ut_size = sizeof e.ut;
  }
  return e;
}

bool has_non_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// Streams one source into a new entry and checks that the file did not
// change while it was read (same size, time and identity, and the name still
// leads to it).
Status write_entry(zipFile zf, const ZipStream& stream, Source* s, const AddOptions& o,
                   std::vector<char>* buffer) {
  fs::File file;
  fs::FileInfo opened;
  fs::Result r = open_source(*s, &file);
  if (r.ok()) r = fs::info(file, &opened);
  if (!r.ok()) return Status::from_fs(kSourceUnreadable, s->path, "cannot open", r);
  if (!fs::same_file_unchanged(s->info, opened)) return changed(*s);

  EntryInfo e = entry_info(s->info);
  const uint64_t size = s->info.size;
  int rc = zipOpenNewFileInZip4_64(zf, s->entry.c_str(), &e.info, e.ut, e.ut_size, e.ut,
                                   e.ut_size, nullptr, Z_DEFLATED, o.level, 0, -MAX_WBITS,
                                   DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                   has_non_ascii(s->entry) ? kUtf8Flag : 0, size >= kZip64Threshold);
  Progress progress(o.progress && !o.quiet, s->entry, size);
  uint64_t done = 0;
  while (rc == ZIP_OK) {
    size_t n = 0;
    r = fs::read_at(file, buffer->data(), buffer->size(), done, &n);
    if (!r.ok()) return Status::from_fs(kSourceUnreadable, s->path, "cannot read", r);
    if (n == 0) break;
    rc = zipWriteInFileInZip(zf, buffer->data(), static_cast<unsigned>(n));
    done += n;
    progress.update(done);
  }
  if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
  progress.finish();
  if (rc != ZIP_OK)
    return stream.error.ok() ? Status::failure(kWriteFailed, o.archive, "cannot write")
                             : stream.error;

  fs::FileInfo after, named;
  if (!fs::info(file, &after).ok() || !fs::path_info(s->path, &named).ok() || done != size ||
      !fs::same_file_unchanged(s->info, after) || !fs::same_file_unchanged(s->named, named))
    return changed(*s);
  return Status::success();
}

// Writes the sources into the archive through `out` with minizip, from the
// start for a new archive, else after the `first_new` existing entries.
Status write_entries(ArchiveOutput* out, int append, uint64_t first_new,
                     std::vector<Source>* sources, const AddOptions& o) {
  ZipStream stream;
  stream.out = out;
  zlib_filefunc64_def table = stream.functions();
  zipFile zf = zipOpen2_64(o.archive.c_str(), append, nullptr, &table);
  if (zf == nullptr) {
    if (!stream.error.ok()) return stream.error;
    return Status::failure(kBadArchive, o.archive, "not a valid zip archive: its index cannot be read");
  }
  std::vector<char> buffer(kChunk);
  for (Source& s : *sources) {
    Status status = write_entry(zf, stream, &s, o, &buffer);
    if (!status.ok()) {
      stream.aborted = true;
      zipClose(zf, nullptr);
      return status;
    }
  }
  // Writes the new index; our close function syncs the file.
  if (zipClose(zf, nullptr) != ZIP_OK)
    return stream.error.ok() ? Status::failure(kWriteFailed, o.archive, "cannot write")
                             : stream.error;
  return finish_index(out, o.archive, first_new);
}

// Reads the written index back: the old entries followed by one per source.
Status check_written(const fs::File& file, const AddOptions& o, size_t old_count,
                     std::vector<Source>* sources) {
  ZipIndex index;
  Status status = read_index(file, o.archive, &index);
  if (!status.ok()) return status;
  if (index.entries.size() != old_count + sources->size())
    return Status::failure(kWriteFailed, o.archive, "the written index is not what was meant");
  for (size_t i = 0; i < sources->size(); ++i) {
    const ZipEntry& e = index.entries[old_count + i];
    Source& s = (*sources)[i];
    if (e.name != s.entry || e.size != s.info.size)
      return Status::failure(kWriteFailed, o.archive, "the written index is not what was meant");
    s.stored_size = e.compressed_size;
  }
  return Status::success();
}

// Removes what dead runs left of new archives of this name: files of our
// exact temporary pattern that provably belong to no live run.
void remove_leftovers(const std::string& archive) {
  const std::string prefix = fs::base_name(archive) + kTemporaryInfix;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto ours = [&](const std::string& name) {
    return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
  };
  for (const std::string& path :
       fs::remove_dead_leftovers(fs::parent_dir(archive), ours, now, kLeftoverAgeSec))
    std::fprintf(stderr, "zipnt: %s: removed, left by a run that did not finish\n", path.c_str());
}

// A source more private than the archive narrows the archive's group and
// other permissions before any of its bytes go in.
Status narrow_permissions(const AddOptions& o, const LockedArchive& archive,
                          const std::vector<Source>& sources) {
  const uint32_t wider = archive.info.mode & kOthersBits & ~shared_bits(sources);
  if (wider == 0) return Status::success();
  const uint32_t mode = archive.info.mode & ~wider;
  fs::Result r = fs::set_mode(archive.file, mode);
  if (!r.ok()) return Status::from_fs(kWriteFailed, o.archive, "cannot narrow its permissions", r);
  char text[96];
  std::snprintf(text, sizeof text, "warning: permissions narrowed from %04o to %04o", archive.info.mode,
                mode);
  std::fprintf(stderr, "zipnt: %s: %s, as what is stored in it is more private\n",
               o.archive.c_str(), text);
  return Status::success();
}

// Appends to the open, locked archive.  Sets *durable when the commit
// reached the disk.
Status append(const AddOptions& o, LockedArchive* archive, std::vector<Source>* sources,
              bool* durable) {
  ZipIndex index;
  Status status = read_index(archive->file, o.archive, &index);
  if (!status.ok()) return status;
  std::unordered_set<std::string> present;
  for (const ZipEntry& e : index.entries) present.insert(e.name);
  for (const Source& s : *sources) {
    if (present.count(s.entry) != 0)
      return Status::failure(kEntryExists, o.archive,
                             s.entry + " is already in the archive; nothing was changed");
    if (fs::same_file(s.info, archive->info))
      return Status::failure(kUsage, s.path, "is the archive itself");
  }
  status = narrow_permissions(o, *archive, *sources);
  if (!status.ok()) return status;
  remove_leftovers(o.archive);

  Journal journal(o.archive, archive->file);
  status = journal.begin(index.cd_offset, index.file_size, &index.tail);
  if (!status.ok()) return status;
  status = write_entries(&journal, APPEND_STATUS_ADDINZIP, index.entries.size(), sources, o);
  if (status.ok()) status = check_written(archive->file, o, index.entries.size(), sources);
  if (!status.ok()) {
    Status undo = journal.roll_back();
    if (!undo.ok()) report(undo);
    return status;
  }
  return journal.commit(durable);
}

// Creates the archive whole under a temporary name.  Sets *appeared when a
// file of the archive's name turned up meanwhile (it is left alone), and
// *durable when the new name reached the disk.
Status create(const AddOptions& o, std::vector<Source>* sources, bool* appeared, bool* durable) {
  remove_leftovers(o.archive);
  fs::File file;
  std::string temporary_path;
  fs::Result r = fs::create_beside(o.archive, kTemporaryInfix, 0600 | shared_bits(*sources),
                                   &file, &temporary_path);
  if (!r.ok()) return Status::from_fs(exit_code_for(r, kWriteFailed), o.archive, "cannot create", r);
  fs::CreatedFile temporary(temporary_path);
  // Held while it is written, so that no other run takes it for a leftover.
  r = fs::lock(file, fs::LockKind::kExclusive, 0, 0, nullptr);
  if (!r.ok()) return Status::from_fs(kWriteFailed, temporary_path, "cannot lock", r);

  PlainOutput out(temporary_path, file);
  Status status = write_entries(&out, APPEND_STATUS_CREATE, 0, sources, o);
  if (status.ok()) status = check_written(file, o, 0, sources);
  if (!status.ok()) return status;
  r = fs::rename_noreplace(temporary_path, o.archive);
  if (r.error == fs::Error::kExists) {
    *appeared = true;
    return Status::success();
  }
  if (!r.ok()) return Status::from_fs(exit_code_for(r, kWriteFailed), o.archive, "cannot create", r);
  temporary.release();
  r = fs::sync_dir_of(o.archive);
  *durable = r.ok();
  if (!r.ok())
    report(Status::from_fs(kWriteFailed, o.archive, "warning: created, but its folder cannot be synced", r));
  return Status::success();
}

// -m: each source goes only if its name still leads to the file that was
// stored (a symbolic link is removed, not what it points to).
// Failures after the first are reported here; the first is returned.
Status remove_sources(const std::vector<Source>& sources) {
  Status first;
  for (const Source& s : sources) {
    fs::FileInfo named;
    Status status;
    fs::Result r = fs::path_info(s.path, &named);
    if (!r.ok() || !fs::same_file_unchanged(s.named, named))
      status = Status::failure(kSourceChanged, s.path, "changed after it was stored; kept");
    else if (!(r = fs::remove(s.path)).ok())
      status = Status::from_fs(kWriteFailed, s.path, "stored, but cannot be removed (kept)", r);
    else if (!(r = fs::sync_dir_of(s.path)).ok())
      // The file is safely stored either way: should the removal be lost,
      // it comes back, and storing it again is refused as a duplicate.
      report(Status::from_fs(kOk, s.path, "warning: removed, but its folder cannot be synced", r));
    if (status.ok()) continue;
    if (first.ok())
      first = status;
    else
      report(status);
  }
  return first;
}

void print_summary(const AddOptions& o, const std::vector<Source>& sources, std::FILE* out) {
  for (const Source& s : sources) {
    uint64_t size = s.info.size;
    unsigned saved = size == 0 || s.stored_size >= size
                         ? 0
                         : static_cast<unsigned>(100 - (s.stored_size * 100 + size - 1) / size);
    std::fprintf(out, "zipnt: %s: stored %s (%llu bytes, deflated %u%%)\n", o.archive.c_str(),
                 s.entry.c_str(), static_cast<unsigned long long>(size), saved);
  }
  std::fflush(out);
}

// Opens `path` once: Opened with the file and its state, or a failure.
Status open_once(const std::string& path, bool read_only, LockedArchive* archive) {
  archive->writable = true;
  fs::Result r = fs::open(path, fs::Access::kReadWrite, &archive->file);
  if (r.error == fs::Error::kAccess && read_only) {
    archive->writable = false;
    r = fs::open(path, fs::Access::kRead, &archive->file);
  }
  fs::FileInfo named;
  if (r.error == fs::Error::kNotRegular && fs::path_info(path, &named).ok()) {
    if (named.symlink)
      return Status::failure(kUntrusted, path, "is a symbolic link; not used as an archive");
    if (named.directory) return Status::failure(kArchiveMissing, path, "cannot open: is a folder");
    return Status::failure(kBadArchive, path, "not a regular file");
  }
  if (!r.ok()) {
    archive->missing = r.error == fs::Error::kNotFound;
    return Status::from_fs(kArchiveMissing, path, "cannot open", r);
  }
  r = fs::info(archive->file, &archive->info);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot stat", r);
  return Status::success();
}

// An archive we write must be ours or belong to the owner of its folder:
// anything else was put there by someone we should not write for.
bool trusted_owner(const std::string& path, const fs::FileInfo& info) {
  fs::FileInfo folder;
  return info.owner == fs::effective_user() ||
         (fs::path_info(fs::parent_dir(path), &folder).ok() && info.owner == folder.owner);
}

Status wait_for_lock(const std::string& path, const LockedArchive& archive, fs::LockKind kind,
                     int64_t wait_ms) {
  fs::Result r = fs::lock(archive.file, kind, wait_ms, kAnnounceWaitMs, [&](const std::string& holder) {
                            std::fprintf(stderr, "zipnt: %s: waiting for the lock held by %s\n",
                                         path.c_str(), holder.empty() ? "another run" : holder.c_str());
                          });
  if (r.error == fs::Error::kBusy)
    return Status::failure(kLockTimeout, path,
                           "another process held the lock for longer than " +
                               std::to_string(wait_ms / 1000) + " s; nothing was changed");
  if (!r.ok()) return Status::from_fs(kOtherFailure, path, "cannot lock", r);
  return Status::success();
}

}  // namespace

Status open_locked(const std::string& path, bool read_only, int64_t wait_ms,
                   LockedArchive* archive) {
  // Readers share the lock, unless there is a journal to roll back.
  bool exclusive = !read_only;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts)
      return Status::failure(kOtherFailure, path, "keeps changing while it is opened");
    Status status = open_once(path, read_only, archive);
    if (!status.ok()) return status;
    if (archive->writable && !trusted_owner(path, archive->info)) {
      if (!read_only)
        return Status::failure(kUntrusted, path,
                               "is owned by another user than its folder's; not written to");
      archive->file.close();
      archive->writable = false;
      fs::Result r = fs::open(path, fs::Access::kRead, &archive->file);
      if (!r.ok()) return Status::from_fs(kArchiveMissing, path, "cannot open", r);
    }
    const bool exclusive_now = exclusive && archive->writable;
    status = wait_for_lock(path, *archive,
                           exclusive_now ? fs::LockKind::kExclusive : fs::LockKind::kShared, wait_ms);
    if (!status.ok()) return status;
    // The name may have been given to another file while we waited.
    fs::FileInfo named;
    if (!fs::path_info(path, &named).ok() || !fs::same_file(named, archive->info)) continue;
    if (!exclusive_now && archive->writable &&
        fs::path_info(journal_path(path), &named).error != fs::Error::kNotFound) {
      exclusive = true;
      archive->file.close();
      continue;
    }
    status = recover(path, archive->file, archive->writable);
    if (!status.ok() && read_only && status.path == journal_path(path)) {
      report(Status::failure(status.code, status.path, "warning: " + status.reason));
      status = Status::success();
    }
    if (status.ok()) fs::info(archive->file, &archive->info);
    return status;
  }
}

Status add_files(const AddOptions& o, std::FILE* out) {
  std::vector<Source> sources;
  Status status = check_sources(o.files, &sources);
  if (!status.ok()) return status;
  bool durable = false;
  // A name that keeps appearing and vanishing under us (a dangling symbolic
  // link makes creation fail and opening find nothing) ends the run.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts)
      return Status::failure(kOtherFailure, o.archive, "keeps changing while it is opened");
    LockedArchive archive;
    status = open_locked(o.archive, false, o.wait_ms, &archive);
    if (status.ok()) {
      status = append(o, &archive, &sources, &durable);
      break;
    }
    if (!archive.missing) return status;
    bool appeared = false;
    status = create(o, &sources, &appeared, &durable);
    if (!status.ok() || !appeared) break;
    // Another run created the archive first: start again and append to it.
  }
  if (!status.ok()) return status;
  if (!o.quiet) print_summary(o, sources, out);
  if (!durable)
    return Status::failure(kWriteFailed, o.archive,
                           "stored, but not yet safely on disk (its folder cannot be synced); "
                           "the files were kept");
  return o.move ? remove_sources(sources) : Status::success();
}

}  // namespace zipnt
