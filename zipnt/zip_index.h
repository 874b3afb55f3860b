// Reading and checking an archive's index: the end records and the central
// directory, which list every entry and where it lies.
#ifndef ZIPNT_ZIP_INDEX_H_
#define ZIPNT_ZIP_INDEX_H_

#include <cstdint>
#include <string>
#include <vector>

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
  std::vector<ZipEntry> entries;

  const ZipEntry* find(const std::string& name) const;
};

// Reads the index of the archive open on `fd` and checks that it is whole
// and consistent: one end record ending the file, Zip64 records where the
// end record points to them, a central directory that ends where the end
// records begin and holds the number of entries they announce, and a local
// header at each entry's offset whose data ends before the directory.  An
// archive with data before its first entry, after its end record or split
// over disks is refused.  The file is only read.  Fails with kBadArchive.
Status read_index(int fd, const std::string& path, ZipIndex* index);

}  // namespace zipnt

#endif  // ZIPNT_ZIP_INDEX_H_
