// The zip records (APPNOTE 4.3), each decoded and encoded here and nowhere
// else: the local header, the central header, the Zip64 extra field, the
// data descriptor, the Zip64 end record and its locator, the end record.
// A record is decoded from bytes at hand into its fields as stored (32-bit
// fields as they are, 0xffffffff included) and encoded from them byte for
// byte; what the fields mean together (Zip64 values, where an entry lies)
// is decided by the index reader, the writers and the salvage above.
#ifndef ZIPNT_ZIP_RECORDS_H_
#define ZIPNT_ZIP_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "zip_format.h"

namespace zipnt {

// What decoding found at the bytes given: the record whole (its length in
// *length), a record cut short by the bytes at hand (*length, when its
// fixed part was there, says how many it takes), or no such record there
// (another signature).
enum class Decoded { kWhole, kShort, kNone };

struct LocalHeader {
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  std::string name;
  std::string extra;
};

Decoded decode_local_header(const unsigned char* p, size_t avail, LocalHeader* h, size_t* length);
// The fixed part alone, the name and extra field left empty: their lengths
// in *name and *extra.  False when `p` (kLocalHeaderSize bytes) holds none.
bool decode_local_fixed(const unsigned char* p, LocalHeader* h, size_t* name, size_t* extra);
// Its bytes; a name or extra field over 65535 bytes is the caller's fault.
std::string encode_local_header(const LocalHeader& h);

struct CentralHeader {
  uint16_t made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  uint16_t disk_start = 0;
  uint16_t internal = 0;
  uint32_t external = 0;
  uint32_t local_offset = 0;
  std::string name;
  std::string extra;
  std::string comment;
};

Decoded decode_central_header(const unsigned char* p, size_t avail, CentralHeader* h,
                              size_t* length);
std::string encode_central_header(const CentralHeader& h);

// The Zip64 extended information extra field holding `values` (8 bytes each).
std::string encode_zip64_extra(const std::vector<uint64_t>& values);

// The extra field's blocks walked for its Zip64 one.
enum class Zip64Extra {
  kApplied,  // found, and a 64-bit value taken for each field that asked for one
  kAbsent,   // no Zip64 block
  kShort,    // found, holding fewer values than the fields ask for
};
// Gives each of `fields` that holds 0xffffffff, in the order given (APPNOTE:
// size, compressed size, local header offset), the next 64-bit value of the
// first Zip64 block of `extra`.  A block that runs past the field's end
// ends the walk and sets *runs_past (readers differ on such a field).
Zip64Extra apply_zip64_extra(const unsigned char* extra, size_t size,
                             std::initializer_list<uint64_t*> fields, bool* runs_past);

// `extra` without its Zip64 block; empty when its blocks do not add up to
// its length.
std::string without_zip64(const std::string& extra);

// zipnt's block table (kBlockTableExtra, in the central header): the
// entry's data was compressed in blocks that each start afresh (no window
// from the block before) and end on a byte boundary, the last ending the
// stream; laid end to end they are one ordinary deflate stream, which every
// other reader reads as such.  The table lets a reader inflate the blocks
// apart, on several cores.  Its data: a version byte (1), then for each
// block in order its compressed length and its length, 32 bits each.  A
// table is a hint: one that does not add up is ignored, and what its
// blocks give is checked against the entry's CRC.
struct BlockSpan {
  uint32_t compressed = 0;
  uint32_t size = 0;
};
// The table's extra block, of at most `room` bytes: neighbouring blocks
// are merged (two blocks that start afresh are one that does) until it
// fits; empty for fewer than two blocks or when it cannot fit.
std::string encode_block_table(std::vector<BlockSpan> spans, size_t room);
// The spans of the block table in `extra`: empty when there is none, or
// when it is not whole, holds an empty block or fewer than two, or does not
// add up to `compressed_size` and `size`.
std::vector<BlockSpan> decode_block_table(const std::string& extra, uint64_t compressed_size,
                                          uint64_t size);

// A data descriptor, after an entry's data: with or without its signature,
// with 32-bit sizes or (a Zip64 entry's) 64-bit ones.
struct DataDescriptor {
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
};
// The descriptor of that form at `p`, `avail` bytes at hand: false when
// they are too few or the signature asked for is not there.  *length gets
// its length.
bool decode_descriptor(const unsigned char* p, size_t avail, bool signature, bool zip64,
                       DataDescriptor* d, size_t* length);

struct EndRecord {
  uint16_t disk = 0;
  uint16_t directory_disk = 0;
  uint16_t disk_entries = 0;
  uint16_t entries = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_length = 0;  // the comment follows, when decoded with it
};

// The end record at `p` (kEndRecordSize bytes), its comment not read.
bool decode_end_record(const unsigned char* p, EndRecord* r);
// Its bytes, followed by `comment` (of comment_length bytes).
std::string encode_end_record(const EndRecord& r, const std::string& comment);

struct Zip64EndRecord {
  uint64_t rest_size = kZip64EndRecordSize - zip64_end::kRestFrom;  // more: extensible data
  uint16_t made_by = 0;
  uint16_t version_needed = 0;
  uint32_t disk = 0;
  uint32_t directory_disk = 0;
  uint64_t disk_entries = 0;
  uint64_t entries = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
};

// The Zip64 end record at `p` (kZip64EndRecordSize bytes), without any
// extensible data.
bool decode_zip64_end_record(const unsigned char* p, Zip64EndRecord* r);
std::string encode_zip64_end_record(const Zip64EndRecord& r);

struct Zip64Locator {
  uint32_t record_disk = 0;
  uint64_t record_offset = 0;
  uint32_t disks = 1;
};

bool decode_locator(const unsigned char* p, Zip64Locator* l);  // kLocatorSize bytes
std::string encode_locator(const Zip64Locator& l);

// The end records of a directory of `count` entries and `size` bytes at
// `offset`, ending the archive: a Zip64 end record and locator (the record
// made by `zip64_made_by`, needing 4.5) where a value does not fit its
// 16- or 32-bit field, then the end record with `comment`.
std::string encode_end_records(uint64_t count, uint64_t size, uint64_t offset,
                               uint16_t zip64_made_by, const std::string& comment);

}  // namespace zipnt

#endif  // ZIPNT_ZIP_RECORDS_H_
