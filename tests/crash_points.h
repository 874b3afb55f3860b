// Crash points, deterministically, for any build of zipnt: the build's
// zipnt_faulty (zipnt with the fault table of fault_calls.cc) is killed, or
// a call fails, or power is lost, at every file-system call of an append or
// a creation in turn.  After each, the next zipnt run must find the old
// archive or the new one, and every log's bytes must exist whole in the
// archive, as a file, or both.  Both outcomes must occur across a run.
//
// A test derives from CrashPoints and says how its build runs: the Linux
// build directly (crash_test.cc), the Windows build under wine
// (zipnt_windows_crash_test.cc).
#ifndef TULSTORE_TESTS_CRASH_POINTS_H_
#define TULSTORE_TESTS_CRASH_POINTS_H_

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace crash_points {

using testing_support::RunResult;
using testing_support::TempDir;

const std::vector<std::string> kLogs = {"tul0306.log", "tul0307.log"};

class CrashPoints : public ::testing::Test {
 protected:
  // The logs of the day, and the day before's log already in the archive.
  explicit CrashPoints(std::vector<std::string> logs) : logs_(std::move(logs)) {}

  // Runs the build's zipnt (`faulty`: its zipnt_faulty) with `args` in
  // `dir`, with `env` added.
  virtual RunResult zipnt(bool faulty, const std::vector<std::string>& args,
                          const std::string& dir, const std::vector<std::string>& env) = 0;
  // What the build's programs take for the file `path`.
  virtual std::string native_path(const std::string& path) { return path; }
  // The check after crash point `n`: by default the Linux build.
  virtual RunResult check(const std::vector<std::string>& args, const std::string& dir, long n) {
    (void)n;
    std::vector<std::string> argv = {ZIPNT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run(argv, {dir, {}, ""});
  }
  // Options of the store under test, before the archive's name.
  virtual std::vector<std::string> store_options() { return {}; }

  void SetUp() override {
    testing_support::write_file(base_ / "tul0305.log", testing_support::sample_log(30 << 10, 5));
    RunResult r = zipnt(false, {"-q", "-m", "tul1996", "tul0305.log"}, base_.path(), {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    archive_ = testing_support::read_file(base_ / "tul1996.zip");
  }

  // A folder as the day begins: the logs, and the archive unless `fresh`.
  void lay_out(const TempDir& dir, bool fresh) {
    for (size_t i = 0; i < kLogs.size(); ++i)
      testing_support::write_file(dir / kLogs[i], logs_[i], log_mode_);
    if (!fresh) testing_support::write_file(dir / "tul1996.zip", archive_);
  }

  RunResult store(const TempDir& dir, const std::string& fault) {
    std::vector<std::string> args = store_options();
    args.insert(args.end(), {"-q", "-m", "tul1996"});
    args.insert(args.end(), kLogs.begin(), kLogs.end());
    std::vector<std::string> env;
    if (fault.rfind("count", 0) == 0)
      env = {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + native_path(dir / "count")};
    else if (!fault.empty())
      env = {"ZIPNT_FAULT=" + fault};
    return zipnt(true, args, dir.path(), env);
  }

  // The calls and syncs that the store makes in a folder laid out afresh.
  std::pair<long, long> count(bool fresh) {
    TempDir dir;
    lay_out(dir, fresh);
    RunResult r = store(dir, "count");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    long calls = 0, syncs = 0;
    EXPECT_EQ(std::sscanf(testing_support::read_file(dir / "count").c_str(), "%ld %ld", &calls,
                          &syncs),
              2);
    return {calls, syncs};
  }

  // What the next run finds after crash point `n`: true when the update is
  // in, false when the archive is as it was (or, for a creation, there is
  // none).  Fails the test on anything else.
  bool check_after(const TempDir& dir, bool fresh, long n) {
    RunResult t = check({"-t", "-q", "tul1996"}, dir.path(), n);
    if (fresh && t.exit_code == 9) {
      EXPECT_FALSE(testing_support::exists(dir / "tul1996.zip"));
    } else {
      EXPECT_EQ(t.exit_code, 0) << t.err;
    }
    EXPECT_FALSE(testing_support::exists(dir / "tul1996.zip-journal"));
    int stored = 0;
    for (size_t i = 0; i < kLogs.size(); ++i) {
      RunResult p = testing_support::run({ZIPNT_BIN, "-p", "tul1996", kLogs[i]}, {dir.path(), {}, ""});
      const bool in_archive = p.exit_code == 0;
      if (in_archive) {
        EXPECT_TRUE(p.out == logs_[i]) << kLogs[i];
      }
      const bool as_file = testing_support::exists(dir / kLogs[i]);
      if (as_file) {
        EXPECT_TRUE(testing_support::read_file(dir / kLogs[i]) == logs_[i]) << kLogs[i];
      }
      EXPECT_TRUE(in_archive || as_file) << kLogs[i] << " is lost";
      stored += in_archive;
    }
    EXPECT_TRUE(stored == 0 || stored == 2) << "the update is in part";
    if (stored == 0 && !fresh) {
      EXPECT_TRUE(testing_support::read_file(dir / "tul1996.zip") == archive_);
    }
    return stored == 2;
  }

  // Runs the store with `kind` at every call (or sync) from 1 to `last`,
  // checking each outcome; both outcomes must occur.
  void every_point(bool fresh, long last, const std::string& kind,
                   const std::string& suffix = "") {
    bool saw_old = false, saw_new = false;
    for (long n = 1; n <= last; ++n) {
      SCOPED_TRACE(kind + std::to_string(n) + suffix);
      TempDir dir;
      lay_out(dir, fresh);
      store(dir, kind + std::to_string(n) + suffix);
      (check_after(dir, fresh, n) ? saw_new : saw_old) = true;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }

  // The kill, failure and power-loss tables for a creation and an append;
  // power loss with each of `seeds`.
  void kill_at_every_call() {
    for (bool fresh : {false, true}) {
      SCOPED_TRACE(fresh ? "creation" : "append");
      every_point(fresh, count(fresh).first, "kill:");
    }
  }
  void failure_at_every_call() {
    for (bool fresh : {false, true}) {
      SCOPED_TRACE(fresh ? "creation" : "append");
      every_point(fresh, count(fresh).first, "fail:");
    }
  }
  void power_loss_at_every_sync(const std::vector<std::string>& seeds) {
    for (bool fresh : {false, true}) {
      const long syncs = count(fresh).second;
      for (const std::string& seed : seeds) {
        SCOPED_TRACE(std::string(fresh ? "creation" : "append") + seed);
        every_point(fresh, syncs, "power:", seed);
      }
    }
  }

  TempDir base_;
  std::string archive_;  // of mode 0644
  std::vector<std::string> logs_;
  mode_t log_mode_ = 0644;  // 0600: more private than the archive, which is then written anew
};

}  // namespace crash_points

#endif  // TULSTORE_TESTS_CRASH_POINTS_H_
