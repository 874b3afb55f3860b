// zipnt on archives, journals and folders it must not take at their word:
// a journal left by an update of an archive that is gone, a folder others
// may write, an archive with a second name, a junk journal in front of
// readers, an index that lies about its size, names that are not UTF-8, and
// entry headers that must not depend on the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

class GuardedArchiveTest : public ::testing::Test {
 protected:
  RunResult zipnt(std::vector<std::string> args, const std::vector<std::string>& env = {},
                  const char* program = ZIPNT_BIN) {
    args.insert(args.begin(), program);
    return run(args, {dir_.path(), env, ""});
  }

  TempDir dir_;
};

// The end record of an archive with no entries.
const std::string kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

// An append to an empty archive is killed once its journal is whole and
// synced; the archive is then deleted, and a new one made with -m.  The
// journal must never be applied to the new archive: it is set aside, said
// so, and the new archive keeps its log.  The killed update stored the
// same log (a retry) or another one.
class StaleJournalTest : public GuardedArchiveTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(StaleJournalTest, NeverRollsBackANewArchive) {
  const std::string killed_log = GetParam();
  const std::string journal = dir_ / "E.zip-journal";
  // The first call at which the journal is whole; two calls later it is
  // synced and its folder too.
  int whole_at = 0;
  for (int n = 1; n < 100 && whole_at == 0; ++n) {
    write_file(dir_ / "E.zip", kEmptyArchive);
    write_file(dir_ / killed_log, "the day the run was killed\n");
    ::unlink(journal.c_str());
    RunResult r = zipnt({"-m", "E.zip", killed_log}, {"ZIPNT_FAULT=kill:" + std::to_string(n)},
                        ZIPNT_FAULTY_BIN);
    ASSERT_EQ(r.exit_code, 128 + SIGKILL) << "the run ended before its journal was whole: " << r.err;
    if (exists(journal) && read_file(journal).size() > 48) whole_at = n;
  }
  ASSERT_NE(whole_at, 0);
  write_file(dir_ / "E.zip", kEmptyArchive);
  ::unlink(journal.c_str());
  RunResult r = zipnt({"-m", "E.zip", killed_log}, {"ZIPNT_FAULT=kill:" + std::to_string(whole_at + 2)},
                      ZIPNT_FAULTY_BIN);
  ASSERT_EQ(r.exit_code, 128 + SIGKILL);
  ASSERT_TRUE(exists(journal));

  ASSERT_EQ(::unlink((dir_ / "E.zip").c_str()), 0);
  write_file(dir_ / "tul0102.log", "the day after\n");
  r = zipnt({"-m", "E.zip", "tul0102.log"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("E.zip-journal: left by an update of an archive that is gone; set aside as "
                       "E.zip-journal.stale-"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir_ / "tul0102.log"));
  EXPECT_FALSE(exists(journal));

  r = zipnt({"-l", "E.zip"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("tul0102.log"), std::string::npos) << r.out;
  EXPECT_EQ(zipnt({"-p", "E.zip", "tul0102.log"}).out, "the day after\n");
  bool stale_kept = false;
  for (const std::string& name : list_dir(dir_.path()))
    stale_kept = stale_kept || name.rfind("E.zip-journal.stale-", 0) == 0;
  EXPECT_TRUE(stale_kept);
}

INSTANTIATE_TEST_SUITE_P(KilledUpdates, StaleJournalTest,
                         ::testing::Values("tul0101.log", "tul0102.log"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param[6] == '1' ? "AnotherLog" : "TheSameLog");
                         });

// An archive is written only in a folder that nobody else can write, or a
// sticky one; in any other the refusal names the folder and the fix.  The
// readers read it wherever it is.
struct FolderCase {
  const char* label;
  mode_t mode;
  int status;
};

class FolderModeTest : public GuardedArchiveTest,
                       public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderModeTest, DecidesWhetherAnArchiveIsWritten) {
  const std::string folder = dir_ / "archives";
  make_dir(folder);
  write_file(folder + "/tul0304.log", "stored before\n");
  ASSERT_EQ(zipnt({"-q", "archives/tul1996", "archives/tul0304.log"}).exit_code, 0);
  ASSERT_EQ(::chmod(folder.c_str(), GetParam().mode), 0);
  const std::string before = read_file(folder + "/tul1996.zip");
  for (const char* archive : {"archives/tul1996", "archives/new"}) {
    SCOPED_TRACE(archive);
    write_file(folder + "/tul0305.log", "a day\n");
    RunResult r = zipnt({"-q", "-m", archive, "archives/tul0305.log"});
    EXPECT_EQ(r.exit_code, GetParam().status) << r.err;
    if (GetParam().status == 0) continue;
    EXPECT_NE(r.err.find("its folder archives is writable by others and not sticky"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("chmod o-w"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(folder + "/tul1996.zip") == before);
    EXPECT_TRUE(exists(folder + "/tul0305.log"));
    EXPECT_FALSE(exists(folder + "/new.zip"));
  }
  RunResult r = zipnt({"-t", "-q", "archives/tul1996"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Through a link to the folder, the folder's mode counts, not the link's.
  ASSERT_EQ(::symlink("archives", (dir_ / "link").c_str()), 0);
  write_file(folder + "/tul0306.log", "a day\n");
  RunResult through = zipnt({"-q", "link/tul1996", "archives/tul0306.log"});
  EXPECT_EQ(through.exit_code, GetParam().status) << through.err;
  ::chmod(folder.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderModeTest,
                         ::testing::Values(FolderCase{"Private", 0700, 0},
                                           FolderCase{"GroupWritable", 0770, 0},
                                           FolderCase{"SharedAndSticky", 01777, 0},
                                           FolderCase{"SharedNotSticky", 0777, 12},
                                           FolderCase{"OthersMayOnlyWrite", 0703, 12}),
                         [](const ::testing::TestParamInfo<FolderCase>& p) {
                           return std::string(p.param.label);
                         });

// An archive with a second name (a hard link to a zip elsewhere) is not
// written through: status 12, both names left as they were.  It can still
// be read.
TEST_F(GuardedArchiveTest, ArchiveWithASecondNameIsNotWritten) {
  write_file(dir_ / "tul0304.log", "stored before\n");
  ASSERT_EQ(zipnt({"-q", "tul1996", "tul0304.log"}).exit_code, 0);
  make_dir(dir_ / "elsewhere");
  ASSERT_EQ(::link((dir_ / "tul1996.zip").c_str(), (dir_ / "elsewhere/other.zip").c_str()), 0);
  const std::string before = read_file(dir_ / "tul1996.zip");
  write_file(dir_ / "tul0305.log", "a day\n");
  RunResult r = zipnt({"-m", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 12) << r.err;
  EXPECT_NE(r.err.find("has more than one name (hard links)"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(dir_ / "tul1996.zip") == before);
  EXPECT_TRUE(exists(dir_ / "tul0305.log"));
  EXPECT_EQ(zipnt({"-t", "-q", "tul1996"}).exit_code, 0);
}

// A junk journal another user planted is not trusted, so it never makes a
// reader take the lock exclusively: a reader beside a running one (which
// holds the lock shared) goes on at once, with a warning.
TEST_F(GuardedArchiveTest, JunkJournalNeverMakesAReaderWait) {
  ASSERT_EQ(::geteuid(), 0u) << "this test plants a file as another user";
  write_file(dir_ / "tul0304.log", "stored before\n");
  ASSERT_EQ(zipnt({"-q", "tul1996", "tul0304.log"}).exit_code, 0);
  write_file(dir_ / "tul1996.zip-journal", "junk", 0644);
  ASSERT_EQ(::chown((dir_ / "tul1996.zip-journal").c_str(), 65534, 65534), 0);
  const std::string ready = dir_ / "ready";
  pid_t reader = start({"flock", "-s", dir_ / "tul1996.zip", "sh", "-c",
                        "touch '" + ready + "'; exec sleep 60"});
  for (int i = 0; i < 500 && !exists(ready); ++i) ::usleep(10000);
  ASSERT_TRUE(exists(ready));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "-w", "0", "tul1996"},
        std::vector<std::string>{"-t", "-q", "-w", "0", "tul1996"},
        std::vector<std::string>{"-p", "-w", "0", "tul1996", "tul0304.log"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = zipnt(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("tul1996.zip-journal: warning: is owned by another user"),
              std::string::npos)
        << r.err;
  }
  ::kill(reader, SIGKILL);
  wait_for(reader);
  EXPECT_TRUE(exists(dir_ / "tul1996.zip-journal"));
}

// A file of 3 GiB (and one of 64 GiB), all holes but its last bytes, whose
// Zip64 end record says its directory fills it from offset 0: refused for
// its size against its count, or at the directory's first header, without
// reading (or taking memory for) the rest.  bench/memory.sh measures what
// it costs.
TEST_F(GuardedArchiveTest, IndexThatLiesAboutItsSizeIsRefusedAtOnce) {
  struct Lie {
    uint64_t size;
    const char* count;  // in Python, of the directory's size `rec`
    const char* reason;
  };
  for (const Lie& lie : {Lie{uint64_t(3) << 30, "1", "larger than the entries"},
                         Lie{uint64_t(3) << 30, "rec // 100", "bad central directory entry"},
                         Lie{uint64_t(64) << 30, "rec // 100", "bad central directory entry"}}) {
    SCOPED_TRACE(std::to_string(lie.size) + " bytes, " + lie.count + " entries");
    const std::string path = dir_ / "lying.zip";
    RunResult r = run({"python3", "-c",
                       std::string("import struct, sys\n"
                                   "size = int(sys.argv[2])\n"
                                   "rec = size - 22 - 20 - 56\n"
                                   "n = ") + lie.count + "\n"
                       "tail = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, rec, 0)\n"
                       "tail += struct.pack('<IIQI', 0x07064b50, 0, rec, 1)\n"
                       "tail += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff,"
                       " 0xffffffff, 0xffffffff, 0)\n"
                       "with open(sys.argv[1], 'wb') as f:\n"
                       "    f.truncate(size - len(tail))\n"
                       "    f.seek(size - len(tail))\n"
                       "    f.write(tail)\n",
                       path, std::to_string(lie.size)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = zipnt({"-l", "lying.zip"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find(lie.reason), std::string::npos) << r.err;
    ::unlink(path.c_str());
  }
}

// A name that is not UTF-8 (Latin-1 here) is stored as its bytes, without
// the UTF-8 flag, so that every reader opens the archive.
TEST_F(GuardedArchiveTest, NameThatIsNotUtf8IsStoredAsItsBytes) {
  const std::string latin1 = "caf\xe9.log", utf8 = "caf\xc3\xa9.log";
  write_file(dir_ / latin1, "latin-1\n");
  write_file(dir_ / utf8, "utf-8\n");
  ASSERT_EQ(zipnt({"-q", "tul1996", latin1, utf8}).exit_code, 0);
  RunResult r = run({"python3", "-c",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "for i in z.infolist():\n"
                     "    print(i.flag_bits & 0x800, i.filename.encode('cp437' if not i.flag_bits & 0x800 else 'utf-8').hex())\n",
                     dir_ / "tul1996.zip"},
                    in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0 636166e92e6c6f67\n2048 636166c3a92e6c6f67\n");
  r = run({"bsdtar", "-tf", dir_ / "tul1996.zip"}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(utf8), std::string::npos) << r.out;
  EXPECT_EQ(zipnt({"-p", "tul1996", latin1}).out, "latin-1\n");
  r = run({"unzip", "-t", dir_ / "tul1996.zip"}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// The same log at the same level gives the same entry headers on one
// thread and on four: only the compressed size may differ, as the
// compressed data does.
TEST_F(GuardedArchiveTest, EntryHeadersDoNotDependOnTheNumberOfThreads) {
  write_file(dir_ / "tul0305.log", sample_log(12 << 20, 7));
  for (const char* threads : {"1", "4"}) {
    RunResult r = zipnt({"-q", "-j", threads, std::string("j") + threads, "tul0305.log"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Each header with its compressed size blanked.
  auto headers = [&](const std::string& archive) {
    RunResult r = run({"python3", "-c",
                       "import struct, sys, zipfile\n"
                       "data = open(sys.argv[1], 'rb').read()\n"
                       "i = zipfile.ZipFile(sys.argv[1]).infolist()[0]\n"
                       "local = bytearray(data[i.header_offset:i.header_offset + 30 + 11 + 9])\n"
                       "local[18:22] = b'....'\n"
                       "cd = data.find(b'PK\\x01\\x02')\n"
                       "central = bytearray(data[cd:cd + 46 + 11 + 9])\n"
                       "central[20:24] = b'....'\n"
                       "print(local.hex(), central.hex())\n",
                       archive});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const std::string one = headers(dir_ / "j1.zip"), four = headers(dir_ / "j4.zip");
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, four);
}

}  // namespace
