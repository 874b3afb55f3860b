// Storing files in an archive.
//
// An update is one transaction over all the files named (what a crash
// leaves at each step is told once, in journal.h):
//
//   1. Each source is checked: readable, a regular file, a name of its own,
//      in the folder that fs::open_parent's walk reaches (no other user's
//      link on the way).  The store and -m's removal walk there again.
//   2. The archive is opened and locked; a hot journal is rolled back.  Its
//      index is read and checked; a damaged archive or a name already
//      present ends the run before anything is written.
//   3. The journal saves the index (see journal.h) and the new entries are
//      appended where the index stood (compressed by parallel_deflate, on
//      several threads when large), followed by the new index, checked in
//      memory before it is written.  No existing entry is read or rewritten.
//   4. The archive is synced once; a source that changed meanwhile, or any
//      failed write, rolls the update back.
//   5. Removing the journal commits; with -m the sources are removed after
//      that removal is durable.
//
// A source still open for writing (a log whose writer keeps it open) is
// never stored, so never removed: each is opened to be stored with
// fs::Access::kReadNoWriters, which refuses it then and guards it against
// writers from then on (a share mode on Windows, a read lease on Linux).
// The guard is checked after the source is stored, again before the
// commit (a broken one rolls the update back), and before the source is
// removed (a broken one keeps it).  The first kHeldSources sources keep
// their descriptors, and so their guards, until they are removed; any
// further one is closed once stored and opened with the guard again just
// before it is removed, which refuses it if a writer has it open then.
// (A writer that opens the file in the instant between the last check and
// the removal is not seen: no call checks and removes at once.)
// Where no guard can be had (a Linux file we do not own, without
// CAP_LEASE; a file system without leases) a warning says so once, and the
// checks of size, time and identity are all that stand.
//
// A missing archive is written whole to ARCHIVE.zipnt-XXXXXX, locked while
// it is written, synced, and renamed into place only if still no file has
// that name; otherwise the run starts again at step 2 on the archive that
// appeared.  A source more private than the archive (its group and other
// bits grant less) is never appended to a file others may hold open: the
// archive is written anew the same way, its bytes copied, with the narrowed
// mode, and renamed over the old one under its lock (rewrite_narrowed).  A temporary file of that pattern left by a run that died (its
// lock is free, it is ours and older than a minute) is removed by the next
// run; nothing else is.
#include "archive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "archive_output.h"
#include "entry_names.h"
#include "buffer_size.h"
#include "entry_host.h"
#include "journal.h"
#include "name_rules.h"
#include "parallel_deflate.h"
#include "printable.h"
#include "progress.h"
#include "temporary_archive.h"
#include "zip_index.h"
#include "zip_writer.h"

namespace zipnt {

namespace {

// Group and other permission bits: what a more private log takes away.
const uint32_t kOthersBits = 0066;
// Sources whose descriptors are kept from storing to removal: far below
// the usual limit of 1024 open files, and a run needs few others.
const size_t kHeldSources = 64;

struct Source {
  std::string path;
  std::string entry;
  fs::FileInfo named;  // the name itself, as first seen (a link, or the file)
  fs::FileInfo info;   // the file read, as first seen: what is stored must still be this
  fs::Reach reach;     // who passes the folders above it (readers_gain, narrowed_bits)
  uint64_t stored_size = 0;
  bool guarded = false;  // opened to be stored with the guard against writers
  fs::File held;         // that descriptor, kept until the source is removed
};

// The folders holding the sources, each opened by fs::open_parent's walk,
// so that a folder on a source's path that is another user's link is
// refused and every step is done in the folder checked.  Each pass over the
// sources (check, store, removal) walks again, and what it finds must still
// be what was checked; only the last folder is kept open, so that any
// number of sources can be given, and sources named one after another in
// one folder (by the text of their paths) share its walk.
class SourceFolders {
 public:
  // Sets *folder to the folder holding `path` (valid until the next call)
  // and *name to the path's last part, as the file system spells it
  // (fs::known_name).
  Status open(const std::string& path, const fs::Folder** folder, std::string* name) {
    const std::string parent = fs::parent_dir(path);
    if (!open_ || parent != parent_) {
      open_ = false;
      std::string refused;
      fs::Result r = fs::open_parent(path, &folder_, name, &refused);
      if (r.error == fs::Error::kUntrustedLink)
        return Status::failure(kSourceUnreadable, path,
                               "the folder " + refused +
                                   " on its path is a symbolic link owned by another user; not "
                                   "followed");
      if (!r.ok()) return Status::from_fs(kSourceUnreadable, path, "cannot open", r);
      parent_ = parent;
      open_ = true;
    } else {
      *name = fs::base_name(path);
      if (name->empty()) *name = ".";
      *name = fs::known_name(folder_, *name);
    }
    *folder = &folder_;
    return Status::success();
  }

 private:
  bool open_ = false;
  std::string parent_;  // the folder's path as the sources give it
  fs::Folder folder_;
};

// Opens a source that check_sources accepted, `name` in `folder`,
// following it if it is a link.
fs::Result open_source(const fs::Folder& folder, const std::string& name, const Source& s,
                       fs::File* file) {
  return fs::open_in(folder, name,
                     s.named.symlink ? fs::Access::kReadFollowingLinks : fs::Access::kRead, file);
}

// Checks one source before anything is written: a symbolic link must be
// our own (another user's link could point at what we may read and they
// may not), and what it names must open for reading and be a regular file.
// A name that holds a backslash (a POSIX name can) is refused: bsdtar,
// 7-Zip on Windows and every Windows extractor take it for a folder
// separator (..\..\x.log a way up), unzip and Python's zipfile for a
// character of the name, so no one name would come back.
Status check_source(const std::string& path, SourceFolders* folders, Source* s) {
  s->path = path;
  s->entry = fs::base_name(path);
  if (s->entry.find('\\') != std::string::npos)
    return Status::failure(kSourceUnreadable, path,
                           "its name holds a backslash, which some readers take for a folder "
                           "separator; nothing was done");
  const fs::Folder* folder = nullptr;
  std::string name;
  Status status = folders->open(path, &folder, &name);
  if (!status.ok()) return status;
  // The entry is named as the file system spells the file (on Windows
  // every spelling of one file is one name).
  if (name != ".") s->entry = name;
  fs::Result r = fs::info_in(*folder, name, &s->named);
  if (r.ok() && s->named.symlink && s->named.owner != fs::effective_user())
    return Status::failure(kSourceUnreadable, path,
                           "is a symbolic link owned by another user; not followed");
  fs::File file;
  if (r.ok()) r = open_source(*folder, name, *s, &file);
  if (r.ok()) r = fs::info(file, &s->info);
  if (r.error == fs::Error::kNotRegular)
    return Status::failure(kSourceUnreadable, path, "not a regular file");
  if (r.error == fs::Error::kUntrustedLink)
    return Status::failure(kSourceUnreadable, path,
                           "is a symbolic link whose way holds another user's link; not followed");
  if (!r.ok()) return Status::from_fs(kSourceUnreadable, path, "cannot open", r);
  if (!fs::reach_of(*folder, name, s->named.symlink, &s->reach).ok())
    s->reach = fs::reached_by_nobody_else();
  return Status::success();
}

// Every source is checked, and no two may share an entry name, as any
// reader gives it back (entry_names.h).  Each is opened again when it is
// stored, so any number of them can be given.
Status check_sources(const std::vector<std::string>& paths, std::vector<Source>* sources) {
  std::unordered_map<std::string, size_t> entries;  // each reading's key: its source
  SourceFolders folders;
  for (const std::string& path : paths) {
    Source s;
    Status status = check_source(path, &folders, &s);
    if (!status.ok()) return status;
    bool twice = false;
    for (const std::string& n : names_as_read(s.entry, name_flags(s.entry), "")) {
      auto seen = entries.emplace(entry_key(n), sources->size());
      twice = twice || (!seen.second && seen.first->second != sources->size());
    }
    if (twice)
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

// The group and other bits that an archive of group `group`, in folders
// reached as `reach`, may grant so that nobody reads through it a source
// they could not read where it is (fs::bits_without_gain): the sources'
// own bits, judged by whom they grant them to.
uint32_t narrowed_bits(const std::vector<Source>& sources, uint32_t group, const fs::Reach& reach) {
  uint32_t bits = kOthersBits;
  for (const Source& s : sources) bits &= fs::bits_without_gain(s.info, s.reach, group, reach);
  return bits;
}

// An archive's owner reads all of it.  One that is neither we nor root (the
// owner of its folder, see open_locked) must not be given a source it
// could not read: not theirs and not readable by others where it is.
// Narrowing cannot help (the owner is kept), so that is refused.
Status readers_gain(const std::string& archive, const fs::FileInfo& info,
                    const std::vector<Source>& sources) {
  if (info.owner == fs::effective_user() || info.owner == 0) return Status::success();
  for (const Source& s : sources)
    if (s.info.owner != info.owner && !((s.info.mode & 0004) != 0 && s.reach.others()))
      return Status::failure(kUntrusted, archive,
                             "is owned by another user, who could not read " + s.path +
                                 "; not written to");
  return Status::success();
}

Status changed(const Source& s) {
  return Status::failure(kSourceChanged, s.path,
                         "changed while it was being stored; the archive was left as it was");
}

// The entry's record: name, size, modification time, and the host and
// attributes of this platform (entry_host.h).
EntryMeta entry_meta(const Source& s, int level) {
  EntryMeta m;
  m.name = s.entry;
  m.size = s.info.size;
  m.mtime = s.info.mtime_sec;
  entry_host_and_attributes(s.info, &m);
  m.level = level;
  return m;
}

Status open_for_writing(const Source& s) {
  return Status::failure(kSourceChanged, s.path,
                         "is open for writing by another process; the archive was left as it was");
}

// Opens a source again to store it, `name` in `folder`, guarded against
// writers (see the head of this file): one that another process has open
// for writing is refused, and kept, as one that changes while it is stored
// is.  A symbolic link is followed unguarded: -m removes the link, never
// what it points to.  Where no guard can be had the source is opened
// without one, and the first such source of the run (`*warned` false) is
// reported.
Status open_to_store(const fs::Folder& folder, const std::string& name, Source* s, fs::File* file,
                     bool* warned) {
  fs::Result r;
  if (!s->named.symlink) {
    r = fs::open_in(folder, name, fs::Access::kReadNoWriters, file);
    s->guarded = r.ok();
    if (r.error == fs::Error::kBusy) return open_for_writing(*s);
    if (r.error == fs::Error::kUnsupported && !*warned) {
      *warned = true;
      warn(s->path, "cannot tell whether another process has it open for writing (no lease: " +
                        fs::describe(r) + "); it is stored if it does not change while it is read");
    }
  }
  if (!s->guarded) r = open_source(folder, name, *s, file);
  if (!r.ok()) return Status::from_fs(kSourceUnreadable, s->path, "cannot open", r);
  return Status::success();
}

// Whether a guarded source still has no writer since it was opened.
bool still_unwritten(const Source& s, const fs::File& file) {
  return !s.guarded || fs::no_writers_since(file).ok();
}

// Deflates `size` bytes of `file` (on several threads or one, with
// `scratch` kept from entry to entry) into the entry begun, and ends it.
Status deflate_entry(ZipWriter* writer, const fs::File& file, const Source& s, uint64_t size,
                     const AddOptions& o, Progress* progress, DeflateScratch* scratch,
                     WrittenEntry* written) {
  std::atomic<uint64_t> read_to{0};
  const ReadSource read_file = read_from(file);
  auto source = [&](unsigned char* data, size_t n, uint64_t offset) {
    fs::Result r = read_file(data, n, offset);
    uint64_t end = offset + n, seen = read_to.load();
    while (r.ok() && end > seen && !read_to.compare_exchange_weak(seen, end)) {
    }
    return r;
  };
  Status status;
  auto output = [&](const unsigned char* data, size_t n) {
    progress->update(read_to.load());
    status = from_zip_error(writer->write(data, n));
    return status.ok();
  };
  DeflateOptions options;
  options.level = o.level;
  options.threads = o.threads;
  options.scratch = scratch;
  DeflateOutcome outcome = parallel_deflate(source, size, output, options);
  if (outcome.stage == DeflateStage::kWrite) return status;
  if (outcome.stage == DeflateStage::kRead && outcome.result.error == fs::Error::kShortRead)
    return changed(s);
  if (outcome.stage == DeflateStage::kRead)
    return Status::from_fs(kSourceUnreadable, s.path, "cannot read", outcome.result);
  if (!outcome.ok())
    return Status::failure(kOtherFailure, s.path,
                           "cannot compress: " +
                               (outcome.error ? outcome.error.message() : std::string("failed")));
  if (outcome.in_size != size) return changed(s);
  // Blocks that each inflate on their own go into the block table.
  std::vector<BlockSpan> blocks;
  for (const BlockLengths& b : outcome.fresh_blocks)
    blocks.push_back(BlockSpan{static_cast<uint32_t>(b.compressed), static_cast<uint32_t>(b.size)});
  return from_zip_error(writer->end_entry(outcome.crc, size, written, &blocks));
}

// Streams one source into a new entry and checks that the file did not
// change while it was read (same size, time and identity, the name still
// leads to it, and no writer opened it meanwhile).  The source keeps its
// descriptor when `hold`.
Status write_entry(ZipWriter* writer, Source* s, const AddOptions& o, SourceFolders* folders,
                   bool hold, DeflateScratch* scratch, bool* warned) {
  const fs::Folder* folder = nullptr;
  std::string name;
  Status status = folders->open(s->path, &folder, &name);
  if (!status.ok()) return status;
  fs::File file;
  status = open_to_store(*folder, name, s, &file, warned);
  if (!status.ok()) return status;
  fs::FileInfo opened;
  fs::Result r = fs::info(file, &opened);
  if (!r.ok()) return Status::from_fs(kSourceUnreadable, s->path, "cannot stat", r);
  if (!fs::same_file_unchanged(s->info, opened)) return changed(*s);

  const uint64_t size = s->info.size;
  const EntryMeta meta = entry_meta(*s, o.level);
  Progress progress(o.progress && !o.quiet, s->entry, size);
  WrittenEntry written;
  status = from_zip_error(writer->begin_entry(meta));
  if (status.ok())
    status = deflate_entry(writer, file, *s, size, o, &progress, scratch, &written);
  progress.finish();
  if (!status.ok()) return status;
  s->stored_size = written.compressed_size;

  fs::FileInfo after, named;
  if (!fs::info(file, &after).ok() || !fs::info_in(*folder, name, &named).ok() ||
      !fs::same_file_unchanged(s->info, after) || !fs::same_file_unchanged(s->named, named))
    return changed(*s);
  if (!still_unwritten(*s, file)) return changed(*s);
  if (hold && s->guarded) s->held = std::move(file);
  return Status::success();
}

// Before the commit: no source still held has been opened for writing (a
// writer that opened one is taken to have changed it).
Status check_still_unwritten(const std::vector<Source>& sources) {
  for (const Source& s : sources)
    if (s.held.valid() && !still_unwritten(s, s.held)) return changed(s);
  return Status::success();
}

// Checks the new entries' central headers before they go out: one per
// source, in order, each with the source's name and size, the compressed
// size stored, and an offset in order after `start`.  What is wrong fails
// the update, which is then rolled back.
Status check_new_headers(const std::string& headers, uint64_t start,
                         const std::vector<Source>& sources, const AddOptions& o) {
  size_t i = 0;
  bool good = true;
  uint64_t after = start;
  std::string what;
  bool parsed = parse_central_directory(
      reinterpret_cast<const unsigned char*>(headers.data()), headers.size(), &what,
      [&](size_t, ZipEntry&& e) {
        const Source* s = i < sources.size() ? &sources[i] : nullptr;
        good = good && s != nullptr && e.name == s->entry && e.size == s->info.size &&
               e.compressed_size == s->stored_size && e.local_offset >= after;
        after = e.local_offset + 1;
        ++i;
      });
  if (!parsed || !good || i != sources.size())
    return Status::failure(kWriteFailed, o.archive, "the index to be written is not what was meant");
  return Status::success();
}

// Writes the sources as new entries through `out`, then the index, and
// syncs the archive.  For an append, `old` is the archive's index as read
// and checked: the entries go where its central directory began, which is
// then written back after them with its comment (its bytes are taken from
// old->tail).  For a new archive `old` is null and everything is written
// from offset 0.
Status write_entries(ArchiveOutput* out, ZipIndex* old, std::vector<Source>* sources,
                     const AddOptions& o) {
  ZipWriterOptions options;
  if (old != nullptr) {
    options.start = old->cd_offset;
    options.old_count = old->entries.size();
    options.comment = old->comment;
    old->tail.resize(static_cast<size_t>(old->cd_size));
    options.old_directory = std::move(old->tail);
  }
  const uint64_t start = options.start;
  ZipWriter writer(out, std::move(options));
  SourceFolders folders;
  DeflateScratch scratch;
  bool warned = false;
  for (size_t i = 0; i < sources->size(); ++i) {
    Status status =
        write_entry(&writer, &(*sources)[i], o, &folders, i < kHeldSources, &scratch, &warned);
    if (!status.ok()) return status;
  }
  Status status = check_new_headers(writer.new_headers(), start, *sources, o);
  if (status.ok()) status = from_zip_error(writer.finish());
  // An old index longer than the new one (a Zip64 end record's extensible
  // data) would leave its last bytes, an end record, after the new end
  // records: the file is cut at its new end, within the journalled range,
  // whose rollback restores the old length.
  if (status.ok() && old != nullptr && writer.end() < old->file_size)
    status = from_zip_error(out->cut(writer.end()));
  if (!status.ok()) return status;
  status = from_zip_error(out->sync());
  return status.ok() ? check_still_unwritten(*sources) : status;
}

// Removes what dead runs left of new archives of this name: files of our
// exact temporary pattern (ARCHIVE.zipnt- and six of create_beside's
// random characters) that provably belong to no live run.
void remove_leftovers(const ArchivePlace& archive) {
  const fs::Folder& folder = archive.folder;
  if (!folder.file().valid()) return;
  const std::string prefix = archive.name + kTemporaryInfix;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto ours = [&](const std::string& name) {
    return name.compare(0, prefix.size(), prefix) == 0 &&
           fs::is_random_suffix(name.substr(std::min(prefix.size(), name.size())));
  };
  for (const std::string& path : fs::remove_dead_leftovers(folder, ours, now))
    note(path, "removed, left by a run that did not finish");
}

// Whether the archive grants group or other bits that would let someone
// read a source they could not read where it is (narrowed_bits, for the
// archive's group and folders); *mode is then the mode it must have to
// take them.
bool must_narrow(const std::string& path, const fs::FileInfo& archive,
                 const std::vector<Source>& sources, uint32_t* mode) {
  const uint32_t wider =
      archive.mode & kOthersBits & ~narrowed_bits(sources, archive.group, folder_reach(path));
  *mode = archive.mode & 0777 & ~wider;
  return wider != 0;
}

// Copies the first `size` bytes of the archive to the file `to`.
Status copy_prefix(const fs::File& from, const fs::File& to, uint64_t size) {
  std::vector<char> buffer(kChunk);
  fs::Writeback writeback(to);
  for (uint64_t done = 0; done < size;) {
    const size_t n = size - done < kChunk ? static_cast<size_t>(size - done) : kChunk;
    fs::Result r = fs::read_exact(from, buffer.data(), n, done);
    if (!r.ok()) return Status::from_fs(exit_code_for(r, kBadArchive), from.path(), "cannot read", r);
    r = fs::write_at(to, buffer.data(), n, done);
    if (!r.ok()) return Status::from_fs(exit_code_for(r, kWriteFailed), to.path(), "cannot write", r);
    done += n;
    writeback.written_to(done);
  }
  return Status::success();
}

// Stores sources more private than the archive.  Narrowing the archive's
// mode would not do: a process that opened it before reads what is then
// appended through the descriptor it holds.  So the archive is written
// anew beside it, as a new archive is: under a temporary name, created with
// the narrowed mode (never a set-user-ID, set-group-ID or sticky bit) and
// given the archive's owner and group, locked; its bytes up to the index
// copied, the new entries and the index written after them as an append
// writes them, synced; then renamed over the archive, whose lock we hold,
// and the folder synced.  The archive is not touched, so no journal is
// needed (journal.h says what a crash leaves).  Sets *durable when the
// rename reached the disk.
Status rewrite_narrowed(const AddOptions& o, const LockedArchive& archive, ZipIndex* index,
                        std::vector<Source>* sources, uint32_t mode, bool* durable) {
  TemporaryArchive temporary;
  Status status = temporary.create(archive.place, mode);
  if (!status.ok()) return status;
  const fs::File& file = temporary.file();
  const std::string& temporary_path = temporary.path();
  fs::FileInfo created;
  fs::Result r = fs::info(file, &created);
  if (r.ok() && (created.owner != archive.info.owner || created.group != archive.info.group))
    r = fs::set_owner(file, archive.info.owner, archive.info.group);
  if (!r.ok())
    return Status::from_fs(kWriteFailed, o.archive,
                           "cannot give its owner and group to the archive written anew for a "
                           "more private file; nothing was changed",
                           r);
  r = fs::set_mode(file, mode);  // exactly, whatever the umask
  if (!r.ok()) return Status::from_fs(kWriteFailed, temporary_path, "cannot set its permissions", r);

  status = copy_prefix(archive.file, file, index->cd_offset);
  if (!status.ok()) return status;
  PlainOutput out(file);
  status = write_entries(&out, index, sources, o);
  if (!status.ok()) return status;
  fs::FileInfo named;
  if (!fs::info_in(archive.place.folder, archive.place.name, &named).ok() ||
      !fs::same_file(named, archive.info))
    return Status::failure(kOtherFailure, o.archive,
                           "was replaced by another file while it was written anew; nothing was "
                           "changed");
  status = temporary.publish(archive.place, true, "replace");
  if (!status.ok()) return status;
  char text[160];
  std::snprintf(text, sizeof text,
                "written anew with permissions %04o (it had %04o), as what is stored in it is "
                "more private; a process that had it open keeps the old file",
                mode, archive.info.mode);
  warn(o.archive, text);
  r = archive.place.sync_folder();
  *durable = r.ok();
  return Status::success();
}

// Appends to the open, locked archive.  Sets *durable when the commit
// reached the disk.
Status append(const AddOptions& o, LockedArchive* archive, std::vector<Source>* sources,
              bool* durable) {
  ZipIndex index;
  ZipError read = read_index(archive->file, &index);
  if (read.ok()) read = check_writable(index, o.archive);
  Status status = from_zip_error(read);
  if (!status.ok()) return status;
  // Names are compared as the readers give them back (entry_names.h: the
  // UTF-8 flag or code page 437, the Unicode Path field, no leading '/'),
  // and as the platform compares them (name_rules.h): an entry that any
  // reader would extract under a new name's any reading is that name.
  auto keys = [](const std::string& name, uint16_t flags, const std::string& unicode) {
    std::vector<std::string> k;
    for (const std::string& n : names_as_read(name, flags, unicode)) k.push_back(entry_key(n));
    return k;
  };
  std::unordered_set<std::string> wanted;
  std::unordered_map<std::string, std::string> present;  // key: the name stored
  for (const Source& s : *sources)
    for (const std::string& k : keys(s.entry, name_flags(s.entry), "")) wanted.insert(k);
  for (const ZipEntry& e : index.entries)
    for (const std::string& k : keys(e.name, e.flags, e.unicode_path))
      if (wanted.count(k) != 0) present.emplace(k, e.name);
  for (const Source& s : *sources) {
    auto stored = present.end();
    for (const std::string& k : keys(s.entry, name_flags(s.entry), ""))
      if (stored == present.end()) stored = present.find(k);
    if (stored != present.end())
      return Status::failure(kEntryExists, o.archive,
                             s.entry + " is already in the archive" +
                                 (stored->second == s.entry ? "" : " as " + stored->second) +
                                 "; nothing was changed");
    if (fs::same_file(s.info, archive->info))
      return Status::failure(kUsage, s.path, "is the archive itself");
  }
  status = readers_gain(o.archive, archive->info, *sources);
  if (!status.ok()) return status;
  remove_leftovers(archive->place);
  uint32_t narrowed = 0;
  if (must_narrow(o.archive, archive->info, *sources, &narrowed))
    return rewrite_narrowed(o, *archive, &index, sources, narrowed, durable);

  Journal journal(archive->place, archive->file);
  const std::string first =
      sources->empty() ? std::string()
                       : first_local_header_bytes(entry_meta(sources->front(), o.level), index.cd_offset);
  status = from_zip_error(journal.begin(index.cd_offset, index.file_size, first, index.tail));
  if (!status.ok()) return status;
  status = write_entries(&journal, &index, sources, o);
  if (!status.ok()) {
    Status undo = from_zip_error(journal.roll_back());
    if (!undo.ok()) report(undo);
    return status;
  }
  return from_zip_error(journal.commit(durable));
}

// Creates the archive whole under a temporary name.  Sets *appeared when a
// file of the archive's name turned up meanwhile (it is left alone), and
// *durable when the new name reached the disk.
// `place` is where open_locked found no archive.
Status create(const AddOptions& o, const ArchivePlace& place, std::vector<Source>* sources,
              bool* appeared, bool* durable) {
  remove_leftovers(place);
  Status status = from_zip_error(set_aside_stale_journal(place));
  if (!status.ok()) return status;
  TemporaryArchive temporary;
  status = temporary.create(place, 0600 | shared_bits(*sources));
  // The group it took (ours, or a set-group-ID folder's) is judged too.
  if (status.ok())
    status = temporary.narrow(narrowed_bits(*sources, temporary.group(), folder_reach(o.archive)));
  if (!status.ok()) return status;

  PlainOutput out(temporary.file());
  status = write_entries(&out, nullptr, sources, o);
  if (!status.ok()) return status;
  status = temporary.publish(place, false, "create", appeared);
  if (*appeared) return Status::success();
  if (!status.ok()) return status;
  fs::Result r = place.sync_folder();
  *durable = r.ok();
  if (!r.ok())
    warn(o.archive, "created, but its folder cannot be synced", r);
  return Status::success();
}

// Whether a stored source, `name` in `folder`, may be removed: no writer
// has opened it since it was stored.  One whose descriptor was not kept is
// opened with the guard again, which refuses it while a writer has it open.
Status removable(const fs::Folder& folder, const std::string& name, Source* s) {
  const Status written = Status::failure(
      kSourceChanged, s->path, "was opened for writing by another process after it was stored; kept");
  if (s->guarded && !s->held.valid()) {
    fs::Result r = fs::open_in(folder, name, fs::Access::kReadNoWriters, &s->held);
    if (r.error == fs::Error::kBusy) return written;
    if (!r.ok() && r.error != fs::Error::kUnsupported)
      return Status::from_fs(kSourceChanged, s->path, "stored, but cannot be opened again (kept)", r);
  }
  if (s->held.valid() && !fs::no_writers_since(s->held).ok()) return written;
  return Status::success();
}

// Removes a stored source, `name` in `folder`, if that name still leads to
// the file that was stored (a symbolic link is removed, not what it points
// to).
Status remove_stored(const fs::Folder& folder, const std::string& name, const Source& s) {
  fs::FileInfo named;
  fs::Result r = fs::info_in(folder, name, &named);
  if (!r.ok() || !fs::same_file_unchanged(s.named, named))
    return Status::failure(kSourceChanged, s.path, "changed after it was stored; kept");
  if (!(r = fs::remove_in(folder, name)).ok())
    return Status::from_fs(kWriteFailed, s.path, "stored, but cannot be removed (kept)", r);
  if (!(r = fs::sync_folder(folder)).ok())
    // The file is safely stored either way: should the removal be lost,
    // it comes back, and storing it again is refused as a duplicate.
    warn(s.path, "removed, but its folder cannot be synced", r);
  return Status::success();
}

// -m: each source goes if no writer opened it since it was stored, its
// guard held to the removal, in the folder walked to again (see
// SourceFolders).  Failures after the first are reported here; the first is
// returned.
Status remove_sources(std::vector<Source>* sources) {
  Status first;
  SourceFolders folders;
  for (Source& s : *sources) {
    const fs::Folder* folder = nullptr;
    std::string name;
    Status status = folders.open(s.path, &folder, &name);
    if (!status.ok())
      status = Status::failure(kSourceChanged, s.path,
                               "changed after it was stored (" + status.reason + "); kept");
    if (status.ok()) status = removable(*folder, name, &s);
    if (status.ok()) status = remove_stored(*folder, name, s);
    s.held.close();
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
    std::fprintf(out, "zipnt: %s: stored %s (%llu bytes, deflated %u%%)\n",
                 text::printable(o.archive).c_str(), text::printable(s.entry).c_str(),
                 static_cast<unsigned long long>(size), saved);
  }
}

}  // namespace

Status add_files(const AddOptions& o, std::FILE* out) {
  std::vector<Source> sources;
  Status status = check_sources(o.files, &sources);
  if (!status.ok()) return status;
  bool durable = false;
  // A name that keeps appearing and vanishing under us (a dangling symbolic
  // link makes creation fail and opening find nothing) ends the run.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kOpenAttempts)
      return Status::failure(kOtherFailure, o.archive, "keeps changing while it is opened");
    LockedArchive archive;
    status = open_locked(o.archive, false, o.wait_ms, &archive);
    if (status.ok()) {
      status = append(o, &archive, &sources, &durable);
      break;
    }
    if (!archive.missing) return status;
    bool appeared = false;
    status = create(o, archive.place, &sources, &appeared, &durable);
    if (!status.ok() || !appeared) break;
    // Another run created the archive first: start again and append to it.
  }
  if (!status.ok()) return status;
  if (!o.quiet) print_summary(o, sources, out);
  if (!durable)
    return Status::failure(kWriteFailed, o.archive,
                           "stored, but not yet safely on disk (its folder cannot be synced); "
                           "the files were kept");
  return o.move ? remove_sources(&sources) : Status::success();
}

}  // namespace zipnt
