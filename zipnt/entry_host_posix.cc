// Entries made on POSIX: host Unix, the file's permissions.  Never the
// set-user-ID, set-group-ID or sticky bit: a reader that restores modes
// would make another user's program run as whoever extracts it.
#include "entry_host.h"

namespace zipnt {

void entry_host_and_attributes(const fs::FileInfo& info, EntryMeta* meta) {
  meta->host = Host::kUnix;
  meta->mode = 0100000 | (info.mode & 0777);  // a regular file
  meta->dos_attributes = 0;
}

}  // namespace zipnt
