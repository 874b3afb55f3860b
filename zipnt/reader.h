// Reading an archive: listing, testing and printing its entries.
#ifndef ZIPNT_READER_H_
#define ZIPNT_READER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "status.h"

namespace zipnt {

// Each waits at most `wait_ms` for an appender's lock.  Entries are picked
// by shell-style patterns (name_pattern.h); a plain name picks only the
// entry of that name, and any name picks the entry of exactly that name.  A pattern that picks nothing fails with
// kEntryMissing, reported after the others have been done.

// Lists each entry that `patterns` pick (every entry when there are none),
// in archive order: size, stored size, date and name.
Status list_archive(const std::string& archive, const std::vector<std::string>& patterns,
                    int64_t wait_ms, std::FILE* out);

// Reads each entry that `patterns` pick (every entry when there are none)
// and checks its size and CRC, on `threads` threads (0: one per core this
// process may use); one line per entry, in the archive's order, and a
// summary unless `quiet`.  The first damaged entry ends it.
Status test_archive(const std::string& archive, const std::vector<std::string>& patterns,
                    bool quiet, unsigned threads, int64_t wait_ms, std::FILE* out);

// Writes to `out`, pattern by pattern in the order given, the entries each
// picks, in archive order.  A damaged entry is reported and the others are
// still written.
Status print_entries(const std::string& archive, const std::vector<std::string>& patterns,
                     int64_t wait_ms, std::FILE* out);

// Holds the archive as the readers do (any interrupted update rolled back,
// the index read and checked, the shared lock held, so that no update can
// start) while `command` runs, then lets go.  The command inherits the
// read-only descriptor that holds the lock, so that the lock lasts while
// it (or a process it leaves with that descriptor) runs, even past us.
// Fails as the readers do before the command starts.  Once the command was
// tried, `*command_status` is its
// status (run_command.h), and a command that did not end normally is
// reported on standard error as "zipnt: COMMAND: why".
Status run_holding(const std::string& archive, const std::vector<std::string>& command,
                   int64_t wait_ms, int* command_status);

}  // namespace zipnt

#endif  // ZIPNT_READER_H_
