// Crash points of zipnt.exe, deterministically, under wine: zipnt_faulty.exe
// (zipnt with the fault table of fault_calls.cc over the Win32 file-system
// interface) is killed, or a call fails, or power is lost, at every call of
// an append and of a creation in turn.  After each, the next run must find
// the old archive or the new one, and every log's bytes must exist whole in
// the archive, as a file, or both; both outcomes must occur.  The next run
// is zipnt.exe at odd points and the Linux build at even ones, so that each
// rolls back journals the other's crashes left.
//
// The whole program is one ctest test, so that every run shares one wine
// server (in WINE_PREFIX).
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "zipnt_windows_support.h"

namespace {

using namespace testing_support;
using windows_support::dos_path;
using windows_support::Wine;

const std::vector<std::string> kLogs = {"tul0306.log", "tul0307.log"};

class WindowsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = {sample_log(40 << 10, 6), sample_log(70 << 10, 7)};
    write_file(base_ / "tul0305.log", sample_log(30 << 10, 5));
    RunResult r = Wine::run(ZIPNT_EXE, {"-q", "-m", "tul1996", "tul0305.log"}, {base_.path(), {}, ""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    archive_ = read_file(base_ / "tul1996.zip");
  }

  // A folder as the day begins: the logs, and the archive unless `fresh`.
  void lay_out(const TempDir& dir, bool fresh) {
    for (size_t i = 0; i < kLogs.size(); ++i) write_file(dir / kLogs[i], logs_[i]);
    if (!fresh) write_file(dir / "tul1996.zip", archive_);
  }

  RunResult store(const TempDir& dir, const std::vector<std::string>& env) {
    std::vector<std::string> args = {"-q", "-m", "tul1996"};
    args.insert(args.end(), kLogs.begin(), kLogs.end());
    return Wine::run(ZIPNT_FAULTY_EXE, args, {dir.path(), env, ""});
  }

  // The calls and syncs that the store makes in a folder laid out afresh.
  std::pair<long, long> count(bool fresh) {
    TempDir dir;
    lay_out(dir, fresh);
    RunResult r = store(dir, {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + dos_path(dir / "count")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    long calls = 0, syncs = 0;
    EXPECT_EQ(std::sscanf(read_file(dir / "count").c_str(), "%ld %ld", &calls, &syncs), 2);
    std::printf("%s: %ld calls, %ld syncs\n", fresh ? "creation" : "append", calls, syncs);
    return {calls, syncs};
  }

  // What the next run finds (zipnt.exe when `windows_checks`): true when
  // the update is in, false when the archive is as it was (or, for a
  // creation, there is none).  Fails the test on anything else.
  bool check_after(const TempDir& dir, bool fresh, bool windows_checks) {
    const std::vector<std::string> test = {"-t", "-q", "tul1996"};
    RunResult t = windows_checks ? Wine::run(ZIPNT_EXE, test, {dir.path(), {}, ""})
                                 : run({ZIPNT_BIN, "-t", "-q", "tul1996"}, {dir.path(), {}, ""});
    if (fresh && t.exit_code == 9) {
      EXPECT_FALSE(exists(dir / "tul1996.zip"));
    } else {
      EXPECT_EQ(t.exit_code, 0) << t.err;
    }
    EXPECT_FALSE(exists(dir / "tul1996.zip-journal"));
    int stored = 0;
    for (size_t i = 0; i < kLogs.size(); ++i) {
      RunResult p = run({ZIPNT_BIN, "-p", "tul1996", kLogs[i]}, {dir.path(), {}, ""});
      const bool in_archive = p.exit_code == 0;
      if (in_archive) {
        EXPECT_TRUE(p.out == logs_[i]) << kLogs[i];
      }
      const bool as_file = exists(dir / kLogs[i]);
      if (as_file) {
        EXPECT_TRUE(read_file(dir / kLogs[i]) == logs_[i]) << kLogs[i];
      }
      EXPECT_TRUE(in_archive || as_file) << kLogs[i] << " is lost";
      stored += in_archive;
    }
    EXPECT_TRUE(stored == 0 || stored == 2) << "the update is in part";
    if (stored == 0 && !fresh) {
      EXPECT_TRUE(read_file(dir / "tul1996.zip") == archive_);
    }
    return stored == 2;
  }

  // Runs the store with `fault` at every call (or sync) from 1 to `last`,
  // checking each outcome; both outcomes must occur.
  void every_point(bool fresh, long last, const std::string& kind, const std::string& suffix = "") {
    bool saw_old = false, saw_new = false;
    for (long n = 1; n <= last; ++n) {
      SCOPED_TRACE(kind + std::to_string(n) + suffix);
      TempDir dir;
      lay_out(dir, fresh);
      store(dir, {"ZIPNT_FAULT=" + kind + std::to_string(n) + suffix});
      (check_after(dir, fresh, n % 2 == 1) ? saw_new : saw_old) = true;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }

  TempDir base_;
  std::string archive_;
  std::vector<std::string> logs_;
};

TEST_F(WindowsCrashTest, KillAtEveryCall) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    every_point(fresh, count(fresh).first, "kill:");
  }
}

TEST_F(WindowsCrashTest, FailureAtEveryCall) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    every_point(fresh, count(fresh).first, "fail:");
  }
}

TEST_F(WindowsCrashTest, PowerLossAtEverySync) {
  for (bool fresh : {false, true}) {
    const long syncs = count(fresh).second;
    for (const char* seed : {":0", ":1", ":2", ":3"}) {
      SCOPED_TRACE(std::string(fresh ? "creation" : "append") + seed);
      every_point(fresh, syncs, "power:", seed);
    }
  }
}

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new windows_support::WineEnvironment(WINE_PREFIX, {ZIPNT_EXE, ZIPNT_FAULTY_EXE}));

}  // namespace
