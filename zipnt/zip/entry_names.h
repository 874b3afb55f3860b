// An entry's name as the readers give it back.  The name field is bytes:
// flagged UTF-8 (general-purpose bit 11) it is read as UTF-8 by all; not
// flagged, Python's zipfile and Info-ZIP unzip (for MS-DOS and NTFS hosts)
// read it as code page 437, bsdtar and unzip (for Unix hosts) as the bytes
// they are.  Info-ZIP's Unicode Path extra field (0x7075), where its CRC is
// that of the name field, replaces the name for unzip, 7-Zip and bsdtar,
// not for Python's zipfile.  A leading '/' is dropped by every extractor.
#ifndef ZIPNT_ZIP_ENTRY_NAMES_H_
#define ZIPNT_ZIP_ENTRY_NAMES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zipnt {

// The header ID of the Info-ZIP Unicode Path extra field.
const uint16_t kUnicodePathExtra = 0x7075;

// The UTF-8 name of the Unicode Path field of `extra` whose CRC is that of
// `name`, or empty where there is none (or it says another name field).
std::string unicode_path(const std::string& extra, const std::string& name);

// `bytes` read as code page 437: each byte from 0x80 on as its character,
// in UTF-8.
std::string from_cp437(const std::string& bytes);

// Every name the readers may give an entry of `name` and `flags` (whose
// Unicode Path field says `unicode`, or empty), each without its leading
// '/': one or two or three, no two the same.
std::vector<std::string> names_as_read(const std::string& name, uint16_t flags,
                                       const std::string& unicode);

}  // namespace zipnt

#endif  // ZIPNT_ZIP_ENTRY_NAMES_H_
