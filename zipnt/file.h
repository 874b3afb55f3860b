// Whole reads and writes, and syncs, through the system-call table.
#ifndef ZIPNT_FILE_H_
#define ZIPNT_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "fs_posix.h"

namespace zipnt {

using fs_posix::base_name;
using fs_posix::CreatedFile;
using fs_posix::Fd;

// Writes all of `size` bytes at `offset`; false with errno set otherwise
// (ENOSPC for a short write).
bool pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

// Reads exactly `size` bytes at `offset`; false with errno set otherwise
// (0 at end of file).
bool pread_all(int fd, void* data, size_t size, uint64_t offset);

// Syncs a file and reports failure with errno set.
bool sync_file(int fd);

// Syncs the folder holding `path`.
bool sync_dir_of(const std::string& path);

}  // namespace zipnt

#endif  // ZIPNT_FILE_H_
