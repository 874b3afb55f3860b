// Reading an archive: listing, testing and printing its entries.
#ifndef ZIPNT_READER_H_
#define ZIPNT_READER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "status.h"

namespace zipnt {

// Each waits at most `wait_ms` for an appender's lock.

// Lists each entry: size, stored size, date and name.
Status list_archive(const std::string& archive, int64_t wait_ms, std::FILE* out);

// Reads every entry and checks its size and CRC, on `threads` threads (0:
// one per core this process may use); one line per entry, in the archive's
// order, and a summary unless `quiet`.  The first damaged entry ends it.
Status test_archive(const std::string& archive, bool quiet, unsigned threads, int64_t wait_ms,
                    std::FILE* out);

// Writes the named entries, in the order given, to `out`.  An entry that is
// missing is reported and the others are still written.
Status print_entries(const std::string& archive, const std::vector<std::string>& entries,
                     int64_t wait_ms, std::FILE* out);

}  // namespace zipnt

#endif  // ZIPNT_READER_H_
