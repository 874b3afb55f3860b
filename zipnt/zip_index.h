// Reading and checking an archive's index: the end records and the central
// directory, which list every entry and where it lies.
#ifndef ZIPNT_ZIP_INDEX_H_
#define ZIPNT_ZIP_INDEX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs.h"
#include "status.h"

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
};

struct ZipIndex {
  uint64_t file_size = 0;
  uint64_t cd_offset = 0;  // the central directory starts here; an append overwrites from here
  uint64_t cd_size = 0;
  std::string tail;  // the bytes [cd_offset, file_size): what an append overwrites
  std::string comment;  // the archive's comment, from the end record
  std::vector<ZipEntry> entries;

  // The entry of that name, or null (a linear search).
  const ZipEntry* find(const std::string& name) const;
};

// Reads the index of the archive open on `fd` and checks that it is whole
// and consistent: one end record ending the file, Zip64 records where the
// end record points to them, a central directory that ends where the end
// records begin and holds the number of entries they announce, every entry
// lying before the directory as far as the directory tells, and a local
// header where the last one stored lies, whose data ends before the
// directory.  The other entries' local headers are not read: each reader
// checks an entry's with check_local_header before reading its data.  An
// archive with data before its first entry, after its end record or split
// over disks is refused, and so is one where more than one end record could
// end the file (a comment holding a second one).  The file is only read.
// Fails with kBadArchive.
Status read_index(const fs::File& file, const std::string& path, ZipIndex* index);

// Reads and checks the local header of `e`: at the entry's offset, with its
// name's length, and its data ending before the directory at `cd_offset`.
// Sets `*data_at` to where the data begins.  Fails with kBadArchive, or an
// I/O error's status.
Status check_local_header(const fs::File& file, const std::string& path, const ZipEntry& e,
                          uint64_t cd_offset, uint64_t* data_at);

// Parses the central directory `cd` of `size` bytes: the one parser of
// central headers.  Calls `visit` with each header's offset in `cd` and its
// entry.  Returns false, with `*what` saying how, at the first malformed
// header.
bool parse_central_directory(const unsigned char* cd, size_t size, std::string* what,
                             const std::function<void(size_t at, ZipEntry&& entry)>& visit);

}  // namespace zipnt

#endif  // ZIPNT_ZIP_INDEX_H_
