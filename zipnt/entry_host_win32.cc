// Entries made on Windows: host 11 (NTFS to Info-ZIP and 7-Zip, see
// entry_host.h), the file's DOS attributes.
#include <windows.h>

#include "entry_host.h"

namespace zipnt {

namespace {

// The attributes a DOS-style reader knows for a file.  FILE_ATTRIBUTE_NORMAL
// (0x80) and NTFS's own (compressed, sparse, not indexed: 0x100 and up)
// mean nothing in the entry's one byte.
const uint32_t kDosFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

}  // namespace

void entry_host_and_attributes(const fs::FileInfo& info, EntryMeta* meta) {
  meta->host = Host::kNtfs;
  meta->dos_attributes = info.attributes & kDosFileAttributes;
  meta->mode = 0100000 | (info.mode & 07777);  // not stored for this host
}

}  // namespace zipnt
