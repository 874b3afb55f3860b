// tulstore and zipnt run as root over folders that another user (nobody,
// uid 65534) can write: a folder on a log's path that is that user's link
// leads nowhere, not even when it is swapped in and out while root runs,
// and a program of theirs never becomes a set-user-ID file of root's.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace testing_support;

const uid_t kNobody = 65534;
const char kSecret[] = "root:$y$j9T$F5Jx1pLhZ0$c1bCJd8vNmV:19700:0:99999:7:::\n";
const char kTheirLog[] =
    "Mar  5 09:14:02 host sshd[811]: Accepted publickey for nobody from 10.0.0.7 port 52214 ssh2\n";

// Copies of both programs in a folder anyone may enter, for the runs as
// nobody: the build folder may lie where only root can go (a clone under
// /root, 0700).  Made once; the same bytes as the programs built.
const std::string& programs_for_anyone() {
  static TempDir dir;
  static const bool made = [] {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const std::string program : {TULSTORE_BIN, ZIPNT_BIN})
      write_file(dir / program.substr(program.rfind('/') + 1), read_file(program), 0755);
    return true;
  }();
  (void)made;
  return dir.path();
}

// The copy of `program` that nobody runs, or `program` itself.
std::string for_anyone(const std::string& program) {
  if (program != TULSTORE_BIN && program != ZIPNT_BIN) return program;
  return programs_for_anyone() + program.substr(program.rfind('/'));
}

// Runs `argv` in `cwd` at noon on 5 March 1996 (UTC), as root or as
// nobody, with the folder `tmpfs` (if given) on a filesystem of its own.
// tulstore finds zipnt on PATH, in the folder of the programs that user
// runs.  The faked clock is set after setpriv: the clock library's shared
// state must be made by the user that runs the program.
RunResult run_as(uid_t uid, std::vector<std::string> argv, const std::string& cwd,
                 const std::string& tmpfs = "") {
  const std::string zipnt_bin = uid == 0 ? std::string(ZIPNT_BIN) : for_anyone(ZIPNT_BIN);
  std::vector<std::string> env = faked_clock("1996-03-05 12:00:00", "UTC");
  env.push_back("PATH=" + zipnt_bin.substr(0, zipnt_bin.rfind('/')) + ":/usr/bin:/bin");
  RunOptions o;
  o.cwd = cwd;
  if (uid == 0) {
    o.env = env;
  } else {
    argv[0] = for_anyone(argv[0]);
    env.insert(env.begin(), "env");
    argv.insert(argv.begin(), env.begin(), env.end());
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  return tmpfs.empty() ? run(argv, o) : run_with_tmpfs(tmpfs, 8 << 10, argv, o);
}

void give_to_nobody(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

// A link at `path` to `target`, owned by `owner`.
void link_of(uid_t owner, const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  if (owner != 0) give_to_nobody(path);
}

// The folders of one case, in a fresh folder readable by all:
//   work/            where the programs run, the archive's folder
//   tree/secret/     root's, 0700, with a root-only system.log
//   tree/shared/     root's, sticky and writable by all (like /tmp)
//   tree/open/       root's, writable by all, not sticky
//   tree/theirs/     nobody's, with logs/system.log of theirs
//   tree/shared/x    nobody's link to secret
//   tree/theirs/r    root's link to secret
struct Tree {
  Tree() {
    EXPECT_EQ(::chmod(root.path().c_str(), 0755), 0);
    for (const std::string& dir : {work, tree, secret, shared, open, theirs, theirs + "/logs"})
      make_dir(dir);
    EXPECT_EQ(::chmod(secret.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
    EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
    write_file(secret + "/system.log", kSecret, 0600);
    write_file(theirs + "/logs/system.log", kTheirLog, 0644);
    for (const std::string& p : {theirs, theirs + "/logs", theirs + "/logs/system.log"})
      give_to_nobody(p);
    link_of(kNobody, secret, shared + "/x");
    link_of(0, secret, theirs + "/r");
  }
  bool secret_untouched() const {
    return exists(secret + "/system.log") && read_file(secret + "/system.log") == kSecret;
  }

  TempDir root;
  std::string work = root / "work";
  std::string tree = root / "tree";
  std::string secret = tree + "/secret";
  std::string shared = tree + "/shared";
  std::string open = tree + "/open";
  std::string theirs = tree + "/theirs";
};

// A folder `d` on the log's path is a link: tree/HOLDER/d -> tree/TARGET.
struct LinkCase {
  const char* label;
  const char* holder;  // the folder the link is in
  uid_t link_owner;
  const char* target;
  uid_t runner;        // who runs the programs
  bool followed;
  bool across;         // the tree on a filesystem of its own
};

class LinkOnPathTest : public ::testing::TestWithParam<LinkCase> {};

// The folder owner's link is followed only into that owner's own folders:
// where it leads, and every folder after it, must be theirs (they could put
// nothing of root's there).
TEST_P(LinkOnPathTest, IsFollowedOnlyWhenRootTheCallerOrTheFolderOwnerOwnsIt) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  const LinkCase& c = GetParam();
  for (const std::string program : {TULSTORE_BIN, ZIPNT_BIN}) {
    SCOPED_TRACE(program);
    Tree t;
    link_of(c.link_owner, t.tree + "/" + c.target, t.tree + "/" + c.holder + "/d");
    if (c.runner != 0) give_to_nobody(t.work);
    const std::string log = t.tree + "/" + c.holder + "/d/system.log";
    const std::string target_log = t.tree + "/" + c.target + "/system.log";
    const bool tulstore = program == TULSTORE_BIN;
    const std::string entry = tulstore ? "tul0305.log" : "system.log";
    std::vector<std::string> argv = {program, log};
    if (!tulstore) argv = {program, "-q", "-m", "tul1996", log};
    RunResult r = run_as(c.runner, argv, t.work, c.across ? t.tree : "");
    if (c.followed) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(exists(target_log));
      EXPECT_EQ(run({ZIPNT_BIN, "-p", t.work + "/tul1996", entry}).out, kTheirLog);
    } else {
      EXPECT_EQ(r.exit_code, tulstore ? 1 : 5) << r.out << r.err;
      const std::string said = tulstore ? r.out : r.err;
      EXPECT_NE(said.find(tulstore ? "error 5\n" : "owned by another user; not followed"),
                std::string::npos)
          << said;
      EXPECT_TRUE(list_dir(t.work).empty());
    }
    EXPECT_TRUE(t.secret_untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkOnPathTest,
    ::testing::Values(
        LinkCase{"AnotherUsersInASharedFolder", "shared", kNobody, "secret", 0, false, false},
        LinkCase{"AnotherUsersInAnOpenFolder", "open", kNobody, "secret", 0, false, false},
        LinkCase{"AnotherUsersAcrossFilesystems", "shared", kNobody, "secret", 0, false, true},
        LinkCase{"RootsThroughAnotherUsers", "shared", 0, "shared/x", 0, false, false},
        LinkCase{"RootsInAnotherUsersFolder", "theirs", 0, "theirs/logs", 0, true, false},
        LinkCase{"RootsFollowedByAnotherUser", "theirs", 0, "theirs/logs", kNobody, true, false},
        LinkCase{"RootsAcrossFilesystems", "shared", 0, "theirs/logs", 0, true, true},
        LinkCase{"TheFolderOwners", "theirs", kNobody, "theirs/logs", 0, true, false},
        LinkCase{"TheFolderOwnersAcrossFilesystems", "theirs", kNobody, "theirs/logs", 0, true,
                 true},
        LinkCase{"TheFolderOwnersToRootsFolder", "theirs", kNobody, "secret", 0, false, false},
        LinkCase{"TheFolderOwnersToRootsFolderAcrossFilesystems", "theirs", kNobody, "secret", 0,
                 false, true},
        LinkCase{"TheFolderOwnersOutOfTheirFolder", "theirs", kNobody, "theirs/logs/../../secret",
                 0, false, false},
        LinkCase{"TheFolderOwnersThroughRootsLink", "theirs", kNobody, "theirs/r", 0, false, false},
        LinkCase{"TheCallers", "shared", kNobody, "theirs/logs", kNobody, true, false}),
    [](const ::testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.label); });

// Swaps tree/shared/d (nobody's folder holding their log) with
// tree/shared/l (nobody's link to root's secret folder) for ever, as nobody.
const char kSwapper[] =
    "import ctypes, os, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "os.chdir(sys.argv[1])\n"
    "while True: libc.renameat2(-100, b'd', -100, b'l', 2)\n";

// Root runs the program 200 times while the folder on the log's path is
// swapped for the link: a run may store their log or refuse, but never
// moves, stores or deletes root's file.
TEST(SwappedFolderTest, NeverReachesARootOnlyFile) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  for (const std::string program : {TULSTORE_BIN, ZIPNT_BIN}) {
    SCOPED_TRACE(program);
    Tree t;
    make_dir(t.shared + "/d");
    write_file(t.shared + "/d/system.log", kTheirLog);
    for (const char* p : {"/d", "/d/system.log"}) give_to_nobody(t.shared + p);
    link_of(kNobody, t.secret, t.shared + "/l");
    // Their folder, whichever name it has: the log is put back through it.
    const int theirs = ::open((t.shared + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    const pid_t swapper = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", "-c", kSwapper, t.shared});
    const bool tulstore = program == TULSTORE_BIN;
    int stored = 0, refused = 0;
    for (int run_number = 0; run_number < 200; ++run_number) {
      const std::string log = t.shared + "/d/system.log";
      const std::string archive = "a" + std::to_string(run_number);
      std::vector<std::string> argv = {program, log};
      if (!tulstore) argv = {program, "-q", "-m", archive, log};
      RunResult r = run_as(0, argv, t.work);
      if (r.exit_code != 0) ++refused;
      ASSERT_TRUE(t.secret_untouched()) << "run " << run_number << ": " << r.out << r.err;
      for (const std::string& name : list_dir(t.work)) {
        const std::string entry = tulstore ? "tul0305.log" : "system.log";
        const std::string path = t.work + "/" + name;
        const std::string held =
            name == entry || name == "tul0305.log" ? read_file(path)
                                                   : run({ZIPNT_BIN, "-p", path, entry}).out;
        ASSERT_EQ(held, kTheirLog) << "run " << run_number << ": " << name;
        ::unlink(path.c_str());
        ++stored;
      }
      const int fd = ::openat(theirs, "system.log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ASSERT_EQ(::write(fd, kTheirLog, sizeof kTheirLog - 1), static_cast<ssize_t>(sizeof kTheirLog - 1));
        ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
        ::close(fd);
      }
    }
    int status = 0;
    EXPECT_EQ(::waitpid(swapper, &status, WNOHANG), 0) << "the swapper ended, status " << status;
    ::kill(swapper, SIGKILL);
    wait_for(swapper);
    ::close(theirs);
    // Both ways were taken: the swap ran while root did.
    EXPECT_GT(stored, 0);
    EXPECT_GT(refused, 0);
    RecordProperty("stored_" + std::string(tulstore ? "tulstore" : "zipnt"), stored);
  }
}

// A log that is another user's set-user-ID (or set-group-ID, or sticky)
// program: copied from another filesystem and left when zipnt fails, it is
// root's file without those bits, and an entry never records them.
class SetIdBitsTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(SetIdBitsTest, AreNeitherCopiedNorRecorded) {
  ASSERT_EQ(::geteuid(), 0u) << "the file is another user's";
  const mode_t mode = GetParam();
  Tree t;
  const std::string other = t.root / "other";
  make_dir(other);
  const std::string program = other + "/system.log";
  write_file(program, "#!/bin/sh\nid\n");
  give_to_nobody(program);
  ASSERT_EQ(::chmod(program.c_str(), mode), 0);  // after chown, which clears the bits
  write_file(t.work + "/tul1996.zip", "not an archive\n");  // zipnt fails: status 3

  RunResult r = run_as(0, {TULSTORE_BIN, program}, t.work, other);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Can't store log in archive"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(::stat((t.work + "/tul0305.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, mode & 0777);

  // Stored as it is: the entry's mode is the permission bits alone.
  write_file(program, "#!/bin/sh\nid\n");
  ASSERT_EQ(::chmod(program.c_str(), mode), 0);
  r = run({ZIPNT_BIN, "-q", t.work + "/bits", program});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"python3", "-c",
           "import sys, zipfile\n"
           "print(oct(zipfile.ZipFile(sys.argv[1]).getinfo('system.log').external_attr >> 16))",
           t.work + "/bits.zip"});
  char expected[16];
  std::snprintf(expected, sizeof expected, "0o%o\n", 0100000 | (mode & 0777));
  EXPECT_EQ(r.out, expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, SetIdBitsTest, ::testing::Values(06755, 04755, 02755, 01755, 04700),
                         [](const ::testing::TestParamInfo<mode_t>& p) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Mode%04o", p.param);
                           return std::string(name);
                         });

// The archive folder, and what is given as the log, judged before anything
// moves.  Into an archive folder that others may write and that is not
// sticky, the log would stay as tulMMDD.log (zipnt refuses the folder)
// where anyone could remove or replace it: refused, error 5, and the log
// stays where it was.  A name in a shared log folder that another user
// made a link or a FIFO is no log: refused, error 5, within one filesystem
// as across two, and nothing of theirs lands in root's folder.
struct MoveCase {
  const char* label;
  mode_t work_mode;  // the archive folder's
  const char* make;  // what tree/shared/system.log is, made by nobody
  bool across;       // the tree on a filesystem of its own
  bool stored;
};

class MoveJudgedFirstTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveJudgedFirstTest, RefusesBeforeAnythingMoves) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  const MoveCase& c = GetParam();
  Tree t;
  ASSERT_EQ(::chmod(t.work.c_str(), c.work_mode), 0);
  const std::string log = t.shared + "/system.log";
  RunResult made = run_as(kNobody, {"sh", "-c", c.make}, t.shared);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct stat before;
  ASSERT_EQ(::lstat(log.c_str(), &before), 0);
  RunResult r = run_as(0, {"timeout", "20", TULSTORE_BIN, log}, t.work, c.across ? t.tree : "");
  ASSERT_NE(r.exit_code, 124) << "tulstore hung";
  if (c.stored) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(run({ZIPNT_BIN, "-p", t.work + "/tul1996", "tul0305.log"}).out, kTheirLog);
    EXPECT_EQ(list_dir(t.work), std::vector<std::string>{"tul1996.zip"});
  } else {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Can't rename log file " + log + " to tul0305.log, error 5\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(list_dir(t.work).empty());
    // As it was (the tmpfs is copied back: the same kind, mode and contents).
    struct stat after;
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read_file(log), kTheirLog);
    }
  }
  EXPECT_TRUE(t.secret_untouched());
}

const char kTheirLogMade[] = "printf 'Mar  5 09:14:02 host sshd[811]: Accepted publickey for nobody "
                             "from 10.0.0.7 port 52214 ssh2\\n' > system.log";

INSTANTIATE_TEST_SUITE_P(
    Moves, MoveJudgedFirstTest,
    ::testing::Values(
        MoveCase{"IntoAnOpenFolder", 0777, kTheirLogMade, false, false},
        MoveCase{"IntoAnOpenFolderAcrossFilesystems", 0777, kTheirLogMade, true, false},
        MoveCase{"IntoAStickyFolder", 01777, kTheirLogMade, false, true},
        MoveCase{"IntoAStickyFolderAcrossFilesystems", 01777, kTheirLogMade, true, true},
        MoveCase{"IntoAGroupWritableFolder", 0775, kTheirLogMade, false, true},
        MoveCase{"TheirLinkToRootsFile", 0755, "ln -s ../secret/system.log system.log", false, false},
        MoveCase{"TheirLinkToRootsFileAcrossFilesystems", 0755,
                 "ln -s ../secret/system.log system.log", true, false},
        MoveCase{"TheirFifo", 0755, "mkfifo system.log", false, false},
        MoveCase{"TheirFifoAcrossFilesystems", 0755, "mkfifo system.log", true, false}),
    [](const ::testing::TestParamInfo<MoveCase>& p) { return std::string(p.param.label); });

// zipnt -F writes NEW only where an archive may be written: not in a folder
// that others may write and that is not sticky (12, nothing written).
TEST(SalvagedArchiveFolderTest, IsJudgedAsAnArchiveFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  for (const mode_t mode : {0777, 01777}) {
    SCOPED_TRACE(mode);
    Tree t;
    write_file(t.work + "/tul0305.log", kTheirLog);
    ASSERT_EQ(run({ZIPNT_BIN, "-q", "-m", t.work + "/tul1996", t.work + "/tul0305.log"}).exit_code, 0);
    const std::string folder = t.root / "new";
    make_dir(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    RunResult r = run_as(0, {ZIPNT_BIN, "-F", t.work + "/tul1996", folder + "/new.zip"}, t.work);
    if (mode == 0777) {
      EXPECT_EQ(r.exit_code, 12) << r.out << r.err;
      EXPECT_NE(r.err.find("is writable by others and not sticky"), std::string::npos) << r.err;
      EXPECT_TRUE(list_dir(folder).empty());
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(run({ZIPNT_BIN, "-p", folder + "/new", "tul0305.log"}).out, kTheirLog);
    }
  }
}

// An archive is judged by the folder its path reaches, not by a link on
// the way: through nobody's link to a sticky folder of root's, the archive
// nobody planted there is another user's than its folder's, and root's
// private log never goes into it for nobody to read.
TEST(ArchiveThroughALinkTest, IsJudgedByTheFolderReached) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  Tree t;
  write_file(t.shared + "/their.log", kTheirLog);
  give_to_nobody(t.shared + "/their.log");
  ASSERT_EQ(run_as(kNobody, {ZIPNT_BIN, "-q", "-m", "tul1996", "their.log"}, t.shared).exit_code, 0);
  const std::string planted = read_file(t.shared + "/tul1996.zip");
  link_of(kNobody, "../shared", t.theirs + "/a");
  RunResult r =
      run_as(0, {ZIPNT_BIN, "-q", "-m", t.theirs + "/a/tul1996", t.secret + "/system.log"}, t.work);
  EXPECT_EQ(r.exit_code, 12) << r.err;
  EXPECT_NE(r.err.find("is owned by another user than its folder's"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(t.shared + "/tul1996.zip"), planted);
  EXPECT_TRUE(t.secret_untouched());
}

// An archive never lets anyone read what they could not read before: not
// by its group (another group's than the log's, or a set-group-ID folder's),
// nor past a folder only root can enter on the log's way.  Nobody (in
// group nogroup, 65534) then reads the log from the archive only where it
// could read the log itself.  Root's private log never goes into an
// archive that nobody owns (12, the log kept).
struct ReadersCase {
  const char* label;
  bool tulstore;        // tulstore files it, else zipnt -m stores it
  const char* folder;   // the log's folder in the tree: "logs" (0755) or "secret" (0700)
  mode_t log_mode;
  mode_t work_mode;     // the archive folder's, root's and group nogroup's
  mode_t archive_mode;  // an archive there already, root's and group nogroup's (0: none)
  bool across;          // the tree on a filesystem of its own
  bool nobody_reads;
};

class ReadersTest : public ::testing::TestWithParam<ReadersCase> {};

TEST_P(ReadersTest, ReadNothingThroughTheArchiveTheyCouldNotReadBefore) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  const ReadersCase& c = GetParam();
  Tree t;
  make_dir(t.tree + "/logs");
  ASSERT_EQ(::chmod((t.tree + "/logs").c_str(), 0755), 0);
  const std::string log = t.tree + "/" + c.folder + "/app.log";
  write_file(log, kTheirLog);
  ASSERT_EQ(::chmod(log.c_str(), c.log_mode), 0);
  ASSERT_EQ(::chown(t.work.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(t.work.c_str(), c.work_mode), 0);
  if (c.archive_mode != 0) {
    write_file(t.work + "/old.log", "old\n");
    ASSERT_EQ(run({ZIPNT_BIN, "-q", "-m", t.work + "/tul1996", t.work + "/old.log"}).exit_code, 0);
    ASSERT_EQ(::chown((t.work + "/tul1996.zip").c_str(), 0, kNobody), 0);
    ASSERT_EQ(::chmod((t.work + "/tul1996.zip").c_str(), c.archive_mode), 0);
  }
  std::vector<std::string> argv = {TULSTORE_BIN, log};
  if (!c.tulstore) argv = {ZIPNT_BIN, "-q", "-m", "tul1996", log};
  RunResult r = run_as(0, argv, t.work, c.across ? t.tree : "");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(exists(log));
  const std::string entry = c.tulstore ? "tul0305.log" : "app.log";
  EXPECT_EQ(run({ZIPNT_BIN, "-p", t.work + "/tul1996", entry}).out, kTheirLog);
  RunResult read = run_as(kNobody, {ZIPNT_BIN, "-p", "tul1996", entry}, t.work);
  if (c.nobody_reads) {
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, kTheirLog);
  } else {
    EXPECT_EQ(read.exit_code, 9) << read.out << read.err;
    EXPECT_EQ(read.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReadersTest,
    ::testing::Values(
        ReadersCase{"ReadableByAllWhereAllReachIt", false, "logs", 0644, 0755, 0, false, true},
        ReadersCase{"ReadableByAllWhereAllReachItFiled", true, "logs", 0644, 0755, 0, false, true},
        ReadersCase{"ReadableByAllInARootOnlyFolder", false, "secret", 0644, 0755, 0, false, false},
        ReadersCase{"ReadableByAllInARootOnlyFolderFiled", true, "secret", 0644, 0755, 0, false,
                    false},
        ReadersCase{"ReadableByAllInARootOnlyFolderFiledAcrossFilesystems", true, "secret", 0644,
                    0755, 0, true, false},
        ReadersCase{"ReadableByItsGroupIntoAnotherGroupsArchive", false, "logs", 0640, 0755, 0640,
                    false, false},
        ReadersCase{"ReadableByItsGroupFiledIntoAnotherGroupsArchive", true, "logs", 0640, 0755,
                    0640, false, false},
        ReadersCase{"ReadableByItsGroupInASetGroupIdFolder", false, "logs", 0640, 02755, 0, false,
                    false},
        ReadersCase{"ReadableByItsGroupFiledInASetGroupIdFolder", true, "logs", 0640, 02755, 0,
                    false, false},
        ReadersCase{"ReadableByItsGroupFiledInASetGroupIdFolderAcrossFilesystems", true, "logs",
                    0640, 02755, 0, true, false}),
    [](const ::testing::TestParamInfo<ReadersCase>& p) { return std::string(p.param.label); });

// The archive's owner reads all of it: root's log that nobody could read
// never goes into nobody's archive (in nobody's folder), and is kept.
TEST(ArchiveOwnerTest, RootsPrivateLogNeverGoesIntoAnotherUsersArchive) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  for (const mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    Tree t;
    give_to_nobody(t.work);
    write_file(t.work + "/their.log", kTheirLog);
    give_to_nobody(t.work + "/their.log");
    ASSERT_EQ(run_as(kNobody, {ZIPNT_BIN, "-q", "-m", "tul1996", "their.log"}, t.work).exit_code, 0);
    const std::string planted = read_file(t.work + "/tul1996.zip");
    make_dir(t.tree + "/logs");
    const std::string log = t.tree + "/logs/app.log";
    write_file(log, kSecret, mode);
    RunResult r = run_as(0, {ZIPNT_BIN, "-q", "-m", "tul1996", log}, t.work);
    if (mode == 0600) {
      EXPECT_EQ(r.exit_code, 12) << r.err;
      EXPECT_NE(r.err.find("is owned by another user, who could not read " + log), std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(t.work + "/tul1996.zip"), planted);
      EXPECT_EQ(read_file(log), kSecret);
    } else {  // they could read it anyway
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(exists(log));
    }
  }
}

// Whatever lands in a folder is its owner's to remove or rename: tulstore
// moves into another user's archive folder only a log that user could read
// where it is.  Root's log that nobody could read (root-only, or behind a
// root-only folder) is refused before anything moves (5) and stays where it
// was, within one filesystem as across two, whether nobody planted an
// archive there (zipnt would refuse it, 12, and leave the log as
// tul0305.log in nobody's folder) or there is none yet; their own log, and
// one all may read, are filed (their own within one filesystem: a copy
// across two is root's file).
TEST(ArchiveOwnerTest, RootsPrivateLogIsNeverMovedIntoAnotherUsersFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  const struct {
    const char* label;
    const char* folder;  // the log's, in the tree: "logs" (0755) or "secret" (0700)
    mode_t mode;
    bool theirs;         // the log is nobody's
    bool filed;
  } cases[] = {
      {"root-only", "logs", 0600, false, false},
      {"behind a root-only folder", "secret", 0644, false, false},
      {"readable by all", "logs", 0644, false, true},
      {"theirs", "logs", 0600, true, true},
  };
  for (const auto& c : cases)
    for (const bool planted : {true, false})
      for (const bool across : {false, true}) {
        if (c.theirs && across) continue;
        SCOPED_TRACE(std::string(c.label) + (planted ? ", their archive" : ", no archive") +
                     (across ? ", across filesystems" : ""));
        Tree t;
        give_to_nobody(t.work);
        if (planted) {
          write_file(t.work + "/their.log", kTheirLog);
          give_to_nobody(t.work + "/their.log");
          ASSERT_EQ(run_as(kNobody, {ZIPNT_BIN, "-q", "-m", "tul1996", "their.log"}, t.work).exit_code, 0);
        }
        make_dir(t.tree + "/logs");
        const std::string log = t.tree + "/" + c.folder + "/app.log";
        write_file(log, kSecret, c.mode);
        if (c.theirs) give_to_nobody(log);
        const std::vector<std::string> before = list_dir(t.work);
        RunResult r = run_as(0, {TULSTORE_BIN, log}, t.work, across ? t.tree : "");
        if (c.filed) {
          EXPECT_EQ(r.exit_code, 0) << r.out;
          EXPECT_FALSE(exists(log));
          EXPECT_EQ(run({ZIPNT_BIN, "-p", t.work + "/tul1996", "tul0305.log"}).out, kSecret);
        } else {
          EXPECT_EQ(r.exit_code, 1);
          EXPECT_NE(r.out.find("Can't rename log file " + log + " to tul0305.log, error 5\n"),
                    std::string::npos)
              << r.out;
          EXPECT_EQ(list_dir(t.work), before);
          EXPECT_TRUE(exists(log) && read_file(log) == kSecret) << "the log left where it was";
        }
      }
}

// Watches a folder (argv[1]) as its owner and, as soon as a temporary of
// tulstore's copy appears there, renames it away and creates a file of its
// own under that name; counts each swap in argv[2].
const char kTemporarySwapper[] =
    "import ctypes, os, struct, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "fd = libc.inotify_init()\n"
    "libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x100)\n"
    "open(sys.argv[2], 'a').close()\n"
    "made = set()\n"
    "while True:\n"
    "  buf = os.read(fd, 65536)\n"
    "  i = 0\n"
    "  while i < len(buf):\n"
    "    _, _, _, n = struct.unpack_from('iIII', buf, i)\n"
    "    name = buf[i + 16:i + 16 + n].rstrip(b'\\0')\n"
    "    i += 16 + n\n"
    "    if b'.tulstore-' not in name or name.endswith(b'.stolen') or name in made: continue\n"
    "    path = os.path.join(sys.argv[1].encode(), name)\n"
    "    try:\n"
    "      os.rename(path, path + b'.stolen')\n"
    "      made.add(name)\n"
    "      f = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\n"
    "      os.write(f, b'theirs\\n')\n"
    "      os.close(f)\n"
    "      open(sys.argv[2], 'a').write('swapped\\n')\n"
    "    except OSError:\n"
    "      pass\n";

// The archive folder is nobody's: root files a log from another filesystem
// into it (one readable by all, as only such a log of root's goes into
// their folder) while nobody swaps a file of theirs in for the copy's
// temporary.  Whatever the race gives, the log is stored or kept where it
// was, never lost, and nothing of theirs is stored.
TEST(SwappedTemporaryTest, NeverCostsTheLog) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
  Tree t;
  give_to_nobody(t.work);
  make_dir(t.root / "count");  // nobody's, outside the tree (which the tmpfs copies back)
  give_to_nobody(t.root / "count");
  const std::string counted = t.root / "count/swaps";
  const pid_t swapper = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", kTemporarySwapper, t.work, counted});
  for (int i = 0; i < 500 && !exists(counted); ++i) ::usleep(10000);
  ASSERT_TRUE(exists(counted));
  std::string big;
  for (int i = 0; big.size() < (6u << 20); ++i) big += kTheirLog;
  make_dir(t.tree + "/logs");
  ASSERT_EQ(::chmod((t.tree + "/logs").c_str(), 0755), 0);
  int kept = 0;
  for (int run_number = 0; run_number < 6; ++run_number) {
    SCOPED_TRACE(run_number);
    const std::string log = t.tree + "/logs/app.log";
    write_file(log, big, 0644);
    RunResult r = run_as(0, {TULSTORE_BIN, log}, t.work, t.tree);
    if (r.exit_code != 0) {
      EXPECT_NE(r.out.find(", error 32\n"), std::string::npos) << r.out;
      ASSERT_TRUE(exists(log));
      EXPECT_TRUE(read_file(log) == big);
      EXPECT_FALSE(exists(t.work + "/tul1996.zip"));
      ++kept;
    } else {
      EXPECT_FALSE(exists(log));
      EXPECT_TRUE(run({ZIPNT_BIN, "-p", t.work + "/tul1996", "tul0305.log"}).out == big);
    }
    for (const std::string& name : list_dir(t.work)) ::unlink((t.work + "/" + name).c_str());
    ::unlink(log.c_str());
  }
  ::kill(swapper, SIGKILL);
  wait_for(swapper);
  // The swap ran, and each time it did the run was refused.
  const std::string swaps = read_file(counted);
  EXPECT_GT(swaps.size(), 0u);
  EXPECT_EQ(static_cast<size_t>(kept) * 8, swaps.size());
}

}  // namespace
