#include "zip_index.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "checked.h"
#include "little_endian.h"
#include "entry_names.h"
#include "records.h"
#include "zip_format.h"

namespace zipnt {

namespace {

// The directory is read in pieces of this size.
const size_t kDirectoryPiece = 1 << 20;

// Where the end records say the central directory is.
struct EndRecords {
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  uint64_t start = 0;  // the first byte of the end records
  size_t comment_size = 0;  // the archive's comment ends the file
};

// The archive open on `file` is not one, or not one we read.
ZipError damaged(const fs::File& file, const std::string& what) {
  return ZipError::make(ZipError::Kind::kDamaged, file.path(), "not a valid zip archive: " + what);
}

ZipError read_error(const fs::File& file, const char* what, const fs::Result& r) {
  if (r.error == fs::Error::kShortRead)
    return damaged(file, std::string(what) + " lies past the end of the file");
  return ZipError::make(ZipError::Kind::kRead, file.path(), std::string("cannot read ") + what, r);
}

// Records the first reason why other readers may read the archive otherwise.
void odd(ZipIndex* index, const std::string& why) {
  if (index->unwritable.empty()) index->unwritable = why;
}

// The end record in the last `size` bytes of an archive: the one whose
// comment runs to the last byte.  Returns its offset in `tail`, or SIZE_MAX
// (with *twice set when a comment holds another such record, which makes
// readers differ on which one they take).
size_t find_end_record(const unsigned char* tail, size_t size, bool* twice) {
  *twice = false;
  size_t found = SIZE_MAX;
  for (size_t at = size < kEndRecordSize ? 0 : size - kEndRecordSize + 1; at-- > 0;) {
    EndRecord r;
    if (!decode_end_record(tail + at, &r) || at + kEndRecordSize + r.comment_length != size)
      continue;
    if (found != SIZE_MAX) *twice = true;
    found = at;
  }
  return found;
}

// True when an end record's signature lies in `tail` past `at`: the readers
// that take the last signature in the file take that one.
bool later_end_signature(const unsigned char* tail, size_t size, size_t at) {
  for (size_t i = at + 4; i + 4 <= size; ++i)
    if (le32(tail + i) == kEndRecord) return true;
  return false;
}

// The Zip64 end record `z` against the end record `r` it extends: what
// the 32-bit fields hold must agree.
bool zip64_agrees(const Zip64EndRecord& z, const EndRecord& r) {
  auto agrees16 = [](uint16_t v, uint64_t wide) { return v == k16 || v == wide; };
  auto agrees32 = [](uint32_t v, uint64_t wide) { return v == k32 || v == wide; };
  return agrees16(r.disk_entries, z.disk_entries) && agrees16(r.entries, z.entries) &&
         agrees32(r.directory_size, z.directory_size) &&
         agrees32(r.directory_offset, z.directory_offset);
}

// Finds the end record that ends the file exactly (its comment runs to the
// last byte) and, where it points to them, the Zip64 records before it.
// What makes other readers take another end record, or read these
// otherwise, is noted in index->unwritable.
ZipError read_end_records(const fs::File& file, uint64_t size,
                        EndRecords* end, ZipIndex* index) {
  if (size == 0) return damaged(file, "the file is empty");
  if (size < kEndRecordSize) return damaged(file, "the file is too short");
  size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kLongestEndRecord));
  std::vector<unsigned char> tail(tail_size);
  fs::Result read = fs::read_exact(file, tail.data(), tail_size, size - tail_size);
  if (!read.ok()) return read_error(file, "the end", read);

  bool twice = false;
  const size_t at = find_end_record(tail.data(), tail_size, &twice);
  if (twice) return damaged(file, "more than one end of central directory record");
  if (at == SIZE_MAX) return damaged(file, "no end of central directory record");
  if (later_end_signature(tail.data(), tail_size, at))
    odd(index, "its comment holds an end of central directory signature");
  EndRecord r;
  decode_end_record(&tail[at], &r);
  uint64_t eocd = size - tail_size + at;
  if (r.disk != 0 || r.directory_disk != 0 || r.disk_entries != r.entries)
    return damaged(file, "archives split over several disks are not supported");
  end->entries = r.entries;
  end->cd_size = r.directory_size;
  end->cd_offset = r.directory_offset;
  end->start = eocd;
  end->comment_size = r.comment_length;

  unsigned char bytes[kLocatorSize];
  Zip64Locator locator;
  if (eocd >= kLocatorSize) {
    read = fs::read_exact(file, bytes, kLocatorSize, eocd - kLocatorSize);
    if (!read.ok()) return read_error(file, "the Zip64 end locator", read);
  }
  if (eocd < kLocatorSize || !decode_locator(bytes, &locator)) {
    if (end->cd_offset == k32 || end->cd_size == k32)
      return damaged(file, "Zip64 end records are missing");
    return ZipError::none();
  }
  const uint64_t record_at = locator.record_offset;
  if (locator.record_disk != 0 || locator.disks > 1)
    return damaged(file, "archives split over several disks are not supported");
  if (locator.disks == 0) odd(index, "its Zip64 end locator counts no disk");
  uint64_t record_end = 0;
  if (!checked::fits(record_at, kZip64EndRecordSize, eocd - kLocatorSize))
    return damaged(file, "bad Zip64 end of central directory record");
  unsigned char record[kZip64EndRecordSize];
  read = fs::read_exact(file, record, sizeof record, record_at);
  if (!read.ok()) return read_error(file, "the Zip64 end record", read);
  Zip64EndRecord z;
  if (!decode_zip64_end_record(record, &z) ||
      !checked::add(record_at + zip64_end::kRestFrom, z.rest_size, &record_end) ||
      record_end != eocd - kLocatorSize)
    return damaged(file, "bad Zip64 end of central directory record");
  if (z.disk != 0 || z.directory_disk != 0 || z.disk_entries != z.entries)
    return damaged(file, "archives split over several disks are not supported");
  if (!zip64_agrees(z, r)) odd(index, "its Zip64 end record and its end record disagree");
  end->entries = z.entries;
  end->cd_size = z.directory_size;
  end->cd_offset = z.directory_offset;
  end->start = record_at;
  return ZipError::none();
}

enum class Parsed { kEntry, kNeedMore, kBad };

// Parses the central header at `h`, of which `avail` bytes are at hand:
// kEntry with its length in *total, kNeedMore when the header runs past
// `avail`, or kBad with *what set.
Parsed parse_header(const unsigned char* h, size_t avail, size_t* total, ZipEntry* e,
                    std::string* what) {
  if (avail >= 4 && le32(h) != kCentralHeader) {
    *what = "bad central directory entry";
    return Parsed::kBad;
  }
  CentralHeader c;
  if (decode_central_header(h, avail, &c, total) != Decoded::kWhole) return Parsed::kNeedMore;
  e->flags = c.flags;
  e->method = c.method;
  e->dos_time = c.dos_time;
  e->dos_date = c.dos_date;
  e->crc = c.crc;
  e->compressed_size = c.compressed_size;
  e->size = c.size;
  e->local_offset = c.local_offset;
  e->name = std::move(c.name);
  e->unicode_path = unicode_path(c.extra, e->name);
  bool runs_past = false;
  const Zip64Extra zip64 =
      apply_zip64_extra(reinterpret_cast<const unsigned char*>(c.extra.data()), c.extra.size(),
                        {&e->size, &e->compressed_size, &e->local_offset}, &runs_past);
  if (zip64 == Zip64Extra::kShort ||
      (zip64 == Zip64Extra::kAbsent &&
       (e->size == k32 || e->compressed_size == k32 || e->local_offset == k32))) {
    *what = "bad Zip64 field in entry " + e->name;
    return Parsed::kBad;
  }
  if (e->method == kDeflated) e->blocks = decode_block_table(c.extra, e->compressed_size, e->size);
  const size_t name_len = e->name.size();
  // A NUL ends the name for readers in C (unzip, bsdtar) and for Python's
  // zipfile: "a.log\0old" is read back as a.log.
  const bool nul = e->name.find('\0') != std::string::npos ||
                   e->unicode_path.find('\0') != std::string::npos;
  e->odd = c.disk_start != 0 ? "lies on another disk"
           : name_len == 0   ? "has no name"
           : nul             ? "has a NUL byte in its name"
           : runs_past       ? "has an extra field that runs past its end"
                             : nullptr;
  return Parsed::kEntry;
}

const char* need_more_what(size_t avail) {
  return avail < kCentralHeaderSize ? "bad central directory entry"
                                    : "central directory entry runs past its end";
}

}  // namespace

bool parse_central_directory(const unsigned char* cd, size_t size, std::string* what,
                             const std::function<void(size_t at, ZipEntry&& entry)>& visit) {
  for (size_t at = 0; at < size;) {
    ZipEntry e;
    size_t total = 0;
    Parsed parsed = parse_header(cd + at, size - at, &total, &e, what);
    if (parsed == Parsed::kNeedMore) *what = need_more_what(size - at);
    if (parsed != Parsed::kEntry) return false;
    visit(at, std::move(e));
    at += total;
  }
  return true;
}

namespace {

// Whether `e` lies before the directory at `cd_offset`, as far as the
// directory alone tells.
bool fits_before(const ZipEntry& e, uint64_t cd_offset) {
  uint64_t data_at = 0;
  return checked::add(e.local_offset, kLocalHeaderSize + e.name.size(), &data_at) &&
         checked::fits(data_at, e.compressed_size, cd_offset);
}

ZipError unfit(const fs::File& file, const std::string& name) {
  return damaged(file, "entry " + name + " does not fit before the central directory");
}

// Whether the data of `e` could reach the directory at `cd_offset` for
// all the directory tells: its local header's name and extra field (at
// most 65535 bytes each, their lengths the local header's) could take it
// there.
bool near_directory(const ZipEntry& e, uint64_t cd_offset) {
  // No sum overflows: fits_before placed it before the directory.
  return e.local_offset + kLocalHeaderSize + e.compressed_size + 2 * 0xffff > cd_offset;
}

// What the local header of `e` (where a whole one lies at its offset,
// before the directory) says that the directory alone does not, its fixed
// part read once for both:
// - with `bounds`, *inside is set when it puts the data past the
//   directory's start, which an append overwrites: its extra field's
//   length is the local header's alone;
// - *other is set when it names the entry otherwise than the directory
//   does, by its name field or by a Unicode Path field of its own.  bsdtar
//   takes the local header's name, the other readers the directory's, so
//   the duplicate rule, which reads the directory, would not see that name.
// What else a local header says is checked by whoever reads the entry.
ZipError check_local_record(const fs::File& file, const ZipEntry& e, uint64_t cd_offset,
                            bool bounds, bool* inside, bool* other) {
  unsigned char h[kLocalHeaderSize];
  *inside = *other = false;
  if (!checked::fits(e.local_offset, kLocalHeaderSize, cd_offset)) return ZipError::none();
  fs::Result r = fs::read_exact(file, h, sizeof h, e.local_offset);
  if (!r.ok()) return read_error(file, "a local header", r);
  LocalHeader local;
  size_t name_len = 0, extra_len = 0;
  if (!decode_local_fixed(h, &local, &name_len, &extra_len)) return ZipError::none();
  const uint64_t data_at = e.local_offset + kLocalHeaderSize + name_len + extra_len;
  if (bounds) *inside = !checked::fits(data_at, e.compressed_size, cd_offset);
  if (!checked::fits(e.local_offset + kLocalHeaderSize, name_len + extra_len, cd_offset))
    return ZipError::none();
  std::string rest(name_len + extra_len, '\0');
  r = fs::read_exact(file, &rest[0], rest.size(), e.local_offset + kLocalHeaderSize);
  if (!r.ok()) return read_error(file, "a local header", r);
  const std::string name = rest.substr(0, name_len);
  const std::string path = unicode_path(rest.substr(name_len), name);
  *other = name != e.name || (!path.empty() && path != e.unicode_path);
  return ZipError::none();
}

// Every entry, as far as the directory alone tells, lies before the
// directory, and no two overlap; the one stored last (the one an append
// writes after) is checked against its local header too, and every local
// header's names (name field, Unicode Path) against the directory's.  Each other one
// whose local extra field could take its data into the directory has its
// local header's lengths read: one that does is noted in
// index->unwritable (an append would overwrite its data).  The rest of
// their local headers is checked by whoever reads them.
ZipError check_entries_fit(const fs::File& file, ZipIndex* index) {
  const ZipEntry* last = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(index->entries.size());
  for (const ZipEntry& e : index->entries) {
    if (!fits_before(e, index->cd_offset)) return unfit(file, e.name);
    // No sum overflows: fits_before placed it before the directory.
    spans.emplace_back(e.local_offset,
                       e.local_offset + kLocalHeaderSize + e.name.size() + e.compressed_size);
    if (e.odd != nullptr)
      odd(index, (e.name.empty() ? std::string("an entry") : "entry " + e.name) + " " + e.odd);
    if (last == nullptr || e.local_offset > last->local_offset) last = &e;
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) {
      odd(index, "two of its entries overlap");
      break;
    }
  // The first entry of each kind is named, data past the directory's start
  // before another name.
  std::string inside_why, other_why;
  for (const ZipEntry& e : index->entries) {
    const bool bounds = &e != last && near_directory(e, index->cd_offset);
    bool inside = false, other = false;
    ZipError error = check_local_record(file, e, index->cd_offset, bounds, &inside, &other);
    if (!error.ok()) return error;
    if (inside && inside_why.empty())
      inside_why = "the local header of entry " + e.name + " puts its data past the directory's start";
    if (other && other_why.empty())
      other_why = "the local header of entry " + e.name + " gives it another name";
  }
  if (!inside_why.empty()) odd(index, inside_why);
  if (!other_why.empty()) odd(index, other_why);
  uint64_t data_at = 0;
  return last == nullptr ? ZipError::none()
                         : check_local_header(file, *last, index->cd_offset, &data_at);
}

// Reads the `size` bytes of directory at `from` in pieces, parsing each
// header as it arrives, so that a directory that lies about its size is
// refused at its first bad header, before memory is taken for the rest.
// Calls `visit` with each entry and its header's offset from `from`, until
// it returns false; counts them in *count, refusing more than `most`.  Only
// the piece at hand (kDirectoryPiece and what is left of the header before
// it) is held; the whole directory is kept in *keep too when set.
ZipError walk_pieces(const fs::File& file, uint64_t from, uint64_t size,
                   uint64_t most, std::string* keep, uint64_t* count, const EntryVisit& visit) {
  // A header that needs more is shorter than the longest, and what is kept
  // of it never runs past the directory.
  const size_t capacity =
      static_cast<size_t>(std::min<uint64_t>(size, kDirectoryPiece + kLongestCentralHeader));
  std::unique_ptr<unsigned char[]> buf(new unsigned char[capacity]);  // filled only by reads
  uint64_t read_to = 0, base = 0;  // bytes read; the offset of buf[0]
  size_t held = 0, at = 0;  // bytes in buf; the header at hand
  ZipEntry e;
  std::string what;
  *count = 0;
  while (base + at < size) {
    size_t total = 0;
    Parsed parsed = parse_header(buf.get() + at, held - at, &total, &e, &what);
    if (parsed == Parsed::kBad) return damaged(file, what);
    if (parsed == Parsed::kNeedMore) {
      if (read_to == size) return damaged(file, need_more_what(held - at));
      std::memmove(buf.get(), buf.get() + at, held - at);
      held -= at;
      base += at;
      at = 0;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kDirectoryPiece, size - read_to));
      fs::Result r = fs::read_exact(file, buf.get() + held, n, from + read_to);
      if (!r.ok()) return read_error(file, "the central directory", r);
      if (keep != nullptr) keep->append(reinterpret_cast<const char*>(buf.get() + held), n);
      held += n;
      read_to += n;
      continue;
    }
    if (*count == most)
      return damaged(file, "the central directory holds more entries than the end record announces");
    ++*count;
    if (!visit(base + at, e)) break;
    at += total;
  }
  return ZipError::none();
}

ZipError count_mismatch(const fs::File& file, uint64_t held, uint64_t announced) {
  return damaged(file, "the central directory holds " + std::to_string(held) +
                           " entries, the end record announces " + std::to_string(announced));
}

// The end records and where they place the directory, checked as far as
// they alone tell.  What only an update needs is noted in index->unwritable.
ZipError locate_directory(const fs::File& file, EndRecords* end,
                        ZipIndex* index) {
  fs::FileInfo info;
  fs::Result r = fs::info(file, &info);
  if (!r.ok()) return ZipError::make(ZipError::Kind::kDamaged, file.path(), "cannot stat", r);
  *index = ZipIndex();
  index->file_size = info.size;
  ZipError status = read_end_records(file, index->file_size, end, index);
  if (!status.ok()) return status;
  if (end->cd_offset > end->start || end->cd_offset + end->cd_size != end->start)
    return damaged(file, "the central directory does not end where the end records begin");
  // Each entry takes at least one central header, and at most one with a
  // name, an extra field and a comment of 65535 bytes each.
  if (end->entries > end->cd_size / kCentralHeaderSize)
    return damaged(file, "the end record announces more entries than the directory can hold");
  if (end->cd_size / kLongestCentralHeader > end->entries)
    return damaged(file, "the directory is larger than the entries the end record announces");
  index->cd_offset = end->cd_offset;
  index->cd_size = end->cd_size;
  return ZipError::none();
}

}  // namespace

ZipError read_index(const fs::File& file, ZipIndex* index) {
  EndRecords end;
  ZipError status = locate_directory(file, &end, index);
  if (!status.ok()) return status;
  uint64_t count = 0;
  status = walk_pieces(file, end.cd_offset, end.cd_size, end.entries, &index->tail, &count,
                       [&](uint64_t, const ZipEntry& e) {
                         index->entries.push_back(e);
                         return true;
                       });
  if (!status.ok()) return status;
  if (count != end.entries) return count_mismatch(file, count, end.entries);
  // The end records and the comment: at most 65535 + 98 bytes.
  std::string& tail = index->tail;
  const size_t records = static_cast<size_t>(index->file_size - end.start);
  tail.resize(tail.size() + records);
  fs::Result r = fs::read_exact(file, &tail[tail.size() - records], records, end.start);
  if (!r.ok()) return read_error(file, "the end records", r);
  index->comment = tail.substr(tail.size() - end.comment_size);
  return check_entries_fit(file, index);
}

ZipError scan_index(const fs::File& file, ZipDirectory* dir,
                  const std::function<void(uint64_t at, const ZipEntry& entry)>& visit) {
  EndRecords end;
  ZipIndex index;
  ZipError status = locate_directory(file, &end, &index);
  if (!status.ok()) return status;
  *dir = ZipDirectory{index.file_size, end.cd_offset, end.cd_size, end.entries};
  // What check_entries_fit checks, kept as one entry and one name.
  ZipEntry last;
  bool any = false, all_fit = true;
  std::string first_unfit;
  uint64_t count = 0;
  status = walk_pieces(file, end.cd_offset, end.cd_size, end.entries, nullptr, &count,
                       [&](uint64_t at, const ZipEntry& e) {
                         if (all_fit && !fits_before(e, end.cd_offset)) {
                           all_fit = false;
                           first_unfit = e.name;
                         }
                         if (!any || e.local_offset > last.local_offset) last = e;
                         any = true;
                         visit(at, e);
                         return true;
                       });
  if (!status.ok()) return status;
  if (count != end.entries) return count_mismatch(file, count, end.entries);
  if (!all_fit) return unfit(file, first_unfit);
  uint64_t data_at = 0;
  return any ? check_local_header(file, last, end.cd_offset, &data_at) : ZipError::none();
}

ZipError walk_directory(const fs::File& file, const ZipDirectory& dir,
                      const EntryVisit& visit) {
  bool stopped = false;
  uint64_t count = 0;
  ZipError status = walk_pieces(file, dir.cd_offset, dir.cd_size, dir.entries, nullptr, &count,
                              [&](uint64_t at, const ZipEntry& e) {
                                stopped = !visit(at, e);
                                return !stopped;
                              });
  if (status.ok() && !stopped && count != dir.entries)
    return count_mismatch(file, count, dir.entries);
  return status;
}

ZipError read_central_entry(const fs::File& file, const ZipDirectory& dir,
                          uint64_t at, ZipEntry* e) {
  std::vector<unsigned char> h(kCentralHeaderSize);
  std::string what;
  size_t total = 0;
  for (;;) {
    if (!checked::fits(at, h.size(), dir.cd_size))
      return damaged(file, "central directory entry runs past its end");
    fs::Result r = fs::read_exact(file, h.data(), h.size(), dir.cd_offset + at);
    if (!r.ok()) return read_error(file, "the central directory", r);
    Parsed parsed = parse_header(h.data(), h.size(), &total, e, &what);
    if (parsed == Parsed::kEntry) return ZipError::none();
    if (parsed == Parsed::kBad) return damaged(file, what);
    h.resize(total);
  }
}

ZipError check_writable(const ZipIndex& index, const std::string& path) {
  if (index.unwritable.empty()) return ZipError::none();
  return ZipError::make(ZipError::Kind::kDamaged, path,
                        "not written to: " + index.unwritable +
                            ", which other readers read otherwise; nothing was changed");
}

bool ends_with_end_records(const std::string& tail, uint64_t cd_offset) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(tail.data());
  const size_t size = tail.size();
  const size_t search = std::min<size_t>(size, kLongestEndRecord);
  bool twice = false;
  size_t at = find_end_record(t + size - search, search, &twice);
  if (twice || at == SIZE_MAX) return false;
  at += size - search;
  EndRecord r;
  decode_end_record(t + at, &r);
  uint64_t entries = r.entries, cd_size = r.directory_size, offset = r.directory_offset, start = at;
  Zip64Locator l;
  if (at >= kLocatorSize && decode_locator(t + at - kLocatorSize, &l)) {
    const uint64_t record_at = l.record_offset;
    Zip64EndRecord z;
    if (record_at < cd_offset || !checked::fits(record_at - cd_offset, kZip64EndRecordSize, at) ||
        !decode_zip64_end_record(t + (record_at - cd_offset), &z))
      return false;
    entries = z.entries;
    cd_size = z.directory_size;
    offset = z.directory_offset;
    start = record_at - cd_offset;
  }
  return offset == cd_offset && cd_size == start && entries <= cd_size / kCentralHeaderSize;
}

ZipError check_local_header(const fs::File& file, const ZipEntry& e,
                          uint64_t cd_offset, uint64_t* data_at) {
  unsigned char h[kLocalHeaderSize];
  if (!checked::fits(e.local_offset, kLocalHeaderSize, cd_offset))
    return damaged(file, "no local header for entry " + e.name);
  fs::Result r = fs::read_exact(file, h, sizeof h, e.local_offset);
  if (!r.ok()) return read_error(file, "a local header", r);
  LocalHeader local;
  size_t name_len = 0, extra_len = 0;
  if (!decode_local_fixed(h, &local, &name_len, &extra_len))
    return damaged(file, "no local header for entry " + e.name);
  *data_at = e.local_offset + kLocalHeaderSize + name_len + extra_len;
  if (name_len != e.name.size() || !checked::fits(*data_at, e.compressed_size, cd_offset))
    return unfit(file, e.name);
  if (e.name.empty()) return ZipError::none();
  std::string name(e.name.size(), '\0');
  r = fs::read_exact(file, &name[0], name.size(), e.local_offset + kLocalHeaderSize);
  if (!r.ok()) return read_error(file, "a local header", r);
  if (name != e.name)
    return damaged(file, "the local header of entry " + e.name + " names another file");
  return ZipError::none();
}

}  // namespace zipnt
