// Win32 names on POSIX systems, with the meaning the storage run relies on.
//
// Only what the run uses is here.  Every function that can fail records a
// Win32 error code for GetLastError, translated from errno by one table
// (win32_error_from_errno); nothing else sets it.
#ifndef TULSTORE_PLATFORM_POSIX_H_
#define TULSTORE_PLATFORM_POSIX_H_

#include <cstddef>
#include <cstdint>
#include <string>

typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef int BOOL;
typedef std::size_t SIZE_T;
typedef void* HLOCAL;
typedef const char* LPCSTR;

// The Win32 error codes this layer reports.
enum : DWORD {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_BAD_ENVIRONMENT = 10,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_FILE_TOO_LARGE = 223,
  ERROR_DIRECTORY = 267,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_DEVICE = 1117,
  ERROR_DISK_QUOTA_EXCEEDED = 1295,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
};

enum : UINT { LMEM_ZEROINIT = 0x0040 };

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// The local date and time under the time zone rules in force (TZ), never
// universal time.
void GetLocalTime(SYSTEMTIME* time);

// A block of `bytes` bytes, zero-filled when LMEM_ZEROINIT is given, or null
// with ERROR_NOT_ENOUGH_MEMORY.  LocalFree returns null on success.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL block);

// The calling thread's last error code.
DWORD GetLastError();
void SetLastError(DWORD code);

// Moves a file, never replacing an existing one: nonzero on success.  A
// folder is access denied (5) before anything moves.  The
// folders holding both names are opened first by fs::open_parent's walk (a
// symbolic link on the way is followed only by its rule; another is access
// denied, 5), and every step below is done in those folders.  A target
// folder that others may write and that is not sticky is access denied (5)
// before anything moves.  Only a regular file moves: a folder, FIFO,
// device, socket or symbolic link is access denied (5), at once.  Within
// one filesystem the move is a single atomic no-replace rename of the file
// checked; should the name have been given to another file between the
// check and the rename, that one is put back and the move is a sharing
// violation (32).  Across filesystems a file that another
// process holds open for writing (a read lease tells, where one can be had)
// is a sharing violation (32), as one that changes while it is copied is.
// The file is copied into a
// temporary dot-file beside the target (".NAME.tulstore-XXXXXX", created
// exclusively, never through a link, and locked while it lives), given the
// source's permission bits (never set-user-ID, set-group-ID or sticky) and
// times, synced, renamed into place without replacing (and the name then
// checked to hold that copy, else 32), and only then is the source removed; on any failure the temporary or the target is removed and
// the source kept.  Temporaries that killed moves left in the target's
// folder are removed by the next move across filesystems into it, once
// provably dead: ours by owner and exact name (NAME a dated log's,
// "tulMMDD.log", and six of fs::create_beside's random characters),
// unlocked, and a minute old.
//
// Paths are read as Win32 reads them (see win32_path): '\' separates like
// '/', "." and ".." are resolved by name, trailing dots (and, in the last
// part, spaces) are dropped, and a trailing separator after a file's name is
// an invalid name.  A move of a file onto its own name succeeds.
BOOL MoveFileA(LPCSTR from, LPCSTR to);

// A path as Win32 resolves it before use: '\' and '/' both separate, empty
// parts and "." are dropped, ".." removes the part before it, trailing dots
// are dropped from each part and trailing spaces from the last.  Sets
// *trailing_separator when the path ends with a separator.  Returns false
// for an empty path.
bool win32_path(const char* path, std::string* resolved, bool* trailing_separator);

// The Win32 code for an errno value.
DWORD win32_error_from_errno(int err);

namespace platform {

// The C runtime's rename on Windows: MoveFileA, 0 on success, -1 on failure.
int rename(const char* from, const char* to);

// Runs `line` through /bin/sh -c and waits for it.  Returns the command's
// exit status; a command ended by a signal yields 128 plus the signal number;
// -1 with the last error set when no interpreter could be started.
int system(const char* line);

}  // namespace platform

#endif  // TULSTORE_PLATFORM_POSIX_H_
