#include "zip_writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "buffer_size.h"
#include "little_endian.h"
#include "local_time.h"
#include "printable.h"
#include "records.h"
#include "zip_format.h"

namespace zipnt {

namespace {

const size_t kTimestampSize = 9;  // "UT": id, length 5, flags, mtime

const uint16_t kVersionPlain = 20;   // 2.0: deflate
const uint16_t kMadePlain = 30;      // 3.0, as zipnt has always written

// The deflate option bits 1-2 of the general-purpose flag, from the level.
uint16_t level_flags(int level) {
  if (level == 8 || level == 9) return 2;
  if (level == 2) return 4;
  if (level == 1) return 6;
  return 0;
}

bool has_timestamp(int64_t mtime) { return mtime >= 0 && mtime <= 0x7fffffffLL; }

void put_timestamp(std::string* s, int64_t mtime) {
  unsigned char ut[kTimestampSize];
  put_le(ut, 0x5455, 2);
  put_le(ut + 2, 5, 2);
  ut[4] = 1;  // modification time present
  put_le(ut + 5, static_cast<uint64_t>(mtime), 4);
  s->append(reinterpret_cast<const char*>(ut), sizeof ut);
}

uint32_t external_attributes(const EntryMeta& m) {
  if (m.host == Host::kUnix) return (m.mode & 0xffffu) << 16;
  return m.dos_attributes & 0xffu;
}

}  // namespace

namespace {

// Whether the local header of `meta` gets a Zip64 field: decided before
// the data is compressed, from its plain size.
bool has_local_zip64(const EntryMeta& meta) { return meta.size >= kZip64SizeThreshold; }

// The local header of an entry at `offset`, its CRC and compressed size
// zeroed: they are written back at the entry's end.
std::string local_header(const EntryMeta& meta, uint64_t offset) {
  const bool local_zip64 = has_local_zip64(meta);
  const bool zip64_entry = local_zip64 || offset >= k32;
  const DosDateTime dos = dos_date_time(meta.mtime);
  LocalHeader h;
  h.version_needed = zip64_entry ? kVersionZip64 : kVersionPlain;
  h.flags = static_cast<uint16_t>(name_flags(meta.name) | level_flags(meta.level));
  h.method = kDeflated;
  h.dos_time = dos.time;
  h.dos_date = dos.date;
  h.compressed_size = local_zip64 ? k32 : 0;
  h.size = local_zip64 ? k32 : static_cast<uint32_t>(meta.size);
  h.name = meta.name;
  if (has_timestamp(meta.mtime)) put_timestamp(&h.extra, meta.mtime);
  // Its compressed size, 0 until the entry ends, is the field's last 8 bytes.
  if (local_zip64) h.extra += encode_zip64_extra({meta.size, 0});
  return encode_local_header(h);
}

}  // namespace

uint16_t name_flags(const std::string& name) {
  const bool beyond_ascii = std::any_of(
      name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return beyond_ascii && text::valid_utf8(name) ? kUtf8Flag : 0;
}

std::string first_local_header_bytes(const EntryMeta& meta, uint64_t offset) {
  std::string h = local_header(meta, offset);
  h.resize(kLocalHeaderSize + meta.name.size());
  std::fill(h.begin() + local::kCrc, h.begin() + local::kNameLength, '\0');
  return h;
}

bool add_within(uint64_t a, uint64_t b, uint64_t* sum) {
  if (a > kMaxOffset || b > kMaxOffset - a) return false;
  *sum = a + b;
  return true;
}

DosDateTime dos_date_time(int64_t mtime) {
  struct tm local = {};
  bool known = process::local_time(mtime, &local);
  // DOS dates run from 1980 to 2107.
  if (!known) local.tm_year = mtime < 0 ? 0 : 1000;
  // (Field by field: struct tm has more fields on some systems than others.)
  if (local.tm_year < 80) {
    local = tm{};
    local.tm_year = 80;
    local.tm_mday = 1;
  }
  if (local.tm_year > 207) {
    local = tm{};
    local.tm_year = 207;
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 58;
  }
  int sec = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  DosDateTime d;
  d.date = static_cast<uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  d.time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | sec / 2);
  return d;
}

ZipWriter::ZipWriter(ArchiveOutput* out, ZipWriterOptions options)
    : out_(out), options_(std::move(options)), buffer_(kChunk), pos_(options_.start) {
  if (options_.comment.size() > k16) refuse(Refusal::kMisuse);
  if (pos_ > kMaxOffset) refuse(Refusal::kTooLarge);
}

ZipError ZipWriter::fail(ZipError status) {
  if (state_ != State::kFailed) {
    state_ = State::kFailed;
    error_ = std::move(status);
  }
  return error_;
}

// The words are those the system has for EFBIG, ENAMETOOLONG and EINVAL,
// which is how these were always reported.
ZipError ZipWriter::refuse(Refusal why) {
  const char* text = why == Refusal::kTooLarge      ? "File too large"
                     : why == Refusal::kNameTooLong ? "File name too long"
                                                    : "Invalid argument";
  const ZipError::Kind kind = why == Refusal::kMisuse ? ZipError::Kind::kMisuse : ZipError::Kind::kTooLarge;
  return fail(ZipError::make(kind, out_->name(), std::string("cannot write: ") + text));
}

ZipError ZipWriter::flush() {
  if (used_ == 0) return ZipError::none();
  ZipError status = out_->write(buffer_.data(), used_, pos_ - used_);
  if (!status.ok()) return fail(status);
  used_ = 0;
  return status;
}

ZipError ZipWriter::append(const void* data, size_t size) {
  uint64_t end;
  if (!add_within(pos_, size, &end)) return refuse(Refusal::kTooLarge);
  if (size > buffer_.size() - used_) {
    ZipError status = flush();
    if (!status.ok()) return status;
  }
  if (size >= buffer_.size()) {
    ZipError status = out_->write(data, size, pos_);
    if (!status.ok()) return fail(status);
  } else if (size > 0) {
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  pos_ = end;
  return ZipError::none();
}

ZipError ZipWriter::begin_entry(const EntryMeta& meta) {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kIdle || meta.level < 1 || meta.level > 9) return refuse(Refusal::kMisuse);
  if (meta.name.size() > k16) return refuse(Refusal::kNameTooLong);
  // The entry must be able to end within kMaxOffset (its data taken to be
  // no longer than the file), and be counted.
  uint64_t end;
  if (!add_within(pos_, kLocalHeaderSize + meta.name.size() + kTimestampSize + 20, &end) ||
      !add_within(end, meta.size, &end) || !add_within(options_.old_count, count_ + 1, &end))
    return refuse(Refusal::kTooLarge);

  meta_ = meta;
  header_at_ = pos_;
  local_zip64_ = has_local_zip64(meta);
  out_count_ = 0;
  header_ = local_header(meta_, header_at_);
  ZipError status = append(header_.data(), header_.size());
  if (!status.ok()) return status;
  state_ = State::kEntry;
  return status;
}

ZipError ZipWriter::write(const void* data, size_t size) {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kEntry) return refuse(Refusal::kMisuse);
  ZipError status = append(data, size);
  if (status.ok()) out_count_ += size;
  return status;
}

ZipError ZipWriter::end_entry(uint32_t crc, uint64_t size, WrittenEntry* written,
                             const std::vector<BlockSpan>* blocks) {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kEntry || size != meta_.size) return refuse(Refusal::kMisuse);
  unsigned char* h = reinterpret_cast<unsigned char*>(&header_[0]);
  put_le(h + local::kCrc, crc, 4);
  ZipError status = patch_local_header();
  if (!status.ok()) return status;
  add_central_header(written, blocks);
  return status;
}

// The compressed size into the local header of an entry whose data has
// just ended (its CRC is there already): in the buffer when the header is
// still there (a header goes in whole), else with one write.
ZipError ZipWriter::patch_local_header() {
  // Below the threshold deflate cannot reach 4 GiB (deflateBound).
  if (!local_zip64_ && out_count_ >= k32) return refuse(Refusal::kTooLarge);
  unsigned char* h = reinterpret_cast<unsigned char*>(&header_[0]);
  if (local_zip64_)
    put_le(h + header_.size() - 8, out_count_, 8);
  else
    put_le(h + local::kCompressedSize, out_count_, 4);
  if (header_at_ >= pos_ - used_) {
    std::memcpy(buffer_.data() + (header_at_ - (pos_ - used_)), header_.data(), header_.size());
    return ZipError::none();
  }
  ZipError status = out_->write(header_.data(), header_.size(), header_at_);
  return status.ok() ? status : fail(status);
}

// The entry's central header, kept until finish(); the entry is ended.
void ZipWriter::add_central_header(WrittenEntry* written, const std::vector<BlockSpan>* blocks) {
  const uint64_t size = meta_.size, csize = out_count_, offset = header_at_;
  std::vector<uint64_t> zip64;
  for (uint64_t v : {size, csize, offset})
    if (v >= k32) zip64.push_back(v);
  const bool zip64_entry = local_zip64_ || !zip64.empty();
  const unsigned char* lh = reinterpret_cast<const unsigned char*>(header_.data());

  CentralHeader c;
  c.made_by = static_cast<uint16_t>(static_cast<uint16_t>(meta_.host) << 8 |
                                    (zip64_entry ? kVersionZip64 : kMadePlain));
  c.version_needed = zip64_entry ? kVersionZip64 : kVersionPlain;
  // Flags, method, time, date: as in the local header.
  c.flags = le16(lh + local::kFlags);
  c.method = le16(lh + local::kMethod);
  c.dos_time = le16(lh + local::kTime);
  c.dos_date = le16(lh + local::kDate);
  c.crc = le32(lh + local::kCrc);
  c.compressed_size = static_cast<uint32_t>(csize >= k32 ? k32 : csize);
  c.size = static_cast<uint32_t>(size >= k32 ? k32 : size);
  c.internal = 0;  // none, whichever way the data was compressed
  c.external = external_attributes(meta_);
  c.local_offset = static_cast<uint32_t>(offset >= k32 ? k32 : offset);
  c.name = meta_.name;
  if (has_timestamp(meta_.mtime)) put_timestamp(&c.extra, meta_.mtime);
  if (!zip64.empty()) c.extra += encode_zip64_extra(zip64);
  if (blocks != nullptr && c.method == kDeflated)
    c.extra += encode_block_table(*blocks, 0xffff - c.extra.size());
  central_ += encode_central_header(c);
  ++count_;
  if (written != nullptr) *written = WrittenEntry{offset, le32(lh + local::kCrc), size, csize};
  state_ = State::kIdle;
}

ZipError ZipWriter::finish() {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kIdle) return refuse(Refusal::kMisuse);
  const uint64_t cd_offset = pos_;
  uint64_t cd_size, count, end;
  if (!add_within(options_.old_directory.size(), central_.size(), &cd_size) ||
      !add_within(options_.old_count, count_, &count) ||
      !add_within(cd_offset, cd_size, &end) ||
      !add_within(end, kZip64EndRecordSize + kLocatorSize + kEndRecordSize +
                           options_.comment.size(), &end))
    return refuse(Refusal::kTooLarge);
  ZipError status = append(options_.old_directory.data(), options_.old_directory.size());
  if (status.ok()) status = append(central_.data(), central_.size());
  if (!status.ok()) return status;

  const std::string e = encode_end_records(
      count, cd_size, cd_offset, static_cast<uint16_t>(static_cast<uint16_t>(Host::kUnix) << 8 | kVersionZip64),
      options_.comment);
  status = append(e.data(), e.size());
  if (status.ok()) status = flush();
  if (!status.ok()) return status;
  central_.clear();
  central_.shrink_to_fit();
  state_ = State::kFinished;
  return status;
}

}  // namespace zipnt
