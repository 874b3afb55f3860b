/*
 * These tests run the Win32 layer on real files, child processes and heap blocks. Most expected
 * error codes are written as numbers, so a wrong constant fails here as well as a wrong mapping.
 * The tests of moves between filesystems need /dev/shm to be on another filesystem than the
 * default temporary folder.
 */
#include "platform_posix.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

// EHOSTDOWN has no case of its own in the table, so it shows the fallback code 31.
TEST(ErrorTableTest, MapsCommonErrnoValuesToWin32Codes) {
  const struct {
    int err;
    DWORD code;
  } cases[] = {
      {0, 0},        {ENOENT, 2},   {ENOTDIR, 3},   {EACCES, 5},  {EPERM, 5},
      {EEXIST, 183}, {EXDEV, 17},   {ENOSPC, 112},  {EROFS, 19},  {ENOMEM, 8},
      {EMFILE, 4},   {EBADF, 6},    {EINVAL, 87},   {EBUSY, 32},  {ENAMETOOLONG, 206},
      {EFBIG, 223},  {EIO, 1117},   {ENOTEMPTY, 145}, {EDQUOT, 1295}, {EHOSTDOWN, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(win32_error_from_errno(c.err), c.code) << c.err;
}

// The last part of a path loses trailing dots and spaces, but an inner part only dots:
// "system.log. ." becomes "system.log", while "logs /system.log" keeps its space. A ".." at the
// root is dropped, and one that leads a relative path is kept.
TEST(Win32PathTest, ResolvesPathsAsWin32Does) {
  const struct {
    const char* given;
    const char* resolved;
    bool trailing_separator;
  } cases[] = {
      {"system.log", "system.log", false},
      {"logs\\system.log", "logs/system.log", false},
      {"logs//system.log", "logs/system.log", false},
      {"./logs/./system.log", "logs/system.log", false},
      {"missing/../system.log", "system.log", false},
      {"../system.log", "../system.log", false},
      {"/../var/log", "/var/log", false},
      {"system.log.", "system.log", false},
      {"system.log. .", "system.log", false},
      {"logs./system.log", "logs/system.log", false},
      {"logs /system.log", "logs /system.log", false},
      {"logs/", "logs", true},
      {"logs\\", "logs", true},
      {"system.log/.", "system.log", false},
      {".", ".", false},
      {"/", "/", true},
  };
  for (const auto& c : cases) {
    std::string resolved;
    bool trailing = false;
    ASSERT_TRUE(win32_path(c.given, &resolved, &trailing)) << c.given;
    EXPECT_EQ(resolved, c.resolved) << c.given;
    EXPECT_EQ(trailing, c.trailing_separator) << c.given;
  }
  std::string resolved;
  bool trailing;
  // The empty path is refused before either output is written, so trailing may stay unset here.
  EXPECT_FALSE(win32_path("", &resolved, &trailing));
}

TEST(MoveFileTest, NeverReplacesAnExistingFile) {
  TempDir dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  // Cleared first, so that the 183 below can only come from this move.
  SetLastError(0);
  EXPECT_EQ(MoveFileA((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_EQ(read_file(dir / "a"), "new");
  EXPECT_EQ(read_file(dir / "b"), "old");
  // Both files are still in place, so the wrapper meets the same refusal and turns the 0 into -1.
  EXPECT_EQ(platform::rename((dir / "a").c_str(), (dir / "b").c_str()), -1);
}

TEST(MoveFileTest, MovesWithinAFilesystem) {
  TempDir dir;
  write_file(dir / "a", "log");
  EXPECT_NE(MoveFileA((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "log");
}

TEST(MoveFileTest, FolderCannotLeaveItsFilesystem) {
  // The rename fails with EXDEV and the copy takes over, which turns a folder away with EACCES,
  // mapped to 5, before it creates a target.
  TempDir here, other("/dev/shm");
  testing_support::make_dir(other / "logs");
  EXPECT_EQ(MoveFileA((other / "logs").c_str(), (here / "logs").c_str()), 0);
  EXPECT_EQ(GetLastError(), 5u);  // what Win32 reports
  EXPECT_TRUE(exists(other / "logs"));
  EXPECT_FALSE(exists(here / "logs"));
}

// A copy across filesystems that fails half way (here at a file size limit)
// removes its partial target and keeps the source.
TEST(MoveFileTest, FailedCopyAcrossFilesystemsRemovesPartialTarget) {
  TempDir here, other("/dev/shm");
  const std::string contents = testing_support::sample_log(1 << 20);
  write_file(other / "big.log", contents);
  // The size limit is set in a child, so that it does not bind the rest of the test program.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // At 64 KiB a write fails with EFBIG, because the copy ignores SIGXFSZ while it runs. Without
    // that the signal would kill the child and the WIFEXITED check would fail.
    struct rlimit limit = {64 << 10, 64 << 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    BOOL moved = MoveFileA((other / "big.log").c_str(), (here / "tul0305.log").c_str());
    // An exit status holds 8 bits, enough for 223, and 100 marks a move that wrongly succeeded.
    // _exit() skips the destructors and exit handlers the child shares with the test.
    _exit(moved ? 100 : static_cast<int>(GetLastError() & 0xff));
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 223);  // ERROR_FILE_TOO_LARGE
  EXPECT_FALSE(exists(here / "tul0305.log"));
  EXPECT_EQ(read_file(other / "big.log"), contents);
}

// In the last case the shell kills itself, so 128 + 9 = 137 is worked out by system() from the
// signal, not returned by the shell. The 127 is the shell's own status for an unknown command.
TEST(SystemTest, YieldsTheCommandsExitStatus) {
  const struct {
    const char* line;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"true && false", 1},
      {"no-such-command-anywhere 2>/dev/null", 127},
      {"kill -9 $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::system(c.line), c.status) << c.line;
}

// LocalFree() returns null on success. A refused flag must yield both a null block and error 87.
TEST(LocalHeapTest, ZeroFillsAndRefusesUnknownFlags) {
  unsigned char* block = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, 260));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 260; ++i) ASSERT_EQ(block[i], 0);
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LocalAlloc(0x0002, 16), nullptr);  // a moveable block is not offered
  EXPECT_EQ(GetLastError(), 87u);
}

}  // namespace
