// The file-system interface on Win32 (Windows NT; checked under wine).
//
// Names are UTF-8 in the programs and UTF-16 at the system: every name is
// converted with MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS), so a
// name that is not valid UTF-8 is refused (kBadName), never guessed at.  A
// name of MAX_PATH characters or more is made absolute with
// GetFullPathNameW (the same lexical rules Win32 applies anyway) and given
// the \\?\ prefix, so that long paths work without a manifest.  Both '/'
// and '\' separate folders.
//
// Opening.  Files are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a
// symbolic link or junction is opened itself and then refused
// (kNotRegular), never followed; so is every reparse point, which also
// refuses cloud placeholders and deduplicated files.  After opening,
// GetFileType must be FILE_TYPE_DISK and the file not a folder.  Names in
// the device namespace (\\.\pipe\x, \\.\COM1, \\?\GLOBALROOT..., but not
// \\?\C:\... or \\?\UNC\...) and the pipe and mailslot shares of a server
// (\\host\pipe\x) are refused before anything is opened, because opening a
// pipe connects to its server; so is a DOS device name (NUL, CON.txt,
// COM1, in any folder), which GetFullPathNameW turns into \\.\NUL.
//
// Folders are walked.  open_parent makes the path full by Win32's rules
// (GetFullPathNameW; a \\?\ path is taken literally) and opens its root,
// then each folder in turn relative to the one before (NtCreateFile with
// RootDirectory and one name, FILE_OPEN_REPARSE_POINT), never through a
// reparse point.  A folder with a name-surrogate reparse point (a junction,
// mount point or symbolic link) is followed only when its owner, the SID of
// its security descriptor, is SYSTEM, the Administrators group or the user
// we act as (FileInfo::owner 0; anyone else's is the last sub-authority of
// their SID): its target (FSCTL_GET_REPARSE_POINT) is walked from its root,
// or for a relative link from the link's folder; another's is
// kUntrustedLink.  A folder with another reparse point (a cloud or
// deduplicated one) is the folder itself.  Every operation in a Folder is
// then relative to its handle: see "Operations in a folder" below.  What
// wine 8 shows of this is said at the end.
//
// Share modes.  kRead and kReadWrite share everything (read, write,
// delete), as POSIX does: concurrent zipnt runs open the archive read/write
// and serialise on the lock, and a file may be renamed or removed while
// open.  kReadNoWriters shares read and delete only: the system refuses it
// with ERROR_SHARING_VIOLATION (kBusy) when any other handle, in this
// process or another, has the file open for writing, and while it is open
// nobody can open the file for writing.  That is how a source log still
// being written is detected.  It does not see a writer who has closed its
// handle, nor one that writes through a mapped view after closing.
//
// Locks are LockFileEx locks on one byte at kLockOffset, far beyond any
// data (NTFS files end below 2^44 bytes), because Windows byte-range locks
// are mandatory: a lock on the data would make other handles' reads and
// writes fail.  A lock belongs to the handle; taking a lock first drops the
// handle's own lock on that byte, so a second try_lock converts the lock as
// flock does (not atomically, like flock) instead of stacking a second one.
// File::close unlocks before CloseHandle: the system releases locks of a
// closed handle only "when resources allow".  Windows cannot say who holds
// a lock; lock_holder is "".
//
// Permissions are ACLs.  create ignores `mode` and set_mode does nothing:
// mapping a missing 0200 to FILE_ATTRIBUTE_READONLY would also stop the
// file from being removed or renamed over, which the programs rely on.
// `FileInfo::mode` is 0644, or 0444 for a read-only file; the owner is 0.
//
// Durability (sync and sync_dir).  sync is FlushFileBuffers: the file's
// data and its metadata (size, allocation) are on disk when it returns.
//
// What a folder sync means on NTFS.  There is no fsync of a folder: names
// (create, rename, delete) are metadata, which NTFS records in its log, one
// sequence per volume, and replays after a crash.  So a name change is
// there whole or not at all (never a half rename), never a later one
// without an earlier one, but the last ones may be missing if the log had
// not reached the disk.  sync_dir opens the folder (FILE_FLAG_BACKUP_SEMANTICS,
// GENERIC_WRITE) and calls FlushFileBuffers on it.  Microsoft does not
// document that for folders; NTFS accepts it and is understood to write the
// folder's index and the log up to that point, and so every name change
// before it.  Where it is refused (no write access to the folder, FAT,
// some network shares) sync_dir succeeds anyway, as there is nothing more a
// program can do short of flushing the whole volume (administrators only);
// the log then reaches the disk on its own, normally within seconds, and a
// later FlushFileBuffers of any file on the volume is understood to write
// it up to that file's changes, earlier name changes with them.  A folder
// that does not exist is still an error.  rename_noreplace uses
// MOVEFILE_WRITE_THROUGH (without MOVEFILE_COPY_ALLOWED a rename never
// becomes a copy): the rename is one journalled transaction.
//
// What a crash leaves at each step of a zipnt run is told in zipnt's
// journal.h; it holds here as on Linux, with one difference.  On a
// volume that refuses the folder flush, "its folder synced" there means
// "on disk once the log is": each step still lands whole and in order, but
// a crash within seconds of a step may undo it, and the steps after it,
// together.
//
// Sharing violations.  Antivirus scanners, indexers and backup agents open
// files and folders for a moment without sharing; what they refuse is ours
// again a little later.  Opening, creating, renaming and removing a file
// and opening a folder to sync it are tried again while they fail with
// ERROR_SHARING_VIOLATION, with pauses that double from 5 ms, at most
// kSharingRetries times (1.3 s in all), before the error is reported.
// Opening without writers (kReadNoWriters) is not: its sharing violation
// means a writer, which waiting would not make go.
//
// Errors: GetLastError() is mapped to fs::Error in from_win32, the one
// place where that is decided; the code is kept for describe, which gives
// the system's text (FormatMessageW) in UTF-8.
//
// Known differences of wine 8 (the reference we test against): it follows
// Unix symbolic links without saying so (they look like the files they
// point to) and its CreateSymbolicLinkW makes nothing; its byte-range locks
// do not stop other handles' reads and writes (Windows' do, which is why
// the lock byte is beyond the data); a removed file that is still open
// keeps its name until the last handle closes (as Windows before 10 1903);
// and its share modes hold between Windows processes of one wine server,
// not against Unix processes.  Its locks are also POSIX locks of the same
// byte of the Unix file, taken by the server (read for a shared lock or a
// handle without write access, write otherwise), which is how the Linux
// build sees them and makes them wait (fs_posix.cc).  Between drives that
// are different Unix filesystems MoveFileExW says ERROR_NOT_SAME_DEVICE, as
// Windows does between volumes; a write to a pipe whose reader has gone
// fails with ERROR_PIPE_NOT_CONNECTED (Windows: ERROR_NO_DATA).  Of the
// walk by handle: it makes no junction and shows a Unix mount point as a
// reparse point without reparse data (walked into as the folder it is);
// every file is the caller's; SetFileInformationByHandle refuses a rename
// relative to RootDirectory (NtSetInformationFile takes it); and a rename
// or removal through a handle works on the names recorded when the handle
// was opened, so once the folder was renamed under it a rename may reach
// the new folder of that name and a removal leaves the name, where Windows
// works on the file the handle holds.
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <cwctype>

#include "fs.h"
#include "text_win32.h"

// Not in every MinGW-w64's winerror.h.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

#ifndef ERROR_NOT_A_REPARSE_POINT
#define ERROR_NOT_A_REPARSE_POINT 4390L
#endif
#ifndef ERROR_INVALID_REPARSE_DATA
#define ERROR_INVALID_REPARSE_DATA 4392L
#endif

namespace fs {

namespace {

// NtCreateFile's values that the operations in a folder use (Microsoft's
// documentation of NtCreateFile, OBJECT_ATTRIBUTES and NTSTATUS values).
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
constexpr ULONG kFileOpenForBackupIntent = 0x00004000;
constexpr ULONG kFileOpenReparsePoint = 0x00200000;
constexpr ULONG kObjCaseInsensitive = 0x00000040;
const FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
// A reparse tag whose point stands for another name (a junction, a
// symbolic link), as IsReparseTagNameSurrogate tells.
constexpr ULONG kNameSurrogateTag = 0x20000000;

}  // namespace

extern const char* const kSeparators = "/\\";

namespace {

bool is_separator_char(char c) { return c == '/' || c == '\\'; }

bool is_drive_at(const std::string& p, size_t at) {
  return p.size() >= at + 2 && ((p[at] >= 'A' && p[at] <= 'Z') || (p[at] >= 'a' && p[at] <= 'z')) &&
         p[at + 1] == ':';
}

// The end of the name that starts at `at` and of one separator after it.
size_t past_component(const std::string& p, size_t at) {
  while (at < p.size() && !is_separator_char(p[at])) ++at;
  return at < p.size() ? at + 1 : at;
}

}  // namespace

// "C:\\" and "C:" (drive-relative), "\\" (the current drive's root),
// "\\\\server\\share\\", and the same behind the "\\\\?\\" or
// "\\\\.\\" prefix ("\\\\?\\C:\\", "\\\\?\\UNC\\server\\share\\",
// "\\\\?\\Volume{...}\\").
size_t root_length(const std::string& p) {
  auto sep = [&](size_t i) { return i < p.size() && is_separator_char(p[i]); };
  if (sep(0) && sep(1) && p.size() >= 4 && (p[2] == '?' || p[2] == '.') && sep(3)) {
    if (is_drive_at(p, 4)) return sep(6) ? 7 : 6;
    const bool unc = p.size() >= 8 && (p[4] == 'U' || p[4] == 'u') && (p[5] == 'N' || p[5] == 'n') &&
                     (p[6] == 'C' || p[6] == 'c') && sep(7);
    if (unc) return past_component(p, past_component(p, 8));
    return past_component(p, 4);  // a volume or a device
  }
  if (sep(0) && sep(1)) return past_component(p, past_component(p, 2));
  if (is_drive_at(p, 0)) return sep(2) ? 3 : 2;
  return sep(0) ? 1 : 0;
}

namespace {

// The byte that locks stand on (fs.h): past the end of a file is allowed.
constexpr uint64_t kLockOffset = kLockByte;
constexpr uint64_t kIntentOffset = kIntentByte;

// GetLastError() to our errors: the one place where that is decided.
Result from_win32(DWORD err) {
  Error e;
  switch (err) {
    case ERROR_SUCCESS: return Result{};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:  // a file where a folder was needed, as ENOTDIR
      e = Error::kNotFound;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: e = Error::kExists; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE: e = Error::kAccess; break;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_PIPE_BUSY:
    case ERROR_BAD_PIPE:
    case ERROR_DIRECTORY_NOT_SUPPORTED: e = Error::kNotRegular; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_DISK_QUOTA_EXCEEDED: e = Error::kNoSpace; break;
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETNAME_DELETED: e = Error::kIo; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_DRIVE_LOCKED:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_DELETE_PENDING: e = Error::kBusy; break;
    case ERROR_NOT_SAME_DEVICE: e = Error::kCrossDevice; break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_NO_UNICODE_TRANSLATION:
    case ERROR_INVALID_PARAMETER: e = Error::kBadName; break;
    default: e = Error::kOther; break;
  }
  return Result{e, static_cast<int>(err)};
}

Result last_error() { return from_win32(::GetLastError()); }

// A name that is not valid UTF-8 (an unpaired surrogate given on the command
// line among them) is an invalid name, as Win32 calls one it cannot take.
Result text_error() {
  const DWORD err = ::GetLastError();
  return from_win32(err == ERROR_NO_UNICODE_TRANSLATION ? ERROR_INVALID_NAME : err);
}

constexpr int kSharingRetries = 8;
constexpr DWORD kFirstSharingPauseMs = 5;

// Runs `attempt` (true on success, GetLastError set on failure) again while
// it fails with a sharing violation, at most kSharingRetries more times;
// GetLastError is then as its last failure left it.
template <typename Attempt>
bool retrying_sharing_violations(Attempt attempt) {
  for (int retry = 0;; ++retry) {
    if (attempt()) return true;
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION || retry == kSharingRetries) {
      ::SetLastError(err);
      return false;
    }
    ::Sleep(kFirstSharingPauseMs << retry);
  }
}

// CreateFileW, tried again on sharing violations unless `retry` is false.
HANDLE create_file(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags, bool retry = true) {
  HANDLE h = INVALID_HANDLE_VALUE;
  auto attempt = [&] {
    h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
    return h != INVALID_HANDLE_VALUE;
  };
  if (retry)
    retrying_sharing_violations(attempt);
  else
    attempt();
  return h;
}

Result not_regular() { return Result{Error::kNotRegular, 0}; }

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

File::Handle to_handle(HANDLE h) { return reinterpret_cast<File::Handle>(h); }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// `s` has `word` (lower case ASCII) at `at`, in any case.
bool has_word_at(const std::wstring& s, size_t at, const wchar_t* word) {
  for (; *word != L'\0'; ++word, ++at)
    if (at >= s.size() || std::towlower(s[at]) != *word) return false;
  return true;
}

// `s` has "X:\" at `at`: a path on a drive, or its root.
bool has_drive_path_at(const std::wstring& s, size_t at) {
  return s.size() >= at + 3 && std::iswalpha(s[at]) && s[at + 1] == L':' && is_separator(s[at + 2]);
}

// A name that opening could connect to something other than a file: the
// device namespace (\\.\x, \\?\x, \??\x) other than a path on a drive, a
// UNC path or a volume, and the pipe and mailslot shares of a server.
bool names_a_device(const std::wstring& w) {
  size_t server = std::wstring::npos;
  if (w.size() >= 4 && is_separator(w[0]) && (is_separator(w[1]) || w[1] == L'?') &&
      (w[2] == L'.' || w[2] == L'?') && is_separator(w[3])) {
    const size_t rest = 4;
    if (has_drive_path_at(w, rest)) return false;
    if (has_word_at(w, rest, L"unc") && w.size() > rest + 3 && is_separator(w[rest + 3])) {
      server = rest + 4;
    } else if (has_word_at(w, rest, L"volume{")) {
      const size_t close = w.find(L'}', rest);
      return close == std::wstring::npos || close + 2 >= w.size() || !is_separator(w[close + 1]);
    } else {
      return true;
    }
  } else if (w.size() >= 2 && is_separator(w[0]) && is_separator(w[1])) {
    server = 2;
  }
  if (server == std::wstring::npos) return false;
  size_t share = server;
  while (share < w.size() && !is_separator(w[share])) ++share;
  while (share < w.size() && is_separator(w[share])) ++share;
  size_t end = share;
  while (end < w.size() && !is_separator(w[end])) ++end;
  const std::wstring name = w.substr(share, end - share);
  return (name.size() == 4 && has_word_at(name, 0, L"pipe")) ||
         (name.size() == 8 && has_word_at(name, 0, L"mailslot"));
}

// A DOS device name (CON, NUL, AUX.log, COM1.txt, in any folder), which
// Win32 turns into the device (GetFullPathNameW says \\.\CON) before
// anything is opened: no file, and opening it could block on the device.
bool names_a_dos_device(const std::wstring& w) {
  if (w.size() >= 4 && is_separator(w[0]) && is_separator(w[1])) return false;
  wchar_t full[16];
  const DWORD n = ::GetFullPathNameW(w.c_str(), 16, full, nullptr);
  return n >= 4 && n < 16 && full[0] == L'\\' && full[1] == L'\\' && full[2] == L'.' &&
         full[3] == L'\\';
}

// A long name with the \\?\ prefix, which lifts the MAX_PATH limit.
std::wstring long_form(const std::wstring& w) {
  if (w.size() < MAX_PATH - 12 || (w.size() >= 4 && is_separator(w[0]) && is_separator(w[1]) &&
                                   (w[2] == L'?' || w[2] == L'.') && is_separator(w[3])))
    return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1]))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The UTF-16 form of a UTF-8 name for the system.
Result wide_name(const std::string& path, std::wstring* out) {
  if (path.find('\0') != std::string::npos) return from_win32(ERROR_INVALID_NAME);
  if (!text::widen(path, out)) return text_error();
  *out = long_form(*out);
  return Result{};
}

// What the name itself is (not following a link), without opening it.
DWORD attributes_of(const std::wstring& w) { return ::GetFileAttributesW(w.c_str()); }

bool is_folder_or_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

FileInfo info_from(const BY_HANDLE_FILE_INFORMATION& bi) {
  FileInfo i;
  i.device = bi.dwVolumeSerialNumber;
  i.inode = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  i.size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  // FILETIME: 100 ns since 1601-01-01 (UTC).
  const uint64_t ticks =
      (static_cast<uint64_t>(bi.ftLastWriteTime.dwHighDateTime) << 32) | bi.ftLastWriteTime.dwLowDateTime;
  const int64_t since_1970 = static_cast<int64_t>(ticks) - 116444736000000000LL;
  i.mtime_sec = floor_div(since_1970, 10000000);
  i.mtime_nsec = (since_1970 - i.mtime_sec * 10000000) * 100;
  i.attributes = bi.dwFileAttributes;
  i.mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  i.owner = 0;
  i.links = bi.nNumberOfLinks;
  i.symlink = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  i.directory = !i.symlink && (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  i.regular = !i.symlink && !i.directory;
  return i;
}

// What FileInfo::owner is on Windows, where owners are SIDs: 0 for SYSTEM,
// the Administrators group and the user we act as, from whom a link is
// trusted (as root and ourselves are on POSIX); for anyone else the last
// sub-authority of the owner's SID, never 0, or kUnknownOwner when the
// owner cannot be read.  Only a reparse point's owner is read (see
// info_of_handle); every other file gives 0.
constexpr uint32_t kUnknownOwner = 0xFFFFFFFFu;

// The SID of the user this process acts as, read once.
const std::vector<unsigned char>& caller_sid() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD n = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<unsigned char> user(n);
    if (n > 0 && ::GetTokenInformation(token, TokenUser, user.data(), n, &n)) {
      const PSID id = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
      if (::IsValidSid(id)) {
        const unsigned char* bytes = static_cast<const unsigned char*>(id);
        out.assign(bytes, bytes + ::GetLengthSid(id));
      }
    }
    ::CloseHandle(token);
    return out;
  }();
  return sid;
}

bool trusted_owner_sid(PSID owner) {
  const std::vector<unsigned char>& caller = caller_sid();
  return ::IsWellKnownSid(owner, WinLocalSystemSid) ||
         ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
         (!caller.empty() && ::EqualSid(owner, const_cast<unsigned char*>(caller.data())));
}

uint32_t owner_id(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
    return kUnknownOwner;
  uint32_t id = kUnknownOwner;
  if (owner != nullptr && ::IsValidSid(owner)) {
    if (trusted_owner_sid(owner)) {
      id = 0;
    } else {
      const UCHAR count = *::GetSidSubAuthorityCount(owner);
      id = count == 0 ? kUnknownOwner : static_cast<uint32_t>(*::GetSidSubAuthority(owner, count - 1u));
      if (id == 0) id = kUnknownOwner;
    }
  }
  ::LocalFree(sd);
  return id;
}

// What the open `h` is.  A reparse point is a link (symlink): a file with
// any reparse point, and a folder with a name surrogate (a junction, mount
// point or symbolic link), whose owner is then read; a folder with another
// reparse point (a cloud or deduplicated one) is the folder itself.
Result info_of_handle(HANDLE h, FileInfo* out) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return last_error();
  *out = info_from(bi);
  if (!out->symlink) return Result{};
  FILE_ATTRIBUTE_TAG_INFO tag;
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.ReparseTag & kNameSurrogateTag) == 0) {
    out->symlink = false;
    out->directory = true;
    return Result{};
  }
  out->owner = owner_id(h);
  return Result{};
}

// A handle that an entry of the table opens for its own work: closed here
// by the system, not through the table (fs.h), unless given to a File.
class OwnHandle {
 public:
  explicit OwnHandle(HANDLE h) : h_(h) {}
  ~OwnHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
  HANDLE get() const { return h_; }
  File into_file() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return File(to_handle(h));
  }

 private:
  HANDLE h_;
};

// Keeps `h` only if it is a regular file on a disk.
Result adopt_regular(HANDLE h, File* file) {
  OwnHandle opened(h);
  if (::GetFileType(h) != FILE_TYPE_DISK) return not_regular();
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return last_error();
  if (!info_from(bi).regular) return not_regular();
  *file = opened.into_file();
  return Result{};
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result win32_open(const std::string& path, Access access, File* file) {
  std::wstring w;
  Result r = wide_name(path, &w);
  if (!r.ok()) return r;
  if (names_a_device(w) || names_a_dos_device(w)) return not_regular();
  const DWORD desired = access == Access::kReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD share = access == Access::kReadNoWriters ? FILE_SHARE_READ | FILE_SHARE_DELETE : kShareAll;
  const DWORD follow = access == Access::kReadFollowingLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = create_file(w, desired, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | follow,
                         access != Access::kReadNoWriters);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A folder cannot be opened as a file: access denied, which says too little.
    if (err == ERROR_ACCESS_DENIED && is_folder_or_link(attributes_of(w))) return not_regular();
    return from_win32(err);
  }
  return adopt_regular(h, file);
}

Result win32_create(const std::string& path, uint32_t /*mode: ACLs decide*/, File* file) {
  std::wstring w;
  Result r = wide_name(path, &w);
  if (!r.ok()) return r;
  if (names_a_device(w) || names_a_dos_device(w)) return from_win32(ERROR_FILE_EXISTS);
  // CREATE_NEW never replaces; with FILE_FLAG_OPEN_REPARSE_POINT a link of
  // that name, dangling or not, is a name taken.
  HANDLE h = create_file(w, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A folder, or a file being deleted, under that name: the name is taken.
    if (err == ERROR_ACCESS_DENIED && attributes_of(w) != INVALID_FILE_ATTRIBUTES)
      return from_win32(ERROR_FILE_EXISTS);
    return from_win32(err);
  }
  OwnHandle created(h);
  // A DOS device name (NUL, COM1) "exists" in every folder.
  if (::GetFileType(h) != FILE_TYPE_DISK) return from_win32(ERROR_FILE_EXISTS);
  *file = created.into_file();
  return Result{};
}

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// The most one ReadFile or WriteFile is asked for.
constexpr size_t kMaxChunk = size_t{1} << 30;

Result win32_read_at(const File& file, void* data, size_t size, uint64_t offset, size_t* done) {
  *done = 0;
  if (size == 0) return Result{};
  OVERLAPPED o = at_offset(offset);
  DWORD n = 0;
  if (!::ReadFile(handle_of(file), data, static_cast<DWORD>(size < kMaxChunk ? size : kMaxChunk), &n, &o)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return Result{};  // at or past the end
    return from_win32(err);
  }
  *done = n;
  return Result{};
}

Result win32_write_at(const File& file, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    OVERLAPPED o = at_offset(offset);
    DWORD n = 0;
    if (!::WriteFile(handle_of(file), p, static_cast<DWORD>(size < kMaxChunk ? size : kMaxChunk), &n, &o))
      return last_error();
    if (n == 0) return from_win32(ERROR_DISK_FULL);
    p += n;
    size -= n;
    offset += n;
  }
  return Result{};
}

Result win32_sync(const File& file) {
  return ::FlushFileBuffers(handle_of(file)) ? Result{} : last_error();
}

// Windows has no call that starts a range's writeback without waiting for
// it: the sync does it all.
Result win32_start_writeback(const File&, uint64_t, uint64_t) { return Result{}; }

Result win32_truncate(const File& file, uint64_t length) {
  if (length > static_cast<uint64_t>(LLONG_MAX)) return from_win32(ERROR_INVALID_PARAMETER);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFilePointerEx(handle_of(file), at, nullptr, FILE_BEGIN)) return last_error();
  return ::SetEndOfFile(handle_of(file)) ? Result{} : last_error();
}

Result win32_set_mode(const File& /*file*/, uint32_t /*mode*/) { return Result{}; }

bool unlock_own(HANDLE h) {
  OVERLAPPED o = at_offset(kLockOffset);
  return ::UnlockFileEx(h, 0, 1, 0, &o) != 0;
}

Result win32_try_lock(const File& file, LockKind kind) {
  HANDLE h = handle_of(file);
  unlock_own(h);  // a lock this handle holds is converted, not stacked
  OVERLAPPED o = at_offset(kLockOffset);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (kind == LockKind::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (::LockFileEx(h, flags, 0, 1, 0, &o)) return Result{};
  const DWORD err = ::GetLastError();
  return from_win32(err == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : err);
}

// The writers' intent (fs.h), on the byte before the lock's: kExclusive
// held until dropped, kShared tried and let go at once.
Result win32_try_intent(const File& file, LockKind kind) {
  HANDLE h = handle_of(file);
  OVERLAPPED o = at_offset(kIntentOffset);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (kind == LockKind::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (!::LockFileEx(h, flags, 0, 1, 0, &o)) {
    const DWORD err = ::GetLastError();
    return from_win32(err == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : err);
  }
  if (kind == LockKind::kShared) ::UnlockFileEx(h, 0, 1, 0, &o);
  return Result{};
}

Result win32_drop_intent(const File& file) {
  OVERLAPPED o = at_offset(kIntentOffset);
  return ::UnlockFileEx(handle_of(file), 0, 1, 0, &o) ? Result{} : last_error();
}

Result win32_info(const File& file, FileInfo* out) { return info_of_handle(handle_of(file), out); }

// What `path` names: a link itself, or with `follow` what it points to.
Result path_info_of(const std::string& path, bool follow, FileInfo* out) {
  std::wstring w;
  Result r = wide_name(path, &w);
  if (!r.ok()) return r;
  if (names_a_device(w) || names_a_dos_device(w)) {
    *out = FileInfo{};  // something that is neither file, folder nor link
    return Result{};
  }
  // Attributes only: no access that another handle's share mode could refuse.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // READ_CONTROL, where given, reads a link's owner.
  HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
    h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                      nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  OwnHandle opened(h);
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    *out = FileInfo{};
    return Result{};
  }
  return info_of_handle(h, out);
}

Result win32_path_info(const std::string& path, FileInfo* out) {
  return path_info_of(path, false, out);
}

Result win32_path_info_following(const std::string& path, FileInfo* out) {
  return path_info_of(path, true, out);
}

// The times, and the attributes a rename would keep (hidden, system,
// archive, not indexed): FileBasicInfo read from one and given to the other.
Result win32_copy_times(const File& from, const File& to) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &basic, sizeof basic))
    return last_error();
  basic.ChangeTime.QuadPart = 0;  // the system's own
  basic.FileAttributes &= kKept;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle_of(to), FileBasicInfo, &basic, sizeof basic)
             ? Result{}
             : last_error();
}

Result win32_rename_noreplace(const std::string& from, const std::string& to) {
  std::wstring wfrom, wto;
  Result r = wide_name(from, &wfrom);
  if (!r.ok()) return r;
  r = wide_name(to, &wto);
  if (!r.ok()) return r;
  // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced;
  // without MOVEFILE_COPY_ALLOWED a move between volumes fails.
  return retrying_sharing_violations([&] {
           return ::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
         })
             ? Result{}
             : last_error();
}

// Access is by ACL: a file keeps the ACL it inherits.
Result win32_set_owner(const File& /*file*/, uint32_t /*owner*/, uint32_t /*group*/) {
  return Result{};
}

Result win32_rename_replace(const std::string& from, const std::string& to) {
  std::wstring wfrom, wto;
  Result r = wide_name(from, &wfrom);
  if (!r.ok()) return r;
  r = wide_name(to, &wto);
  if (!r.ok()) return r;
  return ::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? Result{}
             : last_error();
}

Result win32_remove(const std::string& path) {
  std::wstring w;
  Result r = wide_name(path, &w);
  if (!r.ok()) return r;
  if (retrying_sharing_violations([&] { return ::DeleteFileW(w.c_str()) != 0; })) return Result{};
  const DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD a = attributes_of(w);
    // A link to a folder (or a junction) is removed as a folder; the link
    // goes, never what it points to.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (a & FILE_ATTRIBUTE_DIRECTORY))
      return ::RemoveDirectoryW(w.c_str()) ? Result{} : last_error();
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return not_regular();
  }
  return from_win32(err);
}

// Errors of FlushFileBuffers on a folder that mean "not done here", not
// "failed": see the head comment.
bool folder_flush_unsupported(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
         err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_HANDLE;
}

Result win32_sync_dir(const std::string& folder) {
  std::wstring w;
  Result r = wide_name(folder, &w);
  if (!r.ok()) return r;
  if (names_a_device(w)) return from_win32(ERROR_DIRECTORY);
  HANDLE h = create_file(w, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED) return from_win32(err);
    // No write access to the folder: it is enough that it is one.
    const DWORD a = attributes_of(w);
    if (a == INVALID_FILE_ATTRIBUTES) return last_error();
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? Result{} : from_win32(ERROR_DIRECTORY);
  }
  OwnHandle dir(h);
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return last_error();
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return from_win32(ERROR_DIRECTORY);
  if (::FlushFileBuffers(h)) return Result{};
  const DWORD err = ::GetLastError();
  return folder_flush_unsupported(err) ? Result{} : from_win32(err);
}

// The share mode of kReadNoWriters lets no writer in while the file is open.
Result win32_no_writers_since(const File&) { return Result{}; }

// Operations in a folder.  A Folder opened by open_parent holds a handle of
// the folder itself (opened with FILE_OPEN_REPARSE_POINT, so a junction or
// link is the handle of the link, never of what it leads to), and every
// operation in it is relative to that handle: NtCreateFile with the
// folder's handle as RootDirectory and one name, never a path; a rename is
// FileRenameInfo on the handle of the file, rooted at the target folder's
// handle and never replacing; a removal is FileDispositionInfo(Ex) on a
// handle of the name opened in the folder.  A folder renamed or swapped for
// a link after it was opened changes nothing: the handle still names the
// folder that was checked.  A Folder without a handle (Folder()) stands
// for the current folder, and works on path + name as the path
// operations above do.

// A name of one part, as the operations in a folder take it: not empty,
// no separator, not "." or "..".  NT would read a '\' as a way through
// folders that nothing checked.
bool is_one_part(const std::wstring& w) {
  if (w.empty() || w == L"." || w == L"..") return false;
  for (wchar_t c : w)
    if (c == L'\\' || c == L'/') return false;
  return true;
}

// NtCreateFile's status as a Win32 code.  A folder where a file was asked
// for is told apart (ERROR_DIRECTORY_NOT_SUPPORTED, kNotRegular).
DWORD error_of_status(NTSTATUS status) {
  if (status == kStatusFileIsADirectory) return ERROR_DIRECTORY_NOT_SUPPORTED;
  if (status == kStatusNotADirectory) return ERROR_DIRECTORY;
  return ::RtlNtStatusToDosError(status);
}

// Opens the one-part `name` relative to the folder `root` (NtCreateFile
// with RootDirectory), never following a reparse point, sharing all, tried
// again on sharing violations when `retry`.  0, or the Win32 code.
DWORD open_relative(HANDLE root, const std::string& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, HANDLE* out, bool retry = true) {
  std::wstring w;
  if (name.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
  if (!text::widen(name, &w)) return static_cast<DWORD>(text_error().code);
  if (!is_one_part(w)) return ERROR_INVALID_NAME;
  if (w.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
  UNICODE_STRING us;
  us.Buffer = &w[0];
  us.Length = us.MaximumLength = static_cast<USHORT>(w.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = root;
  oa.ObjectName = &us;
  oa.Attributes = kObjCaseInsensitive;
  auto attempt = [&] {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtCreateFile(out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                       disposition, options | kFileSynchronousIoNonalert | kFileOpenReparsePoint,
                       nullptr, 0);
    if (status >= 0) return true;
    ::SetLastError(error_of_status(status));
    return false;
  };
  const bool opened = retry ? retrying_sharing_violations(attempt) : attempt();
  return opened ? 0 : ::GetLastError();
}

// What a folder of the walk is opened with: enough to list it, walk
// through it and read its owner; where that is refused, enough to read
// its attributes.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
constexpr ACCESS_MASK kFolderAccessLeast = FILE_READ_ATTRIBUTES;

// The last part of the name the file system holds for the open `h`: its
// long name, in the case it was created with (GetFinalPathNameByHandleW);
// `given` where it cannot tell.
std::string name_held(HANDLE h, const std::string& given) {
  std::wstring full(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, &full[0], static_cast<DWORD>(full.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (n == 0) return given;
    if (n < full.size()) {
      full.resize(n);
      const size_t slash = full.find_last_of(L"\\/");
      const std::wstring last = slash == std::wstring::npos ? full : full.substr(slash + 1);
      return last.empty() ? given : text::narrow(last);
    }
    full.resize(n + 1);
  }
  return given;
}

// What a walk opens: `name` in `at` (or the path `name` for a Folder
// without a handle), never followed, under the name the file system holds.
Result win32_open_name_in(const Folder& at, const std::string& name, Folder* opened) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!at.file().valid()) {
    std::wstring w;
    Result r = wide_name(name, &w);
    if (!r.ok()) return r;
    if (names_a_device(w)) return not_regular();
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    h = create_file(w, kFolderAccess, kShareAll, OPEN_EXISTING, flags);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
      h = create_file(w, kFolderAccessLeast, kShareAll, OPEN_EXISTING, flags);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    *opened = Folder(File(to_handle(h)), at.path_of(name));
    return Result{};
  }
  DWORD err = open_relative(handle_of(at.file()), name, kFolderAccess, kShareAll, kFileOpen,
                            kFileOpenForBackupIntent, &h);
  if (err == ERROR_ACCESS_DENIED)
    err = open_relative(handle_of(at.file()), name, kFolderAccessLeast, kShareAll, kFileOpen,
                        kFileOpenForBackupIntent, &h);
  if (err != 0) return from_win32(err);
  const std::string held = name_held(h, name);
  const std::string& folder = at.path();
  const bool joined = folder.empty() || is_separator_char(folder.back());
  *opened = Folder(File(to_handle(h)), folder + (joined ? "" : "\\") + held);
  return Result{};
}

// The reparse data of the open reparse point `h` (FSCTL_GET_REPARSE_POINT),
// laid out as REPARSE_DATA_BUFFER: tag, length, and for a mount point or a
// symbolic link the offsets of its names in the path buffer.
constexpr size_t kReparseHeader = 8;
constexpr size_t kMountPointBuffer = kReparseHeader + 8;
constexpr size_t kSymlinkBuffer = kReparseHeader + 12;
constexpr ULONG kSymlinkRelative = 1;

uint16_t u16_at(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The target of a junction or symbolic link, in Win32 form: "\??\C:\x" as
// "\\?\C:\x", and a relative link's text as it is.
Result win32_read_link(const Folder& link, std::string* target) {
  std::vector<unsigned char> data(16 * 1024);
  DWORD n = 0;
  if (!::DeviceIoControl(handle_of(link.file()), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &n, nullptr))
    return last_error();
  if (n < kMountPointBuffer) return from_win32(ERROR_INVALID_REPARSE_DATA);
  const ULONG tag = static_cast<ULONG>(u16_at(data, 0) | (u16_at(data, 2) << 16));
  size_t buffer;
  bool relative = false;
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    buffer = kMountPointBuffer;
  } else if (tag == IO_REPARSE_TAG_SYMLINK && n >= kSymlinkBuffer) {
    buffer = kSymlinkBuffer;
    relative = (data[16] & kSymlinkRelative) != 0;
  } else {
    return from_win32(ERROR_NOT_A_REPARSE_POINT);
  }
  const size_t offset = u16_at(data, 8), length = u16_at(data, 10);
  if (length % 2 != 0 || buffer + offset + length > n) return from_win32(ERROR_INVALID_REPARSE_DATA);
  std::wstring w(length / 2, L'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<wchar_t>(u16_at(data, buffer + offset + 2 * i));
  if (!relative && w.size() >= 4 && w.compare(0, 4, L"\\??\\") == 0) w[1] = L'\\';
  *target = text::narrow(w);
  return Result{};
}

Result win32_info_in(const Folder& at, const std::string& name, FileInfo* out) {
  if (!at.file().valid()) return win32_path_info(at.path_of(name), out);
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = open_relative(handle_of(at.file()), name, FILE_READ_ATTRIBUTES | READ_CONTROL,
                            kShareAll, kFileOpen, kFileOpenForBackupIntent, &h);
  if (err == ERROR_ACCESS_DENIED)
    err = open_relative(handle_of(at.file()), name, FILE_READ_ATTRIBUTES, kShareAll, kFileOpen,
                        kFileOpenForBackupIntent, &h);
  if (err != 0) return from_win32(err);
  OwnHandle opened(h);
  return info_of_handle(h, out);
}

// Never follows a link: fs::open_in does that, by the walk's rule.
Result win32_open_in(const Folder& at, const std::string& name, Access access, File* file) {
  if (!at.file().valid()) return win32_open(at.path_of(name), access, file);
  const ACCESS_MASK desired =
      access == Access::kReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const ULONG share = access == Access::kReadNoWriters ? FILE_SHARE_READ | FILE_SHARE_DELETE : kShareAll;
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = open_relative(handle_of(at.file()), name, desired, share, kFileOpen,
                                  kFileNonDirectoryFile, &h, access != Access::kReadNoWriters);
  if (err != 0) return from_win32(err);
  return adopt_regular(h, file);
}

Result win32_create_in(const Folder& at, const std::string& name, uint32_t mode, File* file) {
  if (!at.file().valid()) return win32_create(at.path_of(name), mode, file);
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = open_relative(handle_of(at.file()), name, GENERIC_READ | GENERIC_WRITE,
                                  kShareAll, kFileCreate, kFileNonDirectoryFile, &h);
  if (err == ERROR_DIRECTORY_NOT_SUPPORTED) return from_win32(ERROR_FILE_EXISTS);
  if (err != 0) return from_win32(err);
  *file = File(to_handle(h));
  return Result{};
}

// `name` in `at` opened to be renamed or removed: DELETE access, the name
// itself (a link, never its target).
DWORD open_to_delete(const Folder& at, const std::string& name, HANDLE* h) {
  return open_relative(handle_of(at.file()), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                       kFileOpen, kFileOpenForBackupIntent, h);
}

// Renames the open `h` to `to` in the folder `to_at`, replacing a file of
// that name only when `replace`.
Result rename_handle(HANDLE h, const Folder& to_at, const std::string& to, bool replace) {
  std::wstring w;
  if (!text::widen(to, &w)) return text_error();
  if (!is_one_part(w)) return from_win32(ERROR_INVALID_NAME);
  const size_t head = offsetof(FILE_RENAME_INFO, FileName);
  std::vector<uint64_t> buffer((head + (w.size() + 1) * sizeof(wchar_t)) / sizeof(uint64_t) + 1);
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = handle_of(to_at.file());
  info->FileNameLength = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  // NtSetInformationFile(FileRenameInformation), whose record is laid out
  // as FILE_RENAME_INFO: SetFileInformationByHandle takes the same, but
  // under wine 8 refuses a name relative to RootDirectory (87).
  const bool renamed = retrying_sharing_violations([&] {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size() * sizeof(uint64_t)),
                               kFileRenameInformation);
    if (status >= 0) return true;
    ::SetLastError(::RtlNtStatusToDosError(status));
    return false;
  });
  return renamed ? Result{} : last_error();
}

Result win32_rename_in(const Folder& from_at, const std::string& from, const Folder& to_at,
                       const std::string& to) {
  if (!from_at.file().valid() || !to_at.file().valid())
    return win32_rename_noreplace(from_at.path_of(from), to_at.path_of(to));
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = open_to_delete(from_at, from, &h);
  if (err != 0) return from_win32(err);
  OwnHandle source(h);
  return rename_handle(h, to_at, to, false);
}

Result win32_rename_replace_in(const Folder& from_at, const std::string& from, const Folder& to_at,
                               const std::string& to) {
  if (!from_at.file().valid() || !to_at.file().valid())
    return win32_rename_replace(from_at.path_of(from), to_at.path_of(to));
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = open_to_delete(from_at, from, &h);
  if (err != 0) return from_win32(err);
  OwnHandle source(h);
  return rename_handle(h, to_at, to, true);
}

// Marks the open `h` for deletion (FileDispositionInfo): its name goes
// when its last handle closes.  (FileDispositionInfoEx with POSIX
// semantics would take the name at once, but under wine 8 it reports
// success and removes nothing once the folder was renamed.)
Result delete_handle(HANDLE h) {
  FILE_DISPOSITION_INFO plain;
  plain.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) ? Result{}
                                                                                    : last_error();
}

Result win32_remove_in(const Folder& at, const std::string& name) {
  if (!at.file().valid()) return win32_remove(at.path_of(name));
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = open_to_delete(at, name, &h);
  if (err != 0) return from_win32(err);
  OwnHandle opened(h);
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return last_error();
  // A folder is not removed here; a link or junction is, never its target.
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return not_regular();
  return delete_handle(h);
}

Result win32_sync_folder(const Folder& folder) {
  return win32_sync_dir(folder.path().empty() ? "." : folder.path());
}

// The lock goes at once, not when the system gets to it (see the head).
// A handle that holds none (a folder's) fails the unlock: a close that
// succeeds leaves the thread's last error as it found it, for whoever reads
// it after (standard output's failure, std_streams_win32.cc).
Result win32_close(File::Handle handle) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  const DWORD before = ::GetLastError();
  unlock_own(h);
  if (!::CloseHandle(h)) return last_error();
  ::SetLastError(before);
  return Result{};
}

Result win32_list_dir(const std::string& folder, std::vector<std::string>* names) {
  std::wstring w;
  const bool joined = !folder.empty() && is_separator_char(folder.back());
  Result r = wide_name(folder + (joined ? "*" : "\\*"), &w);
  if (!r.ok()) return r;
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(w.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return from_win32(::GetLastError());
  names->clear();
  do {
    std::string name = text::narrow(found.cFileName);
    if (name != "." && name != "..") names->push_back(name);
  } while (::FindNextFileW(h, &found));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  return err == ERROR_NO_MORE_FILES ? Result{} : from_win32(err);
}

// The names in the folder of the handle (FileFullDirectoryInfo), from the
// start; a folder without a handle, or opened without the right to list
// it, is listed by its path.
Result win32_list_dir_in(const Folder& folder, std::vector<std::string>* names) {
  if (!folder.file().valid()) return win32_list_dir(folder.path().empty() ? "." : folder.path(), names);
  std::vector<uint64_t> buffer(8 * 1024);
  names->clear();
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(handle_of(folder.file()), kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(uint64_t)))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) return Result{};
      if (err == ERROR_ACCESS_DENIED && kind == FileFullDirectoryRestartInfo)
        return win32_list_dir(folder.path().empty() ? "." : folder.path(), names);
      return from_win32(err);
    }
    const char* at = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const FILE_FULL_DIR_INFO* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      std::string name = text::narrow(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != "." && name != "..") names->push_back(std::move(name));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

// Windows cannot say who holds a lock.
Result win32_lock_holder(const File& /*file*/, std::string* holder) {
  holder->clear();
  return Result{};
}

// The walk of open_parent.  At most this many links are followed in one
// path, as on Linux.
const int kMaxLinks = 40;

// A link is followed when SYSTEM, the Administrators group or the user we
// act as owns it: the owner that FileInfo gives as 0 (see owner_id).
bool trusted_link(const FileInfo& link) { return link.owner == 0; }

bool is_literal(const std::string& path) { return path.compare(0, 4, "\\\\?\\") == 0; }

// `path` made full by Win32's rules (GetFullPathNameW: '/' and '\', "."
// and "..", trailing dots and spaces, the current folder of a drive), or
// as it is behind the \\?\ prefix, which Win32 takes literally.  A DOS
// device name (NUL, COM1.txt) is no file: kNotRegular.
Result full_path(const std::string& path, std::string* full) {
  if (is_literal(path)) {
    *full = path;
    return Result{};
  }
  std::wstring w;
  if (path.find('\0') != std::string::npos) return from_win32(ERROR_INVALID_NAME);
  if (!text::widen(path, &w)) return text_error();
  if (names_a_device(w)) return not_regular();
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return last_error();
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, &out[0], nullptr);
  if (n == 0 || n >= out.size()) return last_error();
  out.resize(n);
  if (names_a_device(out)) return not_regular();
  *full = text::narrow(out);
  return Result{};
}

// The parts of `path` after its root, empty ones dropped; behind the prefix
// that makes a path literal only a backslash separates.
std::vector<std::string> parts_of(const std::string& path, size_t root) {
  std::vector<std::string> parts;
  const char* separators = is_literal(path) ? "\\" : "\\/";
  for (size_t at = root; at < path.size();) {
    size_t end = path.find_first_of(separators, at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Where a link found in the folder `at` leads, with `rest` (the parts
// after it) behind: an absolute target from its root, a relative one from
// `at`, resolved by Win32's rules as the system resolves a link.
Result past_link(const Folder& at, const std::string& target, const std::string& rest,
                 std::string* full) {
  std::string joined = root_length(target) > 0 ? target : at.path_of(target);
  if (!rest.empty()) joined += "\\" + rest;
  if (is_literal(joined) && joined.find("\\..") == std::string::npos &&
      joined.find("\\.\\") == std::string::npos) {
    *full = joined;
    return Result{};
  }
  if (is_literal(joined)) joined = joined.substr(4);
  return full_path(joined, full);
}

// Walks the full path `full` from its root, each folder opened through the
// one before and never through a link, until one part is left (or, with
// `follow_last`, until the last is not a link).  A link met on the way is
// followed, if trusted_link, by walking where it leads from its root.
Result walk(std::string full, bool follow_last, Folder* folder, std::string* last,
            std::string* refused) {
  for (int links = 0;;) {
    const size_t root = root_length(full);
    if (root == 0) return from_win32(ERROR_BAD_PATHNAME);
    std::vector<std::string> parts = parts_of(full, root);
    if (parts.empty()) parts.push_back(".");
    Folder at;
    Result r = calls.open_name_in(Folder(), full.substr(0, root), &at);
    if (!r.ok()) return r;
    bool followed = false;
    size_t i = 0;
    for (; i < parts.size() && !followed; ++i) {
      const bool is_last = i + 1 == parts.size();
      if (is_last && (!follow_last || parts[i] == ".")) break;
      Folder next;
      FileInfo seen;
      r = calls.open_name_in(at, parts[i], &next);
      // As Win32 says: a folder missing on the way is a path not found.
      if (r.error == Error::kNotFound && !is_last) return from_win32(ERROR_PATH_NOT_FOUND);
      if (r.ok()) r = calls.info(next.file(), &seen);
      if (!r.ok()) return r;
      std::string target;
      if (seen.symlink && trusted_link(seen)) {
        r = calls.read_link(next, &target);
        // A trusted reparse point that holds no name to follow is the
        // folder itself (wine 8 says so of a Unix mount point).
        if (r.code == ERROR_NOT_A_REPARSE_POINT && (seen.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
          seen.symlink = false;
          seen.directory = true;
        } else if (!r.ok()) {
          return r;
        }
      }
      if (!seen.symlink) {
        if (is_last) break;
        if (!seen.directory) return from_win32(ERROR_DIRECTORY);
        at = std::move(next);
        continue;
      }
      if (!trusted_link(seen)) {
        if (refused != nullptr) *refused = next.path();
        return Result{Error::kUntrustedLink, 0};
      }
      if (++links > kMaxLinks) return from_win32(ERROR_CANT_RESOLVE_FILENAME);
      std::string rest;
      for (size_t k = i + 1; k < parts.size(); ++k) rest += (rest.empty() ? "" : "\\") + parts[k];
      r = past_link(at, target, rest, &full);
      if (!r.ok()) return r;
      followed = true;
    }
    if (followed) continue;
    *folder = std::move(at);
    *last = parts[i < parts.size() ? i : parts.size() - 1];
    return Result{};
  }
}

// The folder of `path` by walk(), its last part in `*name`, and the path
// the caller gave its folder for messages.
Result resolve(const std::string& path, bool follow_last, Folder* folder, std::string* name,
               std::string* refused) {
  std::string full, last;
  Folder at;
  // As Win32 says: no path is a path not found.
  if (path.empty()) return from_win32(ERROR_PATH_NOT_FOUND);
  Result r = full_path(path, &full);
  if (r.ok()) r = walk(full, follow_last, &at, &last, refused);
  if (!r.ok()) return r;
  // A separator after a name that is no folder makes it an invalid name.
  if (path.size() > root_length(path) && is_separator_char(path.back())) {
    Folder named;
    FileInfo seen;
    if (calls.open_name_in(at, last, &named).ok() && calls.info(named.file(), &seen).ok() &&
        !seen.directory)
      return from_win32(ERROR_INVALID_NAME);
  }
  *folder = Folder(std::move(at).take_file(), parent_dir(path));
  *name = last;
  return Result{};
}

}  // namespace

const Calls kPlatformCalls = {
    win32_open,         win32_create,    win32_read_at,          win32_write_at,
    win32_sync,         win32_truncate,  win32_set_mode,         win32_try_lock,
    win32_info,         win32_path_info, win32_rename_noreplace, win32_remove,
    win32_sync_dir,     win32_no_writers_since, win32_set_owner, win32_rename_replace,
    win32_open_name_in, win32_read_link, win32_info_in,          win32_open_in,
    win32_create_in,    win32_rename_in, win32_remove_in,        win32_sync_folder,
    win32_close,        win32_list_dir_in, win32_lock_holder,    win32_copy_times,
    win32_path_info_following, win32_try_intent, win32_drop_intent,
    win32_rename_replace_in, win32_start_writeback,
};

Calls calls = kPlatformCalls;

Result open_parent(const std::string& path, Folder* folder, std::string* name,
                   std::string* refused) {
  Result r = resolve(path, false, folder, name, refused);
  if (r.ok()) *name = known_name(*folder, *name);
  return r;
}

// The walk's folder: a Windows folder has no bits to judge the one reached.
Result open_way(const std::string& path, Folder* folder, std::string* name,
                std::string* refused) {
  return open_parent(path, folder, name, refused);
}

std::string known_name(const Folder& folder, const std::string& name) {
  std::wstring w;
  if (!folder.file().valid() || !text::widen(name, &w) || !is_one_part(w)) return name;
  // Win32's rules for a last part: trailing dots and spaces are dropped.
  std::string stripped = name;
  while (!stripped.empty() && (stripped.back() == '.' || stripped.back() == ' ')) stripped.pop_back();
  if (stripped.empty()) return name;
  Folder opened;
  if (!calls.open_name_in(folder, stripped, &opened).ok()) return stripped;
  return base_name(opened.path());
}

// Access is by ACL, which zipnt neither reads nor sets: no folder is judged.
Result reach_of(const Folder&, const std::string&, bool, Reach* reach) {
  reach->folders.clear();
  return Result{};
}

// A link given by name is followed by the walk's rule, from its own path.
Result open_in(const Folder& folder, const std::string& name, Access access, File* file) {
  Result r;
  if (access != Access::kReadFollowingLinks || !folder.file().valid()) {
    r = calls.open_in(folder, name, access, file);
  } else {
    Folder at;
    std::string last, full;
    r = full_path(folder.path_of(name), &full);
    if (r.ok()) r = walk(full, true, &at, &last, nullptr);
    if (r.ok()) r = calls.open_in(at, last, Access::kRead, file);
  }
  if (r.ok()) file->set_path(folder.path_of(name));
  return r;
}

std::string system_text(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string s = text::narrow(text, n);
  ::LocalFree(text);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

uint32_t effective_user() { return 0; }

}  // namespace fs
