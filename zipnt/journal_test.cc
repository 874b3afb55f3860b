// Recovery from the journal an interrupted update left: which journals are
// applied, which are removed, and which are kept with the archive left alone.
#include "journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "archive.h"
#include "little_endian.h"
#include "support.h"
#include "zip_index.h"
#include "zip_writer.h"

namespace zipnt {
namespace {

using namespace testing_support;

const uint64_t kGarbage = 5000;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "tul0305.log", sample_log(20000));
    AddOptions o;
    o.archive = archive_;
    o.files = {dir_ / "tul0305.log"};
    o.quiet = true;
    ASSERT_TRUE(add_files(o, stdout).ok());
    original_ = read_file(archive_);
    fs::File file;
    ASSERT_TRUE(fs::open(archive_, fs::Access::kRead, &file).ok());
    ZipIndex index;
    ASSERT_TRUE(read_index(file, &index).ok());
    cd_offset_ = index.cd_offset;
    EntryMeta next;
    next.name = "tul0306.log";
    first_ = first_local_header_bytes(next, cd_offset_);
  }
  void TearDown() override { fs::calls = fs::kPlatformCalls; }

  // An update that died after writing over the index: a whole journal, and
  // garbage from the old index on.  Done in a child that ends without
  // unwinding, as a crash would.
  void crash_mid_update(const std::string& archive) {
    pid_t pid = ::fork();
    if (pid == 0) {
      fs::File file;
      if (!fs::open(archive, fs::Access::kReadWrite, &file).ok()) ::_exit(1);
      Journal journal(file);
      std::string junk = first_ + std::string(kGarbage, 'j');
      bool ok = journal.begin(cd_offset_, original_.size(), first_, saved()).ok() &&
                journal.write(junk.data(), junk.size(), cd_offset_).ok();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_NE(read_file(archive), original_);
  }

  // What an update saves: the archive from its index on.
  std::string saved() const { return original_.substr(static_cast<size_t>(cd_offset_)); }

  Status recover_now(const std::string& archive) {
    LockedArchive locked;
    return open_locked(archive, false, 0, &locked);
  }

  TempDir dir_;
  const std::string archive_ = dir_ / "tul1996.zip";
  const std::string journal_ = journal_path(archive_);
  std::string original_;
  uint64_t cd_offset_ = 0;
  std::string first_;  // what the update of crash_mid_update writes first
};

TEST_F(JournalTest, WholeJournalRollsBackWhereverTheArchiveWasCopied) {
  crash_mid_update(archive_);
  // Copied with its journal, as a restore from backup does: other inode
  // numbers, same contents.
  TempDir copy;
  ASSERT_EQ(run({"cp", "-a", archive_, journal_, copy.path()}).exit_code, 0);
  for (const std::string& archive : {copy / "tul1996.zip", archive_}) {
    SCOPED_TRACE(archive);
    Status status = recover_now(archive);
    ASSERT_TRUE(status.ok()) << status.reason;
    EXPECT_EQ(read_file(archive), original_);
    EXPECT_FALSE(exists(journal_path(archive)));
  }
}

TEST_F(JournalTest, JournalWrittenOnlyInPartIsRemoved) {
  // Cut at every interesting length: the header, the middle of the saved
  // bytes, one byte short.
  fs::File file;
  ASSERT_TRUE(fs::open(archive_, fs::Access::kReadWrite, &file).ok());
  std::string whole;
  {
    Journal journal(file);
    ASSERT_TRUE(journal.begin(cd_offset_, original_.size(), first_, saved()).ok());
    whole = read_file(journal_);
  }
  for (size_t length : {size_t(0), size_t(20), size_t(48), whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(length);
    write_file(journal_, whole.substr(0, length), 0600);
    Recovery found;
    ASSERT_TRUE(recover(file, true, &found).ok());
    EXPECT_EQ(found, Recovery::kRemovedIncomplete);
    EXPECT_FALSE(exists(journal_));
    EXPECT_EQ(read_file(archive_), original_);
  }
}

// A journal that is kept: the run fails, the archive and journal stay
// exactly as they were.
struct KeptCase {
  const char* label;
  ExitCode code;
  std::function<void(const std::string& dir, const std::string& journal)> spoil;
};

class KeptJournalTest : public JournalTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptJournalTest, ArchiveAndJournalAreLeftAlone) {
  crash_mid_update(archive_);
  GetParam().spoil(dir_.path(), journal_);
  const std::string archive_before = read_file(archive_);
  struct stat before;
  ASSERT_EQ(::lstat(journal_.c_str(), &before), 0);
  Status status = recover_now(archive_);
  EXPECT_EQ(status.code, GetParam().code) << status.reason;
  EXPECT_EQ(read_file(archive_), archive_before);
  struct stat after;
  ASSERT_EQ(::lstat(journal_.c_str(), &after), 0) << "the journal was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Nothing is written to such an archive either.
  write_file(dir_ / "tul0306.log", "one more day\n");
  AddOptions o;
  o.archive = archive_;
  o.files = {dir_ / "tul0306.log"};
  o.quiet = true;
  EXPECT_EQ(add_files(o, stdout).code, GetParam().code);
  EXPECT_EQ(read_file(archive_), archive_before);
}

// Reads of the file with this inode fail with an I/O error.
uint64_t unreadable_inode = 0;
fs::Result fail_reading_one_file(const fs::File& f, void* data, size_t size, uint64_t offset,
                                 size_t* done) {
  fs::FileInfo i;
  if (fs::info(f, &i).ok() && i.inode == unreadable_inode) return fs::Result{fs::Error::kIo, EIO};
  return fs::kPlatformCalls.read_at(f, data, size, offset, done);
}

void rewrite_garbage_below(const std::string& dir, const std::string&) {
  // Another archive under the same name: its bytes before the saved range differ.
  std::string bytes = read_file(dir + "/tul1996.zip");
  bytes[40] ^= 1;
  write_file(dir + "/tul1996.zip", bytes);
}

// Another update's entry where this update's first bytes should be.
void another_update_at_the_offset(const std::string& dir, const std::string&) {
  std::string bytes = read_file(dir + "/tul1996.zip");
  // crash_mid_update wrote its first bytes where the old directory began.
  const size_t at = bytes.find("tul0306.log") - 30;
  EntryMeta other;
  other.name = "tul0307.log";
  const std::string first = first_local_header_bytes(other, at);
  bytes.replace(at, first.size(), first);
  write_file(dir + "/tul1996.zip", bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, KeptJournalTest,
    ::testing::Values(
        KeptCase{"ForAnotherArchive", kBadArchive, rewrite_garbage_below},
        KeptCase{"ForAnotherUpdate", kBadArchive, another_update_at_the_offset},
        KeptCase{"HardLinked", kUntrusted,
                 [](const std::string& dir, const std::string& j) {
                   ASSERT_EQ(::link(j.c_str(), (dir + "/second-name").c_str()), 0);
                 }},
        KeptCase{"WritableByOthers", kUntrusted,
                 [](const std::string&, const std::string& j) { ::chmod(j.c_str(), 0666); }},
        KeptCase{"OwnedByAnotherUser", kUntrusted,
                 [](const std::string&, const std::string& j) {
                   ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0);
                 }},
        KeptCase{"SymbolicLink", kUntrusted,
                 [](const std::string& dir, const std::string& j) {
                   ASSERT_EQ(::rename(j.c_str(), (dir + "/elsewhere").c_str()), 0);
                   ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), j.c_str()), 0);
                 }},
        KeptCase{"Fifo", kUntrusted,
                 [](const std::string&, const std::string& j) {
                   ASSERT_EQ(::unlink(j.c_str()), 0);
                   ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0);
                 }},
        KeptCase{"ReadError", kBadArchive,
                 [](const std::string&, const std::string& j) {
                   struct stat st;
                   ASSERT_EQ(::stat(j.c_str(), &st), 0);
                   unreadable_inode = st.st_ino;
                   fs::calls.read_at = fail_reading_one_file;
                 }}),
    [](const ::testing::TestParamInfo<KeptCase>& p) { return std::string(p.param.label); });

// Journals of the older formats, bound by device and inode or by an
// anchor that an empty archive shares with every file: never applied, even
// to the very file they were written for.
TEST_F(JournalTest, OlderJournalsAreKept) {
  struct stat st;
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  const std::string saved = original_.substr(cd_offset_);
  for (bool same_file : {true, false}) {
    SCOPED_TRACE(same_file);
    std::string j(48, '\0');
    unsigned char* h = reinterpret_cast<unsigned char*>(&j[0]);
    std::memcpy(h, "zipntJ1\n", 8);
    put_le(h + 8, st.st_dev, 8);
    put_le(h + 16, same_file ? st.st_ino : st.st_ino + 1, 8);
    put_le(h + 24, original_.size(), 8);
    put_le(h + 32, cd_offset_, 8);
    put_le(h + 40, crc_of(saved), 4);
    put_le(h + 44, ::crc32(0, h, 44), 4);
    j += saved;
    std::string damaged = original_.substr(0, cd_offset_) + "partial append";
    FILE* f = std::fopen(archive_.c_str(), "w");  // same inode
    std::fwrite(damaged.data(), 1, damaged.size(), f);
    std::fclose(f);
    write_file(journal_, j, 0600);
    Status status = recover_now(archive_);
    EXPECT_EQ(status.code, kBadArchive) << status.reason;
    EXPECT_NE(status.reason.find("older zipnt"), std::string::npos) << status.reason;
    EXPECT_TRUE(exists(journal_));
    EXPECT_EQ(read_file(archive_), damaged);
    ::unlink(journal_.c_str());
    write_file(archive_, original_);
  }
}

// A journal whose header claims what no update writes, its checksums
// right: kept, the archive left alone.
struct ForgedCase {
  const char* label;
  std::function<void(std::string* journal, const std::string& archive, uint64_t cd_offset)> forge;
  const char* reason;
};

class ForgedJournalTest : public JournalTest, public ::testing::WithParamInterface<ForgedCase> {};

// The journal's fields as the header has them, and the header rebuilt.
void set_field(std::string* j, size_t at, uint64_t value, int bytes) {
  put_le(reinterpret_cast<unsigned char*>(&(*j)[at]), value, bytes);
}
void seal(std::string* j) {
  unsigned char* h = reinterpret_cast<unsigned char*>(&(*j)[0]);
  put_le(h + 36, ::crc32(0, h + 48, static_cast<uInt>(j->size() - 48)), 4);
  put_le(h + 44, ::crc32(0, h, 44), 4);
}

TEST_P(ForgedJournalTest, IsKeptAndTheArchiveLeftAlone) {
  crash_mid_update(archive_);
  std::string j = read_file(journal_);
  const std::string archive_before = read_file(archive_);
  GetParam().forge(&j, archive_before, cd_offset_);
  seal(&j);
  write_file(journal_, j, 0600);
  Status status = recover_now(archive_);
  EXPECT_EQ(status.code, kBadArchive) << status.reason;
  EXPECT_NE(status.reason.find(GetParam().reason), std::string::npos) << status.reason;
  EXPECT_EQ(read_file(archive_), archive_before);
  EXPECT_EQ(read_file(journal_), j);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, ForgedJournalTest,
    ::testing::Values(
        // An anchor of nothing matches every file.
        ForgedCase{"EmptyAnchor",
                   [](std::string* j, const std::string&, uint64_t) {
                     set_field(j, 24, 0, 8);
                     set_field(j, 32, 0, 4);
                   },
                   "its anchor is not the one an update takes"},
        ForgedCase{"ShortAnchor",
                   [](std::string* j, const std::string& a, uint64_t c) {
                     set_field(j, 24, 16, 8);
                     set_field(j, 32, crc_of(a.substr(static_cast<size_t>(c) - 16, 16)), 4);
                   },
                   "its anchor is not the one an update takes"},
        // L = C: cuts the archive short at C.
        ForgedCase{"NothingSaved",
                   [](std::string* j, const std::string&, uint64_t c) {
                     const size_t first = le32(reinterpret_cast<const unsigned char*>(j->data()) + 40);
                     j->resize(48 + first);
                     set_field(j, 8, c, 8);
                   },
                   "it saves nothing"},
        ForgedCase{"SavedBytesAreNoIndex",
                   [](std::string* j, const std::string&, uint64_t) {
                     std::string& s = *j;
                     std::fill(s.end() - 22, s.end(), 'z');
                   },
                   "what it saved is not an archive's index"},
        ForgedCase{"FirstBytesAreNoLocalHeader",
                   [](std::string* j, const std::string&, uint64_t) { (*j)[48] = 'Q'; },
                   "it does not say what its update wrote"}),
    [](const ::testing::TestParamInfo<ForgedCase>& p) { return std::string(p.param.label); });

// Another user renames the journal away just before the commit removes it,
// and puts it back later: what comes back was invalidated by the commit,
// through the descriptor, and undoes nothing.
TEST_F(JournalTest, ACommittedJournalRenamedAwayUndoesNothing) {
  fs::File file;
  ASSERT_TRUE(fs::open(archive_, fs::Access::kReadWrite, &file).ok());
  const std::string update = first_ + "the new entry, then the index";
  {
    Journal journal(file);
    ASSERT_TRUE(journal.begin(cd_offset_, original_.size(), first_, saved()).ok());
    ASSERT_TRUE(journal.write(update.data(), update.size(), cd_offset_).ok());
    ASSERT_TRUE(journal.sync().ok());
    ASSERT_EQ(::rename(journal_.c_str(), (dir_ / "away").c_str()), 0);
    bool durable = false;
    Status status = from_zip_error(journal.commit(&durable));
    ASSERT_TRUE(status.ok()) << status.reason;
  }
  const std::string committed = read_file(archive_);
  ASSERT_NE(committed, original_);
  ASSERT_EQ(::rename((dir_ / "away").c_str(), journal_.c_str()), 0);
  Recovery found = Recovery::kNothing;
  ASSERT_TRUE(recover(file, true, &found).ok());
  EXPECT_EQ(found, Recovery::kRemovedIncomplete);
  EXPECT_EQ(read_file(archive_), committed);
  EXPECT_FALSE(exists(journal_));
}

// An end record hidden in the archive's comment sends a writer that looks
// for the end record itself below the saved range: the journal refuses that
// write and the update is undone.
TEST_F(JournalTest, WriteBelowTheSavedRangeIsRefusedAndUndone) {
  fs::File file;
  ASSERT_TRUE(fs::open(archive_, fs::Access::kReadWrite, &file).ok());
  Journal journal(file);
  ASSERT_TRUE(journal.begin(cd_offset_, original_.size(), first_, saved()).ok());
  std::string junk(16, 'x');
  EXPECT_EQ(from_zip_error(journal.write(junk.data(), junk.size(), cd_offset_ - 1)).code, kWriteFailed);
  EXPECT_EQ(from_zip_error(journal.write(junk.data(), junk.size(), 0)).code, kWriteFailed);
  EXPECT_EQ(read_file(archive_), original_);
  Journal not_begun(file);
  EXPECT_EQ(from_zip_error(not_begun.write(junk.data(), junk.size(), original_.size())).code,
            kWriteFailed);
}

}  // namespace
}  // namespace zipnt
