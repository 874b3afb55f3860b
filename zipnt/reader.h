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

// Holds the archive as the readers do (any interrupted update rolled back,
// the index read and checked, the shared lock held, so that no update can
// start) while `command` runs, then lets go.  Fails as the readers do before
// the command starts.  Once the command was tried, `*command_status` is its
// status (run_command.h), and a command that did not end normally is
// reported on standard error as "zipnt: COMMAND: why".
Status run_holding(const std::string& archive, const std::vector<std::string>& command,
                   int64_t wait_ms, int* command_status);

}  // namespace zipnt

#endif  // ZIPNT_READER_H_
