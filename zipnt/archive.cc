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
//   5. Removing the journal commits.  Only then, with -m, are the sources
//      removed and their folders synced.
//
// A missing archive is written whole to ARCHIVE.XXXXXX, synced, and renamed
// into place only if still no file has that name; otherwise the run starts
// again at step 2 on the archive that appeared.
#include "archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "fs_posix.h"
#include "journal.h"
#include "little_endian.h"
#include "progress.h"
#include "zip_index.h"
#include "zip_stream.h"

namespace zipnt {

namespace {

const size_t kChunk = 256 << 10;
// Above this size an entry gets Zip64 fields from the start: deflate may
// grow incompressible data a little, and minizip must know before it writes.
const uint64_t kZip64Threshold = 0xf0000000u;
const uLong kMadeByUnix = (3 << 8) | 30;
const uLong kUtf8Flag = 1 << 11;
// How often an archive that another process changes under us is opened again.
const int kAttempts = 8;

struct Source {
  std::string path;
  std::string entry;
  struct stat st;  // as first seen: what is stored must still be this
  uint64_t stored_size = 0;
};

Fd open_source(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// Checks every source before anything is written: it must open for reading
// and be a regular file, and no two may share an entry name.  Each is
// opened again when it is stored, so any number of them can be given.
Status check_sources(const std::vector<std::string>& paths, std::vector<Source>* sources) {
  std::unordered_set<std::string> entries;
  for (const std::string& path : paths) {
    Source s;
    s.path = path;
    s.entry = base_name(path);
    Fd fd = open_source(path);
    if (!fd.valid() || ::fstat(fd.get(), &s.st) != 0)
      return Status::from_errno(kSourceUnreadable, path, "cannot open", errno);
    if (!S_ISREG(s.st.st_mode))
      return Status::failure(kSourceUnreadable, path, "not a regular file");
    if (!entries.insert(s.entry).second)
      return Status::failure(kEntryExists, path,
                             "two files to store have the name " + s.entry + "; nothing was done");
    sources->push_back(std::move(s));
  }
  return Status::success();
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

EntryInfo entry_info(const struct stat& st) {
  EntryInfo e;
  struct tm local = {};
  ::localtime_r(&st.st_mtim.tv_sec, &local);
  // DOS dates run from 1980 to 2107.
  if (local.tm_year < 80) local = tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
  if (local.tm_year > 207) local = tm{58, 59, 23, 31, 11, 207, 0, 0, 0, 0, nullptr};
  e.info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
  e.info.external_fa = static_cast<uLong>(st.st_mode & 0xffff) << 16;
  // Readers take the field's time as a signed 32-bit number.
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_sec <= 0x7fffffffLL) {
    uint32_t t = static_cast<uint32_t>(st.st_mtim.tv_sec);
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
  Fd fd = open_source(s->path);
  struct stat opened;
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0)
    return Status::from_errno(kSourceUnreadable, s->path, "cannot open", errno);
  if (!fs_posix::same_file_unchanged(s->st, opened)) return changed(*s);

  EntryInfo e = entry_info(s->st);
  const uint64_t size = static_cast<uint64_t>(s->st.st_size);
  int rc = zipOpenNewFileInZip4_64(zf, s->entry.c_str(), &e.info, e.ut, e.ut_size, e.ut,
                                   e.ut_size, nullptr, Z_DEFLATED, o.level, 0, -MAX_WBITS,
                                   DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                   has_non_ascii(s->entry) ? kUtf8Flag : 0, size >= kZip64Threshold);
  Progress progress(o.progress && !o.quiet, s->entry, size);
  uint64_t done = 0;
  while (rc == ZIP_OK) {
    ssize_t n = ::read(fd.get(), buffer->data(), buffer->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::from_errno(kSourceUnreadable, s->path, "cannot read", errno);
    if (n == 0) break;
    rc = zipWriteInFileInZip(zf, buffer->data(), static_cast<unsigned>(n));
    done += static_cast<uint64_t>(n);
    progress.update(done);
  }
  if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
  progress.finish();
  if (rc != ZIP_OK)
    return Status::from_errno(kWriteFailed, o.archive, "cannot write",
                              stream.error != 0 ? stream.error : EIO);

  struct stat after, named;
  if (::fstat(fd.get(), &after) != 0 || ::stat(s->path.c_str(), &named) != 0 ||
      done != size || !fs_posix::same_file_unchanged(s->st, after) ||
      !fs_posix::same_file_unchanged(s->st, named))
    return changed(*s);
  return Status::success();
}

// Writes the sources into the archive open on `fd` with minizip, from the
// start for a new archive, else after the `first_new` existing entries.
Status write_entries(int fd, int append, uint64_t first_new, std::vector<Source>* sources,
                     const AddOptions& o) {
  ZipStream stream;
  stream.fd = fd;
  zlib_filefunc64_def table = stream.functions();
  zipFile zf = zipOpen2_64(o.archive.c_str(), append, nullptr, &table);
  if (zf == nullptr) {
    if (stream.error != 0) return Status::from_errno(kWriteFailed, o.archive, "cannot write", stream.error);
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
    return Status::from_errno(kWriteFailed, o.archive, "cannot write",
                              stream.error != 0 ? stream.error : EIO);
  return finish_index(fd, o.archive, first_new);
}

// Reads the written index back: the old entries followed by one per source.
Status check_written(int fd, const AddOptions& o, size_t old_count, std::vector<Source>* sources) {
  ZipIndex index;
  Status status = read_index(fd, o.archive, &index);
  if (!status.ok()) return status;
  if (index.entries.size() != old_count + sources->size())
    return Status::failure(kWriteFailed, o.archive, "the written index is not what was meant");
  for (size_t i = 0; i < sources->size(); ++i) {
    const ZipEntry& e = index.entries[old_count + i];
    Source& s = (*sources)[i];
    if (e.name != s.entry || e.size != static_cast<uint64_t>(s.st.st_size))
      return Status::failure(kWriteFailed, o.archive, "the written index is not what was meant");
    s.stored_size = e.compressed_size;
  }
  return Status::success();
}

Status append(const AddOptions& o, LockedArchive* archive, std::vector<Source>* sources) {
  const int fd = archive->fd.get();
  ZipIndex index;
  Status status = read_index(fd, o.archive, &index);
  if (!status.ok()) return status;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::from_errno(kOtherFailure, o.archive, "cannot stat", errno);
  std::unordered_set<std::string> present;
  for (const ZipEntry& e : index.entries) present.insert(e.name);
  for (const Source& s : *sources) {
    if (present.count(s.entry) != 0)
      return Status::failure(kEntryExists, o.archive,
                             s.entry + " is already in the archive; nothing was changed");
    if (s.st.st_dev == st.st_dev && s.st.st_ino == st.st_ino)
      return Status::failure(kUsage, s.path, "is the archive itself");
  }

  Journal journal;
  status = journal.begin(o.archive, fd, index.cd_offset, index.file_size);
  if (!status.ok()) return status;
  status = write_entries(fd, APPEND_STATUS_ADDINZIP, index.entries.size(), sources, o);
  if (status.ok()) status = check_written(fd, o, index.entries.size(), sources);
  if (!status.ok()) {
    Status undo = journal.roll_back();
    if (!undo.ok()) std::fprintf(stderr, "zipnt: %s: %s\n", undo.path.c_str(), undo.reason.c_str());
    return status;
  }
  return journal.commit();
}

// Creates the archive whole under a temporary name.  Sets *appeared when a
// file of the archive's name turned up meanwhile (it is left alone).
Status create(const AddOptions& o, std::vector<Source>* sources, bool* appeared) {
  std::string pattern = o.archive + ".XXXXXX";
  Fd fd(::mkstemp(&pattern[0]));
  if (!fd.valid()) return Status::from_errno(kWriteFailed, o.archive, "cannot create", errno);
  CreatedFile temporary(pattern);
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0)
    return Status::from_errno(kWriteFailed, pattern, "cannot set permissions", errno);

  Status status = write_entries(fd.get(), APPEND_STATUS_CREATE, 0, sources, o);
  if (status.ok()) status = check_written(fd.get(), o, 0, sources);
  if (!status.ok()) return status;
  if (fs_posix::rename_noreplace(pattern.c_str(), o.archive.c_str()) != 0) {
    if (errno == EEXIST) {
      *appeared = true;
      return Status::success();
    }
    return Status::from_errno(kWriteFailed, o.archive, "cannot create", errno);
  }
  temporary.release();
  if (!sync_dir_of(o.archive))
    return Status::from_errno(kWriteFailed, o.archive, "cannot sync its folder", errno);
  return Status::success();
}

// -m: each source goes only if its name still leads to the file that was
// stored (a symbolic link is removed, not what it points to).
// Failures after the first are reported here; the first is returned.
Status remove_sources(const std::vector<Source>& sources) {
  Status first;
  for (const Source& s : sources) {
    struct stat now;
    Status status;
    if (::stat(s.path.c_str(), &now) != 0 || !fs_posix::same_file_unchanged(s.st, now))
      status = Status::failure(kSourceChanged, s.path, "changed after it was stored; kept");
    else if (::unlink(s.path.c_str()) != 0)
      status = Status::from_errno(kWriteFailed, s.path, "stored, but cannot be removed", errno);
    else if (!sync_dir_of(s.path))
      // The file is safely stored either way: should the removal be lost,
      // it comes back, and storing it again is refused as a duplicate.
      std::fprintf(stderr, "zipnt: %s: warning: removed, but its folder cannot be synced: %s\n",
                   s.path.c_str(), std::strerror(errno));
    if (status.ok()) continue;
    if (first.ok())
      first = status;
    else
      std::fprintf(stderr, "zipnt: %s: %s\n", status.path.c_str(), status.reason.c_str());
  }
  return first;
}

void print_summary(const AddOptions& o, const std::vector<Source>& sources, std::FILE* out) {
  for (const Source& s : sources) {
    uint64_t size = static_cast<uint64_t>(s.st.st_size);
    unsigned saved = size == 0 || s.stored_size >= size
                         ? 0
                         : static_cast<unsigned>(100 - (s.stored_size * 100 + size - 1) / size);
    std::fprintf(out, "zipnt: %s: stored %s (%llu bytes, deflated %u%%)\n", o.archive.c_str(),
                 s.entry.c_str(), static_cast<unsigned long long>(size), saved);
  }
  std::fflush(out);
}

}  // namespace

Status open_locked(const std::string& path, bool read_only_ok, LockedArchive* archive) {
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts)
      return Status::failure(kOtherFailure, path, "keeps changing while it is opened");
    archive->writable = true;
    archive->fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!archive->fd.valid() && read_only_ok && (errno == EACCES || errno == EROFS)) {
      archive->writable = false;
      archive->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
    if (!archive->fd.valid()) {
      archive->missing = errno == ENOENT;
      return Status::from_errno(kArchiveMissing, path, "cannot open", errno);
    }
    struct stat held, named;
    if (::fstat(archive->fd.get(), &held) != 0 || !S_ISREG(held.st_mode))
      return Status::failure(kBadArchive, path, "not a regular file");
    int rc;
    do rc = ::flock(archive->fd.get(), archive->writable ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return Status::from_errno(kOtherFailure, path, "cannot lock", errno);
    // The name may have been given to another file while we waited.
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
      continue;
    return recover(path, archive->fd.get(), archive->writable);
  }
}

Status add_files(const AddOptions& o, std::FILE* out) {
  std::vector<Source> sources;
  Status status = check_sources(o.files, &sources);
  if (!status.ok()) return status;
  // A name that keeps appearing and vanishing under us (a dangling symbolic
  // link makes creation fail and opening find nothing) ends the run.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts)
      return Status::failure(kOtherFailure, o.archive, "keeps changing while it is opened");
    LockedArchive archive;
    status = open_locked(o.archive, false, &archive);
    if (status.ok()) {
      status = append(o, &archive, &sources);
      break;
    }
    if (!archive.missing) return status;
    bool appeared = false;
    status = create(o, &sources, &appeared);
    if (!status.ok() || !appeared) break;
    // Another run created the archive first: start again and append to it.
  }
  if (!status.ok()) return status;
  if (!o.quiet) print_summary(o, sources, out);
  return o.move ? remove_sources(sources) : Status::success();
}

}  // namespace zipnt
