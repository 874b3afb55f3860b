// Writing the archive that a salvage makes: entries copied as they were
// found in a damaged archive, each with a local header rebuilt from what was
// found (the sizes and CRC the data was proved to have, no data descriptor),
// then a central directory and end records (Zip64 where a value needs it,
// as zip_writer.h decides it).  The entries' data, name, times, flags and
// extra fields are kept; only a Zip64 field is made anew.
//
// The caller writes an entry's data itself, at data_offset() after
// begin(), and then either keeps it (keep()) or drops it, in which case the
// next entry is written over it.  The file is synced and cut to its end by
// finish().  Failures name the file as it was opened: a failed write as the
// system reported it, what the format cannot hold as "cannot write: File
// too large" (past the largest offset, or a name over 65535 bytes) or
// "cannot write: Invalid argument" (an entry too large for the local header
// it was given).
#ifndef ZIPNT_SALVAGE_WRITER_H_
#define ZIPNT_SALVAGE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fs.h"
#include "status.h"

namespace zipnt {

// What a salvaged entry records.
struct FoundEntry {
  std::string name;
  uint16_t version_needed = 20;
  uint16_t flags = 0;    // data descriptor bit cleared when written
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  std::string local_extra;    // the local header's extra fields, without Zip64's
  // Whether the local header gets a Zip64 field: decided before the data is
  // copied (its place depends on it), from the sizes the entry may have.
  bool local_zip64 = false;
  // From a surviving central header of the entry, where one was found.
  bool has_central = false;
  uint16_t made_by = 20;      // MS-DOS, 2.0: what is said of an entry no directory describes
  uint16_t internal = 0;
  uint32_t external = 0;
  std::string central_extra;  // without Zip64's
};

class SalvageWriter {
 public:
  explicit SalvageWriter(const fs::File& file) : file_(file) {}

  // Where the data of `e` begins when it is the next entry kept.
  uint64_t data_offset(const FoundEntry& e) const;
  // Writes the local header of `e` (whose sizes and CRC are now known) and
  // records it; its data must already lie at data_offset(e).
  Status keep(const FoundEntry& e);

  // The entries kept, in order: what a central header found later may
  // still complete (has_central and the fields after it) before finish().
  std::vector<FoundEntry>& kept() { return kept_; }

  // The central directory, the end records, a sync, and the file cut at
  // its end.
  Status finish();

 private:
  std::string central_header(const FoundEntry& e, uint64_t offset) const;

  const fs::File& file_;
  uint64_t end_ = 0;  // where the next entry goes
  std::vector<FoundEntry> kept_;
  std::vector<uint64_t> offsets_;  // of each kept entry's local header
};

}  // namespace zipnt

#endif  // ZIPNT_SALVAGE_WRITER_H_
