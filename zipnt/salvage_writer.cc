/*
 * Writes the records of a new zip archive around entry data that it does not write itself. For the
 * next entry, data_offset() tells where the data belongs, and keep() then fills the gap before it
 * with a local header and moves end_ past the data. The offset must therefore be asked for before
 * keep() is called with the same entry. Each kept entry and its header offset are remembered side
 * by side, and finish() turns them into the central directory and end records, placed at end_.
 */
#include "salvage_writer.h"

#include "little_endian.h"
#include "zip_writer.h"
#include "zip_format.h"

namespace zipnt {

namespace {

const size_t kMaxExtra = 0xffff;

// A Zip64 extra field holding `values`.
std::string zip64_field(const std::vector<uint64_t>& values) {
  std::string f;
  append_le(&f, kZip64Extra, 2);
  append_le(&f, 8 * values.size(), 2);
  for (uint64_t v : values) append_le(&f, v, 8);
  return f;
}

// `extra` followed by `zip64`, dropping `extra` should both not fit.
std::string with_field(const std::string& extra, const std::string& zip64) {
  // The length slot is 16 bits. A two-value Zip64 field takes 4 + 16 = 20 bytes, so `extra`
  // survives up to 65515 bytes.
  return extra.size() + zip64.size() <= kMaxExtra ? extra + zip64 : zip64;
}

// Shared by data_offset() and keep(), so that the header written is exactly as long as the gap
// left for it.
std::string local_extra(const FoundEntry& e) {
  return e.local_zip64 ? with_field(e.local_extra, zip64_field({e.size, e.compressed_size}))
                       : e.local_extra.substr(0, kMaxExtra);
}

Status cannot_write(const fs::File& file, const char* why) {
  return Status::failure(kWriteFailed, file.path(), std::string("cannot write: ") + why);
}

Status write_failed(const fs::File& file, const fs::Result& r) {
  return Status::from_fs(exit_code_for(r, kWriteFailed), file.path(), "cannot write", r);
}

// Keeps the low byte, raised to 45 for Zip64; otherwise values below 10 become 20. So 0 gives 20,
// or 45 with Zip64, and 63 stays 63.
uint16_t version_needed(const FoundEntry& e, bool zip64) {
  const uint16_t v = e.version_needed & 0xff;
  return zip64 && v < 45 ? 45 : v < 10 ? 20 : v;
}

}  // namespace

// Walks the fields by their 4-byte id and length headers. A cut-off header or an overlong length
// abandons the walk, and the fields gathered so far are not returned.
std::string without_zip64(const std::string& extra) {
  std::string kept;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
  for (size_t at = 0; at < extra.size();) {
    if (extra.size() - at < 4) return "";
    const size_t len = le16(p + at + 2);
    if (len > extra.size() - at - 4) return "";
    if (le16(p + at) != kZip64Extra) kept.append(extra, at, 4 + len);
    at += 4 + len;
  }
  return kept;
}

uint64_t SalvageWriter::data_offset(const FoundEntry& e) const {
  return end_ + kLocalHeaderSize + e.name.size() + local_extra(e).size();
}

Status SalvageWriter::keep(const FoundEntry& e) {
  const std::string extra = local_extra(e);
  uint64_t next = 0;
  if (!add_within(data_offset(e), e.compressed_size, &next) || e.name.size() > 0xffff)
    return cannot_write(file_, "File too large");
  if (!e.local_zip64 && (e.size >= k32 || e.compressed_size >= k32))
    return cannot_write(file_, "Invalid argument");  // its data lies where a Zip64 field should go
  std::string h;
  append_le(&h, kLocalHeader, 4);
  append_le(&h, version_needed(e, e.local_zip64), 2);
  // Bit 3 announces a data descriptor after the data; it is cleared because the CRC and sizes
  // stand in the header.
  append_le(&h, e.flags & ~8u, 2);
  append_le(&h, e.method, 2);
  append_le(&h, e.dos_time, 2);
  append_le(&h, e.dos_date, 2);
  append_le(&h, e.crc, 4);
  // A local Zip64 field must carry both sizes, so both slots hold the marker even for a 10-byte
  // entry.
  append_le(&h, e.local_zip64 ? k32 : e.compressed_size, 4);
  append_le(&h, e.local_zip64 ? k32 : e.size, 4);
  append_le(&h, e.name.size(), 2);
  append_le(&h, extra.size(), 2);
  h += e.name;
  h += extra;
  fs::Result r = fs::write_at(file_, h.data(), h.size(), end_);
  if (!r.ok()) return write_failed(file_, r);
  // State changes only after the write succeeds, so a failed entry leaves end_ where it was.
  kept_.push_back(e);
  offsets_.push_back(end_);
  end_ = next;
  return Status::success();
}

std::string SalvageWriter::central_header(const FoundEntry& e, uint64_t offset) const {
  // Its central header: the sizes and offset that do not fit in 32 bits go
  // in a Zip64 field, in the order APPNOTE gives.
  std::vector<uint64_t> wide;
  // With only `size` and `offset` too large, the field holds those two, and the compressed size
  // stays in its 32-bit slot.
  for (uint64_t v : {e.size, e.compressed_size, offset})
    if (v >= k32) wide.push_back(v);
  const std::string base = e.has_central ? e.central_extra : e.local_extra;
  const std::string central_extra =
      wide.empty() ? base.substr(0, kMaxExtra) : with_field(base, zip64_field(wide));
  const bool zip64 = !wide.empty() || e.local_zip64;
  std::string c;
  append_le(&c, kCentralHeader, 4);
  // The high byte, the host system, is preserved: 0x0314 becomes 0x032d.
  append_le(&c, zip64 && (e.made_by & 0xff) < 45 ? (e.made_by & 0xff00) | 45 : e.made_by, 2);
  append_le(&c, version_needed(e, zip64), 2);
  append_le(&c, e.flags & ~8u, 2);
  append_le(&c, e.method, 2);
  append_le(&c, e.dos_time, 2);
  append_le(&c, e.dos_date, 2);
  append_le(&c, e.crc, 4);
  append_le(&c, e.compressed_size >= k32 ? k32 : e.compressed_size, 4);
  append_le(&c, e.size >= k32 ? k32 : e.size, 4);
  append_le(&c, e.name.size(), 2);
  append_le(&c, central_extra.size(), 2);
  append_le(&c, 0, 2);  // comment
  append_le(&c, 0, 2);  // disk
  append_le(&c, e.internal, 2);
  append_le(&c, e.external, 4);
  append_le(&c, offset >= k32 ? k32 : offset, 4);
  c += e.name;
  c += central_extra;
  return c;
}

Status SalvageWriter::finish() {
  std::string tail;
  for (size_t i = 0; i < kept_.size(); ++i) tail += central_header(kept_[i], offsets_[i]);
  const uint64_t cd_offset = end_, cd_size = tail.size(), count = kept_.size();
  const bool zip64 = count > 0xffff || cd_offset >= k32 || cd_size >= k32;
  if (zip64) {
    const uint64_t record_at = cd_offset + cd_size;
    append_le(&tail, kZip64EndRecord, 4);
    // Counts the bytes after this slot: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    append_le(&tail, 44, 8);
    append_le(&tail, 45, 2);  // made by
    append_le(&tail, 45, 2);  // needed
    append_le(&tail, 0, 4);
    append_le(&tail, 0, 4);
    append_le(&tail, count, 8);
    append_le(&tail, count, 8);
    append_le(&tail, cd_size, 8);
    append_le(&tail, cd_offset, 8);
    append_le(&tail, kZip64Locator, 4);
    append_le(&tail, 0, 4);
    append_le(&tail, record_at, 8);
    append_le(&tail, 1, 4);
  }
  append_le(&tail, kEndRecord, 4);
  append_le(&tail, 0, 4);  // this disk, the directory's disk
  append_le(&tail, count > 0xffff ? 0xffff : count, 2);
  append_le(&tail, count > 0xffff ? 0xffff : count, 2);
  append_le(&tail, cd_size >= k32 ? k32 : cd_size, 4);
  append_le(&tail, cd_offset >= k32 ? k32 : cd_offset, 4);
  append_le(&tail, 0, 2);  // comment
  uint64_t end = 0;
  if (!add_within(cd_offset, tail.size(), &end)) return cannot_write(file_, "File too large");
  fs::Result r = fs::write_at(file_, tail.data(), tail.size(), cd_offset);
  // Cuts off whatever lies beyond the end record, which must close the file.
  if (r.ok()) r = fs::truncate(file_, end);
  if (r.ok()) r = fs::sync(file_);
  return r.ok() ? Status::success() : write_failed(file_, r);
}

}  // namespace zipnt
