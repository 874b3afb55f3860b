// The file-system interface on real files: what it refuses, and that
// nothing it does blocks or replaces.
#include "fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace fs {
namespace {

using namespace testing_support;

TEST(FsTest, OpenRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  write_file(dir / "target", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  make_dir(dir / "folder");
  struct Case {
    const char* name;
    Error expected;
  } cases[] = {{"fifo", Error::kNotRegular},
               {"link", Error::kNotRegular},
               {"folder", Error::kNotRegular},
               {"missing", Error::kNotFound},
               {"target", Error::kOk}};
  for (const Case& c : cases) {
    for (Access access : {Access::kRead, Access::kReadWrite}) {
      SCOPED_TRACE(c.name);
      File f;
      EXPECT_EQ(open(dir / c.name, access, &f).error, c.expected);
      EXPECT_EQ(f.valid(), c.expected == Error::kOk);
    }
  }
}

TEST(FsTest, CreateNeverReusesANameEvenADanglingLink) {
  TempDir dir;
  write_file(dir / "taken", "keep");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  File f;
  EXPECT_EQ(create(dir / "taken", 0600, &f).error, Error::kExists);
  EXPECT_EQ(create(dir / "dangling", 0600, &f).error, Error::kExists);
  EXPECT_FALSE(exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "taken"), "keep");
  ASSERT_TRUE(create(dir / "new", 0600, &f).ok());
  ASSERT_TRUE(write_at(f, "abc", 3, 2).ok());
  char back[5];
  ASSERT_TRUE(read_exact(f, back, 5, 0).ok());
  EXPECT_EQ(std::string(back, 5), std::string("\0\0abc", 5));
  EXPECT_EQ(read_exact(f, back, 5, 1).error, Error::kShortRead);
}

TEST(FsTest, RenameNeverReplaces) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  EXPECT_EQ(rename_noreplace(dir / "a", dir / "b").error, Error::kExists);
  EXPECT_EQ(read_file(dir / "b"), "b");
  EXPECT_TRUE(rename_noreplace(dir / "a", dir / "c").ok());
  EXPECT_EQ(read_file(dir / "c"), "a");
  EXPECT_FALSE(exists(dir / "a"));
}

// rename_replace puts a new version in the old one's place in one step; a
// descriptor of the old one still reads the old file.
TEST(FsTest, RenameReplaceTakesTheOldOnesPlace) {
  TempDir dir;
  write_file(dir / "archive", "old");
  write_file(dir / "new", "new");
  File old;
  ASSERT_TRUE(open(dir / "archive", Access::kRead, &old).ok());
  ASSERT_TRUE(rename_replace(dir / "new", dir / "archive").ok());
  EXPECT_EQ(read_file(dir / "archive"), "new");
  EXPECT_FALSE(exists(dir / "new"));
  char back[3];
  ASSERT_TRUE(read_exact(old, back, 3, 0).ok());
  EXPECT_EQ(std::string(back, 3), "old");
  make_dir(dir / "folder");
  EXPECT_FALSE(rename_replace(dir / "archive", dir / "folder").ok());
  EXPECT_EQ(rename_replace(dir / "missing", dir / "archive").error, Error::kNotFound);
}

TEST(FsTest, SetOwnerGivesOwnerAndGroup) {
  ASSERT_EQ(::geteuid(), 0u) << "only root gives a file away";
  TempDir dir;
  File f;
  ASSERT_TRUE(create(dir / "f", 0600, &f).ok());
  ASSERT_TRUE(set_owner(f, 65534, 65534).ok());
  FileInfo i;
  ASSERT_TRUE(info(f, &i).ok());
  EXPECT_EQ(i.owner, 65534u);
  EXPECT_EQ(i.group, 65534u);
}

TEST(FsTest, LockWaitIsBoundedAndNamesTheHolder) {
  TempDir dir;
  write_file(dir / "archive", "");
  File holder, waiter;
  ASSERT_TRUE(open(dir / "archive", Access::kRead, &holder).ok());
  ASSERT_TRUE(open(dir / "archive", Access::kRead, &waiter).ok());
  ASSERT_TRUE(lock(holder, LockKind::kExclusive, 0, 0, nullptr).ok());
  std::string said;
  int calls_seen = 0;
  Result r = lock(waiter, LockKind::kShared, 150, 20, [&](const std::string& who) {
    said = who;
    ++calls_seen;
  });
  EXPECT_EQ(r.error, Error::kBusy);
  EXPECT_EQ(calls_seen, 1);
  EXPECT_EQ(said.rfind("process " + std::to_string(::getpid()), 0), 0u) << said;
  holder.close();
  EXPECT_TRUE(lock(waiter, LockKind::kShared, 0, 0, nullptr).ok());
}

// The type of the POSIX lock another process finds on kLockByte when it
// asks for `wanted` (F_GETLK, as wine's server sees a lock there), or
// F_UNLCK when nothing stands in its way.
int lock_seen_by_another_process(const std::string& path, short wanted, uint64_t byte = kLockByte) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock l = {};
    l.l_type = wanted;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(byte);
    l.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &l) == 0 ? l.l_type : 100);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every lock also stands on the byte the Windows build locks, with the type
// wine gives a LockFileEx there: read for a shared lock or a read-only
// handle, write for an exclusive lock on a writable one.
TEST(FsTest, LocksStandOnTheByteTheWindowsBuildLocks) {
  TempDir dir;
  write_file(dir / "archive", "");
  const struct {
    const char* label;
    LockKind kind;
    Access access;
    int seen_by_writer, seen_by_reader;
  } cases[] = {{"ExclusiveReadWrite", LockKind::kExclusive, Access::kReadWrite, F_WRLCK, F_WRLCK},
               {"SharedReadWrite", LockKind::kShared, Access::kReadWrite, F_RDLCK, F_UNLCK},
               {"ExclusiveReadOnly", LockKind::kExclusive, Access::kRead, F_RDLCK, F_UNLCK},
               {"SharedReadOnly", LockKind::kShared, Access::kRead, F_RDLCK, F_UNLCK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    File f;
    ASSERT_TRUE(open(dir / "archive", c.access, &f).ok());
    ASSERT_TRUE(lock(f, c.kind, 0, 0, nullptr).ok());
    EXPECT_EQ(lock_seen_by_another_process(dir / "archive", F_WRLCK), c.seen_by_writer);
    EXPECT_EQ(lock_seen_by_another_process(dir / "archive", F_RDLCK), c.seen_by_reader);
    f.close();
    EXPECT_EQ(lock_seen_by_another_process(dir / "archive", F_WRLCK), F_UNLCK);
  }
}

// A writer waiting for the exclusive lock holds the intent byte: a reader
// that comes after it waits, though the lock is only shared, and the
// writer waits only for the reader that came before.  Once it holds the
// lock the intent is let go; so is it by a writer that gives up.
TEST(FsTest, AWaitingWriterGoesBeforeLaterReaders) {
  TempDir dir;
  write_file(dir / "archive", "");
  const std::string archive = dir / "archive";
  File before, writer, later;
  ASSERT_TRUE(open(archive, Access::kRead, &before).ok());
  ASSERT_TRUE(open(archive, Access::kReadWrite, &writer).ok());
  ASSERT_TRUE(open(archive, Access::kRead, &later).ok());
  ASSERT_TRUE(lock(before, LockKind::kShared, 0, 0, nullptr).ok());
  EXPECT_EQ(lock(writer, LockKind::kExclusive, 30, 1000, nullptr).error, Error::kBusy);
  EXPECT_EQ(lock_seen_by_another_process(archive, F_WRLCK, kIntentByte), F_UNLCK)
      << "a writer that gave up kept its intent";

  Result written;
  std::thread waiting([&] { written = lock(writer, LockKind::kExclusive, 10000, 10000, nullptr); });
  auto intent_seen = [&] { return lock_seen_by_another_process(archive, F_RDLCK, kIntentByte); };
  for (int i = 0; i < 2000 && intent_seen() == F_UNLCK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lock_seen_by_another_process(archive, F_RDLCK, kIntentByte), F_WRLCK);
  EXPECT_EQ(lock(later, LockKind::kShared, 50, 1000, nullptr).error, Error::kBusy)
      << "a reader went before the writer waiting for it";
  before.close();
  waiting.join();
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(lock_seen_by_another_process(archive, F_RDLCK, kIntentByte), F_UNLCK);
  writer.close();
  EXPECT_TRUE(lock(later, LockKind::kShared, 0, 0, nullptr).ok());
}

// A POSIX lock on that byte (the Windows build's, through wine or Samba)
// keeps us waiting, and a try that fails holds no flock either.
TEST(FsTest, AWindowsLockOnTheByteKeepsUsWaiting) {
  TempDir dir;
  write_file(dir / "archive", "");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((dir / "archive").c_str(), O_RDWR);
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(kLockByte);
    l.l_len = 1;
    char byte = ::fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  File f;
  ASSERT_TRUE(open(dir / "archive", Access::kReadWrite, &f).ok());
  for (LockKind kind : {LockKind::kShared, LockKind::kExclusive})
    EXPECT_EQ(lock(f, kind, 50, 1000, nullptr).error, Error::kBusy);
  const int other = ::open((dir / "archive").c_str(), O_RDONLY);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "a failed try kept its flock";
  ::close(other);
  EXPECT_EQ(::write(done[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(lock(f, LockKind::kExclusive, 0, 0, nullptr).ok());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(FsTest, CreateBesideMakesAFreshNameOfOurPattern) {
  TempDir dir;
  File f;
  std::string created;
  ASSERT_TRUE(create_beside(dir / "tul1996.zip", ".zipnt-", 0640, &f, &created).ok());
  EXPECT_EQ(created.rfind(dir / "tul1996.zip.zipnt-", 0), 0u);
  EXPECT_EQ(created.size(), (dir / "tul1996.zip.zipnt-").size() + 6);
  FileInfo i;
  ASSERT_TRUE(info(f, &i).ok());
  EXPECT_TRUE(i.regular);
}

// A file is named by the call that opened or created it, with the path the
// caller gave (a link's, not its target's), and keeps the name as it moves.
TEST(FsTest, AnOpenFileKnowsThePathItWasOpenedBy) {
  TempDir dir;
  const std::string archive = dir / "tul1996.zip";
  File created, opened, missing;
  ASSERT_TRUE(create(archive, 0644, &created).ok());
  EXPECT_EQ(created.path(), archive);
  ASSERT_TRUE(open(archive, Access::kRead, &opened).ok());
  EXPECT_EQ(opened.path(), archive);
  EXPECT_FALSE(open(dir / "tul1997.zip", Access::kRead, &missing).ok());
  EXPECT_EQ(missing.path(), "");

  ASSERT_EQ(::symlink("tul1996.zip", (dir / "link.zip").c_str()), 0);
  Folder folder;
  std::string name;
  ASSERT_TRUE(open_parent(archive, &folder, &name).ok());
  File in, followed, made, beside;
  ASSERT_TRUE(open_in(folder, name, Access::kRead, &in).ok());
  EXPECT_EQ(in.path(), archive);
  ASSERT_TRUE(open_in(folder, "link.zip", Access::kReadFollowingLinks, &followed).ok());
  EXPECT_EQ(followed.path(), dir / "link.zip");
  ASSERT_TRUE(create_in(folder, "tul1997.zip", 0644, &made).ok());
  EXPECT_EQ(made.path(), dir / "tul1997.zip");
  std::string beside_name;
  ASSERT_TRUE(create_beside(archive, ".zipnt-", 0600, &beside, &beside_name).ok());
  EXPECT_EQ(beside.path(), beside_name);

  File moved(std::move(opened));
  EXPECT_EQ(moved.path(), archive);
  File assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.path(), archive);
}

// The walk of open_parent as root's (or any user's) own links see it:
// followed wherever they lead, "." and ".." taken as the folders they
// are, a bounded number of links, and nothing that is not a folder on the
// way.  Each case opens the folder holding PATH and reads `name` in it.
TEST(FsTest, OpenParentWalksOwnLinksAndStopsAtWhatIsNoFolder) {
  TempDir dir;
  make_dir(dir / "a");
  make_dir(dir / "a/b");
  write_file(dir / "a/b/log", "b\n");
  write_file(dir / "a/log", "a\n");
  write_file(dir / "file", "file\n");
  ASSERT_EQ(::symlink("a/b", (dir / "rel").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "abs").c_str()), 0);
  ASSERT_EQ(::symlink("rel", (dir / "chain").c_str()), 0);
  ASSERT_EQ(::symlink("../log", (dir / "a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  std::string deep = "a";
  for (int i = 0; i < 41; ++i) {
    const std::string next = "deep" + std::to_string(i);
    ASSERT_EQ(::symlink(deep.c_str(), (dir / next).c_str()), 0);
    deep = next;
  }
  struct Case {
    std::string path;
    Error expected;
    const char* contents;  // of the name in the folder opened
  } cases[] = {
      {dir / "a/b/log", Error::kOk, "b\n"},
      {dir / "rel/log", Error::kOk, "b\n"},
      {dir / "abs/b/log", Error::kOk, "b\n"},
      {dir / "chain/log", Error::kOk, "b\n"},
      {dir / "rel/../log", Error::kOk, "a\n"},
      {dir / "a/./b//log", Error::kOk, "b\n"},
      {dir / "deep39/log", Error::kOk, "a\n"},
      {dir / "deep40/log", Error::kNotRegular, nullptr},  // 41 links: ELOOP
      {dir / "loop/log", Error::kNotRegular, nullptr},
      {dir / "dangling/log", Error::kNotFound, nullptr},
      {dir / "file/log", Error::kNotFound, nullptr},
      {dir / "missing/log", Error::kNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Folder folder;
    std::string name;
    EXPECT_EQ(open_parent(c.path, &folder, &name).error, c.expected);
    if (c.contents == nullptr) continue;
    EXPECT_EQ(name, "log");
    File file;
    ASSERT_TRUE(open_in(folder, name, Access::kRead, &file).ok());
    std::string read(8, '\0');
    size_t done = 0;
    ASSERT_TRUE(read_at(file, &read[0], read.size(), 0, &done).ok());
    EXPECT_EQ(read.substr(0, done), c.contents);
  }
  // The last part is the name, never followed; kReadFollowingLinks follows
  // it by the same walk.
  Folder folder;
  std::string name;
  ASSERT_TRUE(open_parent(dir / "a/b/up", &folder, &name).ok());
  FileInfo up;
  ASSERT_TRUE(info_in(folder, name, &up).ok());
  EXPECT_TRUE(up.symlink);
  File file;
  EXPECT_EQ(open_in(folder, name, Access::kRead, &file).error, Error::kNotRegular);
  EXPECT_TRUE(open_in(folder, name, Access::kReadFollowingLinks, &file).ok());
}

TEST(FsTest, PathParts) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {{"a", ".", "a"},        {"a/b", "a", "b"},   {"/a", "/", "a"},
               {"a//b", "a", "b"},     {"a/b/", "a", "b"}, {"/", "/", ""},
               {"x/y/z.log", "x/y", "z.log"}, {"//a", "/", "a"},
               // Windows' roots are names like any other here.
               {"C:\\x.zip", ".", "C:\\x.zip"}, {"C:x.zip", ".", "C:x.zip"}, {"a:/b", "a:", "b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
  }
}

// kReadNoWriters (a read lease on Linux): refused while a writer has the
// file open, not by readers; a writer that opens it afterwards is let
// through (the lease is let go in the signal handler, not held for
// lease-break-time) and breaks the guard for good.
TEST(FsTest, NoWritersGuardRefusesWritersAndSeesOneThatComesLater) {
  // Started with the lease's signal blocked, as a parent's mask may leave it.
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGRTMIN);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  TempDir dir;
  write_file(dir / "log", "line 1\n");
  {
    const int writer = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    File f;
    EXPECT_EQ(open(dir / "log", Access::kReadNoWriters, &f).error, Error::kBusy);
    EXPECT_FALSE(f.valid());
    ::close(writer);
  }
  const int reader = ::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
  File guarded;
  ASSERT_TRUE(open(dir / "log", Access::kReadNoWriters, &guarded).ok());
  EXPECT_TRUE(no_writers_since(guarded).ok());
  File second_reader;
  ASSERT_TRUE(open(dir / "log", Access::kRead, &second_reader).ok());
  EXPECT_TRUE(no_writers_since(guarded).ok());
  ::close(reader);

  // A writer that may not wait is turned away while the lease stands, and
  // starts its break; the handler lets the lease go, and the writer gets in.
  EXPECT_LT(::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  for (int tries = 0; tries < 5000 && no_writers_since(guarded).ok(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(no_writers_since(guarded).error, Error::kBusy);
  const int writer = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ::close(writer);
  EXPECT_EQ(no_writers_since(guarded).error, Error::kBusy);
}

// Who may pass the folders, and what a file's bits grant to whom: the bits
// a file elsewhere (another group, other folders) may grant without anyone
// gaining.  Folders are given nearest first as (group, mode).
TEST(BitsWithoutGainTest, GrantNothingToAnyoneWhoCouldNotUseItBefore) {
  const Reach open{{{0, 0755}, {0, 0755}}};
  const Reach root_only{{{0, 0700}, {0, 0755}}};
  const Reach group_only{{{4, 0750}, {0, 0755}}};  // passable by group 4 alone
  const struct {
    const char* label;
    uint32_t mode, group;
    Reach from;
    uint32_t to_group;
    Reach to;
    uint32_t bits;
  } cases[] = {
      {"the same group and folders", 0644, 4, open, 4, open, 0044},
      {"more private bits stay more private", 0600, 4, open, 4, open, 0},
      {"another group, bits others had anyway", 0644, 4, open, 50, open, 0044},
      {"another group, bits only the log's group had", 0640, 4, open, 50, open, 0},
      {"readable by all inside a root-only folder", 0644, 4, root_only, 4, open, 0},
      {"inside a root-only folder, to one as private", 0644, 4, root_only, 4, root_only, 0044},
      {"inside a folder only its group passes", 0644, 4, group_only, 4, open, 0040},
      {"that folder, to another group", 0644, 4, group_only, 50, open, 0},
      {"that folder, to the same one", 0664, 4, group_only, 4, group_only, 0064},
      {"writable by its group, to another group", 0664, 4, open, 50, open, 0044},
      {"nothing judged (Windows)", 0644, 0, Reach{}, 0, Reach{}, 0044},
      {"folders not judged where it was", 0644, 4, reached_by_nobody_else(), 4, open, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FileInfo from;
    from.mode = c.mode;
    from.group = c.group;
    EXPECT_EQ(bits_without_gain(from, c.from, c.to_group, c.to), c.bits);
  }
}

// The folders above a real folder, as ".." leads, to the root.
TEST(ReachTest, ListsEveryFolderUpToTheRoot) {
  TempDir dir;
  make_dir(dir / "a");
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0751), 0);
  Folder folder;
  std::string name;
  ASSERT_TRUE(open_parent(dir / "a/x.log", &folder, &name).ok());
  Reach reach;
  ASSERT_TRUE(reach_of(folder, name, false, &reach).ok());
  size_t depth = 0;
  for (const char c : dir / "a")
    if (c == '/') ++depth;
  ASSERT_EQ(reach.folders.size(), depth + 1);  // each named folder, and "/"
  EXPECT_EQ(reach.folders[0].second, 0751u);
  EXPECT_EQ(reach.folders[1].second, 0700u);  // the temporary folder
  EXPECT_FALSE(reach.others());
}

}  // namespace
}  // namespace fs
