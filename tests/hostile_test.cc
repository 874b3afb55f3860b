// zipnt run as root in a folder that others can write: what another user
// plants is never trusted, nothing hangs, closed standard streams stay out
// of the archive, crafted sizes do not wrap, and dead runs' leftovers go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace testing_support;

// Runs a shell command as the unprivileged user "nobody".
RunResult as_nobody(const std::string& script, const std::string& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", script},
             o);
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests act as root and as another user";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);  // a shared, sticky folder
    write_file(dir_ / "tul0305.log", sample_log(20000, 1));
    ASSERT_EQ(zipnt({"-q", "tul1996", "tul0305.log"}).exit_code, 0);
    write_file(dir_ / "tul0306.log", sample_log(30000, 2));
    archive_ = read_file(dir_ / "tul1996.zip");
  }

  RunResult zipnt(const std::vector<std::string>& args, const std::string& shell_prefix = "") {
    RunOptions o;
    o.cwd = dir_.path();
    if (shell_prefix.empty()) {
      std::vector<std::string> argv = {ZIPNT_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      return run(argv, o);
    }
    std::string line = std::string("exec ") + ZIPNT_BIN;
    for (const std::string& a : args) line += " '" + a + "'";
    return run({"sh", "-c", line + " " + shell_prefix}, o);
  }

  TempDir dir_;
  std::string archive_;
};

// What another user plants; root's append must refuse it and change nothing.
TEST_F(HostileTest, PlantedFilesAreNeverTrusted) {
  TempDir elsewhere;
  write_file(elsewhere / "precious", "precious\n");
  const std::string link = "ln -s " + (elsewhere / "precious") + " ";
  struct Case {
    const char* label;
    std::string script;  // run as nobody in the folder
    bool archive_present;
  } cases[] = {
      // A forged journal, which would cut the archive to nothing.
      {"journal", "printf 'zipntJ2\\n' > tul1996.zip-journal", true},
      {"journal link", link + "tul1996.zip-journal", true},
      {"journal fifo", "mkfifo tul1996.zip-journal", true},
      // The archive's name leading to a file the attacker wants written.
      {"archive link", link + "tul1996.zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.archive_present) write_file(dir_ / "tul1996.zip", archive_);
    ASSERT_EQ(as_nobody(c.script, dir_.path()).exit_code, 0);
    RunResult r = zipnt({"-m", "tul1996", "tul0306.log"});
    EXPECT_EQ(r.exit_code, 12) << r.err;
    EXPECT_EQ(read_file(dir_ / "tul0306.log"), sample_log(30000, 2));
    EXPECT_EQ(read_file(elsewhere / "precious"), "precious\n");
    if (c.archive_present) {
      EXPECT_EQ(read_file(dir_ / "tul1996.zip"), archive_);
    }
    for (const char* name : {"tul1996.zip-journal", "tul1996.zip"}) ::unlink((dir_ / name).c_str());
  }
}

TEST_F(HostileTest, ArchiveOfAnotherUserInOurFolderIsNotWritten) {
  TempDir mine;  // root's folder, in which nobody's archive lies
  write_file(mine / "tul1996.zip", archive_);
  ASSERT_EQ(::chown((mine / "tul1996.zip").c_str(), 65534, 65534), 0);
  write_file(mine / "tul0306.log", "log\n");
  RunOptions o;
  o.cwd = mine.path();
  RunResult r = run({ZIPNT_BIN, "tul1996", "tul0306.log"}, o);
  EXPECT_EQ(r.exit_code, 12) << r.err;
  EXPECT_EQ(read_file(mine / "tul1996.zip"), archive_);
  // Reading it is harmless.
  EXPECT_EQ(run({ZIPNT_BIN, "-t", "-q", "tul1996"}, o).exit_code, 0);
}

TEST_F(HostileTest, SourceLinkOfAnotherUserIsNotFollowed) {
  write_file(dir_ / "secret", "root only\n", 0600);
  as_nobody("ln -s secret innocent.log", dir_.path());
  RunResult r = zipnt({"-m", "tul1996", "innocent.log"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(read_file(dir_ / "tul1996.zip"), archive_);
  // Our own link is followed, and -m removes the link, not the file.
  ASSERT_EQ(::symlink("secret", (dir_ / "mine.log").c_str()), 0);
  EXPECT_EQ(zipnt({"-q", "-m", "tul1996", "mine.log"}).exit_code, 0);
  EXPECT_EQ(zipnt({"-p", "tul1996", "mine.log"}).out, "root only\n");
  EXPECT_FALSE(exists(dir_ / "mine.log"));
  EXPECT_TRUE(exists(dir_ / "secret"));
}

TEST_F(HostileTest, ArchiveIsNoMoreReadableThanItsLogs) {
  TempDir dir;
  write_file(dir / "private.log", "private\n", 0600);
  write_file(dir / "public.log", "public\n", 0644);
  RunOptions o;
  o.cwd = dir.path();
  struct stat st;
  // A new archive of a private log.
  ASSERT_EQ(run({"sh", "-c", std::string("umask 022; exec ") + ZIPNT_BIN + " -q a private.log"}, o)
                .exit_code, 0);
  ASSERT_EQ(::stat((dir / "a.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An archive readable by all is written anew, narrowed, for a private log.
  write_file(dir / "private2.log", "private\n", 0640);
  ASSERT_EQ(run({"sh", "-c", std::string("umask 022; exec ") + ZIPNT_BIN + " -q b public.log"}, o)
                .exit_code, 0);
  RunResult r = run({ZIPNT_BIN, "-q", "b", "private2.log"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("b.zip: warning: written anew with permissions 0640 (it had 0644)"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(::stat((dir / "b.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A private log never becomes readable through a descriptor opened before:
// another user who opened the archive (readable by all) before root stores
// a log of mode 0600 reads, through that descriptor, the old archive and
// nothing of the log.  The archive is written anew, 0600, with its owner
// and group kept, and every reader takes it.
TEST_F(HostileTest, PrivateLogIsNeverReadThroughADescriptorOpenedBefore) {
  TempDir nobodys;  // nobody's folder, holding nobody's archive
  ASSERT_EQ(::chown(nobodys.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(nobodys.path().c_str(), 0755), 0);
  TempDir seen;  // where nobody writes what it read
  ASSERT_EQ(::chmod(seen.path().c_str(), 0777), 0);
  const struct {
    const char* label;
    std::string folder;
    uid_t owner;
  } cases[] = {{"root's archive in a shared folder", dir_.path(), 0},
               {"nobody's archive in nobody's folder, nobody's log", nobodys.path(), 65534}};
  const std::string secret = "Accepted password for root from 10.0.0.7 port 5122 ssh2\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = c.folder + "/tul1996.zip";
    write_file(archive, archive_, 0644);
    ASSERT_EQ(::chown(archive.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    // The log is the archive's owner's: root's own log never goes into
    // nobody's archive, which nobody would read (see ArchiveOwnerTest).
    write_file(c.folder + "/auth.log", secret, 0600);
    ASSERT_EQ(::chown((c.folder + "/auth.log").c_str(), c.owner, c.owner), 0);
    for (const char* name : {"opened", "go", "read"}) ::unlink((seen / name).c_str());
    const std::string reader = "exec 3< '" + archive + "' && touch '" + (seen / "opened") +
                               "' && while [ ! -e '" + (seen / "go") + "' ]; do sleep 0.02; done; cat <&3 > '" +
                               (seen / "read") + "'";
    pid_t pid = start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                       reader});
    for (int i = 0; i < 500 && !exists(seen / "opened"); ++i) ::usleep(10000);
    ASSERT_TRUE(exists(seen / "opened"));

    RunOptions o;
    o.cwd = c.folder;
    RunResult r = run({ZIPNT_BIN, "-q", "-m", "tul1996", "auth.log"}, o);
    write_file(seen / "go", "");
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "zipnt: tul1996.zip: warning: written anew with permissions 0600 (it had "
                     "0644), as what is stored in it is more private; a process that had it open "
                     "keeps the old file\n");
    EXPECT_TRUE(read_file(seen / "read") == archive_) << "the old descriptor saw the new entry";
    EXPECT_FALSE(exists(c.folder + "/auth.log"));
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.owner);
    for (const std::string& name : list_dir(c.folder))
      EXPECT_EQ(name.find(".zipnt-"), std::string::npos) << name << " left behind";
    if (c.owner == 0) {
      EXPECT_NE(as_nobody("cat tul1996.zip", c.folder).exit_code, 0);
    }
    const struct {
      std::vector<std::string> argv;
      const char* says;
    } checks[] = {
        {{"unzip", "-t", archive}, "No errors detected in compressed data"},
        {{"7z", "t", archive}, "Everything is Ok"},
        {{"python3", "-c",
          "import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "print('bad entry', z.testzip()) if z.testzip() else print(z.read('auth.log').decode())\n",
          archive},
         "Accepted password for root"},
        {{"bsdtar", "-xOf", archive, "auth.log"}, "Accepted password for root"},
        {{ZIPNT_BIN, "-p", archive, "auth.log"}, "Accepted password for root"},
        {{ZIPNT_BIN, "-t", archive}, "2 entries, no errors"},
    };
    for (const auto& check : checks) {
      RunResult v = run(check.argv, in_utf8_locale());
      EXPECT_EQ(v.exit_code, 0) << check.argv[0] << "\n" << v.out << v.err;
      EXPECT_NE(v.out.find(check.says), std::string::npos) << check.argv[0] << "\n" << v.out;
    }
  }
}

// Another user holds the lock for ever: the wait is bounded, announced,
// and ends with its own status, the log kept.
TEST_F(HostileTest, LockHeldForEverIsWaitedForBoundedly) {
  pid_t holder = start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "flock",
                        "--shared", dir_ / "tul1996.zip", "sleep", "60"});
  // Wait until the lock is held.
  for (int i = 0; i < 200 && run({"flock", "-n", "-x", dir_ / "tul1996.zip", "true"}).exit_code == 0; ++i)
    ::usleep(10000);
  RunResult r = zipnt({"-m", "-w", "2", "tul1996", "tul0306.log"});
  EXPECT_EQ(r.exit_code, 11) << r.err;
  EXPECT_NE(r.err.find("waiting for the lock held by process " + std::to_string(holder) + " (user nobody)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(dir_ / "tul0306.log"));
  EXPECT_EQ(read_file(dir_ / "tul1996.zip"), archive_);
  // Readers share the lock and need not wait.
  EXPECT_EQ(zipnt({"-t", "-q", "-w", "0", "tul1996"}).exit_code, 0);
  ::kill(holder, SIGKILL);
  wait_for(holder);
}

// With a standard stream closed, the archive must not be opened as that
// descriptor and receive what is written there.
TEST_F(HostileTest, ClosedStandardStreamsStayOutOfTheArchive) {
  struct Case {
    std::vector<std::string> args;
    const char* redirection;
  } cases[] = {{{"-l", "tul1996"}, ">&-"},
               {{"-p", "tul1996", "tul0305.log"}, ">&-"},
               {{"-t", "tul1996"}, ">&- 2>&-"},
               {{"-p", "tul1996", "missing.log"}, "2>&-"},
               {{"tul1996", "tul0305.log"}, "<&- >&- 2>&-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.redirection);
    zipnt(c.args, c.redirection);
    EXPECT_EQ(read_file(dir_ / "tul1996.zip"), archive_);
  }
}

// A central header whose Zip64 sizes make offset + size wrap past 2^64.
TEST_F(HostileTest, WrappingSizesAreRefused) {
  const std::string make =
      "import struct,sys\n"
      "name=b'a.log'; data=b'hello'\n"
      "local=struct.pack('<IHHHHHIIIHH',0x04034b50,20,0,0,0,0,0,5,5,len(name),0)+name+data\n"
      "huge=(1<<64)-8\n"
      "extra=struct.pack('<HHQQ',1,16,huge,huge)\n"
      "central=struct.pack('<IHHHHHHIIIHHHHHII',0x02014b50,20,20,0,0,0,0,0,0xffffffff,0xffffffff,"
      "len(name),len(extra),0,0,0,0,0)+name+extra\n"
      "end=struct.pack('<IHHHHIIH',0x06054b50,0,0,1,1,len(central),len(local),0)\n"
      "open(sys.argv[1],'wb').write(local+central+end)\n";
  ASSERT_EQ(run({"python3", "-c", make, dir_ / "wrap.zip"}).exit_code, 0);
  const std::string crafted = read_file(dir_ / "wrap.zip");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "wrap.zip"}, {"-t", "wrap.zip"}, {"-p", "wrap.zip", "a.log"},
        {"wrap.zip", "tul0306.log"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = zipnt(args);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(read_file(dir_ / "wrap.zip"), crafted);
  }
}

// Leftovers of our own temporary naming are removed once provably dead;
// nothing else is.
TEST_F(HostileTest, OnlyDeadLeftoversOfOursAreRemoved) {
  struct Case {
    const char* name;
    bool old;
    bool nobody;
    bool locked;
    bool removed;
  } cases[] = {{"tul1996.zip.zipnt-AbC123", true, false, false, true},
               {"tul1996.zip.zipnt-young1", false, false, false, false},
               {"tul1996.zip.zipnt-locked", true, false, true, false},
               {"tul1996.zip.zipnt-others", true, true, false, false},
               {"tul1996.zip.zipnt-abc", true, false, false, false},
               // Six characters, but not six of the random part's.
               {"tul1996.zip.zipnt-abc12!", true, false, false, false},
               {"tul1996.zip.zipnt-ab-123", true, false, false, false},
               {"tul1996.zip.zipnt-abc\n12", true, false, false, false},
               {"tul1996.zip.zipnt-ab\xc3\xa9" "cd", true, false, false, false},
               {"tul1996.zip.zipnt-.AbC12", true, false, false, false},
               {"tul1996.zip.backup", true, false, false, false},
               {"tul1997.zip.zipnt-AbC123", true, false, false, false}};
  std::vector<pid_t> holders;
  for (const Case& c : cases) {
    write_file(dir_ / c.name, "partial");
    if (c.nobody) {
      ASSERT_EQ(::chown((dir_ / c.name).c_str(), 65534, 65534), 0);
    }
    if (c.old) {
      ASSERT_EQ(run({"touch", "-d", "10 minutes ago", dir_ / c.name}).exit_code, 0);
    }
    if (c.locked) holders.push_back(start({"flock", "-x", dir_ / c.name, "sleep", "60"}));
  }
  ::usleep(300000);
  for (bool fresh : {false, true}) {
    if (fresh) ::unlink((dir_ / "tul1996.zip").c_str());
    write_file(dir_ / "tul0306.log", "day\n");
    RunResult r = zipnt({"-q", "-m", "tul1996", "tul0306.log"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const Case& c : cases) EXPECT_EQ(exists(dir_ / c.name), !c.removed) << c.name;
    write_file(dir_ / cases[0].name, "partial");
    ASSERT_EQ(run({"touch", "-d", "10 minutes ago", dir_ / cases[0].name}).exit_code, 0);
  }
  for (pid_t p : holders) {
    ::kill(p, SIGKILL);
    wait_for(p);
  }
}

}  // namespace
