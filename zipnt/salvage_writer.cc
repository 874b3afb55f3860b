/*
 * Lays out a new archive in the order it is read: local headers with their entries' data, then the
 * central directory and end records. A running end offset says where the next local header goes;
 * keeping an entry writes that header and moves the offset past room for the compressed data,
 * which is not written here. So an entry's data offset must be asked for before it is kept.
 * Finishing builds the central directory from the entries and offsets remembered on the way.
 */
#include "salvage_writer.h"

#include "records.h"
#include "zip_format.h"
#include "zip_writer.h"

namespace zipnt {

namespace {

const size_t kMaxExtra = 0xffff;

// `extra` followed by `zip64`, dropping `extra` should both not fit.
std::string with_field(const std::string& extra, const std::string& zip64) {
  // The header counts extra bytes in 16 bits. With 65,530 bytes of `extra` and a 20-byte Zip64
  // field, only the latter is kept, since the sizes can't be read without it.
  return extra.size() + zip64.size() <= kMaxExtra ? extra + zip64 : zip64;
}

std::string local_extra(const FoundEntry& e) {
  return e.local_zip64 ? with_field(e.local_extra, encode_zip64_extra({e.size, e.compressed_size}))
                       : e.local_extra.substr(0, kMaxExtra);
}

Status cannot_write(const fs::File& file, const char* why) {
  return Status::failure(kWriteFailed, file.path(), std::string("cannot write: ") + why);
}

Status write_failed(const fs::File& file, const fs::Result& r) {
  return Status::from_fs(exit_code_for(r, kWriteFailed), file.path(), "cannot write", r);
}

uint16_t version_needed(const FoundEntry& e, bool zip64) {
  const uint16_t v = e.version_needed & 0xff;
  // Only the low byte counts: 0 becomes 20, while 10 stays 10 unless Zip64 raises it.
  return zip64 && v < kVersionZip64 ? kVersionZip64 : v < 10 ? 20 : v;
}

}  // namespace

uint64_t SalvageWriter::data_offset(const FoundEntry& e) const {
  return end_ + kLocalHeaderSize + e.name.size() + local_extra(e).size();
}

Status SalvageWriter::keep(const FoundEntry& e) {
  const std::string extra = local_extra(e);
  uint64_t next = 0;
  // Checked before anything is written, so a refused entry leaves the offset and the lists as they
  // were.
  if (!add_within(data_offset(e), e.compressed_size, &next) || e.name.size() > 0xffff)
    return cannot_write(file_, "File too large");
  if (!e.local_zip64 && (e.size >= k32 || e.compressed_size >= k32))
    return cannot_write(file_, "Invalid argument");  // its data lies where a Zip64 field should go
  LocalHeader l;
  l.version_needed = version_needed(e, e.local_zip64);
  // The header holds the final CRC and sizes, and `next` leaves no room for a descriptor after the
  // data.
  l.flags = static_cast<uint16_t>(e.flags & ~kDescriptorFlag);
  l.method = e.method;
  l.dos_time = e.dos_time;
  l.dos_date = e.dos_date;
  l.crc = e.crc;
  l.compressed_size = e.local_zip64 ? k32 : static_cast<uint32_t>(e.compressed_size);
  l.size = e.local_zip64 ? k32 : static_cast<uint32_t>(e.size);
  l.name = e.name;
  l.extra = extra;
  const std::string h = encode_local_header(l);
  fs::Result r = fs::write_at(file_, h.data(), h.size(), end_);
  if (!r.ok()) return write_failed(file_, r);
  // Reached only once the header is written; the two lists grow together because finish() pairs
  // them by index.
  kept_.push_back(e);
  offsets_.push_back(end_);
  end_ = next;
  return Status::success();
}

std::string SalvageWriter::central_header(const FoundEntry& e, uint64_t offset) const {
  // Its central header: the sizes and offset that do not fit in 32 bits go
  // in a Zip64 field, in the order APPNOTE gives.
  std::vector<uint64_t> wide;
  // Unlike the local field, this holds only the values that overflow: a small entry at 5 GiB gets
  // just its offset.
  for (uint64_t v : {e.size, e.compressed_size, offset})
    if (v >= k32) wide.push_back(v);
  const std::string base = e.has_central ? e.central_extra : e.local_extra;
  const std::string central_extra =
      wide.empty() ? base.substr(0, kMaxExtra) : with_field(base, encode_zip64_extra(wide));
  const bool zip64 = !wide.empty() || e.local_zip64;
  CentralHeader c;
  c.made_by = zip64 && (e.made_by & 0xff) < kVersionZip64
                  ? static_cast<uint16_t>((e.made_by & 0xff00) | kVersionZip64)
                  : e.made_by;
  c.version_needed = version_needed(e, zip64);
  c.flags = static_cast<uint16_t>(e.flags & ~kDescriptorFlag);
  c.method = e.method;
  c.dos_time = e.dos_time;
  c.dos_date = e.dos_date;
  c.crc = e.crc;
  c.compressed_size = static_cast<uint32_t>(e.compressed_size >= k32 ? k32 : e.compressed_size);
  c.size = static_cast<uint32_t>(e.size >= k32 ? k32 : e.size);
  c.internal = e.internal;
  c.external = e.external;
  c.local_offset = static_cast<uint32_t>(offset >= k32 ? k32 : offset);
  c.name = e.name;
  c.extra = central_extra;
  return encode_central_header(c);
}

Status SalvageWriter::finish() {
  std::string tail;
  for (size_t i = 0; i < kept_.size(); ++i) tail += central_header(kept_[i], offsets_[i]);
  // `cd_size` must be taken before the end records join `tail`.
  const uint64_t cd_offset = end_, cd_size = tail.size(), count = kept_.size();
  // Its Zip64 end record says made by MS-DOS, 4.5, as it always has.
  tail += encode_end_records(count, cd_size, cd_offset, kVersionZip64, "");
  uint64_t end = 0;
  if (!add_within(cd_offset, tail.size(), &end)) return cannot_write(file_, "File too large");
  fs::Result r = fs::write_at(file_, tail.data(), tail.size(), cd_offset);
  // Drops whatever lies beyond the end records, before the sync so that the new length is covered
  // too.
  if (r.ok()) r = fs::truncate(file_, end);
  if (r.ok()) r = fs::sync(file_);
  return r.ok() ? Status::success() : write_failed(file_, r);
}

}  // namespace zipnt
