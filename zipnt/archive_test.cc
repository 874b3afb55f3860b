// Storing under failure: every write, sync and truncation in turn is made to
// fail, and the archive must then be as it was (once the next run has rolled
// back what the failed one left), with every source still in place.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "journal.h"
#include "support.h"
#include "sys.h"
#include "zip_index.h"

namespace zipnt {
namespace {

using namespace testing_support;

enum class Call { kPwrite, kFsync };

// Fails the Nth call of one kind with a chosen errno, and every truncation
// when `undo_fails` (so that rolling back fails too and is left to the next
// run).
struct Fault {
  Call call = Call::kPwrite;
  int at = 0;
  int err = EIO;
  bool undo_fails = false;
  int seen = 0;

  bool hit(Call c) { return c == call && ++seen == at; }
} fault;

ssize_t faulty_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (fault.hit(Call::kPwrite)) return errno = fault.err, -1;
  return kRealSysCalls.pwrite(fd, buf, count, offset);
}
int faulty_fsync(int fd) {
  if (fault.hit(Call::kFsync)) return errno = fault.err, -1;
  return kRealSysCalls.fsync(fd);
}
int faulty_ftruncate(int fd, off_t length) {
  if (fault.undo_fails) return errno = EIO, -1;
  return kRealSysCalls.ftruncate(fd, length);
}

struct FaultCase {
  const char* label;
  Call call;
  int err;
  bool undo_fails;
};

class ArchiveFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { sys = kRealSysCalls; }

  AddOptions options(std::vector<std::string> files) {
    AddOptions o;
    o.archive = dir_ / "tul1996.zip";
    o.files = std::move(files);
    o.move = true;
    o.quiet = true;
    return o;
  }

  // What the next run does first: open the archive under its lock, rolling
  // back a hot journal.
  void recover() {
    if (!exists(dir_ / "tul1996.zip")) return;
    LockedArchive archive;
    Status status = open_locked(dir_ / "tul1996.zip", false, &archive);
    ASSERT_TRUE(status.ok()) << status.reason;
  }

  ZipIndex index_of(const std::string& path) {
    ZipIndex index;
    int fd = ::open(path.c_str(), O_RDONLY);
    Status status = read_index(fd, path, &index);
    ::close(fd);
    EXPECT_TRUE(status.ok()) << status.reason;
    return index;
  }

  TempDir dir_;
};

TEST_P(ArchiveFaultTest, FailedAppendLeavesArchiveAsItWas) {
  const std::string first = sample_log(300 << 10, 1), second = sample_log(700 << 10, 2);
  write_file(dir_ / "tul0305.log", first);
  ASSERT_TRUE(add_files(options({dir_ / "tul0305.log"}), stdout).ok());
  const std::string original = read_file(dir_ / "tul1996.zip");
  const uint64_t original_cd = index_of(dir_ / "tul1996.zip").cd_offset;

  for (int at = 1;; ++at) {
    SCOPED_TRACE("failing call " + std::to_string(at));
    write_file(dir_ / "tul0306.log", second);
    write_file(dir_ / "tul0307.log", first + second);
    fault = Fault{GetParam().call, at, GetParam().err, GetParam().undo_fails, 0};
    sys = {faulty_pwrite, faulty_fsync, faulty_ftruncate};
    Status status = add_files(options({dir_ / "tul0306.log", dir_ / "tul0307.log"}), stdout);
    sys = kRealSysCalls;
    if (status.ok()) {
      // Every call of this kind succeeded, or only the best-effort sync of a
      // source's folder after its removal failed.
      EXPECT_EQ(index_of(dir_ / "tul1996.zip").entries.size(), 3u);
      EXPECT_FALSE(exists(dir_ / "tul0306.log"));
      EXPECT_FALSE(exists(dir_ / "tul0307.log"));
      if (fault.seen < at) break;
      write_file(dir_ / "tul1996.zip", original);
      continue;
    }
    ASSERT_GE(fault.seen, at) << "failed with no fault: " << status.reason;
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code, kWriteFailed) << status.reason;
    recover();
    EXPECT_FALSE(exists(journal_path(dir_ / "tul1996.zip")));
    EXPECT_EQ(read_file(dir_ / "tul0306.log"), second);
    EXPECT_EQ(read_file(dir_ / "tul0307.log"), first + second);
    const std::string now = read_file(dir_ / "tul1996.zip");
    if (now != original) {
      // Only a failed sync of the folder after the journal was removed can
      // leave the update in: then it is whole, and the sources are kept.
      ASSERT_EQ(GetParam().call, Call::kFsync);
      EXPECT_EQ(now.compare(0, original_cd, original, 0, original_cd), 0);
      ASSERT_EQ(index_of(dir_ / "tul1996.zip").entries.size(), 3u);
      write_file(dir_ / "tul1996.zip", original);
    }
  }
}

TEST_P(ArchiveFaultTest, FailedCreationLeavesNoArchive) {
  const std::string log = sample_log(500 << 10, 3);
  for (int at = 1;; ++at) {
    SCOPED_TRACE("failing call " + std::to_string(at));
    write_file(dir_ / "tul0305.log", log);
    fault = Fault{GetParam().call, at, GetParam().err, GetParam().undo_fails, 0};
    sys = {faulty_pwrite, faulty_fsync, faulty_ftruncate};
    Status status = add_files(options({dir_ / "tul0305.log"}), stdout);
    sys = kRealSysCalls;
    if (status.ok()) {
      EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul1996.zip"});
      if (fault.seen < at) break;
      ::unlink((dir_ / "tul1996.zip").c_str());
      continue;
    }
    ASSERT_GE(fault.seen, at) << "failed with no fault: " << status.reason;
    EXPECT_EQ(status.code, kWriteFailed) << status.reason;
    EXPECT_EQ(read_file(dir_ / "tul0305.log"), log);
    if (exists(dir_ / "tul1996.zip")) {
      // Linked into place, but its folder could not be synced: it is whole.
      ASSERT_EQ(GetParam().call, Call::kFsync);
      EXPECT_EQ(index_of(dir_ / "tul1996.zip").entries.size(), 1u);
      ::unlink((dir_ / "tul1996.zip").c_str());
    }
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul0305.log"});
  }
}

INSTANTIATE_TEST_SUITE_P(EachCall, ArchiveFaultTest,
                         ::testing::Values(FaultCase{"DiskFull", Call::kPwrite, ENOSPC, false},
                                           FaultCase{"WriteError", Call::kPwrite, EIO, false},
                                           FaultCase{"SyncError", Call::kFsync, EIO, false},
                                           FaultCase{"DiskFullAndRollbackFails", Call::kPwrite,
                                                     ENOSPC, true}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                           return std::string(p.param.label);
                         });

// Journals that must not be rolled back: one written only in part (its
// writer died before touching the archive), and one left by another file of
// the archive's name.
TEST(JournalRecoveryTest, IncompleteOrForeignJournalIsDiscarded) {
  TempDir dir;
  const std::string archive = dir / "tul1996.zip";
  write_file(dir / "tul0305.log", sample_log(10000));
  AddOptions o;
  o.archive = archive;
  o.files = {dir / "tul0305.log"};
  o.quiet = true;
  ASSERT_TRUE(add_files(o, stdout).ok());
  const std::string original = read_file(archive);

  // A real journal, taken just before an append (and read before the
  // update it belongs to is rolled back and the journal removed), then
  // spoilt two ways.
  std::string journal;
  {
    Fd fd(::open(archive.c_str(), O_RDWR));
    Journal update;
    ASSERT_TRUE(update.begin(archive, fd.get(), 100, original.size()).ok());
    journal = read_file(journal_path(archive));
  }
  ASSERT_FALSE(exists(journal_path(archive)));
  for (const std::string& spoilt :
       {journal.substr(0, journal.size() - 1), journal.substr(0, 20),
        journal.substr(0, 16) + std::string(8, 'x') + journal.substr(24)}) {
    write_file(journal_path(archive), spoilt);
    LockedArchive locked;
    ASSERT_TRUE(open_locked(archive, false, &locked).ok());
    EXPECT_FALSE(exists(journal_path(archive)));
    EXPECT_EQ(read_file(archive), original);
  }

  // The intact journal does roll back: what followed offset 100 is restored.
  std::string damaged = original.substr(0, 100) + "partial append";
  write_file(archive, damaged);
  // Same inode: write_file truncates in place.
  write_file(journal_path(archive), journal);
  LockedArchive locked;
  ASSERT_TRUE(open_locked(archive, false, &locked).ok());
  EXPECT_FALSE(exists(journal_path(archive)));
  EXPECT_EQ(read_file(archive), original);
}

}  // namespace
}  // namespace zipnt
