// Reading and checking an archive's index: the end records and the central
// directory, which list every entry and where it lies.
#ifndef ZIPNT_ZIP_INDEX_H_
#define ZIPNT_ZIP_INDEX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs.h"
#include "records.h"
#include "zip_error.h"

namespace zipnt {

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  // The name its Info-ZIP Unicode Path field gives (entry_names.h), or empty.
  std::string unicode_path;
  // zipnt's block table (records.h), when the central header has a sound
  // one: a hint for reading the data on several cores, never trusted past
  // the entry's CRC.
  std::vector<BlockSpan> blocks;
  // Set when the central header holds what other readers reject or read
  // otherwise (a disk number, no name, an extra field running past its end).
  const char* odd = nullptr;
};

struct ZipIndex {
  uint64_t file_size = 0;
  uint64_t cd_offset = 0;  // the central directory starts here; an append overwrites from here
  uint64_t cd_size = 0;
  std::string tail;  // the bytes [cd_offset, file_size): what an append overwrites
  std::string comment;  // the archive's comment, from the end record
  std::vector<ZipEntry> entries;
  // Why other readers may read this archive otherwise than we do, which
  // forbids writing to it (empty when nothing does); see check_writable.
  std::string unwritable;
};

// Reads the index of the archive open on `file` and checks that it is whole
// and consistent: one end record ending the file, Zip64 records where the
// end record points to them, a central directory that ends where the end
// records begin and holds the number of entries they announce, every entry
// lying before the directory as far as the directory tells, and a local
// header where the last one stored lies, whose data ends before the
// directory.  The other entries' local headers are not read: each reader
// checks an entry's with check_local_header before reading its data.  An
// archive with data after its end record or split over disks is refused,
// and so is one where more than one end record could end the file (a
// comment holding a second one).  Data before the first entry (a
// self-extractor's stub, with offsets that count it) is accepted: it lies
// below the directory, where no update writes.  The directory is read in
// pieces and checked as it comes, so a lying index takes no more memory
// than the headers it really holds.  The file is only read.  Fails as
// ZipError::Kind::kDamaged.
//
// What lets other readers see other entries than we do is noted in
// `unwritable` rather than refused, so that what can be read still is: an
// end record's signature after the one taken (Info-ZIP, Python's zipfile
// and bsdtar take the last one in the file), Zip64 end records that
// disagree with the end record or a locator that counts no disk, entries
// that overlap (checked from the directory alone), and entries that
// ZipEntry::odd marks.  Failures name the file as it was opened.
ZipError read_index(const fs::File& file, ZipIndex* index);

// Where an archive's central directory lies, as scan_index found it.
struct ZipDirectory {
  uint64_t file_size = 0;
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint64_t entries = 0;
};

// Called with each entry and its central header's offset in the directory;
// returns false to stop.
using EntryVisit = std::function<bool(uint64_t at, const ZipEntry& entry)>;

// Reads and checks the index as read_index does, with the same verdicts in
// the same order, save what only fills ZipIndex::unwritable (which only an
// update needs), without keeping the directory or its entries: it is walked
// in pieces of 1 MiB, so memory stays flat in the number of entries.  Calls
// `visit` with each entry, in archive order, as it comes: before the
// verdict, which needs the whole directory, so what it keeps must wait for
// the status.  The readers' index.
ZipError scan_index(const fs::File& file, ZipDirectory* dir,
                    const std::function<void(uint64_t at, const ZipEntry& entry)>& visit);

// Walks again, in pieces, the directory scan_index checked, calling `visit`
// with each entry in archive order until it returns false.  Fails with
// damaged where the directory no longer reads as it did.
ZipError walk_directory(const fs::File& file, const ZipDirectory& dir, const EntryVisit& visit);

// Reads into *e the entry whose central header lies at `at` in the
// directory scan_index checked.  Fails as damaged, or as a failed read.
ZipError read_central_entry(const fs::File& file, const ZipDirectory& dir, uint64_t at,
                            ZipEntry* e);

// Fails as damaged, saying why, when `index` is one that other
// readers may read otherwise (ZipIndex::unwritable): an update never
// writes to it.
ZipError check_writable(const ZipIndex& index, const std::string& path);

// True when `tail`, an archive's bytes from `cd_offset` to its end, ends
// with end records (Zip64 ones included) that place a directory of at least
// the entries they count at `cd_offset`, running up to them.
bool ends_with_end_records(const std::string& tail, uint64_t cd_offset);

// Reads and checks the local header of `e`: at the entry's offset, with its
// name (the directory's, byte for byte), and its data ending before the
// directory at `cd_offset`.
// Sets `*data_at` to where the data begins.  Fails as damaged, or as a
// failed read.
ZipError check_local_header(const fs::File& file, const ZipEntry& e, uint64_t cd_offset,
                            uint64_t* data_at);

// Parses the central directory `cd` of `size` bytes: the one parser of
// central headers.  Calls `visit` with each header's offset in `cd` and its
// entry.  Returns false, with `*what` saying how, at the first malformed
// header.
bool parse_central_directory(const unsigned char* cd, size_t size, std::string* what,
                             const std::function<void(size_t at, ZipEntry&& entry)>& visit);

}  // namespace zipnt

#endif  // ZIPNT_ZIP_INDEX_H_
