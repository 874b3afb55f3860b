// Salvaging a damaged archive: every entry whose data is whole is copied,
// as it was stored, into a new archive.
#ifndef ZIPNT_SALVAGE_H_
#define ZIPNT_SALVAGE_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "status.h"

namespace zipnt {

// The default name of the salvaged copy of `archive`: "-salvaged" before
// its ".zip" ("tul2026.zip" gives "tul2026-salvaged.zip"), or
// "-salvaged.zip" after a name that does not end so.
std::string salvaged_name(const std::string& archive);

// Scans `damaged` from its first byte to its last for local headers, with
// the central directory that its end record points to (where one survives)
// and every central header met on the way as hints, and copies into a new
// archive `salvaged` each entry whose data is whole: its stored bytes
// inflate (or, stored, are) exactly the size and CRC that its local
// header, its data descriptor or a central header records, whichever
// agrees, and its name is sound.  Entries are copied as stored, with their
// names, times, flags and extra fields; a second entry of a name already
// kept is not.  One line per entry kept or lost, and a summary, go to `out`.
//
// `damaged` is only read, under a shared lock (waiting at most `wait_ms`
// for an appender); a journal beside it is reported, never applied.
// `salvaged` is written under a temporary name beside it, synced, and
// renamed into place only when whole, never over an existing file.  Memory
// is bounded by a few buffers and the index of the entries found, whatever
// the sizes that the damaged archive claims: at most 2^18 entries are kept
// (the rest reported lost) and as many central headers taken as hints.
//
// Returns kOk when every entry that a surviving record names was kept,
// kSalvageIncomplete (with `salvaged` written) when something was lost,
// kBadArchive when nothing could be kept (nothing is written), kEntryExists
// when `salvaged` exists, and the usual statuses for a failed open or write.
//
// The deflated entries are inflated to prove them on `threads` threads (0:
// one per core this process may use); what is kept, lost and printed, and
// every byte of `salvaged`, are the same on any number.
Status salvage(const std::string& damaged, const std::string& salvaged, int64_t wait_ms,
               std::FILE* out, unsigned threads = 0);

}  // namespace zipnt

#endif  // ZIPNT_SALVAGE_H_
