// Writing entries and the index of a zip archive (PKWARE's APPNOTE), in
// place: new entries go at an offset the caller gives (the start of the old
// central directory when appending, 0 for a new archive), followed by the
// old central directory kept byte for byte, the new entries' central
// headers and the end records.  The writer never reads the archive and
// never looks for an end record itself: the caller has read and checked the
// old index (zip_index.h) and saved what is overwritten (journal.h).
//
// Every write goes through the ArchiveOutput given (an update's journal,
// which may refuse it; or the file itself), at or after `start`: nothing
// below it is ever written.  Output is gathered in chunks of 256 KiB.  The
// writer neither syncs nor truncates.
//
// The writer compresses nothing: an entry's data comes as the raw deflate
// stream that parallel_deflate made of the file (zlib's raw deflate at the
// entry's level, or ISA-L's at the fast levels where it is built in).
//
// What each entry gets (the headers zipnt has always written, so that the
// entries of one archive look alike whichever release stored them):
//  - method 8 (deflate); general-purpose flag bits 1-2 from the level (8, 9:
//    maximum; 2: fast; 1: super fast; else normal);
//  - sizes and CRC in the local header, no data descriptor (flag bit 3
//    clear): the uncompressed size is known up front, the CRC and the
//    compressed size are written back into the local header at the end of
//    the entry (patched in the buffer when the header is still there);
//  - flag bit 11 (UTF-8) when the name holds a byte >= 0x80 and is valid
//    UTF-8; a name that is not (a Latin-1 name on Linux) is stored as the
//    bytes it is, without the flag;
//  - internal attributes 0: the entry's headers depend only on the input
//    and the level, never on how or on how many threads it was compressed
//    (zlib's text guess is not known to a stream deflated elsewhere);
//  - the modification time as a DOS date and time in local time (clamped to
//    1980-01-01 00:00:00 .. 2107-12-31 23:59:58), plus an extended
//    timestamp extra field ("UT", 0x5455: flags 1 and the mtime) in both the
//    local and the central header when the mtime fits a signed 32-bit number;
//  - "version made by": the host byte (3 Unix, 0 MS-DOS) and 3.0, or 4.5 for
//    an entry that uses Zip64; external attributes mode << 16 for Unix, the
//    DOS attributes in the low byte for MS-DOS.
//
// Zip64, exactly when a value needs it:
//  - the local header holds a Zip64 extra field (both sizes, the 32-bit
//    fields 0xffffffff) when the entry's size is >= kZip64SizeThreshold
//    (0xf0000000): the compressed size is known only after compressing, and
//    deflate may grow incompressible data by at most about 0.03% (zlib's
//    deflateBound), so below the threshold it always fits in 32 bits;
//  - the central header holds a Zip64 extra field with those of size,
//    compressed size and local header offset (in that order) that are
//    >= 0xffffffff, their 32-bit fields set to 0xffffffff;
//  - "version needed to extract" is 4.5 in both headers of an entry with a
//    Zip64 field in either, else 2.0;
//  - the Zip64 end record and locator come before the end record when there
//    are more than 65535 entries, or the directory's size or offset is
//    >= 0xffffffff; the end record's fields that do not fit are 0xffff or
//    0xffffffff.
//
// Errors: a failed write is returned as the output reported it.  What the
// writer refuses itself fails before anything is written for it, with
// kWriteFailed and the output's name: "cannot write: File too large" for a
// size or offset that would pass kMaxOffset, "cannot write: File name too
// long" for a name over 65535 bytes, "cannot write: Invalid argument" for a
// call out of order, a level outside 1..9, a comment over 65535 bytes or an
// entry ended with another size than it announced.  After any error the
// writer is spent: every further call returns the first error and writes
// nothing.
#ifndef ZIPNT_ZIP_WRITER_H_
#define ZIPNT_ZIP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive_output.h"
#include "buffer_size.h"
#include "records.h"
#include "zip_error.h"

namespace zipnt {

// From this size on an entry gets Zip64 sizes in its local header.
constexpr uint64_t kZip64SizeThreshold = 0xf0000000u;
// No byte of the archive may lie at or past this offset (off_t is signed).
constexpr uint64_t kMaxOffset = 0x7fffffffffffffffu;

// a + b into *sum, when it is at most kMaxOffset; false (and *sum as it
// was) otherwise.
bool add_within(uint64_t a, uint64_t b, uint64_t* sum);

// The host byte of "version made by" (APPNOTE 4.4.2.2).  Entries made on
// Windows use 11, which Info-ZIP and 7-Zip read as NTFS (APPNOTE's table
// says 10, which both read as TOPS-20; see entry_host.h).
enum class Host : uint8_t { kMsDos = 0, kUnix = 3, kNtfs = 11 };

struct EntryMeta {
  std::string name;            // as stored: UTF-8, '/' between folders, at most 65535 bytes
  uint64_t size = 0;           // the uncompressed size, known up front
  int64_t mtime = 0;           // modification time, seconds since 1970 UTC
  Host host = Host::kUnix;
  uint32_t mode = 0100644;     // Unix: st_mode (type and permissions)
  uint32_t dos_attributes = 0; // MS-DOS: the file's attributes (low byte stored)
  int level = 6;               // the deflate level its data was made at, 1..9
};

struct DosDateTime {
  uint16_t date = 0;
  uint16_t time = 0;
};

// `mtime` as a DOS date and time in the local time zone, clamped to the
// years DOS dates can hold (1980..2107).
DosDateTime dos_date_time(int64_t mtime);

// The general-purpose flags the name of an entry gets: the UTF-8 flag when
// it holds a byte from 0x80 on and is valid UTF-8 throughout, else none.
uint16_t name_flags(const std::string& name);

// The first bytes an entry of `meta` begun at `offset` writes: its local header up to the end of the name,
// with the CRC and sizes (written back at the end of the entry) zeroed.
std::string first_local_header_bytes(const EntryMeta& meta, uint64_t offset);

struct ZipWriterOptions {
  uint64_t start = 0;         // where the new entries go: the old directory's validated offset
  std::string old_directory;  // the old central directory, written back verbatim
  uint64_t old_count = 0;     // the entries it holds
  std::string comment;        // the archive comment for the end record (at most 65535 bytes)
};

// What was written for one entry.
struct WrittenEntry {
  uint64_t offset = 0;  // of its local header
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
};

class ZipWriter {
 public:
  ZipWriter(ArchiveOutput* out, ZipWriterOptions options);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A new entry: begin_entry, write() with its raw deflate stream (no zlib
  // header) in pieces of any size, then end_entry() with the CRC-32 and the
  // size of the plain data, which must be meta.size (what Zip64 is decided
  // on).  The stream is stored as given, not checked; its length and the
  // CRC are written back into the local header.  Memory stays bounded
  // whatever the size.
  ZipError begin_entry(const EntryMeta& meta);
  ZipError write(const void* data, size_t size);
  // Ends the entry; `*written` (when not null) gets what was stored.  With
  // `blocks` (the stream's blocks, each starting afresh, in order: see
  // records.h) the central header carries zipnt's block table, where it
  // fits.
  ZipError end_entry(uint32_t crc, uint64_t size, WrittenEntry* written = nullptr,
                     const std::vector<BlockSpan>* blocks = nullptr);

  // Writes the old directory, the new central headers and the end records,
  // and flushes everything.
  ZipError finish();

  // The new entries' central headers, as finish() is to write them after
  // the old directory.
  const std::string& new_headers() const { return central_; }

  // Where what was written ends: after finish(), the archive's new end.
  uint64_t end() const { return pos_; }

 private:
  enum class State { kIdle, kEntry, kFinished, kFailed };
  enum class Refusal { kTooLarge, kNameTooLong, kMisuse };

  ZipError patch_local_header();
  void add_central_header(WrittenEntry* written, const std::vector<BlockSpan>* blocks);
  ZipError append(const void* data, size_t size);
  ZipError flush();
  ZipError fail(ZipError status);
  ZipError refuse(Refusal why);

  ArchiveOutput* out_;
  ZipWriterOptions options_;
  State state_ = State::kIdle;
  ZipError error_;

  Bytes buffer_;
  size_t used_ = 0;     // bytes in buffer_
  uint64_t pos_ = 0;    // the offset of the next byte: buffer_ holds [pos_ - used_, pos_)

  std::string central_;  // the new entries' central headers
  uint64_t count_ = 0;

  // The entry being written.
  EntryMeta meta_;
  std::string header_;     // its local header as written
  uint64_t header_at_ = 0;
  bool local_zip64_ = false;
  uint64_t out_count_ = 0; // compressed bytes stored
};

}  // namespace zipnt

#endif  // ZIPNT_ZIP_WRITER_H_
