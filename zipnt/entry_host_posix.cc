// Entries made on POSIX: host Unix, the file's permissions.
#include "entry_host.h"

namespace zipnt {

void entry_host_and_attributes(const fs::FileInfo& info, EntryMeta* meta) {
  meta->host = Host::kUnix;
  meta->mode = 0100000 | (info.mode & 07777);  // a regular file
  meta->dos_attributes = 0;
}

}  // namespace zipnt
