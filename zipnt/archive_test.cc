// Storing under failure: every write, sync and truncation in turn is made to
// fail, and the archive must then be as it was (once the next run has rolled
// back what the failed one left), with every source still in place.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "journal.h"
#include "little_endian.h"
#include "salvage.h"
#include "support.h"
#include "zip_index.h"

namespace zipnt {
namespace {

using namespace testing_support;

enum class Call { kWrite, kSync };

// Fails the Nth call of one kind with a chosen error, and every truncation
// when `undo_fails` (so that rolling back fails too and is left to the next
// run).
struct Fault {
  Call call = Call::kWrite;
  int at = 0;
  fs::Error error = fs::Error::kIo;
  bool undo_fails = false;
  int seen = 0;

  bool hit(Call c) { return c == call && ++seen == at; }
} fault;

fs::Result faulty_write(const fs::File& f, const void* data, size_t size, uint64_t offset) {
  if (fault.hit(Call::kWrite)) return fs::Result{fault.error, 0};
  return fs::kPlatformCalls.write_at(f, data, size, offset);
}
fs::Result faulty_sync(const fs::File& f) {
  if (fault.hit(Call::kSync)) return fs::Result{fault.error, 0};
  return fs::kPlatformCalls.sync(f);
}
fs::Result faulty_sync_dir(const std::string& folder) {
  if (fault.hit(Call::kSync)) return fs::Result{fault.error, 0};
  return fs::kPlatformCalls.sync_dir(folder);
}
fs::Result faulty_truncate(const fs::File& f, uint64_t length) {
  if (fault.undo_fails) return fs::Result{fs::Error::kIo, 0};
  return fs::kPlatformCalls.truncate(f, length);
}

void inject(const Fault& f) {
  fault = f;
  fs::calls.write_at = faulty_write;
  fs::calls.sync = faulty_sync;
  fs::calls.sync_dir = faulty_sync_dir;
  fs::calls.truncate = faulty_truncate;
}

struct FaultCase {
  const char* label;
  Call call;
  fs::Error error;
  bool undo_fails;
  unsigned threads;  // 1: deflated as one stream; more: the larger logs on several threads
};

class ArchiveFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { fs::calls = fs::kPlatformCalls; }

  AddOptions options(std::vector<std::string> files) {
    AddOptions o;
    o.archive = dir_ / "tul1996.zip";
    o.files = std::move(files);
    o.move = true;
    o.quiet = true;
    o.threads = GetParam().threads;
    return o;
  }

  // What the next run does first: open the archive under its lock, rolling
  // back a hot journal.
  void recover() {
    if (!exists(dir_ / "tul1996.zip")) return;
    LockedArchive archive;
    Status status = open_locked(dir_ / "tul1996.zip", false, 0, &archive);
    ASSERT_TRUE(status.ok()) << status.reason;
  }

  ZipIndex index_of(const std::string& path) {
    ZipIndex index;
    fs::File file;
    EXPECT_TRUE(fs::open(path, fs::Access::kRead, &file).ok());
    Status status = from_zip_error(read_index(file, &index));
    EXPECT_TRUE(status.ok()) << status.reason;
    return index;
  }

  TempDir dir_;
};

TEST_P(ArchiveFaultTest, FailedAppendLeavesArchiveAsItWas) {
  // On several threads the second update's larger log is cut into blocks.
  const size_t scale = GetParam().threads > 1 ? 8 : 1;
  const std::string first = sample_log(scale * (300 << 10), 1),
                    second = sample_log(scale * (700 << 10), 2);
  write_file(dir_ / "tul0305.log", first);
  ASSERT_TRUE(add_files(options({dir_ / "tul0305.log"}), stdout).ok());
  const std::string original = read_file(dir_ / "tul1996.zip");
  const uint64_t original_cd = index_of(dir_ / "tul1996.zip").cd_offset;

  for (int at = 1;; ++at) {
    SCOPED_TRACE("failing call " + std::to_string(at));
    write_file(dir_ / "tul0306.log", second);
    write_file(dir_ / "tul0307.log", first + second);
    inject(Fault{GetParam().call, at, GetParam().error, GetParam().undo_fails, 0});
    Status status = add_files(options({dir_ / "tul0306.log", dir_ / "tul0307.log"}), stdout);
    fs::calls = fs::kPlatformCalls;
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
      ASSERT_EQ(GetParam().call, Call::kSync);
      EXPECT_EQ(now.compare(0, original_cd, original, 0, original_cd), 0);
      ASSERT_EQ(index_of(dir_ / "tul1996.zip").entries.size(), 3u);
      write_file(dir_ / "tul1996.zip", original);
    }
  }
}

TEST_P(ArchiveFaultTest, FailedCreationLeavesNoArchive) {
  const std::string log = sample_log((GetParam().threads > 1 ? 16 : 1) * (500 << 10), 3);
  for (int at = 1;; ++at) {
    SCOPED_TRACE("failing call " + std::to_string(at));
    write_file(dir_ / "tul0305.log", log);
    inject(Fault{GetParam().call, at, GetParam().error, GetParam().undo_fails, 0});
    Status status = add_files(options({dir_ / "tul0305.log"}), stdout);
    fs::calls = fs::kPlatformCalls;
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
      ASSERT_EQ(GetParam().call, Call::kSync);
      EXPECT_EQ(index_of(dir_ / "tul1996.zip").entries.size(), 1u);
      ::unlink((dir_ / "tul1996.zip").c_str());
    }
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul0305.log"});
  }
}

INSTANTIATE_TEST_SUITE_P(EachCall, ArchiveFaultTest,
                         ::testing::Values(FaultCase{"DiskFull", Call::kWrite, fs::Error::kNoSpace, false, 1},
                                           FaultCase{"WriteError", Call::kWrite, fs::Error::kIo, false, 1},
                                           FaultCase{"SyncError", Call::kSync, fs::Error::kIo, false, 1},
                                           FaultCase{"DiskFullAndRollbackFails", Call::kWrite,
                                                     fs::Error::kNoSpace, true, 1},
                                           FaultCase{"DiskFullOnFourThreads", Call::kWrite,
                                                     fs::Error::kNoSpace, false, 4},
                                           FaultCase{"WriteErrorOnFourThreads", Call::kWrite,
                                                     fs::Error::kIo, false, 4}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) {
                           return std::string(p.param.label);
                         });

// A read that fails in any compressing thread fails the whole update, which
// is rolled back: every read in turn is made to fail.
std::atomic<int> reads_seen{0};
std::atomic<int> failing_read{0};

fs::Result failing_read_at(const fs::File& f, void* data, size_t size, uint64_t offset,
                           size_t* got) {
  if (++reads_seen == failing_read) return fs::Result{fs::Error::kIo, EIO};
  return fs::kPlatformCalls.read_at(f, data, size, offset, got);
}

TEST(ParallelStoreTest, AFailedReadInAnyThreadRollsTheUpdateBack) {
  TempDir dir;
  const std::string archive = dir / "tul1996.zip", log = dir / "tul0306.log";
  const std::string first = sample_log(64 << 10, 1), second = sample_log(6 << 20, 2);
  write_file(dir / "tul0305.log", first);
  AddOptions o;
  o.archive = archive;
  o.files = {dir / "tul0305.log"};
  o.quiet = true;
  o.threads = 4;
  ASSERT_TRUE(add_files(o, stdout).ok());
  const std::string original = read_file(archive);
  o.files = {log};
  write_file(log, second);
  for (int at = 1;; ++at) {
    SCOPED_TRACE("failing read " + std::to_string(at));
    reads_seen = 0;
    failing_read = at;
    fs::calls.read_at = failing_read_at;
    Status status = add_files(o, stdout);
    fs::calls = fs::kPlatformCalls;
    if (reads_seen < at) {
      ASSERT_TRUE(status.ok()) << status.reason;
      break;
    }
    ASSERT_FALSE(status.ok());
    LockedArchive opened;
    ASSERT_TRUE(open_locked(archive, false, 0, &opened).ok());
    opened.file.close();
    EXPECT_EQ(read_file(archive), original);
    EXPECT_EQ(read_file(log), second);
  }
  RunResult unzip = run({"unzip", "-p", archive, "tul0306.log"});
  EXPECT_EQ(unzip.exit_code, 0);
  EXPECT_EQ(unzip.out, second);
}

// Whoever may rename files in the archive's folder (its owner, a group that
// may write it; here the hook) gives the temporary's name to a file of
// theirs just before it is renamed into place.  What the rename put under
// the archive's name is then not what was written: the run fails with 12,
// nothing counts as stored, and -m keeps every file.
void swap_temporary(const std::string& from) {
  ASSERT_EQ(::rename(from.c_str(), (from + ".stolen").c_str()), 0);
  write_file(from, "theirs\n");
}
fs::Result swap_then_rename_in(const fs::Folder& from_at, const std::string& from,
                               const fs::Folder& to_at, const std::string& to) {
  swap_temporary(from_at.path_of(from));
  return fs::kPlatformCalls.rename_in(from_at, from, to_at, to);
}
fs::Result swap_then_rename_replace_in(const fs::Folder& from_at, const std::string& from,
                                       const fs::Folder& to_at, const std::string& to) {
  swap_temporary(from_at.path_of(from));
  return fs::kPlatformCalls.rename_replace_in(from_at, from, to_at, to);
}

TEST(PublishTest, TemporarySwappedBeforeItsRenameIsNeverTakenForTheArchive) {
  const struct {
    const char* label;
    bool existing;  // an archive readable by all is there: a private log has it written anew
    bool salvage;   // -F of that archive
  } cases[] = {{"NewArchive", false, false}, {"WrittenAnew", true, false}, {"Salvaged", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string archive = dir / "tul1996.zip", log = dir / "tul0306.log";
    AddOptions o;
    o.archive = archive;
    o.quiet = true;
    o.move = true;
    if (c.existing) {
      write_file(dir / "tul0305.log", "yesterday\n", 0644);
      o.files = {dir / "tul0305.log"};
      ASSERT_TRUE(add_files(o, stdout).ok());
    }
    write_file(log, "today\n", 0600);
    o.files = {log};
    fs::calls = fs::kPlatformCalls;
    fs::calls.rename_in = swap_then_rename_in;
    fs::calls.rename_replace_in = swap_then_rename_replace_in;
    Status status = c.salvage ? salvage(archive, dir / "salvaged.zip", 0, stdout)
                              : add_files(o, stdout);
    fs::calls = fs::kPlatformCalls;
    EXPECT_EQ(status.code, kUntrusted) << status.reason;
    EXPECT_NE(status.reason.find("is not the file written"), std::string::npos) << status.reason;
    EXPECT_EQ(read_file(log), "today\n");
    EXPECT_EQ(read_file(c.salvage ? dir / "salvaged.zip" : archive), "theirs\n");
  }
}

}  // namespace
}  // namespace zipnt
