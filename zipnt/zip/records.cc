/*
 * Converts zip records between their stored bytes and plain structs, keeping no state between
 * calls. Decoders test the signature before they fill in fields, and the encoders append the
 * fields in their stored order. The extra field functions walk a chain of blocks, each with an ID
 * and a length, and check that length before they use the data. encode_end_records combines the
 * three end record encoders to finish an archive.
 */
#include "records.h"

#include <algorithm>

#include "little_endian.h"

namespace zipnt {

namespace {

std::string bytes(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// The caller must have kLocalHeaderSize bytes at `p`, as no length is checked here. The name and
// extra strings in `h` are not touched.
bool decode_local_fixed(const unsigned char* p, LocalHeader* h, size_t* name, size_t* extra) {
  if (le32(p) != kLocalHeader) return false;
  h->version_needed = le16(p + local::kVersionNeeded);
  h->flags = le16(p + local::kFlags);
  h->method = le16(p + local::kMethod);
  h->dos_time = le16(p + local::kTime);
  h->dos_date = le16(p + local::kDate);
  h->crc = le32(p + local::kCrc);
  h->compressed_size = le32(p + local::kCompressedSize);
  h->size = le32(p + local::kSize);
  *name = le16(p + local::kNameLength);
  *extra = le16(p + local::kExtraLength);
  return true;
}

Decoded decode_local_header(const unsigned char* p, size_t avail, LocalHeader* h, size_t* length) {
  *length = 0;
  // The signature is tested as soon as four bytes are there, so a short buffer holding another
  // record gives kNone and not kShort. With fewer than four bytes the answer is kShort, whatever
  // they are.
  if (avail >= 4 && le32(p) != kLocalHeader) return Decoded::kNone;
  if (avail < kLocalHeaderSize) return Decoded::kShort;
  size_t name = 0, extra = 0;
  // The result can be ignored, because the signature has been checked above.
  decode_local_fixed(p, h, &name, &extra);
  *length = kLocalHeaderSize + name + extra;
  // With a 5-byte name, no extra field and 32 bytes at hand, *length is 35 and the result is
  // kShort. The fixed fields of `h` are already filled in by then, but not its name and extra
  // field.
  if (avail < *length) return Decoded::kShort;
  h->name = bytes(p + kLocalHeaderSize, name);
  h->extra = bytes(p + kLocalHeaderSize + name, extra);
  return Decoded::kWhole;
}

std::string encode_local_header(const LocalHeader& h) {
  std::string s;
  s.reserve(kLocalHeaderSize + h.name.size() + h.extra.size());
  append_le(&s, kLocalHeader, 4);
  append_le(&s, h.version_needed, 2);
  append_le(&s, h.flags, 2);
  append_le(&s, h.method, 2);
  append_le(&s, h.dos_time, 2);
  append_le(&s, h.dos_date, 2);
  append_le(&s, h.crc, 4);
  append_le(&s, h.compressed_size, 4);
  append_le(&s, h.size, 4);
  // Lengths are taken from the strings and only their low 16 bits are stored: a name of 65536
  // bytes would be written with length 0, and a reader would lose its place.
  append_le(&s, h.name.size(), 2);
  append_le(&s, h.extra.size(), 2);
  return s + h.name + h.extra;
}

Decoded decode_central_header(const unsigned char* p, size_t avail, CentralHeader* h,
                              size_t* length) {
  *length = 0;
  if (avail >= 4 && le32(p) != kCentralHeader) return Decoded::kNone;
  if (avail < kCentralHeaderSize) return Decoded::kShort;
  // The three lengths are read first, so `h` stays unchanged unless the whole record is at hand.
  const size_t name = le16(p + central::kNameLength), extra = le16(p + central::kExtraLength),
               comment = le16(p + central::kCommentLength);
  *length = kCentralHeaderSize + name + extra + comment;
  if (avail < *length) return Decoded::kShort;
  h->made_by = le16(p + central::kMadeBy);
  h->version_needed = le16(p + central::kVersionNeeded);
  h->flags = le16(p + central::kFlags);
  h->method = le16(p + central::kMethod);
  h->dos_time = le16(p + central::kTime);
  h->dos_date = le16(p + central::kDate);
  h->crc = le32(p + central::kCrc);
  h->compressed_size = le32(p + central::kCompressedSize);
  h->size = le32(p + central::kSize);
  h->disk_start = le16(p + central::kDiskStart);
  h->internal = le16(p + central::kInternalAttributes);
  h->external = le32(p + central::kExternalAttributes);
  h->local_offset = le32(p + central::kLocalHeaderOffset);
  h->name = bytes(p + kCentralHeaderSize, name);
  h->extra = bytes(p + kCentralHeaderSize + name, extra);
  h->comment = bytes(p + kCentralHeaderSize + name + extra, comment);
  return Decoded::kWhole;
}

std::string encode_central_header(const CentralHeader& h) {
  std::string s;
  s.reserve(kCentralHeaderSize + h.name.size() + h.extra.size() + h.comment.size());
  append_le(&s, kCentralHeader, 4);
  append_le(&s, h.made_by, 2);
  append_le(&s, h.version_needed, 2);
  append_le(&s, h.flags, 2);
  append_le(&s, h.method, 2);
  append_le(&s, h.dos_time, 2);
  append_le(&s, h.dos_date, 2);
  append_le(&s, h.crc, 4);
  append_le(&s, h.compressed_size, 4);
  append_le(&s, h.size, 4);
  // As in the local header, the name, extra field and comment must each fit in 16 bits.
  append_le(&s, h.name.size(), 2);
  append_le(&s, h.extra.size(), 2);
  append_le(&s, h.comment.size(), 2);
  append_le(&s, h.disk_start, 2);
  append_le(&s, h.internal, 2);
  append_le(&s, h.external, 4);
  append_le(&s, h.local_offset, 4);
  return s + h.name + h.extra + h.comment;
}

std::string encode_zip64_extra(const std::vector<uint64_t>& values) {
  std::string f;
  append_le(&f, kZip64Extra, 2);
  // The length counts the data alone, without the ID and length: three values give 24.
  append_le(&f, 8 * values.size(), 2);
  for (uint64_t v : values) append_le(&f, v, 8);
  return f;
}

Zip64Extra apply_zip64_extra(const unsigned char* extra, size_t size,
                             std::initializer_list<uint64_t*> fields, bool* runs_past) {
  *runs_past = false;
  // Trailing bytes too few for a block header end the walk without setting *runs_past.
  for (size_t at = 0; at + extra_block::kData <= size;) {
    const size_t id = le16(extra + at + extra_block::kId);
    const size_t len = le16(extra + at + extra_block::kLength);
    if (len > size - at - extra_block::kData) {  // stray padding: no Zip64 field here
      *runs_past = true;
      break;
    }
    if (id == kZip64Extra) {
      const unsigned char* p = extra + at + extra_block::kData;
      const unsigned char* stop = p + len;
      for (uint64_t* field : fields) {
        // A field that holds a real value takes nothing from the block. If size and local offset
        // are 0xffffffff but the compressed size is 1000, the first 8 bytes go to size and the
        // next 8 to the offset.
        if (*field != k32) continue;
        // Fields served before the values ran out keep their new 64-bit values, so after kShort
        // the caller may hold a mix.
        if (stop - p < 8) return Zip64Extra::kShort;
        *field = le64(p);
        p += 8;
      }
      // Only the first Zip64 block counts, and data left over in it is ignored.
      return Zip64Extra::kApplied;
    }
    at += extra_block::kData + len;
  }
  return Zip64Extra::kAbsent;
}

std::string without_zip64(const std::string& extra) {
  std::string kept;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
  for (size_t at = 0; at < extra.size();) {
    // Stricter than apply_zip64_extra: even one to three stray bytes at the end make the whole
    // result empty.
    if (extra.size() - at < extra_block::kData) return "";
    const size_t len = le16(p + at + extra_block::kLength);
    if (len > extra.size() - at - extra_block::kData) return "";
    if (le16(p + at + extra_block::kId) != kZip64Extra)
      kept.append(extra, at, extra_block::kData + len);
    at += extra_block::kData + len;
  }
  return kept;
}

std::string encode_block_table(std::vector<BlockSpan> spans, size_t room) {
  // The fixed part is the block header and the version byte; each span adds two 32-bit lengths.
  const size_t kFixed = extra_block::kData + 1, kSpan = 8;
  // Each pass roughly halves the number of spans. Five spans need 45 bytes; with `room` 30 they
  // are merged into three, which need 29. The 0xffff limit also keeps the block's length within
  // its 16-bit field.
  while (spans.size() >= 2 && kFixed + kSpan * spans.size() > std::min<size_t>(room, 0xffff)) {
    std::vector<BlockSpan> merged;
    for (size_t i = 0; i < spans.size(); i += 2) {
      BlockSpan m = spans[i];
      // With an odd number of spans the last has no neighbour and is carried over as it is.
      if (i + 1 < spans.size()) {
        const BlockSpan& next = spans[i + 1];
        // Compared by subtraction, because the 32-bit sum itself could wrap. A merged span that
        // cannot be stored means no table at all.
        if (next.compressed > k32 - m.compressed || next.size > k32 - m.size) return "";
        m.compressed += next.compressed;
        m.size += next.size;
      }
      merged.push_back(m);
    }
    spans = std::move(merged);
  }
  // Reached with one span when even two did not fit: with `room` 20, five spans shrink to three,
  // then two (21 bytes), then one.
  if (spans.size() < 2) return "";
  std::string out;
  append_le(&out, kBlockTableExtra, 2);
  append_le(&out, 1 + kSpan * spans.size(), 2);
  out.push_back(static_cast<char>(kBlockTableVersion));
  for (const BlockSpan& b : spans) {
    append_le(&out, b.compressed, 4);
    append_le(&out, b.size, 4);
  }
  return out;
}

std::vector<BlockSpan> decode_block_table(const std::string& extra, uint64_t compressed_size,
                                          uint64_t size) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
  for (size_t at = 0; extra.size() - at >= extra_block::kData;) {
    const size_t len = le16(p + at + extra_block::kLength);
    if (len > extra.size() - at - extra_block::kData) break;
    const unsigned char* data = p + at + extra_block::kData;
    // Moved on before the tests below, so that `continue` goes to the next block; `data` still
    // points into this one.
    at += extra_block::kData + len;
    if (le16(data - extra_block::kData) != kBlockTableExtra) continue;
    // The first block table decides: if it is malformed, no later one is tried.
    if (len < 1 || data[0] != kBlockTableVersion || (len - 1) % 8 != 0) break;
    std::vector<BlockSpan> spans((len - 1) / 8);
    // The sums are 64 bits wide and cannot wrap, as a block's 16-bit length allows at most 8191
    // spans.
    uint64_t in = 0, out = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      spans[i].compressed = static_cast<uint32_t>(le32(data + 1 + 8 * i));
      spans[i].size = static_cast<uint32_t>(le32(data + 5 + 8 * i));
      if (spans[i].compressed == 0 || spans[i].size == 0) return {};
      in += spans[i].compressed;
      out += spans[i].size;
    }
    // Both totals must match exactly: spans of 600 and 400 compressed bytes fit only a compressed
    // size of 1000.
    if (spans.size() < 2 || in != compressed_size || out != size) return {};
    return spans;
  }
  return {};
}

// The caller chooses the form to try. Without a signature any bytes of sufficient number are
// accepted, so the caller has to compare the values with what it knows of the entry.
bool decode_descriptor(const unsigned char* p, size_t avail, bool signature, bool zip64,
                       DataDescriptor* d, size_t* length) {
  const size_t skip = signature ? descriptor::kSignatureSize : 0;
  *length = skip + (zip64 ? descriptor::kZip64Length : descriptor::kLength);
  // *length is already set here, so a caller refused for too few bytes still learns how many this
  // form takes. The count is tested before the signature is read.
  if (avail < *length || (signature && le32(p) != kDataDescriptor)) return false;
  const unsigned char* f = p + skip;
  d->crc = le32(f + descriptor::kCrc);
  d->compressed_size = zip64 ? le64(f + descriptor::kCompressedSize) : le32(f + descriptor::kCompressedSize);
  // The size moves with the form, because the compressed size before it takes 8 bytes instead of
  // 4.
  d->size = zip64 ? le64(f + descriptor::kZip64Size) : le32(f + descriptor::kSize);
  return true;
}

bool decode_end_record(const unsigned char* p, EndRecord* r) {
  if (le32(p) != kEndRecord) return false;
  r->disk = le16(p + end_record::kDisk);
  r->directory_disk = le16(p + end_record::kDirectoryDisk);
  r->disk_entries = le16(p + end_record::kDiskEntries);
  r->entries = le16(p + end_record::kEntries);
  r->directory_size = le32(p + end_record::kDirectorySize);
  r->directory_offset = le32(p + end_record::kDirectoryOffset);
  // Given as stored; whether that many bytes really follow is for the caller to check.
  r->comment_length = le16(p + end_record::kCommentLength);
  return true;
}

std::string encode_end_record(const EndRecord& r, const std::string& comment) {
  std::string s;
  append_le(&s, kEndRecord, 4);
  append_le(&s, r.disk, 2);
  append_le(&s, r.directory_disk, 2);
  append_le(&s, r.disk_entries, 2);
  append_le(&s, r.entries, 2);
  append_le(&s, r.directory_size, 4);
  append_le(&s, r.directory_offset, 4);
  // Written from the struct and not from `comment`, so the caller must keep the two equal.
  append_le(&s, r.comment_length, 2);
  return s + comment;
}

bool decode_zip64_end_record(const unsigned char* p, Zip64EndRecord* r) {
  if (le32(p) != kZip64EndRecord) return false;
  // Counts the bytes after this field, so a value above the struct's default shows that extensible
  // data follows.
  r->rest_size = le64(p + zip64_end::kRestSize);
  r->made_by = le16(p + zip64_end::kRestFrom);
  r->version_needed = le16(p + zip64_end::kRestFrom + 2);
  r->disk = le32(p + zip64_end::kDisk);
  r->directory_disk = le32(p + zip64_end::kDirectoryDisk);
  r->disk_entries = le64(p + zip64_end::kDiskEntries);
  r->entries = le64(p + zip64_end::kEntries);
  r->directory_size = le64(p + zip64_end::kDirectorySize);
  r->directory_offset = le64(p + zip64_end::kDirectoryOffset);
  return true;
}

std::string encode_zip64_end_record(const Zip64EndRecord& r) {
  std::string s;
  append_le(&s, kZip64EndRecord, 4);
  // The fixed length is written whatever r.rest_size says, because no extensible data is written
  // after the record.
  append_le(&s, kZip64EndRecordSize - zip64_end::kRestFrom, 8);
  append_le(&s, r.made_by, 2);
  append_le(&s, r.version_needed, 2);
  append_le(&s, r.disk, 4);
  append_le(&s, r.directory_disk, 4);
  append_le(&s, r.disk_entries, 8);
  append_le(&s, r.entries, 8);
  append_le(&s, r.directory_size, 8);
  append_le(&s, r.directory_offset, 8);
  return s;
}

bool decode_locator(const unsigned char* p, Zip64Locator* l) {
  if (le32(p) != kZip64Locator) return false;
  l->record_disk = le32(p + locator::kRecordDisk);
  l->record_offset = le64(p + locator::kRecordOffset);
  l->disks = le32(p + locator::kDisks);
  return true;
}

std::string encode_locator(const Zip64Locator& l) {
  std::string s;
  append_le(&s, kZip64Locator, 4);
  append_le(&s, l.record_disk, 4);
  append_le(&s, l.record_offset, 8);
  append_le(&s, l.disks, 4);
  return s;
}

// The result must be written directly after the directory, at `offset` + `size`, since the locator
// points there.
std::string encode_end_records(uint64_t count, uint64_t size, uint64_t offset,
                               uint16_t zip64_made_by, const std::string& comment) {
  std::string s;
  // A size or offset equal to k32 also needs the Zip64 record, because that value in the end
  // record marks a field as held elsewhere. A count equal to k16 is still stored directly.
  if (count > k16 || size >= k32 || offset >= k32) {
    Zip64EndRecord z;
    z.made_by = zip64_made_by;
    z.version_needed = kVersionZip64;
    z.disk_entries = z.entries = count;
    z.directory_size = size;
    z.directory_offset = offset;
    Zip64Locator l;
    // The Zip64 record comes first in the result: a directory of 200 bytes at 1000 puts it at
    // 1200.
    l.record_offset = offset + size;
    s = encode_zip64_end_record(z) + encode_locator(l);
  }
  EndRecord e;
  // Only values too large are replaced by the marker. With 70000 entries in a directory of 5000000
  // bytes, the count becomes k16 while the size is stored as it is.
  e.disk_entries = e.entries = static_cast<uint16_t>(count > k16 ? k16 : count);
  e.directory_size = static_cast<uint32_t>(size >= k32 ? k32 : size);
  e.directory_offset = static_cast<uint32_t>(offset >= k32 ? k32 : offset);
  // The comment must be at most 65535 bytes long for this length to match it.
  e.comment_length = static_cast<uint16_t>(comment.size());
  return s + encode_end_record(e, comment);
}

}  // namespace zipnt
