// File system steps shared by the POSIX layer and the archiving tool.
#ifndef TULSTORE_FS_POSIX_H_
#define TULSTORE_FS_POSIX_H_

#include <sys/stat.h>

#include <string>

namespace fs_posix {

// Renames `from` to `to` only if no file named `to` exists, atomically: no
// moment exists at which a file of that name is replaced or checked for and
// then created.  Uses renameat2(RENAME_NOREPLACE); on a filesystem without it,
// a hard link (which refuses an existing name) followed by removal of the old
// name.  Returns 0, or -1 with errno set (EEXIST when `to` exists, EXDEV when
// the two lie on different filesystems).
int rename_noreplace(const char* from, const char* to);

// The folder part of `path` ("." when it has none).
std::string parent_dir(const std::string& path);

// Flushes the folder holding `path` to disk, so that a name created or
// removed there survives a power loss.  Returns 0, or -1 with errno set.
int sync_parent_dir(const std::string& path);

// True when both describe the same file (device and inode) with the same size
// and modification time: a file that nobody changed in between.
bool same_file_unchanged(const struct stat& a, const struct stat& b);

}  // namespace fs_posix

#endif  // TULSTORE_FS_POSIX_H_
