// Crash points, deterministically: zipnt is killed, or a call fails, or
// power is lost, at every file-system call of an append, a creation and a
// recovery in turn.  After each, the next zipnt run must find the old
// archive or the new one, and every log's bytes must exist whole in the
// archive, as a file, or both.  Both outcomes must occur across a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace testing_support;

const std::vector<std::string> kLogs = {"tul0306.log", "tul0307.log"};

class CrashTest : public ::testing::Test {
 protected:
  // The logs of the day: small ones, or (`large`) ones that are compressed
  // on several threads, whose reads then come in no fixed order.
  explicit CrashTest(bool large = false) : large_(large) {}

  void SetUp() override {
    if (large_)
      logs_ = {sample_log(4 << 20, 6), sample_log((4 << 20) + (300 << 10), 7)};
    else
      logs_ = {sample_log(40 << 10, 6), sample_log(70 << 10, 7)};
    write_file(base_ / "tul0305.log", sample_log(30 << 10, 5));
    ASSERT_EQ(run({ZIPNT_BIN, "-q", "-m", "tul1996", "tul0305.log"}, in(base_.path())).exit_code, 0);
    archive_ = read_file(base_ / "tul1996.zip");
  }

  static RunOptions in(const std::string& dir, const std::string& fault = "") {
    RunOptions o;
    o.cwd = dir;
    if (!fault.empty()) o.env = {"ZIPNT_FAULT=" + fault};
    return o;
  }

  // A folder as the day begins: the logs, and the archive unless `fresh`.
  void lay_out(const TempDir& dir, bool fresh) {
    for (size_t i = 0; i < kLogs.size(); ++i) write_file(dir / kLogs[i], logs_[i]);
    if (!fresh) write_file(dir / "tul1996.zip", archive_);
  }

  std::vector<std::string> store_command() const {
    std::vector<std::string> argv = {ZIPNT_FAULTY_BIN, "-q", "-m", "-j", large_ ? "3" : "1",
                                     "tul1996"};
    argv.insert(argv.end(), kLogs.begin(), kLogs.end());
    return argv;
  }

  RunResult store(const TempDir& dir, const std::string& fault) {
    return run(store_command(), in(dir.path(), fault));
  }


  // The calls and syncs that the store makes in a folder laid out afresh.
  std::pair<long, long> count(bool fresh) {
    TempDir dir;
    lay_out(dir, fresh);
    RunOptions o = in(dir.path(), "count");
    o.env.push_back("ZIPNT_FAULT_COUNT=" + (dir / "count"));
    RunResult r = run(store_command(), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    long calls = 0, syncs = 0;
    EXPECT_EQ(std::sscanf(read_file(dir / "count").c_str(), "%ld %ld", &calls, &syncs), 2);
    return {calls, syncs};
  }

  // What the next run finds: true when the update is in, false when the
  // archive is as it was (or, for a creation, there is none).  Fails the
  // test on anything else.
  bool check_after(const TempDir& dir, bool fresh) {
    RunResult t = run({ZIPNT_BIN, "-t", "-q", "tul1996"}, in(dir.path()));
    if (fresh && t.exit_code == 9) {
      EXPECT_FALSE(exists(dir / "tul1996.zip"));
    } else {
      EXPECT_EQ(t.exit_code, 0) << t.err;
    }
    EXPECT_FALSE(exists(dir / "tul1996.zip-journal"));
    int stored = 0;
    for (size_t i = 0; i < kLogs.size(); ++i) {
      RunResult p = run({ZIPNT_BIN, "-p", "tul1996", kLogs[i]}, in(dir.path()));
      bool in_archive = p.exit_code == 0;
      if (in_archive) {
        EXPECT_EQ(p.out, logs_[i]) << kLogs[i];
      }
      bool as_file = exists(dir / kLogs[i]);
      if (as_file) {
        EXPECT_EQ(read_file(dir / kLogs[i]), logs_[i]) << kLogs[i];
      }
      EXPECT_TRUE(in_archive || as_file) << kLogs[i] << " is lost";
      stored += in_archive;
    }
    EXPECT_TRUE(stored == 0 || stored == 2) << "the update is in part";
    if (stored == 0 && !fresh) {
      EXPECT_EQ(read_file(dir / "tul1996.zip"), archive_);
    }
    return stored == 2;
  }

  // Runs the store with `fault` at every call (or sync) from 1 to `last`,
  // checking each outcome; both outcomes must occur.
  void every_point(bool fresh, long last, const std::string& kind,
                   const std::string& suffix = "") {
    bool saw_old = false, saw_new = false;
    for (long n = 1; n <= last; ++n) {
      SCOPED_TRACE(kind + std::to_string(n) + suffix);
      TempDir dir;
      lay_out(dir, fresh);
      store(dir, kind + std::to_string(n) + suffix);
      (check_after(dir, fresh) ? saw_new : saw_old) = true;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }

  const bool large_;
  TempDir base_;
  std::string archive_;
  std::vector<std::string> logs_;
};

class ParallelCrashTest : public CrashTest {
 protected:
  ParallelCrashTest() : CrashTest(true) {}
};

TEST_F(CrashTest, KillAtEveryCall) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    every_point(fresh, count(fresh).first, "kill:");
  }
}

TEST_F(CrashTest, FailureAtEveryCall) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    every_point(fresh, count(fresh).first, "fail:");
  }
}

TEST_F(CrashTest, PowerLossAtEverySync) {
  for (bool fresh : {false, true}) {
    const long syncs = count(fresh).second;
    for (const char* seed : {":0", ":1", ":2", ":3", ":4", ":5"}) {
      SCOPED_TRACE(std::string(fresh ? "creation" : "append") + seed);
      every_point(fresh, syncs, "power:", seed);
    }
  }
}

// Compressed on three threads, the logs are read in no fixed order, so a
// kill at call N stops at another point from run to run; every one of them
// must still leave the old archive or the new one.
TEST_F(ParallelCrashTest, KillOrFailureAtEveryCall) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    const long calls = count(fresh).first;
    every_point(fresh, calls, "kill:");
    every_point(fresh, calls, "fail:");
  }
}

// A recovery killed at any call leaves a journal that the next run still
// rolls back.
TEST_F(CrashTest, KillDuringRecovery) {
  // An append killed once its journal is whole and the archive is being
  // written: the first kill that leaves a journal behind and the archive changed.
  const long calls = count(false).first;
  long hot = 0;
  for (long n = 1; n <= calls && hot == 0; ++n) {
    TempDir dir;
    lay_out(dir, false);
    store(dir, "kill:" + std::to_string(n));
    if (exists(dir / "tul1996.zip-journal") && read_file(dir / "tul1996.zip") != archive_) hot = n;
  }
  ASSERT_GT(hot, 0);
  const std::vector<std::string> test = {ZIPNT_FAULTY_BIN, "-t", "-q", "tul1996"};
  long recovery_calls = 0;
  {
    TempDir dir;
    lay_out(dir, false);
    store(dir, "kill:" + std::to_string(hot));
    RunOptions o = in(dir.path(), "count");
    o.env.push_back("ZIPNT_FAULT_COUNT=" + (dir / "count"));
    ASSERT_EQ(run(test, o).exit_code, 0);
    std::sscanf(read_file(dir / "count").c_str(), "%ld", &recovery_calls);
  }
  ASSERT_GT(recovery_calls, 0);
  for (long m = 1; m <= recovery_calls; ++m) {
    SCOPED_TRACE("recovery killed at " + std::to_string(m));
    TempDir dir;
    lay_out(dir, false);
    store(dir, "kill:" + std::to_string(hot));
    run(test, in(dir.path(), "kill:" + std::to_string(m)));
    EXPECT_FALSE(check_after(dir, false));
    if (HasFailure()) return;
  }
}

}  // namespace
