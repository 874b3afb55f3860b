#include "platform_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs.h"
#include "process_start.h"
#include "support.h"

namespace {

using namespace testing_support;

const char kTmpfsVariable[] = "PLATFORM_TEST_TMPFS";

// For a test that moves files across filesystems in this process.  In the
// re-run made here, returns a folder on a tmpfs of its own.  Otherwise
// re-runs the current test in a private mount namespace with that tmpfs
// (run_with_tmpfs), fails if the re-run fails, and returns "".
std::string other_filesystem_or_rerun() {
  if (const char* mounted = std::getenv(kTmpfsVariable)) return mounted;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return "";
  }
  TempDir root;
  const std::string mount_point = root / "tmpfs";
  make_dir(mount_point);
  RunResult r = run_with_tmpfs(
      mount_point, 16 << 10,
      {std::string(self, static_cast<size_t>(length)),
       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      {"", {std::string(kTmpfsVariable) + "=" + mount_point}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  return "";
}

// The codes the README documents for a move that fails, each from the
// situation it promises it for, on real files: nothing moves, nothing is
// left behind.  (32 and 112 come from a copy across filesystems: below, and
// in MoveFileFaultTest.)
TEST(MoveFileTest, FailsWithTheDocumentedCodes) {
  TempDir dir;
  write_file(dir / "system.log", "log\n");
  write_file(dir / "tul0305.log", "yesterday's\n");
  make_dir(dir / "logs");
  make_dir(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("system.log", (dir / "link").c_str()), 0);
  const struct {
    const char* situation;
    std::string from, to;
    DWORD code;
  } cases[] = {
      {"the log does not exist", dir / "missing.log", dir / "tul0306.log", 2},
      {"a folder in its path does not exist", dir / "nofolder/system.log", dir / "tul0306.log", 3},
      {"a folder in its path is a file", dir / "tul0305.log/system.log", dir / "tul0306.log", 3},
      {"a folder given as the log", dir / "logs", dir / "tul0306.log", 5},
      {"a FIFO given as the log", dir / "fifo", dir / "tul0306.log", 5},
      {"a symbolic link given as the log", dir / "link", dir / "tul0306.log", 5},
      {"a target folder others may write, not sticky", dir / "system.log", dir / "open/tul0306.log", 5},
      {"the dated name already exists", dir / "system.log", dir / "tul0305.log", 183},
      {"a file's name followed by a separator", dir / "system.log/", dir / "tul0306.log", 123},
      {"the target's name followed by a separator", dir / "system.log", dir / "tul0306.log/", 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    SetLastError(0);
    EXPECT_EQ(MoveFileA(c.from.c_str(), c.to.c_str()), 0);
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"fifo", "link", "logs", "open",
                                                              "system.log", "tul0305.log"}));
    EXPECT_TRUE(list_dir(dir / "open").empty());
    EXPECT_EQ(read_file(dir / "system.log"), "log\n");
    EXPECT_EQ(read_file(dir / "tul0305.log"), "yesterday's\n");
  }
}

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
  EXPECT_FALSE(win32_path("", &resolved, &trailing));
}

TEST(MoveFileTest, NeverReplacesAnExistingFile) {
  TempDir dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  SetLastError(0);
  EXPECT_EQ(MoveFileA((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_EQ(read_file(dir / "a"), "new");
  EXPECT_EQ(read_file(dir / "b"), "old");
  EXPECT_EQ(platform::rename((dir / "a").c_str(), (dir / "b").c_str()), -1);
}

TEST(MoveFileTest, MovesWithinAFilesystem) {
  TempDir dir;
  write_file(dir / "a", "log");
  EXPECT_NE(MoveFileA((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "c"), "log");
}

// The rename within one filesystem as Windows' move does it with a file
// its writer holds: refused (32) and left where its writer writes.  The
// lease taken before the rename tells a writer that holds the log open (as
// this user or another), and one that opens it during the rename, which
// puts the name back; a reader (tail -f) is no writer.
fs::Result (*real_rename_in)(const fs::Folder&, const std::string&, const fs::Folder&,
                             const std::string&) = nullptr;
std::string opened_during_rename;  // the log a writer opens just before the rename

fs::Result rename_after_a_writer_opened(const fs::Folder& from_at, const std::string& from,
                                        const fs::Folder& to_at, const std::string& to) {
  if (!opened_during_rename.empty()) {
    // Another process, whose open is held until our lease is let go.
    const std::string line = "echo 'line after' >>'" + opened_during_rename + "'";
    opened_during_rename.clear();
    EXPECT_EQ(std::system(line.c_str()), 0);
  }
  return real_rename_in(from_at, from, to_at, to);
}

TEST(MoveFileTest, ALogItsWriterHoldsStaysWhereItIsWritten) {
  const struct {
    const char* label;
    std::vector<std::string> holder;  // holding the log ({}: none); LOG, READY: paths
    bool opens_during_rename;
    DWORD code;
  } cases[] = {
      {"AWriterHoldsIt", {"sh", "-c", "exec 3>>LOG; : >>READY; exec sleep 30"}, false, 32},
      {"AnotherUsersWriterHoldsIt",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
        "exec 3>>LOG; : >>READY; exec sleep 30"},
       false,
       32},
      {"AWriterOpensItDuringTheRename", {}, true, 32},
      {"AReaderHoldsIt", {"sh", "-c", "exec 3<LOG; : >>READY; exec sleep 30"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Sticky and open to all: the other user's holder says it is ready here.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string log = dir / "system.log";
    write_file(log, "line before\n");
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);  // the other user's writer too
    pid_t holder = -1;
    if (!c.holder.empty()) {
      const std::string ready = dir / "ready";
      std::vector<std::string> argv = c.holder;
      for (std::string& arg : argv)
        for (const auto& word : {std::make_pair("LOG", log), std::make_pair("READY", ready)})
          for (size_t at; (at = arg.find(word.first)) != std::string::npos;)
            arg.replace(at, std::strlen(word.first), "'" + word.second + "'");
      holder = start(argv);
      for (int i = 0; i < 2000 && !exists(ready); ++i) ::usleep(5000);
      ASSERT_TRUE(exists(ready)) << "the holder did not start";
      ::unlink(ready.c_str());
    }
    real_rename_in = fs::kPlatformCalls.rename_in;
    fs::calls.rename_in = rename_after_a_writer_opened;
    if (c.opens_during_rename) opened_during_rename = log;
    SetLastError(0);
    const BOOL moved = MoveFileA(log.c_str(), (dir / "tul0305.log").c_str());
    const DWORD code = GetLastError();
    fs::calls = fs::kPlatformCalls;
    opened_during_rename.clear();
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      wait_for(holder);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(moved != 0, c.code == 0);
    const std::string kept = c.code == 0 ? dir / "tul0305.log" : log;
    EXPECT_EQ(read_file(kept),
              c.opens_during_rename ? "line before\nline after\n" : "line before\n");
    EXPECT_FALSE(exists(c.code == 0 ? log : dir / "tul0305.log"));
  }
}

TEST(MoveFileTest, FolderCannotLeaveItsFilesystem) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  TempDir here, other(tmpfs);
  testing_support::make_dir(other / "logs");
  EXPECT_EQ(MoveFileA((other / "logs").c_str(), (here / "logs").c_str()), 0);
  EXPECT_EQ(GetLastError(), 5u);  // what Win32 reports
  EXPECT_TRUE(exists(other / "logs"));
  EXPECT_FALSE(exists(here / "logs"));
}

// A copy onto a filesystem too small for the log (the 16 MiB tmpfs) fails
// with the documented 112, removes its partial target and keeps the log.
TEST(MoveFileTest, DiskFullAcrossFilesystemsKeepsTheLog) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  TempDir here, other(tmpfs);
  const std::string contents = testing_support::sample_log(20 << 20);
  write_file(here / "system.log", contents);
  SetLastError(0);
  EXPECT_EQ(MoveFileA((here / "system.log").c_str(), (other / "tul0305.log").c_str()), 0);
  EXPECT_EQ(GetLastError(), 112u);  // ERROR_DISK_FULL
  EXPECT_TRUE(list_dir(other.path()).empty());
  EXPECT_EQ(read_file(here / "system.log"), contents);
}

// A copy across filesystems that fails half way (here at a file size limit)
// removes its partial target and keeps the source.
TEST(MoveFileTest, FailedCopyAcrossFilesystemsRemovesPartialTarget) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  TempDir here, other(tmpfs);
  const std::string contents = testing_support::sample_log(1 << 20);
  write_file(other / "big.log", contents);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    process::prepare_process();  // as tulstore's main does first
    struct rlimit limit = {64 << 10, 64 << 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    BOOL moved = MoveFileA((other / "big.log").c_str(), (here / "tul0305.log").c_str());
    _exit(moved ? 100 : static_cast<int>(GetLastError() & 0xff));
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 223);  // ERROR_FILE_TOO_LARGE
  EXPECT_TRUE(list_dir(here.path()).empty());
  EXPECT_EQ(read_file(other / "big.log"), contents);
}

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

TEST(LocalHeapTest, ZeroFillsAndRefusesUnknownFlags) {
  unsigned char* block = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, 260));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 260; ++i) ASSERT_EQ(block[i], 0);
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LocalAlloc(0x0002, 16), nullptr);  // a moveable block is not offered
  EXPECT_EQ(GetLastError(), 87u);
}

// Each set of closed standard descriptors is opened on /dev/null, the
// right way round; those open are left as they are.
TEST(StandardStreamsTest, OpensDevNullOnlyOnClosedOnes) {
  struct stat null;
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  for (const char* closed : {"0", "1", "2", "01", "12", "02", "012"}) {
    SCOPED_TRACE(closed);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every descriptor starts as the pipe's write end; some are closed.
      for (int fd = 0; fd <= 2; ++fd) ::dup2(pipe_fds[1], fd);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      for (const char* c = closed; *c != '\0'; ++c) ::close(*c - '0');
      process::prepare_process();
      int bad = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        const bool was_closed = std::string(closed).find(static_cast<char>('0' + fd)) != std::string::npos;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fstat(fd, &st) != 0) bad |= 1 << fd;
        else if (was_closed && (st.st_rdev != null.st_rdev || !S_ISCHR(st.st_mode) ||
                                (flags & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY)))
          bad |= 1 << fd;
        else if (!was_closed && !S_ISFIFO(st.st_mode))
          bad |= 1 << fd;
      }
      ::_exit(bad);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(wait_for(pid), 0) << "bit N set: descriptor N is wrong";
  }
}

// Fault injection into the file-system interface: the operation named
// fails at its Nth call with the error given, once.
int countdown = 0;
fs::Result fault;

template <class Operation>
struct Failing;

template <class... Args>
struct Failing<fs::Result (*)(Args...)> {
  template <fs::Result (*fs::Calls::*operation)(Args...)>
  static fs::Result call(Args... args) {
    if (--countdown == 0) return fault;
    return (fs::kPlatformCalls.*operation)(args...);
  }
};

template <class Operation>
void fail_at(Operation fs::Calls::*operation, Operation failing, int nth, fs::Result result) {
  fs::calls = fs::kPlatformCalls;
  fs::calls.*operation = failing;
  countdown = nth;
  fault = result;
}

#define FAILING(op) &fs::Calls::op, Failing<decltype(fs::Calls::op)>::call<&fs::Calls::op>

// Fails the close of a file open for reading and writing, once it is let
// go: in a move, the copy's (folders and the source are open read-only).
fs::Result fail_closing_a_writer(fs::File::Handle handle) {
  const int flags = ::fcntl(static_cast<int>(handle), F_GETFL);
  const fs::Result closed = fs::kPlatformCalls.close(handle);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR) return {fs::Error::kIo, EIO};
  return closed;
}

struct MoveFault {
  const char* label;
  std::function<void()> arm;
  DWORD code;
};

// A copy across filesystems that fails at any step keeps the source as it
// was, leaves nothing in the target's folder, and reports the step's error.
TEST(MoveFileFaultTest, FailedStepAcrossFilesystemsLeavesNothingBehind) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  const fs::Result kEio{fs::Error::kIo, EIO};
  const MoveFault faults[] = {
      // A writer holds the log open, which its lease tells.
      {"SourceHeldByAWriter", [] { fail_at(FAILING(open_in), 1, {fs::Error::kBusy, EBUSY}); }, 32},
      {"CreatingTheTemporary", [] { fail_at(FAILING(create_in), 1, {fs::Error::kAccess, EACCES}); }, 5},
      {"FirstRead", [&] { fail_at(FAILING(read_at), 1, kEio); }, 1117},
      {"ThirdRead", [&] { fail_at(FAILING(read_at), 3, kEio); }, 1117},
      {"FirstWrite", [] { fail_at(FAILING(write_at), 1, {fs::Error::kNoSpace, ENOSPC}); }, 112},
      {"SecondWrite", [] { fail_at(FAILING(write_at), 2, {fs::Error::kNoSpace, EDQUOT}); }, 1295},
      {"SettingTheMode", [] { fail_at(FAILING(set_mode), 1, {fs::Error::kAccess, EPERM}); }, 5},
      {"SettingTheTimes", [&] { fail_at(FAILING(copy_times), 1, kEio); }, 1117},
      {"SyncingTheCopy", [&] { fail_at(FAILING(sync), 1, kEio); }, 1117},
      {"NameTakenMeanwhile", [] { fail_at(FAILING(rename_in), 2, {fs::Error::kExists, EEXIST}); }, 183},
      {"SyncingTheFolder", [&] { fail_at(FAILING(sync_folder), 1, kEio); }, 1117},
      {"ClosingTheCopy",
       [] {
         fs::calls = fs::kPlatformCalls;
         fs::calls.close = fail_closing_a_writer;
       },
       1117},
      {"RemovingTheSource", [] { fail_at(FAILING(remove_in), 1, {fs::Error::kAccess, EACCES}); }, 5},
  };
  const std::string contents = sample_log(1 << 20);
  for (const MoveFault& f : faults) {
    SCOPED_TRACE(f.label);
    TempDir here, other(tmpfs);
    write_file(other / "system.log", contents);
    f.arm();
    const BOOL moved = MoveFileA((other / "system.log").c_str(), (here / "tul0305.log").c_str());
    const DWORD code = GetLastError();
    fs::calls = fs::kPlatformCalls;
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(code, f.code);
    EXPECT_TRUE(list_dir(here.path()).empty());
    EXPECT_EQ(read_file(other / "system.log"), contents);
  }
}

// A dead move's temporary in the target's folder is found by listing the
// folder: when that fails, it stays and the move goes on; the next move
// that can list the folder removes it.
TEST(MoveFileFaultTest, FailedListingRemovesNoTemporary) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  TempDir here, other(tmpfs);
  const std::string dead = here / ".tul0304.log.tulstore-abc123";
  write_file(dead, "copied half way\n");
  ASSERT_EQ(run({"touch", "-d", "10 minutes ago", dead}).exit_code, 0);
  write_file(other / "system.log", "log\n");
  fail_at(FAILING(list_dir_in), 1, {fs::Error::kIo, EIO});
  BOOL moved = MoveFileA((other / "system.log").c_str(), (here / "tul0305.log").c_str());
  fs::calls = fs::kPlatformCalls;
  EXPECT_NE(moved, 0) << GetLastError();
  EXPECT_EQ(read_file(here / "tul0305.log"), "log\n");
  EXPECT_TRUE(exists(dead));

  write_file(other / "system.log", "the next day\n");
  moved = MoveFileA((other / "system.log").c_str(), (here / "tul0306.log").c_str());
  EXPECT_NE(moved, 0) << GetLastError();
  EXPECT_FALSE(exists(dead));
}

// What the move looks up before it moves: whether a missing log's folder
// is there (2, else 3), and whether both names are one (a move onto its
// own name is done).  When the lookup fails, the folder counts as missing
// and the names as two, which the no-replace rename then refuses.
TEST(MoveFileFaultTest, FailedLookupsBeforeTheMove) {
  const struct {
    const char* label;
    const char* from;
    const char* to;
    BOOL moved;
    DWORD code;
  } cases[] = {
      {"MissingLog", "missing.log", "tul0305.log", 0, 3},
      {"OwnName", "tul0305.log", "./tul0305.log", 0, 183},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir here;
    write_file(here / "tul0305.log", "log\n");
    fail_at(FAILING(path_info_following), 1, {fs::Error::kIo, EIO});
    SetLastError(0);
    const BOOL moved = MoveFileA((here / c.from).c_str(), (here / c.to).c_str());
    const DWORD code = GetLastError();
    fs::calls = fs::kPlatformCalls;
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(list_dir(here.path()), std::vector<std::string>{"tul0305.log"});
  }
}

// A link planted under the temporary's name (here, under each name tried)
// is never followed: another name is taken and the move goes ahead.
fs::Result plant_link_then_create(const fs::Folder& folder, const std::string& name, uint32_t mode,
                                  fs::File* file) {
  if (--countdown > 0 &&
      ::symlinkat(std::getenv("PLANTED_VICTIM"), static_cast<int>(folder.file().handle()),
                  name.c_str()) != 0)
    return {fs::Error::kOther, errno};
  return fs::kPlatformCalls.create_in(folder, name, mode, file);
}

TEST(MoveFileFaultTest, LinkPlantedUnderTheTemporaryNameIsNeverFollowed) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  TempDir here, other(tmpfs), elsewhere;
  write_file(elsewhere / "victim", "precious\n");
  write_file(other / "system.log", "log\n");
  ::setenv("PLANTED_VICTIM", (elsewhere / "victim").c_str(), 1);
  fs::calls = fs::kPlatformCalls;
  fs::calls.create_in = plant_link_then_create;
  countdown = 3;  // the first two names tried are taken by links
  const BOOL moved = MoveFileA((other / "system.log").c_str(), (here / "tul0305.log").c_str());
  fs::calls = fs::kPlatformCalls;
  EXPECT_NE(moved, 0) << GetLastError();
  EXPECT_EQ(read_file(here / "tul0305.log"), "log\n");
  EXPECT_EQ(read_file(elsewhere / "victim"), "precious\n");
  int links = 0;
  for (const std::string& name : list_dir(here.path())) {
    struct stat st;
    ASSERT_EQ(::lstat((here / name).c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) ++links;
  }
  EXPECT_EQ(links, 2);
}

// Whoever may rename files in a folder (its owner, here played by the
// hook) swaps another file in under the name about to be renamed: within
// one filesystem the log's own name (a FIFO for the log), across two the
// copy's temporary (a file of theirs for the copy).  What the rename
// moved is not what was checked or written: it is refused (32), nothing
// of theirs is filed, and the log stays whole where it was.
fs::Result swap_then_rename(const fs::Folder& from_at, const std::string& from,
                            const fs::Folder& to_at, const std::string& to) {
  if (--countdown == 0) {
    const int dir = from_at.file().valid() ? static_cast<int>(from_at.file().handle()) : AT_FDCWD;
    if (::renameat(dir, from.c_str(), dir, "stolen") != 0) return {fs::Error::kOther, errno};
    const int fd = ::openat(dir, from.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return {fs::Error::kOther, errno};
    ::close(fd);
  }
  return fs::kPlatformCalls.rename_in(from_at, from, to_at, to);
}

TEST(MoveFileFaultTest, NameSwappedBeforeTheRenameIsNeverFiled) {
  const std::string tmpfs = other_filesystem_or_rerun();
  if (tmpfs.empty()) return;
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "the copy's temporary, across filesystems" : "the log, within one");
    TempDir here, other(across ? tmpfs : "");
    write_file(other / "system.log", "log\n");
    fs::calls = fs::kPlatformCalls;
    fs::calls.rename_in = swap_then_rename;
    countdown = across ? 2 : 1;  // across, the first is the rename that finds two filesystems
    SetLastError(0);
    const BOOL moved = MoveFileA((other / "system.log").c_str(), (here / "tul0305.log").c_str());
    const DWORD code = GetLastError();
    fs::calls = fs::kPlatformCalls;
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(code, 32u);
    const std::string log = across ? other / "system.log" : other / "stolen";
    EXPECT_EQ(read_file(log), "log\n");
    if (!across) {
      // What was swapped in is put back where it was found.
      EXPECT_EQ(read_file(other / "system.log"), "");
      EXPECT_FALSE(exists(here / "tul0305.log"));
    } else {
      // The copy, under the name it was given, is the log's; the file
      // swapped in is theirs, left where the rename put it.
      EXPECT_EQ(read_file(here / "stolen"), "log\n");
      EXPECT_EQ(read_file(here / "tul0305.log"), "");
    }
  }
}

}  // namespace
