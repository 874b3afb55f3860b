/*
 * Finds a zip archive's end records, loads everything from the central directory to the end of the
 * file, and turns the directory into a list of entries checked against the file's layout.
 * read_index drives this: the end records are searched backwards from the last byte, their offsets
 * must tie up exactly with where they were found, and only then is the directory parsed. Positions
 * and sizes read from the file are range-checked before they are used to reach data.
 * check_local_header also serves readers that are about to open a single entry, and takes the
 * directory's offset as the limit for its data.
 */
#include "zip_index.h"

#include <algorithm>
#include <cstring>

#include "checked.h"
#include "little_endian.h"

namespace zipnt {

namespace {

// Signatures as le32 reads them: 0x04034b50 lies in the file as the bytes 50 4b 03 04, "PK" and
// two more.
const uint32_t kLocalHeader = 0x04034b50;
const uint32_t kCentralHeader = 0x02014b50;
const uint32_t kEndRecord = 0x06054b50;
const uint32_t kZip64EndRecord = 0x06064b50;
const uint32_t kZip64Locator = 0x07064b50;
// The sizes cover only the fixed part of each record; names, extra fields and comments come on
// top.
const size_t kEndRecordSize = 22;
const size_t kLocatorSize = 20;
const size_t kZip64EndRecordSize = 56;
const size_t kCentralHeaderSize = 46;
const size_t kLocalHeaderSize = 30;

// Where the end records say the central directory is.
struct EndRecords {
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  // With Zip64 this is the Zip64 end record's offset, otherwise the end record's own; the
  // directory has to end exactly here.
  uint64_t start = 0;  // the first byte of the end records
  size_t comment_size = 0;  // the archive's comment ends the file
};

Status damaged(const std::string& path, const std::string& what) {
  return Status::failure(kBadArchive, path, "not a valid zip archive: " + what);
}

Status read_error(const std::string& path, const char* what, const fs::Result& r) {
  // A short read means an offset or length in the archive points beyond the file, so it counts as
  // damage rather than as an I/O failure.
  if (r.error == fs::Error::kShortRead)
    return damaged(path, std::string(what) + " lies past the end of the file");
  return Status::from_fs(exit_code_for(r, kBadArchive), path, std::string("cannot read ") + what,
                         r);
}

// Finds the end record that ends the file exactly (its comment runs to the
// last byte) and, where it points to them, the Zip64 records before it.
Status read_end_records(const fs::File& file, const std::string& path, uint64_t size,
                        EndRecords* end) {
  if (size == 0) return damaged(path, "the file is empty");
  if (size < kEndRecordSize) return damaged(path, "the file is too short");
  // A comment's length is a 16-bit field, so the record starts at most 22 + 65535 = 65557 bytes
  // before the end; a shorter file is read whole.
  size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndRecordSize + 0xffff));
  std::vector<unsigned char> tail(tail_size);
  fs::Result read = fs::read_exact(file, tail.data(), tail_size, size - tail_size);
  if (!read.ok()) return read_error(path, "the end", read);

  // The end record is the one whose comment runs to the last byte.  A
  // comment that holds another such record makes the archive ambiguous:
  // readers differ on which one they take.
  size_t at = tail_size - kEndRecordSize, found = SIZE_MAX;
  // In a tail of 122 bytes the scan starts at 100; a record at 90 matches if its comment length is
  // 10, since 90 + 22 + 10 = 122. It goes on down to 0 after a match, which is how a second one is
  // noticed.
  for (;; --at) {
    const unsigned char* r = &tail[at];
    if (le32(r) == kEndRecord && at + kEndRecordSize + le16(r + 20) == tail_size) {
      if (found != SIZE_MAX) return damaged(path, "more than one end of central directory record");
      found = at;
    }
    // `at` is unsigned, so the loop must leave here, before --at would wrap.
    if (at == 0) break;
  }
  if (found == SIZE_MAX) return damaged(path, "no end of central directory record");
  at = found;
  const unsigned char* r = &tail[at];
  uint64_t eocd = size - tail_size + at;
  if (le16(r + 4) != 0 || le16(r + 6) != 0 || le16(r + 8) != le16(r + 10))
    return damaged(path, "archives split over several disks are not supported");
  end->entries = le16(r + 10);
  end->cd_size = le32(r + 12);
  end->cd_offset = le32(r + 16);
  end->start = eocd;
  end->comment_size = le16(r + 20);

  unsigned char locator[kLocatorSize];
  if (eocd >= kLocatorSize) {
    read = fs::read_exact(file, locator, kLocatorSize, eocd - kLocatorSize);
    if (!read.ok()) return read_error(path, "the Zip64 end locator", read);
  }
  // The size is tested again because `locator` is left unset when the file has no room for one.
  bool zip64 = eocd >= kLocatorSize && le32(locator) == kZip64Locator;
  if (!zip64) {
    // 0xffffffff says that the real value is in a Zip64 record. A count of 0xffff is let through,
    // as an archive may hold exactly 65535 entries without Zip64.
    if (end->cd_offset == 0xffffffff || end->cd_size == 0xffffffff)
      return damaged(path, "Zip64 end records are missing");
    return Status::success();
  }
  uint64_t record_at = le64(locator + 8);
  unsigned char record[kZip64EndRecordSize];
  if (le32(locator + 4) != 0 || le32(locator + 16) > 1)
    return damaged(path, "archives split over several disks are not supported");
  uint64_t record_end = 0;
  // Must come before the read and the sum below: it keeps the record in front of the locator, so
  // record_at + 12 cannot overflow.
  if (!checked::fits(record_at, kZip64EndRecordSize, eocd - kLocatorSize))
    return damaged(path, "bad Zip64 end of central directory record");
  read = fs::read_exact(file, record, sizeof record, record_at);
  if (!read.ok()) return read_error(path, "the Zip64 end record", read);
  // The record's size field leaves out its own first 12 bytes: a plain 56-byte record says 44, and
  // 12 + 44 leads to the locator. A longer record passes too, if it ends there.
  if (le32(record) != kZip64EndRecord || !checked::add(record_at + 12, le64(record + 4), &record_end) ||
      record_end != eocd - kLocatorSize)
    return damaged(path, "bad Zip64 end of central directory record");
  if (le32(record + 16) != 0 || le32(record + 20) != 0 || le64(record + 24) != le64(record + 32))
    return damaged(path, "archives split over several disks are not supported");
  end->entries = le64(record + 32);
  end->cd_size = le64(record + 40);
  end->cd_offset = le64(record + 48);
  end->start = record_at;
  return Status::success();
}

// Takes the 64-bit values of the fields that are 0xffffffff from a Zip64
// extra field.
bool apply_zip64_extra(const unsigned char* extra, size_t size, ZipEntry* e) {
  for (size_t at = 0; at + 4 <= size;) {
    uint16_t id = le16(extra + at), len = le16(extra + at + 2);
    if (len > size - at - 4) break;  // stray padding: no Zip64 field here
    if (id == 0x0001) {
      const unsigned char* p = extra + at + 4;
      const unsigned char* stop = p + len;
      // The values are stored in this order, and only for fields that are 0xffffffff: if just the
      // offset is, it is the first 8 bytes, not the third.
      for (uint64_t* field : {&e->size, &e->compressed_size, &e->local_offset}) {
        if (*field != 0xffffffff) continue;
        if (stop - p < 8) return false;
        *field = le64(p);
        p += 8;
      }
      return true;
    }
    at += 4 + len;
  }
  // Without a Zip64 field the entry is sound only if no 32-bit field asked for one.
  return e->size != 0xffffffff && e->compressed_size != 0xffffffff && e->local_offset != 0xffffffff;
}

}  // namespace

bool parse_central_directory(const unsigned char* cd, size_t size, std::string* what,
                             const std::function<void(size_t at, ZipEntry&& entry)>& visit) {
  for (size_t at = 0; at < size;) {
    const unsigned char* h = cd + at;
    // The length test comes first, so the signature and the fixed fields are read only when 46
    // bytes remain.
    if (size - at < kCentralHeaderSize || le32(h) != kCentralHeader) {
      *what = "bad central directory entry";
      return false;
    }
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    // At most 46 + 3 * 65535 = 196651, so the sum cannot overflow.
    size_t total = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (size - at < total) {
      *what = "central directory entry runs past its end";
      return false;
    }
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.dos_time = le16(h + 12);
    e.dos_date = le16(h + 14);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    e.local_offset = le32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    if (!apply_zip64_extra(h + kCentralHeaderSize + name_len, extra_len, &e)) {
      *what = "bad Zip64 field in entry " + e.name;
      return false;
    }
    // Entries before a malformed header have already been handed over when this function returns
    // false.
    visit(at, std::move(e));
    at += total;
  }
  return true;
}

namespace {

// Every entry, as far as the directory alone tells, lies before the
// directory; the one stored last (the one an append writes after) is
// checked against its local header too.  The others' local headers are
// checked by whoever reads them.
Status check_entries_fit(const fs::File& file, const std::string& path, const ZipIndex& index) {
  const ZipEntry* last = nullptr;
  for (const ZipEntry& e : index.entries) {
    uint64_t data_at = 0;
    // The local extra field's length is not in the directory, so this is a lower bound: header,
    // name and compressed data.
    if (!checked::add(e.local_offset, kLocalHeaderSize + e.name.size(), &data_at) ||
        !checked::fits(data_at, e.compressed_size, index.cd_offset))
      return damaged(path, "entry " + e.name + " does not fit before the central directory");
    if (last == nullptr || e.local_offset > last->local_offset) last = &e;
  }
  uint64_t data_at = 0;
  // An archive without entries has no local header to check and passes.
  return last == nullptr ? Status::success()
                         : check_local_header(file, path, *last, index.cd_offset, &data_at);
}

// The end records found and checked, and the bytes from the central
// directory to the end of the file.
Status read_tail(const fs::File& file, const std::string& path, uint64_t size, EndRecords* end,
                 std::string* tail) {
  Status status = read_end_records(file, path, size, end);
  if (!status.ok()) return status;
  // The sum may wrap, but with cd_offset at most start it equals start only when cd_size is
  // exactly start - cd_offset.
  if (end->cd_offset > end->start || end->cd_offset + end->cd_size != end->start)
    return damaged(path, "the central directory does not end where the end records begin");
  tail->resize(static_cast<size_t>(size - end->cd_offset));
  fs::Result r = fs::read_exact(file, &(*tail)[0], tail->size(), end->cd_offset);
  return r.ok() ? Status::success() : read_error(path, "the central directory", r);
}

}  // namespace

// A linear search: the first of several entries with the same name wins, and null means none. The
// pointer is into `entries`, so changing that vector can invalidate it.
const ZipEntry* ZipIndex::find(const std::string& name) const {
  for (const ZipEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// `*index` is reset first and filled step by step, so after a failure it may be partly filled and
// should not be used.
Status read_index(const fs::File& file, const std::string& path, ZipIndex* index) {
  fs::FileInfo info;
  fs::Result r = fs::info(file, &info);
  if (!r.ok()) return Status::from_fs(kBadArchive, path, "cannot stat", r);
  *index = ZipIndex();
  index->file_size = info.size;

  EndRecords end;
  Status status = read_tail(file, path, index->file_size, &end, &index->tail);
  if (!status.ok()) return status;
  // Each entry takes at least one central header: a count beyond that is a lie.
  if (end.entries > end.cd_size / kCentralHeaderSize)
    return damaged(path, "the end record announces more entries than the directory can hold");
  index->cd_offset = end.cd_offset;
  index->cd_size = end.cd_size;
  // The comment ends the file and so ends the tail; a size of 0 gives an empty string.
  index->comment = index->tail.substr(index->tail.size() - end.comment_size);
  // The count was bounded by the directory's size above, so a false one cannot make this reserve
  // run away.
  index->entries.reserve(static_cast<size_t>(end.entries));
  std::string what;
  if (!parse_central_directory(reinterpret_cast<const unsigned char*>(index->tail.data()),
                               static_cast<size_t>(end.cd_size), &what,
                               [&](size_t, ZipEntry&& e) { index->entries.push_back(std::move(e)); }))
    return damaged(path, what);
  if (index->entries.size() != end.entries)
    return damaged(path, "the central directory holds " + std::to_string(index->entries.size()) +
                             " entries, the end record announces " + std::to_string(end.entries));
  return check_entries_fit(file, path, *index);
}

// The data's length comes from `e`, not from the local header, whose sizes may be 0 when a data
// descriptor follows the data. `*data_at` is set before the last check, so it means something only
// on success.
Status check_local_header(const fs::File& file, const std::string& path, const ZipEntry& e,
                          uint64_t cd_offset, uint64_t* data_at) {
  unsigned char h[kLocalHeaderSize];
  if (!checked::fits(e.local_offset, kLocalHeaderSize, cd_offset))
    return damaged(path, "no local header for entry " + e.name);
  fs::Result r = fs::read_exact(file, h, sizeof h, e.local_offset);
  if (!r.ok()) return read_error(path, "a local header", r);
  if (le32(h) != kLocalHeader) return damaged(path, "no local header for entry " + e.name);
  *data_at = e.local_offset + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (le16(h + 26) != e.name.size() || !checked::fits(*data_at, e.compressed_size, cd_offset))
    return damaged(path, "entry " + e.name + " does not fit before the central directory");
  return Status::success();
}

}  // namespace zipnt
