// Checks of the Win32 file-system interface (fs_win32.cc) on real files.
// The Linux suite runs it under wine (ctest fs_win32_test, through
// common/fs_win32_test_wine.sh); it runs as it is on Windows too:
//
//   fs_win32_test.exe [EXPECTED_FIRST_ARGUMENT]
//
// With an argument, it also checks that process::utf8_args gives it back as
// the UTF-8 text kExpectedArgument (the runner passes that text).  It works
// in a fresh folder under the temporary folder, prints one line per case and
// "N passed, M failed", and exits nonzero when a check failed.
//
// A tiny harness of its own: GoogleTest is not built for MinGW here.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs.h"
#include "text_win32.h"
#include "utf8_args.h"

namespace {

using fs::Access;
using fs::Error;
using fs::File;
using fs::FileInfo;
using fs::LockKind;
using fs::Result;

// "ärg-日本-😀" in UTF-8: what the runner passes as the first argument.
const char kExpectedArgument[] = "\xC3\xA4rg-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80";

// ---- the harness ----------------------------------------------------------

int g_failures_in_case = 0;

// The switch has no default, so a compiler can warn when a listed enumerator is missing. A value
// outside the list falls through to "?", and result_text still gets a valid string.
const char* name_of(Error e) {
  switch (e) {
    case Error::kOk: return "kOk";
    case Error::kNotFound: return "kNotFound";
    case Error::kExists: return "kExists";
    case Error::kAccess: return "kAccess";
    case Error::kNotRegular: return "kNotRegular";
    case Error::kNoSpace: return "kNoSpace";
    case Error::kIo: return "kIo";
    case Error::kBusy: return "kBusy";
    case Error::kShortRead: return "kShortRead";
    case Error::kCrossDevice: return "kCrossDevice";
    case Error::kBadName: return "kBadName";
    case Error::kUnsupported: return "kUnsupported";
    case Error::kUntrustedLink: return "kUntrustedLink";
    case Error::kOther: return "kOther";
  }
  return "?";
}

// Counts the failure and returns, so the case goes on; the REQUIRE macros add the return that ends
// it. The flush keeps the line in the output even if the next call crashes the process.
void fail(int line, const char* what, const std::string& detail) {
  ++g_failures_in_case;
  std::printf("  line %d: %s%s%s\n", line, what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
}

// Leaves g_failures_in_case alone. Cases use it where systems rightly differ, or where the machine
// cannot set up the check.
void note(const std::string& text) {
  std::printf("  note: %s\n", text.c_str());
  std::fflush(stdout);
}

// Joins the portable error and the number that came with it: Result{Error::kIo, 1117} becomes "kIo
// (code 1117)".
std::string result_text(const Result& r) {
  return std::string(name_of(r.error)) + " (code " + std::to_string(r.code) + ")";
}

// The do/while wrapper makes the macro one statement, so it can be the whole body of an unbraced
// for or if, as in the loop over the table's entries.
#define CHECK(cond)                                 \
  do {                                              \
    if (!(cond)) fail(__LINE__, #cond, "");         \
  } while (0)

// Evaluates each operand once and prints their source text, not their values. Where the value
// matters for diagnosis, a case adds a note of its own.
#define CHECK_EQ(a, b)                                                  \
  do {                                                                  \
    if (!((a) == (b))) fail(__LINE__, #a " == " #b, "");                \
  } while (0)

// The expression runs once, into r_, because most of those passed here change files. Only the
// error kind is compared; the system code is printed but never decides the outcome.
#define CHECK_ERR(expr, expected)                                                         \
  do {                                                                                    \
    const Result r_ = (expr);                                                             \
    if (r_.error != (expected))                                                           \
      fail(__LINE__, #expr, "gave " + result_text(r_) + ", expected " + name_of(expected)); \
  } while (0)

#define CHECK_OK(expr) CHECK_ERR(expr, Error::kOk)

// Ends the case when `expr` fails: what follows depends on it.
#define REQUIRE_OK(expr)                                            \
  do {                                                              \
    const Result r_ = (expr);                                       \
    if (!r_.ok()) {                                                 \
      fail(__LINE__, #expr, "gave " + result_text(r_) + "; case ended"); \
      return;                                                       \
    }                                                               \
  } while (0)

// Returns from the enclosing function, so it fits only functions that return void. Local File and
// Child objects are still destroyed on that return.
#define REQUIRE(cond)                                  \
  do {                                                 \
    if (!(cond)) {                                     \
      fail(__LINE__, #cond, "case ended");             \
      return;                                          \
    }                                                  \
  } while (0)

// ---- helpers that use Win32 directly, to check the interface against ------

std::wstring W(const std::string& utf8) {
  // The result of widen is not looked at, so callers pass text they know to be valid UTF-8. The
  // malformed names in the tests go straight to fs instead.
  std::wstring w;
  text::widen(utf8, &w);
  return w;
}

std::string U(const std::wstring& w) { return text::narrow(w); }

bool exists_w(const std::wstring& path) {
  // Asks about the name itself: a dangling symbolic link counts as existing, because
  // GetFileAttributesW does not follow links. Any failure, such as denied access, reads as "does
  // not exist".
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool exists(const std::string& path) { return exists_w(W(path)); }

// The names in a folder, as the system spells them.
std::vector<std::wstring> list_w(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
  // A folder that cannot be listed looks the same as an empty one. Cases that expect an empty list
  // have first shown that the folder exists.
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    // Ordinary folders report "." and ".." as entries. Leaving them out lets callers compare exact
    // counts, and keeps remove_tree_w from recursing into the folder itself or its parent.
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return names;
}

// CREATE_ALWAYS empties a file that is already there. The handle is closed before returning, so no
// share mode of ours is left to disturb the open and remove checks that follow. A failure is
// silent and shows up in the caller's later checks.
void write_file(const std::string& path, const std::string& content) {
  HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  ::CloseHandle(h);
}

std::string read_file(const std::string& path) {
  // Shares read, write and delete so that it can look at a file other handles still have open. It
  // avoids fs, so its answer is independent of the code under test.
  HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "(unreadable)";
  std::string s;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) s.append(buffer, n);
  ::CloseHandle(h);
  return s;
}

// On failure it returns the error text in place of the content, so a CHECK_EQ against the expected
// bytes fails without a separate check of the Result.
std::string read_back(const File& f, size_t size, uint64_t offset) {
  std::string s(size, '?');
  Result r = fs::read_exact(f, &s[0], size, offset);
  return r.ok() ? s : "(" + result_text(r) + ")";
}

// CreateDirectoryW also fails when the name exists, so a true result means the folder is new and
// empty.
bool make_folder(const std::string& path) { return ::CreateDirectoryW(W(path).c_str(), nullptr) != 0; }

void remove_tree_w(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  // A reparse point is not entered: descending through a folder link would delete files outside
  // the work folder. It takes the other branch, which removes the link itself.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // list_w gathers the names and closes its search handle before the first deletion, so the
    // listing does not shift underneath and no open handle blocks RemoveDirectoryW.
    for (const std::wstring& name : list_w(path)) remove_tree_w(path + L"\\" + name);
    ::RemoveDirectoryW(path.c_str());
  } else {
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // DeleteFileW refuses a link to a folder, which RemoveDirectoryW can remove. The attributes
    // were reset just before because DeleteFileW also refuses a read-only file.
    if (!::DeleteFileW(path.c_str())) ::RemoveDirectoryW(path.c_str());
  }
}

// One try, as fs::lock with no time to wait.
Result try_lock(const File& f, LockKind kind) { return fs::lock(f, kind, 0, 0, nullptr); }

// ---- the cases ------------------------------------------------------------

// "tül-日本-😀.log" and "ñ-é€.zip": Latin-1, CJK and a character beyond the
// BMP (a surrogate pair in UTF-16), in a folder "dör".
const char kName1[] = "t\xC3\xBCl-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.log";
const wchar_t kWide1[] = L"t\u00FCl-\u65E5\u672C-\xD83D\xDE00.log";
const char kName2[] = "\xC3\xB1-\xC3\xA9\xE2\x82\xAC.zip";
const wchar_t kWide2[] = L"\u00F1-\u00E9\u20AC.zip";
const char kFolder[] = "d\xC3\xB6r";
const wchar_t kWideFolder[] = L"d\u00F6r";

void Utf8NamesRoundTrip(const std::string& dir) {
  const std::string folder = dir + "\\" + kFolder;
  // Built from the wide literal, not by converting kFolder, so a conversion that was wrong in the
  // same way in both directions would still be caught.
  const std::wstring wfolder = W(dir) + L"\\" + kWideFolder;
  REQUIRE(make_folder(folder));
  CHECK(exists_w(wfolder));
  // One path uses a backslash and the other a forward slash, so create, rename, open and remove
  // between them see both separators.
  const std::string a = folder + "\\" + kName1, b = folder + "/" + kName2;

  File f;
  REQUIRE_OK(fs::create(a, 0644, &f));
  CHECK_OK(fs::write_at(f, "hello", 5, 0));
  FileInfo i;
  CHECK_OK(fs::info(f, &i));
  CHECK_EQ(i.size, 5u);
  CHECK(i.regular);
  CHECK_OK(f.close());
  // The system holds exactly the UTF-16 name, and gives it back as our UTF-8.
  std::vector<std::wstring> names = list_w(wfolder);
  // The next lines index names[0], so any other count must end the case here.
  REQUIRE(names.size() == 1);
  CHECK(names[0] == kWide1);
  CHECK_EQ(U(names[0]), std::string(kName1));
  CHECK_EQ(read_file(U(wfolder + L"\\" + kWide1)), "hello");

  FileInfo by_path;
  CHECK_OK(fs::path_info(a, &by_path));
  CHECK(by_path.regular && by_path.size == 5);
  // The identity in i came from a handle that is now closed. It must match what the path gives,
  // and the check after the rename shows that it stays with the file rather than the name.
  CHECK(fs::same_file(i, by_path));

  CHECK_OK(fs::rename_noreplace(a, b));
  CHECK_ERR(fs::path_info(a, &by_path), Error::kNotFound);
  names = list_w(wfolder);
  CHECK(names.size() == 1 && names[0] == kWide2);
  File g;
  CHECK_OK(fs::open(b, Access::kRead, &g));
  CHECK_EQ(read_back(g, 5, 0), "hello");
  CHECK_OK(fs::info(g, &by_path));
  CHECK(fs::same_file(i, by_path));
  g.close();

  std::string beside;
  CHECK_OK(fs::create_beside(b, ".zipnt-", 0600, &f, &beside));
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with" and a mismatch gives npos. What follows the prefix is left open.
  CHECK_EQ(beside.rfind(b + ".zipnt-", 0), 0u);
  CHECK(exists(beside));
  f.close();
  CHECK_OK(fs::remove(beside));

  CHECK_OK(fs::remove(b));
  CHECK(list_w(wfolder).empty());
  CHECK_ERR(fs::remove(b), Error::kNotFound);

  // What is not UTF-8 is refused, not guessed at.
  CHECK_ERR(fs::create(dir + "\\bad\xFF.log", 0644, &f), Error::kBadName);
  // ED A0 BD is the three-byte pattern for D83D, half of a surrogate pair. UTF-8 forbids it on its
  // own, although a lenient decoder would turn it into a wide character.
  CHECK_ERR(fs::create(dir + "\\surrogate\xED\xA0\xBD.log", 0644, &f), Error::kBadName);
  // C0 AF is a two-byte spelling of 0x2F, the slash. A decoder that accepted it would produce a
  // path separator that nobody saw in the bytes.
  CHECK_ERR(fs::create(dir + "\\overlong\xC0\xAF.log", 0644, &f), Error::kBadName);
  // The explicit length 10 keeps the zero byte and "after" in the string. Without it the name
  // would end at the zero, just as a C string handed to Windows would, and the refusal would not
  // be exercised.
  CHECK_ERR(fs::create(dir + std::string("\\nul\0after", 10), 0644, &f), Error::kBadName);
  CHECK_ERR(fs::open(dir + "\\bad\xFF.log", Access::kRead, &f), Error::kBadName);
  CHECK(!f.valid());
  // The refused creates must leave no file behind under some altered name.
  CHECK(list_w(W(dir)).size() == 1);  // only the folder
}

void CreateRefusesAnExistingName(const std::string& dir) {
  write_file(dir + "\\taken", "keep");
  REQUIRE(make_folder(dir + "\\folder"));
  File f;
  CHECK_ERR(fs::create(dir + "\\taken", 0600, &f), Error::kExists);
  CHECK(!f.valid());
  CHECK_EQ(read_file(dir + "\\taken"), "keep");
  CHECK_ERR(fs::create(dir + "\\folder", 0600, &f), Error::kExists);
  // The device name NUL is taken in whatever folder it is asked for. Reporting kExists keeps a
  // caller from writing data that would vanish.
  CHECK_ERR(fs::create(dir + "\\NUL", 0600, &f), Error::kExists);
  CHECK(!f.valid());

  // A dangling symbolic link is a name taken, and is not followed.
  const std::wstring link = W(dir + "\\dangling"), target = W(dir + "\\nowhere");
  const BOOL made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0x2 /* ALLOW_UNPRIVILEGED_CREATE */);
  // Read before GetFileAttributesW runs, since that call can overwrite the last error. The value
  // has a meaning only when made is false.
  const DWORD why = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (!made) {
    note("no symbolic link test: CreateSymbolicLinkW failed with error " + std::to_string(why) +
         " (Windows needs developer mode or the privilege)");
  } else if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    note("no symbolic link test: CreateSymbolicLinkW said yes but made no link (wine's is a stub)");
  } else {
    CHECK_ERR(fs::create(dir + "\\dangling", 0600, &f), Error::kExists);
    // Had create followed the link, the new file would have appeared at the link's target.
    CHECK(!exists(dir + "\\nowhere"));
    FileInfo i;
    Result r = fs::path_info(dir + "\\dangling", &i);
    if (r.ok())
      CHECK(i.symlink && !i.regular);
    else
      note("path_info of a dangling link: " + result_text(r));
    // Any error will do here, because the check is only that no file comes out of a link that
    // leads nowhere.
    CHECK(fs::open(dir + "\\dangling", Access::kRead, &f).error != Error::kOk);
    CHECK_OK(fs::remove(dir + "\\dangling"));
  }

  CHECK_OK(fs::create(dir + "\\new", 0600, &f));
  CHECK_OK(fs::write_at(f, "abc", 3, 2));
  // Three bytes written at offset 2 of an empty file make it 5 bytes long, with the gap reading as
  // zeros. The length is passed because the expected text starts with zero bytes.
  CHECK_EQ(read_back(f, 5, 0), std::string("\0\0abc", 5));
  // From offset 1 only 4 of the 5 bytes asked for remain, so read_exact reports a short read. The
  // temporary string lives until the call has returned, which is long enough for the buffer.
  CHECK_ERR(fs::read_exact(f, &std::string(5, ' ')[0], 5, 1), Error::kShortRead);
}

// Checks both contents after a refusal, since a rename that failed halfway could have lost either
// file. A missing source and a missing target folder give the same error, kNotFound.
void RenameNeverReplaces(const std::string& dir) {
  write_file(dir + "\\a", "a");
  write_file(dir + "\\b", "b");
  REQUIRE(make_folder(dir + "\\folder"));
  CHECK_ERR(fs::rename_noreplace(dir + "\\a", dir + "\\b"), Error::kExists);
  CHECK_EQ(read_file(dir + "\\b"), "b");
  CHECK_EQ(read_file(dir + "\\a"), "a");
  CHECK_ERR(fs::rename_noreplace(dir + "\\a", dir + "\\folder"), Error::kExists);
  CHECK_ERR(fs::rename_noreplace(dir + "\\missing", dir + "\\c"), Error::kNotFound);
  CHECK_ERR(fs::rename_noreplace(dir + "\\a", dir + "\\nofolder\\c"), Error::kNotFound);
  CHECK_OK(fs::rename_noreplace(dir + "\\a", dir + "\\c"));
  CHECK_EQ(read_file(dir + "\\c"), "a");
  CHECK(!exists(dir + "\\a"));
  CHECK_OK(fs::rename_noreplace(dir + "\\c", dir + "\\folder\\c"));
  CHECK_EQ(read_file(dir + "\\folder\\c"), "a");
}

void RenameReplaceTakesTheOldOnesPlace(const std::string& dir) {
  write_file(dir + "\\archive", "old");
  write_file(dir + "\\new", "new");
  // The counterpart of rename_noreplace: the target exists and must be taken over, with the old
  // name gone afterwards.
  CHECK_OK(fs::rename_replace(dir + "\\new", dir + "\\archive"));
  CHECK_EQ(read_file(dir + "\\archive"), "new");
  CHECK(!exists(dir + "\\new"));
  CHECK_ERR(fs::rename_replace(dir + "\\missing", dir + "\\archive"), Error::kNotFound);
}

void OffsetsBeyond4GiB(const std::string& dir) {
  const std::string path = dir + "\\big";
  File f;
  REQUIRE_OK(fs::create(path, 0644, &f));
  // Sparse where the volume can, so that 5 GiB costs nothing on NTFS.
  DWORD ignored = 0;
  // A refusal is only noted, because the offset checks hold on a volume without sparse files too;
  // they just take more disk space and time.
  if (!::DeviceIoControl(reinterpret_cast<HANDLE>(f.handle()), FSCTL_SET_SPARSE, nullptr, 0, nullptr,
                         0, &ignored, nullptr))
    note("FSCTL_SET_SPARSE failed with error " + std::to_string(::GetLastError()));
  // 5 GiB is 0x140000000: high word 1, low word 0x40000000. Code that dropped the high word would
  // write at 1 GiB, and the size check below would see 1 GiB + 4.
  const uint64_t at = uint64_t{5} << 30;
  REQUIRE_OK(fs::write_at(f, "tail", 4, at));
  FileInfo i;
  CHECK_OK(fs::info(f, &i));
  CHECK_EQ(i.size, at + 4);
  CHECK_EQ(read_back(f, 4, at), "tail");
  // Starts two bytes before the written text, so the expected string is two zeros from the gap and
  // then "tail".
  CHECK_EQ(read_back(f, 6, at - 2), std::string("\0\0tail", 6));
  // Across the 4 GiB line, where the offset's high word changes.
  const uint64_t line = uint64_t{1} << 32;
  // The write starts at 0xFFFFFFFE, so "ab" lies below the 4 GiB line and "cd" above it. Starting
  // at line - 2 makes a single call span both values of the high word.
  CHECK_OK(fs::write_at(f, "abcd", 4, line - 2));
  CHECK_EQ(read_back(f, 4, line - 2), "abcd");
  CHECK_EQ(read_back(f, 2, 2), std::string("\0\0", 2));
  // Preset to a value no read here can give, so the checks for 0 prove that read_at sets it at the
  // end of the file.
  size_t done = 99;
  char c[8];
  // Reading at or past the end succeeds with 0 bytes. read_exact, by contrast, turns missing bytes
  // into kShortRead, as shown a few lines down with 2 of 4 bytes left.
  CHECK_OK(fs::read_at(f, c, sizeof c, at + 4, &done));
  CHECK_EQ(done, 0u);
  CHECK_OK(fs::read_at(f, c, sizeof c, at + 1000, &done));
  CHECK_EQ(done, 0u);
  CHECK_ERR(fs::read_exact(f, c, 4, at + 2), Error::kShortRead);
  CHECK_OK(fs::truncate(f, at + 2));
  CHECK_OK(fs::info(f, &i));
  CHECK_EQ(i.size, at + 2);
  CHECK_EQ(read_back(f, 2, at), "ta");
  // Shrinks from above 4 GiB to 3 bytes, so the high word of the new size must go to zero as well.
  CHECK_OK(fs::truncate(f, 3));
  CHECK_OK(fs::path_info(path, &i));
  CHECK_EQ(i.size, 3u);
  f.close();
  CHECK_OK(fs::remove(path));
}

void TruncateShrinksAndGrows(const std::string& dir) {
  File f;
  REQUIRE_OK(fs::create(dir + "\\t", 0644, &f));
  CHECK_OK(fs::write_at(f, "abcdef", 6, 0));
  CHECK_OK(fs::truncate(f, 3));
  CHECK_EQ(read_back(f, 3, 0), "abc");
  char c[4];
  CHECK_ERR(fs::read_exact(f, c, 4, 0), Error::kShortRead);
  CHECK_OK(fs::truncate(f, 6));
  // Growing back to 6 must give zeros, not the "def" that truncate cut off earlier.
  CHECK_EQ(read_back(f, 6, 0), std::string("abc\0\0\0", 6));
  // Writing afterwards still goes where it is told, not where truncate left the pointer.
  CHECK_OK(fs::write_at(f, "Z", 1, 0));
  // Only the first byte changed. Had the write gone to the file pointer that truncate moved, it
  // would have landed elsewhere and this would read "ab".
  CHECK_EQ(read_back(f, 2, 0), "Zb");
  CHECK_OK(fs::truncate(f, 0));
  FileInfo i;
  CHECK_OK(fs::info(f, &i));
  CHECK_EQ(i.size, 0u);
}

// Here a lock belongs to the handle, not the process, so four File objects in one process can play
// four competing processes. The order matters: each step starts from the locks that the previous
// ones left.
void LockExclusiveAgainstShared(const std::string& dir) {
  const std::string path = dir + "\\archive";
  write_file(path, "data");
  File a, b, c, d;
  REQUIRE_OK(fs::open(path, Access::kReadWrite, &a));
  REQUIRE_OK(fs::open(path, Access::kReadWrite, &b));
  REQUIRE_OK(fs::open(path, Access::kRead, &c));
  REQUIRE_OK(fs::open(path, Access::kRead, &d));

  CHECK_OK(try_lock(a, LockKind::kExclusive));
  CHECK_ERR(try_lock(b, LockKind::kShared), Error::kBusy);
  CHECK_ERR(try_lock(b, LockKind::kExclusive), Error::kBusy);
  CHECK_ERR(try_lock(c, LockKind::kShared), Error::kBusy);
  // The lock is beyond the data: reads and writes go on, ours and others'.
  CHECK_OK(fs::write_at(a, "DATA", 4, 0));
  CHECK_EQ(read_back(a, 4, 0), "DATA");
  CHECK_EQ(read_back(b, 4, 0), "DATA");
  // Writes through a handle that has just been refused the lock. The fifth byte extends the file,
  // which the third handle then sees.
  CHECK_OK(fs::write_at(b, "!", 1, 4));
  CHECK_EQ(read_back(c, 5, 0), "DATA!");
  CHECK_OK(fs::truncate(a, 5));
  CHECK_OK(fs::sync(a));
  CHECK_EQ(fs::lock_holder(a), "");

  // A bounded wait: busy after the time, having told once.
  int told = 0;
  // Tells a callback that was given an empty holder from one that never ran: the text must change
  // from "unset" to "".
  std::string who = "unset";
  CHECK_ERR(fs::lock(b, LockKind::kShared, 80, 10,
                     [&](const std::string& holder) {
                       ++told;
                       who = holder;
                     }),
            Error::kBusy);
  // Once for the whole wait, not once per try.
  CHECK_EQ(told, 1);
  CHECK_EQ(who, "");

  // A second try_lock on the holding handle converts; it does not stack.
  CHECK_OK(try_lock(a, LockKind::kExclusive));
  CHECK_OK(try_lock(a, LockKind::kShared));
  CHECK_OK(try_lock(c, LockKind::kShared));  // shared with shared
  // Now the shared locks of a and c stand in the way. If the exclusive lock on a had stacked
  // instead of converting, c could not have joined above.
  CHECK_ERR(try_lock(b, LockKind::kExclusive), Error::kBusy);
  CHECK_OK(c.close());
  CHECK_OK(try_lock(a, LockKind::kExclusive));  // alone again: converted
  CHECK_ERR(try_lock(d, LockKind::kShared), Error::kBusy);

  // Why the lock byte is beyond the data: Windows locks are mandatory, a
  // lock on data stops other handles' reads.  Wine does not enforce that.
  {
    // A zeroed OVERLAPPED means offset 0, and the length passed below is 1, so this locks the
    // first data byte. It is released again before the case goes on.
    OVERLAPPED o{};
    HANDLE hd = reinterpret_cast<HANDLE>(d.handle());
    if (::LockFileEx(hd, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
      char byte;
      size_t done = 0;
      // Read through b, because the handle that owns the lock may still read the range. Either
      // outcome is only noted.
      const Result r = fs::read_at(b, &byte, 1, 0, &done);
      note(r.ok() ? "a lock on byte 0 did not stop another handle reading it (wine)"
                  : "a lock on byte 0 stops another handle reading it: " + result_text(r));
      ::UnlockFileEx(hd, 0, 1, 0, &o);
    }
  }

  // Closing releases at once.
  CHECK_OK(a.close());
  // With no time to wait, this succeeds only if closing the other handle has already released its
  // lock.
  CHECK_OK(fs::lock(b, LockKind::kExclusive, 0, 0, nullptr));
  CHECK_ERR(try_lock(d, LockKind::kShared), Error::kBusy);
  CHECK_OK(b.close());
  CHECK_OK(try_lock(d, LockKind::kShared));
}

// The other process: opens `path` for writing as a log writer does (sharing
// read and write, not delete), says so by creating `ready`, and waits to be
// ended.
int hold_for_writing(const std::string& path, const std::string& ready) {
  HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Ending the process is the failure signal: start_writer waits on the process handle and sees it
  // before the ready file exists.
  if (h == INVALID_HANDLE_VALUE) return 2;
  // Created only after the open has succeeded, so its existence proves that the writer holds the
  // file. In the opposite order the parent could test too early.
  write_file(ready, "");
  // Never returns. The handle stays open until the parent terminates the process, which is what
  // releases it.
  for (;;) ::Sleep(1000);
}

// Owns the process and thread handles of one child. TerminateProcess only starts the ending, so
// the destructor waits up to 10 seconds for it; otherwise the next open or remove could still meet
// the child's handle.
struct Child {
  PROCESS_INFORMATION process{};
  bool started = false;
  ~Child() {
    if (!started) return;
    ::TerminateProcess(process.hProcess, 0);
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
};

// Runs this same program in its writer mode and returns true once the writer holds the file. On
// false the child may still be running, and the caller's Child object ends it.
bool start_writer(const std::string& path, const std::string& ready, Child* child) {
  wchar_t self[MAX_PATH * 4];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH * 4) == 0) return false;
  // Quotes guard against spaces in the paths. None of them ends in a backslash, which would escape
  // the closing quote. The child must see exactly four arguments for main to take the writer
  // branch.
  std::wstring line = L"\"" + std::wstring(self) + L"\" --hold-for-writing \"" + W(path) + L"\" \"" +
                      W(ready) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // CreateProcessW may write into the command line, so it gets the string's own buffer instead of
  // c_str(). With no application name given, the program is the first quoted token.
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child->process))
    return false;
  // Set only after success, since the destructor would otherwise wait on and close handles that
  // were never filled in.
  child->started = true;
  for (int waited = 0; waited < 30000; waited += 20) {
    if (exists(ready)) return true;
    // The wait doubles as the 20 ms pause, so 30000 ms allow up to 1500 looks at the ready file. A
    // signalled handle means the child has ended and will never create it.
    if (::WaitForSingleObject(child->process.hProcess, 20) == WAIT_OBJECT_0) return false;
  }
  return false;
}

void SourceOpenForWritingIsBusy(const std::string& dir) {
  const std::string path = dir + "\\l\xC3\xB6g.log", ready = dir + "\\ready";
  write_file(path, "line\n");
  {
    // Nobody writes it: it opens, and while it is open nobody can write it.
    File f;
    CHECK_OK(fs::open(path, Access::kReadNoWriters, &f));
    CHECK_EQ(read_back(f, 5, 0), "line\n");
    // Shares everything on its own side, so a sharing violation can only come from the mode in
    // which f holds the file.
    HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The last error is read straight after CreateFileW, and only when that failed, so no other
    // call can have changed it.
    CHECK(h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    // Readers are welcome.
    File g;
    CHECK_OK(fs::open(path, Access::kRead, &g));
  }
  {
    Child writer;
    // The block above has closed its handles by now. With f still open the writer could not open
    // the file, and this would fail.
    REQUIRE(start_writer(path, ready, &writer));
    File f;
    CHECK_ERR(fs::open(path, Access::kReadNoWriters, &f), Error::kBusy);
    CHECK(!f.valid());
    CHECK_OK(fs::open(path, Access::kRead, &f));  // the archive's share mode: anyone
    CHECK_OK(fs::open(path, Access::kReadWrite, &f));
    f.close();
    // Open elsewhere without FILE_SHARE_DELETE: it cannot be removed or renamed.
    CHECK_ERR(fs::remove(path), Error::kBusy);
    CHECK_ERR(fs::rename_noreplace(path, dir + "\\moved.log"), Error::kBusy);
    CHECK(exists(path));
  }
  // The writer has gone.
  File f;
  // Child's destructor has waited for the process to end, so this open does not race with the
  // release of the writer's handle.
  CHECK_OK(fs::open(path, Access::kReadNoWriters, &f));
  f.close();
  CHECK_OK(fs::remove(path));
}

void RemoveOfAnOpenFile(const std::string& dir) {
  const std::string path = dir + "\\open.log";
  write_file(path, "x");
  // As the C runtime's fopen opens: sharing read and write, not delete.
  HANDLE h = ::CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  // The handle h does not share delete, so Windows refuses the removal. The case then shows the
  // opposite with a handle opened through fs.
  CHECK_ERR(fs::remove(path), Error::kBusy);
  CHECK(exists(path));
  ::CloseHandle(h);

  // Our own handles share delete, as POSIX would: the name can go.
  File f;
  REQUIRE_OK(fs::open(path, Access::kRead, &f));
  CHECK_OK(fs::remove(path));
  FileInfo i;
  // Whether the name is gone while a handle is open depends on the system, so nothing is checked
  // here. After the close it must be gone in either case.
  Result r = fs::path_info(path, &i);
  if (!r.ok() && r.error != Error::kNotFound)
    note("while still open, the removed name gives " + result_text(r) +
         " (delete pending: Windows before 10 1903 keeps the name until the last handle closes)");
  else if (r.ok())
    note("while still open, the removed name is still there");
  // The data outlives the name for as long as the handle is open.
  CHECK_EQ(read_back(f, 1, 0), "x");
  f.close();
  CHECK_ERR(fs::path_info(path, &i), Error::kNotFound);
}

void WhatIsNotARegularFile(const std::string& dir) {
  const std::string folder = dir + "\\folder";
  REQUIRE(make_folder(folder));
  for (Access access : {Access::kRead, Access::kReadWrite, Access::kReadNoWriters}) {
    File f;
    CHECK_ERR(fs::open(folder, access, &f), Error::kNotRegular);
    CHECK(!f.valid());
    CHECK_ERR(fs::open(dir + "\\NUL", access, &f), Error::kNotRegular);
    CHECK_ERR(fs::open(dir + "\\missing", access, &f), Error::kNotFound);
  }
  File f;
  CHECK_ERR(fs::remove(folder), Error::kNotRegular);
  CHECK(exists(folder));
  FileInfo i;
  CHECK_OK(fs::path_info(folder, &i));
  CHECK(i.directory && !i.regular && !i.symlink);
  CHECK_ERR(fs::path_info(dir + "\\missing", &i), Error::kNotFound);
  // Here the folder is missing rather than the file. Windows has separate error codes for the two,
  // and both must map to kNotFound.
  CHECK_ERR(fs::path_info(dir + "\\missing\\x", &i), Error::kNotFound);

  // A named pipe is refused before it is opened: its server sees no client.
  const std::wstring pipe = L"\\\\.\\pipe\\fs_win32_test-" + std::to_wstring(::GetCurrentProcessId());
  // PIPE_NOWAIT makes ConnectNamedPipe return at once, so the check at the end of this block can
  // ask for the state without hanging.
  HANDLE server = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                     1, 512, 512, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) {
    note("no named pipe test: CreateNamedPipeW failed with error " + std::to_string(::GetLastError()));
  } else {
    CHECK_ERR(fs::open(U(pipe), Access::kRead, &f), Error::kNotRegular);
    std::string slashes = U(pipe);
    for (char& c : slashes)
      if (c == '\\') c = '/';
    CHECK_ERR(fs::open(slashes, Access::kReadWrite, &f), Error::kNotRegular);
    CHECK_ERR(fs::open("\\\\localhost\\PIPE\\" + U(pipe.substr(9)), Access::kRead, &f),
              Error::kNotRegular);
    CHECK_ERR(fs::create(U(pipe), 0600, &f), Error::kExists);
    CHECK_OK(fs::path_info(U(pipe), &i));
    CHECK(!i.regular && !i.directory && !i.symlink);
    // ERROR_PIPE_LISTENING means that no client has connected so far. If any open, create or
    // path_info above had reached the pipe, the error would be a different one.
    CHECK(!::ConnectNamedPipe(server, nullptr) && ::GetLastError() == ERROR_PIPE_LISTENING);
    ::CloseHandle(server);
  }
  // The answer must be kNotRegular whether or not the machine has such a port.
  CHECK_ERR(fs::open("\\\\.\\COM1", Access::kRead, &f), Error::kNotRegular);
  CHECK_ERR(fs::open("\\\\?\\GLOBALROOT\\Device\\Null", Access::kRead, &f), Error::kNotRegular);
  // The long-name prefix on a drive is a file name like any other.
  std::wstring full(MAX_PATH * 4, L'\0');
  full.resize(::GetFullPathNameW(W(dir + "\\plain").c_str(), MAX_PATH * 4, &full[0], nullptr));
  write_file(dir + "\\plain", "p");
  CHECK_OK(fs::open("\\\\?\\" + U(full), Access::kRead, &f));
  CHECK_EQ(read_back(f, 1, 0), "p");
}

void SyncAndSyncDir(const std::string& dir) {
  const std::string folder = dir + "\\" + kFolder;
  REQUIRE(make_folder(folder));
  File f;
  REQUIRE_OK(fs::create(folder + "\\" + kName1, 0644, &f));
  CHECK_OK(fs::write_at(f, "x", 1, 0));
  CHECK_OK(fs::sync(f));
  CHECK_OK(fs::set_mode(f, 0444));  // a no-op: ACLs decide
  // Writes after set_mode(0444), which would fail if the call had made the file read-only.
  CHECK_OK(fs::write_at(f, "y", 1, 1));
  CHECK_OK(fs::sync(f));
  CHECK_OK(fs::sync_dir(folder));
  CHECK_OK(fs::sync_dir_of(folder + "\\" + kName1));
  CHECK_OK(fs::sync_dir(dir));
  // The trailing separator must not turn the folder into a name that is not found.
  CHECK_OK(fs::sync_dir(dir + "\\"));
  CHECK_ERR(fs::sync_dir(dir + "\\missing"), Error::kNotFound);
  CHECK_ERR(fs::sync_dir(folder + "\\" + kName1), Error::kNotFound);  // a file, as ENOTDIR
  f.close();
  CHECK_OK(fs::remove(folder + "\\" + kName1));
  CHECK_OK(fs::sync_dir(folder));
}

void InfoOfAFile(const std::string& dir) {
  const std::string path = dir + "\\info";
  File f, g;
  REQUIRE_OK(fs::create(path, 0644, &f));
  CHECK_OK(fs::write_at(f, "12345", 5, 0));
  REQUIRE_OK(fs::open(path, Access::kRead, &g));
  FileInfo a, b, c;
  CHECK_OK(fs::info(f, &a));
  CHECK_OK(fs::info(g, &b));
  CHECK_OK(fs::path_info(path, &c));
  // Three routes to one file, the creating handle, a second handle and the path, must give the
  // same identity.
  CHECK(fs::same_file(a, b) && fs::same_file(a, c));
  CHECK(a.inode != 0);
  CHECK_EQ(a.size, 5u);
  // The mode is made up from the read-only attribute: 0644 here, and 0444 once the attribute is
  // set further down. The 0 for the owner matches effective_user at the end, so ownership
  // comparisons agree.
  CHECK_EQ(a.mode, 0644u);
  CHECK_EQ(a.owner, 0u);
  CHECK_EQ(a.links, 1u);
  CHECK(a.regular && !a.directory && !a.symlink);
  CHECK(a.mtime_nsec >= 0 && a.mtime_nsec < 1000000000);
  FILETIME now_ft;
  ::GetSystemTimeAsFileTime(&now_ft);
  // FILETIME counts 100 ns steps since 1601. Dividing by 10000000 gives seconds, and 11644473600
  // is the number of seconds from 1601 to 1970.
  const int64_t now = static_cast<int64_t>(((static_cast<uint64_t>(now_ft.dwHighDateTime) << 32) |
                                            now_ft.dwLowDateTime) / 10000000u) - 11644473600LL;
  // Ten minutes either way allow for a coarse or slightly different file-system clock.
  CHECK(a.mtime_sec > now - 600 && a.mtime_sec < now + 600);
  // A known time: 1996-03-05 12:00:00.5 UTC, and one before 1970.
  struct Known {
    // The second entry is 1.75 seconds before 1970. The seconds must round down to -2 with
    // 250000000 ns added back, since -2 + 0.25 = -1.75; rounding toward zero would give -1 and a
    // negative fraction.
    uint64_t ticks;
    int64_t sec;
    int64_t nsec;
  } known[] = {{(uint64_t{826027200} + 11644473600u) * 10000000u + 5000000u, 826027200, 500000000},
               {(uint64_t{11644473600u} - 2) * 10000000u + 2500000u, -2, 250000000}};
  for (const Known& k : known) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(k.ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(k.ticks >> 32);
    REQUIRE(::SetFileTime(reinterpret_cast<HANDLE>(f.handle()), nullptr, nullptr, &ft));
    CHECK_OK(fs::info(f, &a));
    CHECK_EQ(a.mtime_sec, k.sec);
    CHECK_EQ(a.mtime_nsec, k.nsec);
  }
  CHECK_OK(fs::info(g, &b));
  // After the loop, a holds the last time set through f. The second handle must report the same,
  // so the two count as unchanged.
  CHECK(fs::same_file_unchanged(a, b));
  // A copy takes the times of its original; a path followed names the same file.
  File copy;
  REQUIRE_OK(fs::create(dir + "\\copy", 0644, &copy));
  CHECK_OK(fs::copy_times(f, copy));
  CHECK_OK(fs::info(copy, &c));
  CHECK_EQ(c.mtime_sec, a.mtime_sec);
  CHECK_EQ(c.mtime_nsec, a.mtime_nsec);
  CHECK_OK(fs::path_info_following(path, &c));
  CHECK(fs::same_file(a, c) && c.regular);
  copy.close();
  CHECK_OK(fs::write_at(f, "6", 1, 5));
  CHECK_OK(fs::info(g, &b));
  // The write took the file from 5 to 6 bytes. It is still the same file, but no longer unchanged.
  CHECK(!fs::same_file_unchanged(a, b));

  REQUIRE(::SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY));
  CHECK_OK(fs::path_info(path, &c));
  CHECK_EQ(c.mode, 0444u);
  CHECK(c.attributes & FILE_ATTRIBUTE_READONLY);
  // A read-only file gives kAccess, not the kBusy of a file held open, so a caller can tell a
  // refusal from something worth waiting for. The attribute is then cleared for the steps after
  // it.
  CHECK_ERR(fs::remove(path), Error::kAccess);
  ::SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_NORMAL);

  if (::CreateHardLinkW(W(dir + "\\second").c_str(), W(path).c_str(), nullptr)) {
    CHECK_OK(fs::path_info(dir + "\\second", &c));
    // A second hard link is a second name for one file, so its identity equals the one read
    // through the original handle.
    CHECK(fs::same_file(a, c));
    CHECK_EQ(c.links, 2u);
  } else {
    note("no hard link test: CreateHardLinkW failed with error " + std::to_string(::GetLastError()));
  }
  CHECK_EQ(fs::effective_user(), 0u);
}

void LongNames(const std::string& dir) {
  // A folder path of more than MAX_PATH characters, made with the prefix.
  std::string deep = dir;
  // Each level adds a separator, 60 letters and a digit, 62 characters. Five levels make 310,
  // beyond the 260 of MAX_PATH however short the work folder's own path is.
  const std::string part(60, 'x');
  std::wstring full(MAX_PATH * 4, L'\0');
  full.resize(::GetFullPathNameW(W(dir).c_str(), MAX_PATH * 4, &full[0], nullptr));
  std::wstring wdeep = L"\\\\?\\" + full;
  for (int i = 0; i < 5; ++i) {
    deep += "\\" + part + std::to_string(i);
    // Both spellings grow together. Only the direct Win32 calls use the prefixed one; fs gets the
    // plain path and has to cope with its length itself.
    wdeep += L"\\" + W(part + std::to_string(i));
    REQUIRE(::CreateDirectoryW(wdeep.c_str(), nullptr));
  }
  REQUIRE(deep.size() > MAX_PATH);
  const std::string path = deep + "\\" + kName1;
  File f;
  REQUIRE_OK(fs::create(path, 0644, &f));
  CHECK_OK(fs::write_at(f, "deep", 4, 0));
  f.close();
  FileInfo i;
  CHECK_OK(fs::path_info(path, &i));
  CHECK_EQ(i.size, 4u);
  CHECK_OK(fs::open(path, Access::kRead, &f));
  CHECK_EQ(read_back(f, 4, 0), "deep");
  f.close();
  CHECK_OK(fs::rename_noreplace(path, deep + "\\" + kName2));
  CHECK_OK(fs::sync_dir(deep));
  CHECK_OK(fs::remove(deep + "\\" + kName2));
  CHECK(list_w(wdeep).empty());
}

// The fault injection of the tests: every operation goes through fs::calls.
int g_read_calls = 0;
Result counting_read_at(const File& file, void* data, size_t size, uint64_t offset, size_t* done) {
  ++g_read_calls;
  return fs::kPlatformCalls.read_at(file, data, size, offset, done);
}
Result failing_create(const std::string&, uint32_t, File*) { return Result{Error::kNoSpace, 112}; }
Result failing_try_lock(const File&, LockKind) { return Result{Error::kIo, 1117}; }
// Lets the handle go, as a failed CloseHandle would leave it.
Result failing_close(File::Handle handle) {
  fs::kPlatformCalls.close(handle);
  return Result{Error::kIo, 1117};
}
Result failing_list_dir_in(const fs::Folder&, std::vector<std::string>*) {
  return Result{Error::kIo, 1117};
}

void EveryOperationGoesThroughTheTable(const std::string& dir) {
  const fs::Calls saved = fs::calls;
  const void* const entries[] = {
      reinterpret_cast<const void*>(fs::kPlatformCalls.open),
      reinterpret_cast<const void*>(fs::kPlatformCalls.create),
      reinterpret_cast<const void*>(fs::kPlatformCalls.read_at),
      reinterpret_cast<const void*>(fs::kPlatformCalls.write_at),
      reinterpret_cast<const void*>(fs::kPlatformCalls.sync),
      reinterpret_cast<const void*>(fs::kPlatformCalls.truncate),
      reinterpret_cast<const void*>(fs::kPlatformCalls.set_mode),
      reinterpret_cast<const void*>(fs::kPlatformCalls.try_lock),
      reinterpret_cast<const void*>(fs::kPlatformCalls.info),
      reinterpret_cast<const void*>(fs::kPlatformCalls.path_info),
      reinterpret_cast<const void*>(fs::kPlatformCalls.rename_noreplace),
      reinterpret_cast<const void*>(fs::kPlatformCalls.remove),
      reinterpret_cast<const void*>(fs::kPlatformCalls.sync_dir),
      reinterpret_cast<const void*>(fs::kPlatformCalls.set_owner),
      reinterpret_cast<const void*>(fs::kPlatformCalls.rename_replace),
      reinterpret_cast<const void*>(fs::kPlatformCalls.close),
      reinterpret_cast<const void*>(fs::kPlatformCalls.list_dir_in),
      reinterpret_cast<const void*>(fs::kPlatformCalls.lock_holder),
      reinterpret_cast<const void*>(fs::kPlatformCalls.copy_times),
      reinterpret_cast<const void*>(fs::kPlatformCalls.path_info_following)};
  for (const void* entry : entries) CHECK(entry != nullptr);

  write_file(dir + "\\f", "abcdef");
  File f;
  REQUIRE_OK(fs::open(dir + "\\f", Access::kReadWrite, &f));
  fs::calls.read_at = counting_read_at;
  fs::calls.create = failing_create;
  fs::calls.try_lock = failing_try_lock;
  char buffer[6];
  CHECK_OK(fs::read_exact(f, buffer, 6, 0));
  CHECK(g_read_calls >= 1);
  std::string created;
  File g;
  CHECK_ERR(fs::create_beside(dir + "\\f", ".zipnt-", 0600, &g, &created), Error::kNoSpace);
  CHECK_ERR(fs::lock(f, LockKind::kExclusive, 100, 50, nullptr), Error::kIo);
  File closing;
  REQUIRE_OK(fs::kPlatformCalls.open(dir + "\\f", Access::kRead, &closing));
  fs::calls.close = failing_close;
  fs::calls.list_dir_in = failing_list_dir_in;
  CHECK_ERR(closing.close(), Error::kIo);
  CHECK(!closing.valid());
  std::vector<std::string> names;
  CHECK_ERR(fs::list_dir_in(fs::Folder(File(), dir), &names), Error::kIo);
  fs::calls = saved;
  CHECK_OK(fs::lock(f, LockKind::kExclusive, 0, 0, nullptr));
  CHECK_EQ(list_w(W(dir)).size(), 1u);
}

void DescribeGivesTheSystemText(const std::string& /*dir*/) {
  const std::string text = fs::describe(Result{Error::kNotFound, ERROR_FILE_NOT_FOUND});
  CHECK(!text.empty());
  // System messages usually end in a line break, which describe must strip because its text goes
  // inside one-line reports.
  CHECK(text.find('\r') == std::string::npos && text.find('\n') == std::string::npos);
  CHECK(text.back() != ' ');
  note("describe(ERROR_FILE_NOT_FOUND) = \"" + text + "\"");
  // With code 0 there is no system message to look up, so the text comes from the error kind.
  CHECK_EQ(fs::describe(Result{Error::kBusy, 0}), "locked by another process");
  CHECK_EQ(fs::describe(Result{Error::kShortRead, 0}), "unexpected end of file");
  // A number the system has no text for must still give something to print.
  CHECK(!fs::describe(Result{Error::kOther, 0x7FFFFFF0}).empty());
}

void PathPartsTakeBothSeparators(const std::string& /*dir*/) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {{"a\\b", "a", "b"},
               {"x/y\\z.log", "x/y", "z.log"},
               {"a\\\\b\\", "a", "b"},
               {"tul1996.zip", ".", "tul1996.zip"},
               {"C:\\logs\\tul0305.log", "C:\\logs", "tul0305.log"},
               // A root is never cut short: "C:" alone is drive C's current folder.
               {"C:\\x.zip", "C:\\", "x.zip"},
               {"C:/x.zip", "C:/", "x.zip"},
               {"C:\\", "C:\\", ""},
               {"\\x.zip", "\\", "x.zip"},
               {"\\\\server\\share\\a.zip", "\\\\server\\share\\", "a.zip"},
               {"\\\\server\\share\\logs\\a.zip", "\\\\server\\share\\logs", "a.zip"},
               {"\\\\?\\C:\\x.zip", "\\\\?\\C:\\", "x.zip"},
               {"\\\\?\\UNC\\server\\share\\x.zip", "\\\\?\\UNC\\server\\share\\", "x.zip"},
               // Drive-relative: in drive C's current folder, whose name is "C:.".
               {"C:x.zip", "C:.", "x.zip"},
               {"c:logs\\x.zip", "c:logs", "x.zip"}};
  for (const Case& c : cases) {
    if (fs::parent_dir(c.path) != c.parent || fs::base_name(c.path) != c.base)
      fail(__LINE__, c.path,
           "gave \"" + fs::parent_dir(c.path) + "\" and \"" + fs::base_name(c.path) + "\"");
  }
}

// The folder that parent_dir names is the one the file is in, for a root
// and for a drive-relative name, so that syncing and listing it (as a
// removal of leftovers does) reach the right folder.
void ParentOfARootIsThatFolder(const std::string& dir) {
  wchar_t saved[MAX_PATH * 4];
  REQUIRE(::GetCurrentDirectoryW(MAX_PATH * 4, saved) > 0);
  REQUIRE(::SetCurrentDirectoryW(W(dir).c_str()));
  const std::string drive = dir.substr(0, 2);  // "C:": dir is a full path
  const std::string relative = drive + "rel.zip";
  File f;
  CHECK_OK(fs::create(relative, 0644, &f));
  f.close();
  CHECK(exists(dir + "\\rel.zip"));
  const std::string parent = fs::parent_dir(relative);
  CHECK_EQ(parent, drive + ".");
  std::vector<std::string> names;
  CHECK_OK(fs::list_dir_in(fs::Folder(File(), parent), &names));
  CHECK(names.size() == 1 && names[0] == "rel.zip");
  CHECK_OK(fs::sync_dir(parent));
  CHECK_OK(fs::remove(parent + "\\" + fs::base_name(relative)));
  CHECK(!exists(dir + "\\rel.zip"));
  ::SetCurrentDirectoryW(saved);

  // The root of the drive: listed as itself, not as drive C's current folder.
  const std::string root = fs::parent_dir(drive + "\\x.zip");
  CHECK_EQ(root, drive + "\\");
  std::vector<std::string> at_root;
  CHECK_OK(fs::list_dir_in(fs::Folder(File(), root), &at_root));
  std::vector<std::wstring> expected = list_w(W(drive + "\\."));
  CHECK_EQ(at_root.size(), expected.size());
}

// The operations in a folder work on the folder's path and the name, as
// the path operations did: the folder of a full path, of a name alone (the
// current folder) and of a drive-relative one.
void OperationsInAFolder(const std::string& dir) {
  wchar_t saved[MAX_PATH * 4];
  REQUIRE(::GetCurrentDirectoryW(MAX_PATH * 4, saved) > 0);
  REQUIRE(::SetCurrentDirectoryW(W(dir).c_str()));
  const std::string drive = dir.substr(0, 2);
  // The three forms run through the same steps. exists() also resolves the two relative ones
  // against the current folder set above, so it looks at the files that fs made.
  for (const std::string& path : {dir + "\\sub\\a.log", std::string("a.log"), drive + "b.log"}) {
    if (path == dir + "\\sub\\a.log") REQUIRE(::CreateDirectoryW(W(dir + "\\sub").c_str(), nullptr));
    fs::Folder folder;
    std::string name;
    CHECK_OK(fs::open_parent(path, &folder, &name));
    CHECK_EQ(name, fs::base_name(path));
    File f;
    CHECK_OK(fs::create_in(folder, name, 0644, &f));
    CHECK_OK(fs::write_at(f, "log\n", 4, 0));
    f.close();
    CHECK(exists(path));
    CHECK_ERR(fs::create_in(folder, name, 0644, &f), Error::kExists);
    FileInfo info;
    CHECK_OK(fs::info_in(folder, name, &info));
    CHECK(info.regular && info.size == 4);
    // kReadNoWriters works only because the writing handle was closed first; while it was open
    // this would be kBusy.
    CHECK_OK(fs::open_in(folder, name, fs::Access::kReadNoWriters, &f));
    f.close();
    CHECK_OK(fs::rename_in(folder, name, folder, name + ".old"));
    CHECK(!exists(path) && exists(path + ".old"));
    CHECK_ERR(fs::info_in(folder, name, &info), Error::kNotFound);
    CHECK_OK(fs::sync_folder(folder));
    std::vector<std::string> names;
    CHECK_OK(fs::list_dir_in(folder, &names));
    // Searches for the name rather than counting entries, because in the later rounds the folder
    // also holds "sub".
    CHECK(std::find(names.begin(), names.end(), name + ".old") != names.end());
    CHECK_OK(fs::remove_in(folder, name + ".old"));
    CHECK(!exists(path + ".old"));
  }
  ::SetCurrentDirectoryW(saved);
}

// A folder renamed after open_parent opened it, and another made under its
// name: what is done in the Folder is done in the folder that was opened,
// or fails (wine 8 refuses operations through a handle of a folder renamed
// under it); the new folder of that name is never reached.
void AFolderRenamedAfterItWasOpenedIsNotTheNewOne(const std::string& dir) {
  REQUIRE(make_folder(dir + "\\sub"));
  write_file(dir + "\\sub\\a.log", "checked");
  fs::Folder folder;
  std::string name;
  REQUIRE_OK(fs::open_parent(dir + "\\sub\\a.log", &folder, &name));
  REQUIRE(::MoveFileW(W(dir + "\\sub").c_str(), W(dir + "\\sub.old").c_str()));
  REQUIRE(make_folder(dir + "\\sub"));
  write_file(dir + "\\sub\\a.log", "planted");
  FileInfo info;
  if (fs::info_in(folder, name, &info).ok()) CHECK_EQ(info.size, 7u);
  File f;
  if (fs::open_in(folder, name, Access::kRead, &f).ok()) CHECK_EQ(read_back(f, 7, 0), "checked");
  f.close();
  if (fs::create_in(folder, "new.log", 0644, &f).ok()) CHECK(exists(dir + "\\sub.old\\new.log"));
  f.close();
  fs::remove_in(folder, name);
  // (A rename is left out: wine 8 renames through a handle by the names it
  // recorded, and reaches the new folder; Windows renames the file opened.)
  CHECK(list_w(W(dir + "\\sub")) == std::vector<std::wstring>{L"a.log"});
  CHECK_EQ(read_file(dir + "\\sub\\a.log"), "planted");
}

// What wine cannot make, a junction on the way, shown by the table: the
// folder "sub" seen as a link owned by `g_link_owner` that leads to
// `g_link_target`.
uint32_t g_link_owner = 0;
std::string g_link_target;
std::vector<File::Handle> g_links;
Result link_open_name_in(const fs::Folder& at, const std::string& name, fs::Folder* out) {
  Result r = fs::kPlatformCalls.open_name_in(at, name, out);
  if (r.ok() && name == "sub") g_links.push_back(out->file().handle());
  return r;
}
bool is_link(const File& f) { return std::find(g_links.begin(), g_links.end(), f.handle()) != g_links.end(); }
Result link_info(const File& f, FileInfo* info) {
  Result r = fs::kPlatformCalls.info(f, info);
  if (r.ok() && is_link(f)) {
    info->symlink = true;
    info->directory = false;
    info->owner = g_link_owner;
  }
  return r;
}
Result link_close(File::Handle h) {
  g_links.erase(std::remove(g_links.begin(), g_links.end(), h), g_links.end());
  return fs::kPlatformCalls.close(h);
}
Result link_read_link(const fs::Folder& link, std::string* target) {
  if (!is_link(link.file())) return fs::kPlatformCalls.read_link(link, target);
  *target = g_link_target;
  return Result{};
}

// A link on the way is followed only when SYSTEM, the Administrators or we
// own it (owner 0); another's is refused and named.  An absolute target is
// walked from its root, a relative one from the link's folder.
void ALinkOnTheWayIsFollowedOnlyWhenTrusted(const std::string& dir) {
  REQUIRE(make_folder(dir + "\\sub"));
  REQUIRE(make_folder(dir + "\\other"));
  write_file(dir + "\\sub\\a.log", "real");
  write_file(dir + "\\other\\a.log", "other");
  const fs::Calls saved = fs::calls;
  fs::calls.open_name_in = link_open_name_in;
  fs::calls.info = link_info;
  fs::calls.read_link = link_read_link;
  fs::calls.close = link_close;
  struct Row {
    uint32_t owner;
    std::string target;
    Error error;
  } rows[] = {{1001, dir + "\\other", Error::kUntrustedLink},
              {0, dir + "\\other", Error::kOk},
              {0, "other", Error::kOk},
              {0, "\\\\?\\" + dir + "\\other", Error::kOk}};
  for (const Row& row : rows) {
    g_link_owner = row.owner;
    g_link_target = row.target;
    fs::Folder folder;
    std::string name, refused;
    CHECK_ERR(fs::open_parent(dir + "\\sub\\a.log", &folder, &name, &refused), row.error);
    if (row.error != Error::kOk) {
      CHECK_EQ(refused, dir + "\\sub");
      continue;
    }
    File f;
    CHECK_OK(fs::open_in(folder, name, Access::kRead, &f));
    CHECK_EQ(read_back(f, 5, 0), "other");
  }
  g_links.clear();
  fs::calls = saved;
}

// Names as the file system holds them: every spelling of one file (case,
// trailing dots and spaces) is its own name; behind \\?\ a path is
// literal, and is walked as any other.
void NamesAsTheFileSystemHoldsThem(const std::string& dir) {
  write_file(dir + "\\Long Name.log", "x");
  for (const char* spelling : {"long name.LOG", "Long Name.log.", "Long Name.log  ", "LONG NAME.LOG. ."}) {
    fs::Folder folder;
    std::string name;
    CHECK_OK(fs::open_parent(dir + "\\" + spelling, &folder, &name));
    if (name != "Long Name.log") fail(__LINE__, spelling, "gave \"" + name + "\"");
  }
  // The short name, where the system gives one (wine makes its own).
  wchar_t short_path[MAX_PATH * 2];
  const DWORD n = ::GetShortPathNameW(W(dir + "\\Long Name.log").c_str(), short_path, MAX_PATH * 2);
  if (n > 0 && n < MAX_PATH * 2) {
    const std::string short_name = fs::base_name(U(short_path));
    fs::Folder in;
    std::string known;
    CHECK_OK(fs::open_parent(dir + "\\" + short_name, &in, &known));
    if (known != "Long Name.log") fail(__LINE__, short_name.c_str(), "gave \"" + known + "\"");
    note("short name " + short_name);
  }
  fs::Folder folder;
  std::string name;
  CHECK_OK(fs::open_parent(dir + "\\new.log", &folder, &name));
  CHECK_EQ(name, "new.log");
  wchar_t full[MAX_PATH * 2];
  REQUIRE(::GetFullPathNameW(W(dir).c_str(), MAX_PATH * 2, full, nullptr) > 0);
  const std::string literal = "\\\\?\\" + U(full) + "\\Long Name.log";
  REQUIRE_OK(fs::open_parent(literal, &folder, &name));
  CHECK_EQ(name, "Long Name.log");
  CHECK_EQ(folder.path_of(name), literal);
  File f;
  CHECK_OK(fs::open_in(folder, name, Access::kRead, &f));
  f.close();
  CHECK_OK(fs::open(literal, Access::kRead, &f));
}

// The other process of LoneSurrogatesAreInvalidNames: opens the folder of
// its argument as a program would, and exits with the code of the result.
int open_parent_of(const std::string& path) {
  fs::Folder folder;
  std::string name;
  return fs::open_parent(path, &folder, &name).code;
}

// An unpaired surrogate in an argument (which a command line may hold) is
// an invalid name (123): never the file whose name holds U+FFFD in its place.
void LoneSurrogatesAreInvalidNames(const std::string& dir) {
  const std::wstring replaced = W(dir) + L"\\x\xFFFD.log";
  write_file(U(replaced), "not this one");
  wchar_t self[MAX_PATH * 2];
  REQUIRE(::GetModuleFileNameW(nullptr, self, MAX_PATH * 2) > 0);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --open-parent \"" + W(dir) + L"\\x";
  line += static_cast<wchar_t>(0xD800);
  line += L".log\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  REQUIRE(::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  CHECK_EQ(code, static_cast<DWORD>(ERROR_INVALID_NAME));
  CHECK_EQ(read_file(U(replaced)), "not this one");
  const wchar_t pair[] = {L'a', 0xD83D, 0xDE00, L'b'};
  CHECK_EQ(text::narrow_keeping_lone_surrogates(pair, 4), "a\xF0\x9F\x98\x80" "b");
  std::wstring back;
  const wchar_t lone[] = {L'a', 0xDC00};
  CHECK(!text::widen(text::narrow_keeping_lone_surrogates(lone, 2), &back));
}

struct TestCase {
  const char* name;
  void (*run)(const std::string& dir);
};

const TestCase kCases[] = {
    {"Utf8NamesRoundTrip", Utf8NamesRoundTrip},
    {"CreateRefusesAnExistingName", CreateRefusesAnExistingName},
    {"RenameNeverReplaces", RenameNeverReplaces},
    {"RenameReplaceTakesTheOldOnesPlace", RenameReplaceTakesTheOldOnesPlace},
    {"OffsetsBeyond4GiB", OffsetsBeyond4GiB},
    {"TruncateShrinksAndGrows", TruncateShrinksAndGrows},
    {"LockExclusiveAgainstShared", LockExclusiveAgainstShared},
    {"SourceOpenForWritingIsBusy", SourceOpenForWritingIsBusy},
    {"RemoveOfAnOpenFile", RemoveOfAnOpenFile},
    {"WhatIsNotARegularFile", WhatIsNotARegularFile},
    {"SyncAndSyncDir", SyncAndSyncDir},
    {"InfoOfAFile", InfoOfAFile},
    {"LongNames", LongNames},
    {"EveryOperationGoesThroughTheTable", EveryOperationGoesThroughTheTable},
    {"DescribeGivesTheSystemText", DescribeGivesTheSystemText},
    {"PathPartsTakeBothSeparators", PathPartsTakeBothSeparators},
    {"ParentOfARootIsThatFolder", ParentOfARootIsThatFolder},
    {"OperationsInAFolder", OperationsInAFolder},
    {"AFolderRenamedAfterItWasOpenedIsNotTheNewOne", AFolderRenamedAfterItWasOpenedIsNotTheNewOne},
    {"ALinkOnTheWayIsFollowedOnlyWhenTrusted", ALinkOnTheWayIsFollowedOnlyWhenTrusted},
    {"NamesAsTheFileSystemHoldsThem", NamesAsTheFileSystemHoldsThem},
    {"LoneSurrogatesAreInvalidNames", LoneSurrogatesAreInvalidNames},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = process::utf8_args(argc, argv);
  if (args.size() == 4 && args[1] == "--hold-for-writing") return hold_for_writing(args[2], args[3]);
  if (args.size() == 3 && args[1] == "--open-parent") return open_parent_of(args[2]);

  int passed = 0, failed = 0;
  auto count = [&](const char* name) {
    std::printf("%s %s\n", g_failures_in_case == 0 ? "ok    " : "FAILED", name);
    std::fflush(stdout);
    (g_failures_in_case == 0 ? passed : failed) += 1;
    g_failures_in_case = 0;
  };

  if (args.size() >= 2) {
    CHECK_EQ(args[1], std::string(kExpectedArgument));
    if (args[1] != kExpectedArgument) note("first argument was \"" + args[1] + "\"");
    count("Utf8Arguments");
  }

  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) {
    std::printf("no temporary folder (error %lu)\n", ::GetLastError());
    return 2;
  }
  const std::wstring root = std::wstring(temp, n) + L"fs_win32_test-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64());
  if (!::CreateDirectoryW(root.c_str(), nullptr)) {
    std::printf("cannot make the work folder (error %lu)\n", ::GetLastError());
    return 2;
  }
  for (const TestCase& c : kCases) {
    const std::wstring dir = root + L"\\" + W(c.name);
    if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
      fail(__LINE__, "CreateDirectoryW", std::to_string(::GetLastError()));
    } else {
      c.run(U(dir));
    }
    count(c.name);
  }
  remove_tree_w(L"\\\\?\\" + root);  // with the prefix: LongNames' folders are long
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
