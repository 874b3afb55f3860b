// What an entry records of the file it is made from, as this platform
// describes files: the host byte of "version made by" and the attributes.
// One file per platform (entry_host_posix.cc, entry_host_win32.cc), chosen
// by the build.
//
// POSIX: Unix (3) and the file's type and permission bits (never the
// set-user-ID, set-group-ID or sticky bit), which every reader on Unix gives
// back to the file it extracts.
//
// Windows: host 11 and the file's DOS attributes (read-only, hidden,
// system, archive) in the low byte.  11 is what Info-ZIP and 7-Zip call
// NTFS (APPNOTE's table says 10, which both read as TOPS-20).  Measured with
// Info-ZIP unzip 6.0, 7-Zip, bsdtar 3.6 and Python's zipfile on Linux:
//   host 0 (MS-DOS): read-only kept by unzip, 7-Zip and bsdtar, but unzip
//     takes the name of an entry without extra fields as the OEM code page,
//     UTF-8 flag or not, and garbles a non-ASCII one ("jöurnal.log" comes
//     out "j+\302urnal.log"); zipnt's entries have no extra field when the
//     file's time is outside the UTC timestamp's range (1970 to 2038);
//   host 10: zipinfo shows no attributes, 7-Zip and bsdtar drop read-only;
//   host 11: names intact in all four, read-only kept by unzip and 7-Zip;
//     bsdtar gives such a file 0664 whatever its attributes;
//   Python's zipfile sets no permissions for any host.
#ifndef ZIPNT_ENTRY_HOST_H_
#define ZIPNT_ENTRY_HOST_H_

#include "fs.h"
#include "zip_writer.h"

namespace zipnt {

// Sets meta->host, meta->mode and meta->dos_attributes from `info` (the
// file as opened).
void entry_host_and_attributes(const fs::FileInfo& info, EntryMeta* meta);

}  // namespace zipnt

#endif  // ZIPNT_ENTRY_HOST_H_
