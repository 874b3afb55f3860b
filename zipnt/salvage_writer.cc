#include "salvage_writer.h"

#include <cerrno>

#include "little_endian.h"
#include "zip_writer.h"
#include "zip_format.h"

namespace zipnt {

namespace {

const size_t kMaxExtra = 0xffff;

void put(std::string* s, uint64_t v, int bytes) {
  unsigned char b[8];
  put_le(b, v, bytes);
  s->append(reinterpret_cast<const char*>(b), static_cast<size_t>(bytes));
}

// A Zip64 extra field holding `values`.
std::string zip64_field(const std::vector<uint64_t>& values) {
  std::string f;
  put(&f, 0x0001, 2);
  put(&f, 8 * values.size(), 2);
  for (uint64_t v : values) put(&f, v, 8);
  return f;
}

// `extra` followed by `zip64`, dropping `extra` should both not fit.
std::string with_field(const std::string& extra, const std::string& zip64) {
  return extra.size() + zip64.size() <= kMaxExtra ? extra + zip64 : zip64;
}

std::string local_extra(const FoundEntry& e) {
  return e.local_zip64 ? with_field(e.local_extra, zip64_field({e.size, e.compressed_size}))
                       : e.local_extra.substr(0, kMaxExtra);
}

uint16_t version_needed(const FoundEntry& e, bool zip64) {
  const uint16_t v = e.version_needed & 0xff;
  return zip64 && v < 45 ? 45 : v < 10 ? 20 : v;
}

}  // namespace

std::string without_zip64(const std::string& extra) {
  std::string kept;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
  for (size_t at = 0; at < extra.size();) {
    if (extra.size() - at < 4) return "";
    const size_t len = le16(p + at + 2);
    if (len > extra.size() - at - 4) return "";
    if (le16(p + at) != 0x0001) kept.append(extra, at, 4 + len);
    at += 4 + len;
  }
  return kept;
}

uint64_t SalvageWriter::data_offset(const FoundEntry& e) const {
  return end_ + 30 + e.name.size() + local_extra(e).size();
}

fs::Result SalvageWriter::keep(const FoundEntry& e) {
  const std::string extra = local_extra(e);
  uint64_t next = 0;
  if (!add_within(data_offset(e), e.compressed_size, &next) || e.name.size() > 0xffff)
    return fs::Result{fs::Error::kNoSpace, EFBIG};
  if (!e.local_zip64 && (e.size >= k32 || e.compressed_size >= k32))
    return fs::Result{fs::Error::kOther, EINVAL};  // its data lies where a Zip64 field should go
  std::string h;
  put(&h, kLocalHeader, 4);
  put(&h, version_needed(e, e.local_zip64), 2);
  put(&h, e.flags & ~8u, 2);
  put(&h, e.method, 2);
  put(&h, e.dos_time, 2);
  put(&h, e.dos_date, 2);
  put(&h, e.crc, 4);
  put(&h, e.local_zip64 ? k32 : e.compressed_size, 4);
  put(&h, e.local_zip64 ? k32 : e.size, 4);
  put(&h, e.name.size(), 2);
  put(&h, extra.size(), 2);
  h += e.name;
  h += extra;
  fs::Result r = fs::write_at(file_, h.data(), h.size(), end_);
  if (!r.ok()) return r;
  kept_.push_back(e);
  offsets_.push_back(end_);
  end_ = next;
  return fs::Result{};
}

std::string SalvageWriter::central_header(const FoundEntry& e, uint64_t offset) const {
  // Its central header: the sizes and offset that do not fit in 32 bits go
  // in a Zip64 field, in the order APPNOTE gives.
  std::vector<uint64_t> wide;
  for (uint64_t v : {e.size, e.compressed_size, offset})
    if (v >= k32) wide.push_back(v);
  const std::string base = e.has_central ? e.central_extra : e.local_extra;
  const std::string central_extra =
      wide.empty() ? base.substr(0, kMaxExtra) : with_field(base, zip64_field(wide));
  const bool zip64 = !wide.empty() || e.local_zip64;
  std::string c;
  put(&c, kCentralHeader, 4);
  put(&c, zip64 && (e.made_by & 0xff) < 45 ? (e.made_by & 0xff00) | 45 : e.made_by, 2);
  put(&c, version_needed(e, zip64), 2);
  put(&c, e.flags & ~8u, 2);
  put(&c, e.method, 2);
  put(&c, e.dos_time, 2);
  put(&c, e.dos_date, 2);
  put(&c, e.crc, 4);
  put(&c, e.compressed_size >= k32 ? k32 : e.compressed_size, 4);
  put(&c, e.size >= k32 ? k32 : e.size, 4);
  put(&c, e.name.size(), 2);
  put(&c, central_extra.size(), 2);
  put(&c, 0, 2);  // comment
  put(&c, 0, 2);  // disk
  put(&c, e.internal, 2);
  put(&c, e.external, 4);
  put(&c, offset >= k32 ? k32 : offset, 4);
  c += e.name;
  c += central_extra;
  return c;
}

fs::Result SalvageWriter::finish() {
  std::string tail;
  for (size_t i = 0; i < kept_.size(); ++i) tail += central_header(kept_[i], offsets_[i]);
  const uint64_t cd_offset = end_, cd_size = tail.size(), count = kept_.size();
  const bool zip64 = count > 0xffff || cd_offset >= k32 || cd_size >= k32;
  if (zip64) {
    const uint64_t record_at = cd_offset + cd_size;
    put(&tail, kZip64EndRecord, 4);
    put(&tail, 44, 8);
    put(&tail, 45, 2);  // made by
    put(&tail, 45, 2);  // needed
    put(&tail, 0, 4);
    put(&tail, 0, 4);
    put(&tail, count, 8);
    put(&tail, count, 8);
    put(&tail, cd_size, 8);
    put(&tail, cd_offset, 8);
    put(&tail, kZip64Locator, 4);
    put(&tail, 0, 4);
    put(&tail, record_at, 8);
    put(&tail, 1, 4);
  }
  put(&tail, kEndRecord, 4);
  put(&tail, 0, 4);  // this disk, the directory's disk
  put(&tail, count > 0xffff ? 0xffff : count, 2);
  put(&tail, count > 0xffff ? 0xffff : count, 2);
  put(&tail, cd_size >= k32 ? k32 : cd_size, 4);
  put(&tail, cd_offset >= k32 ? k32 : cd_offset, 4);
  put(&tail, 0, 2);  // comment
  uint64_t end = 0;
  if (!add_within(cd_offset, tail.size(), &end)) return fs::Result{fs::Error::kNoSpace, EFBIG};
  fs::Result r = fs::write_at(file_, tail.data(), tail.size(), cd_offset);
  if (r.ok()) r = fs::truncate(file_, end);
  if (r.ok()) r = fs::sync(file_);
  return r;
}

}  // namespace zipnt
