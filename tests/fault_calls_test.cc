// The calls of the file-system table beyond reading and writing: closing a
// file, listing a folder, asking who holds a lock.  zipnt_faulty fails
// each by name (fault_calls.cc: fail:NAME:N), and zipnt ends as it does
// without the fault, or as the failed call's own meaning says.
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

const std::string kLog = "tul0306.log";

// How many calls of `entry` a count file (ZIPNT_FAULT_COUNT) lists.
long calls_of(const std::string& counts, const std::string& entry) {
  std::istringstream lines(counts);
  std::string line, name;
  std::getline(lines, line);  // "CALLS SYNCS"
  long n = 0;
  while (lines >> name >> n)
    if (name == entry) return n;
  return 0;
}

class FaultCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(base_ / "tul0305.log", sample_log(30 << 10, 5));
    ASSERT_EQ(zipnt(base_.path(), {"-q", "-m", "tul1996", "tul0305.log"}).exit_code, 0);
    archive_ = read_file(base_ / "tul1996.zip");
    log_ = sample_log(40 << 10, 6);
  }

  RunResult zipnt(const std::string& dir, std::vector<std::string> args,
                  const std::vector<std::string>& env = {}, const char* program = ZIPNT_BIN) {
    args.insert(args.begin(), program);
    return run(args, {dir, env, ""});
  }

  // The day's log, and the archive unless `fresh`.
  void lay_out(const TempDir& dir, bool fresh) {
    write_file(dir / kLog, log_);
    if (!fresh) write_file(dir / "tul1996.zip", archive_);
  }

  // zipnt_faulty's -m of the day's log into tul1996, with `fault` (if any).
  RunResult store(const TempDir& dir, const std::string& fault) {
    std::vector<std::string> env;
    if (!fault.empty()) env.push_back("ZIPNT_FAULT=" + fault);
    return zipnt(dir.path(), {"-q", "-m", "tul1996", kLog}, env, ZIPNT_FAULTY_BIN);
  }

  TempDir base_;
  std::string archive_;
  std::string log_;
};

// The update is durable before any file is closed, so a close that fails
// changes nothing: every close of an append or a creation fails in turn,
// and each run ends 0, the log stored and removed, nothing said.
TEST_F(FaultCallsTest, AFailedCloseChangesNothing) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    TempDir counted;
    lay_out(counted, fresh);
    ASSERT_EQ(zipnt(counted.path(), {"-q", "-m", "tul1996", kLog},
                    {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (counted / "count")},
                    ZIPNT_FAULTY_BIN)
                  .exit_code,
              0);
    const long closes = calls_of(read_file(counted / "count"), "close");
    ASSERT_GT(closes, 0) << "no close went through the table";
    for (long n = 1; n <= closes; ++n) {
      SCOPED_TRACE("close " + std::to_string(n));
      TempDir dir;
      lay_out(dir, fresh);
      RunResult r = store(dir, "fail:close:" + std::to_string(n));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(exists(dir / kLog));
      EXPECT_TRUE(zipnt(dir.path(), {"-p", "tul1996", kLog}).out == log_);
      EXPECT_EQ(zipnt(dir.path(), {"-t", "-q", "tul1996"}).exit_code, 0);
      if (HasFailure()) return;
    }
  }
}

// The writeback of what is written is started every few MiB as a hint
// (fs::Writeback): a start that fails, each in turn, changes nothing for a
// creation, an append or a salvage's NEW, which end 0 and silent with the
// same archive, read whole by unzip.  Random bytes, so that the 20 MiB
// "log" is 20 MiB written.
TEST_F(FaultCallsTest, AFailedStartOfWritebackChangesNothing) {
  const std::string big = random_bytes(20 << 20, 8);
  TempDir source;
  write_file(source / kLog, big);
  ASSERT_EQ(zipnt(source.path(), {"-q", "whole", kLog}).exit_code, 0);
  const std::string whole = read_file(source / "whole.zip");
  const struct {
    const char* label;
    bool fresh;
    std::vector<std::string> args;
    const char* result;
  } kCases[] = {
      {"creation", true, {"-q", "-m", "tul1996", kLog}, "tul1996.zip"},
      {"append", false, {"-q", "-m", "tul1996", kLog}, "tul1996.zip"},
      {"salvage", true, {"-F", "whole.zip", "new.zip"}, "new.zip"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto lay = [&](const TempDir& dir) {
      write_file(dir / kLog, big);
      if (!c.fresh) write_file(dir / "tul1996.zip", archive_);
      write_file(dir / "whole.zip", whole);
    };
    TempDir counted;
    lay(counted);
    ASSERT_EQ(zipnt(counted.path(), c.args,
                    {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (counted / "count")},
                    ZIPNT_FAULTY_BIN)
                  .exit_code,
              0);
    const long starts = calls_of(read_file(counted / "count"), "start_writeback");
    ASSERT_GT(starts, 0) << "no writeback was started through the table";
    for (long n = 1; n <= starts; ++n) {
      SCOPED_TRACE("start " + std::to_string(n));
      TempDir dir;
      lay(dir);
      RunResult r = zipnt(dir.path(), c.args, {"ZIPNT_FAULT=fail:start_writeback:" + std::to_string(n)},
                          ZIPNT_FAULTY_BIN);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(run({"unzip", "-tqq", dir / c.result}, {}).exit_code, 0);
      EXPECT_EQ(run({"unzip", "-p", dir / c.result, kLog}, {}).out, big);
      if (HasFailure()) return;
    }
  }
}

// A large entry read by its block table (-t and -p on every core): a read
// that fails at any point is reported as a failed read, or, where the block
// it failed in is read again as one stream, the entry is read whole; -t
// never says "ok" for it unread, and -p writes nothing but the log's bytes.
TEST_F(FaultCallsTest, AFailedReadOfABlockIsReportedOrReadAgain) {
  TempDir dir;
  const std::string big = sample_log(3 << 20, 7);
  write_file(dir / "tul0307.log", big);
  ASSERT_EQ(zipnt(dir.path(), {"-q", "tul1996", "tul0307.log"}).exit_code, 0);
  const struct {
    const char* label;
    std::vector<std::string> args;
  } kReads[] = {{"-t", {"-t", "-q", "-j", "4", "tul1996"}}, {"-p", {"-p", "tul1996", "tul0307.log"}}};
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(zipnt(dir.path(), c.args, {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (dir / "count")},
                    ZIPNT_FAULTY_BIN)
                  .exit_code,
              0);
    const long reads = calls_of(read_file(dir / "count"), "read_at");
    ASSERT_GT(reads, 6) << "the blocks were not read through the table";
    for (long n = 1; n <= reads; ++n) {
      SCOPED_TRACE("read " + std::to_string(n));
      RunResult r = zipnt(dir.path(), c.args, {"ZIPNT_FAULT=fail:read_at:" + std::to_string(n)},
                          ZIPNT_FAULTY_BIN);
      if (r.exit_code != 0) {
        EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err, "");
      }
      if (std::string(c.label) == "-p") {
        EXPECT_TRUE(r.exit_code != 0 ? big.compare(0, r.out.size(), r.out) == 0 : r.out == big);
      }
      if (HasFailure()) return;
    }
  }
}

// -F of two long entries proven in pieces on four threads: a read that
// fails at any point, in a piece's proof or the scan, leaves that stream
// to the scan, which reads it again, or is reported: the run ends as it
// does without the fault, to the byte, or names the read it could not make.
TEST_F(FaultCallsTest, AFailedReadOfAPieceIsReadAgainOrReported) {
  TempDir dir;
  write_file(dir / "tul0301.log", sample_log(6 << 20, 21));
  write_file(dir / "tul0302.log", sample_log(6 << 20, 22));
  ASSERT_EQ(zipnt(dir.path(), {"-q", "whole", "tul0301.log", "tul0302.log"}).exit_code, 0);
  const std::string whole = read_file(dir / "whole.zip");
  // Long enough to be cut into pieces (of 256 KiB of the file).
  ASSERT_GT(whole.find("PK\x03\x04", 4), size_t{3} << 18);
  write_file(dir / "tul2026.zip", whole.substr(0, whole.find("PK\x01\x02")));  // the index cut away
  const std::vector<std::string> args = {"-F", "-j", "4", "tul2026", "new"};
  RunResult plain = zipnt(dir.path(), args, {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (dir / "count")},
                          ZIPNT_FAULTY_BIN);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::string made = read_file(dir / "new.zip");
  const long reads = calls_of(read_file(dir / "count"), "read_at");
  ASSERT_GT(reads, 20) << "the pieces were not read through the table";
  for (long n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    std::remove((dir / "new.zip").c_str());
    RunResult r = zipnt(dir.path(), args, {"ZIPNT_FAULT=fail:read_at:" + std::to_string(n)},
                        ZIPNT_FAULTY_BIN);
    if (r.exit_code == 0) {
      EXPECT_EQ(r.out, plain.out);
      EXPECT_TRUE(read_file(dir / "new.zip") == made) << "another new archive";
    } else {
      EXPECT_NE((r.out + r.err).find("cannot read"), std::string::npos) << r.out << r.err;
    }
    if (HasFailure()) return;
  }
}

// The scan for what dead runs left lists the archive's folder: when the
// listing fails, nothing is removed and the update goes on.  The next run
// that can list the folder removes the leftover.
TEST_F(FaultCallsTest, AFailedListingRemovesNoLeftover) {
  const std::string leftover = "tul1996.zip.zipnt-AbC123";
  TempDir dir;
  lay_out(dir, false);
  write_file(dir / leftover, "left by a run that died\n");
  ASSERT_EQ(run({"touch", "-d", "10 minutes ago", dir / leftover}).exit_code, 0);

  RunResult r = store(dir, "fail:list_dir_in:1");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exists(dir / leftover));

  write_file(dir / "tul0307.log", "the next day\n");
  r = zipnt(dir.path(), {"-q", "-m", "tul1996", "tul0307.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "zipnt: " + leftover + ": removed, left by a run that did not finish\n");
  EXPECT_FALSE(exists(dir / leftover));
}

// A wait for another process's lock is announced with its holder; when the
// holder cannot be found out, with "another run".
TEST_F(FaultCallsTest, AFailedLookupOfTheLockHolderLeavesItUnnamed) {
  const struct {
    const char* fault;
    const char* says;
  } cases[] = {
      {"", "zipnt: tul1996.zip: waiting for the lock held by process "},
      {"fail:lock_holder:1", "zipnt: tul1996.zip: waiting for the lock held by another run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    lay_out(dir, false);
    const pid_t holder = start({"flock", "-x", dir / "tul1996.zip", "sleep", "60"});
    for (int i = 0; i < 200 && run({"flock", "-n", "-x", dir / "tul1996.zip", "true"}).exit_code == 0; ++i)
      ::usleep(10000);
    std::vector<std::string> env;
    if (*c.fault != '\0') env.push_back(std::string("ZIPNT_FAULT=") + c.fault);
    RunResult r = zipnt(dir.path(), {"-q", "-m", "-w", "2", "tul1996", kLog}, env, ZIPNT_FAULTY_BIN);
    ::kill(holder, SIGKILL);
    wait_for(holder);
    EXPECT_EQ(r.exit_code, 11) << r.err;
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_TRUE(exists(dir / kLog));
  }
}

}  // namespace
