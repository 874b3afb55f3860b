// Crash points of zipnt.exe, deterministically, under wine: zipnt_faulty.exe
// (zipnt with the fault table of fault_calls.cc over the Win32 file-system
// interface) is killed, or a call fails, or power is lost, at every call of
// an append and of a creation in turn.  After each, the next run must find
// the old archive or the new one, and every log's bytes must exist whole in
// the archive, as a file, or both; both outcomes must occur.  The next run
// is zipnt.exe at odd points and the Linux build at even ones, so that each
// rolls back journals the other's crashes left.
//
// A salvage (zipnt -F) is cut off at every call the same way.
//
// The whole program is one ctest test, so that every run shares one wine
// server (in WINE_PREFIX).
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_points.h"
#include "salvage_crash_points.h"
#include "support.h"
#include "zipnt_windows_support.h"

namespace {

using namespace testing_support;
using windows_support::dos_path;
using windows_support::Wine;

using crash_points::CrashPoints;

class WindowsCrashTest : public CrashPoints {
 protected:
  WindowsCrashTest() : CrashPoints({sample_log(40 << 10, 6), sample_log(70 << 10, 7)}) {}

  RunResult zipnt(bool faulty, const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::string>& env) override {
    return Wine::run(faulty ? ZIPNT_FAULTY_EXE : ZIPNT_EXE, args, {dir, env, ""});
  }

  std::string native_path(const std::string& path) override { return dos_path(path); }

  // zipnt.exe after odd points, the Linux build after even ones.
  RunResult check(const std::vector<std::string>& args, const std::string& dir, long n) override {
    if (n % 2 == 1) return Wine::run(ZIPNT_EXE, args, {dir, {}, ""});
    return CrashPoints::check(args, dir, n);
  }
};

TEST_F(WindowsCrashTest, KillAtEveryCall) { kill_at_every_call(); }

TEST_F(WindowsCrashTest, FailureAtEveryCall) { failure_at_every_call(); }

TEST_F(WindowsCrashTest, PowerLossAtEverySync) { power_loss_at_every_sync({":0", ":1", ":2", ":3"}); }

// A salvage by zipnt_faulty.exe, killed, failed or cut off at every call:
// no salvaged archive or a whole one, the damaged archive as it was.
TEST(WindowsSalvageCrashTest, KillFailureOrPowerLossAtEveryCall) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> logs;
  for (int day = 1; day <= 3; ++day) {
    logs.emplace_back("tul030" + std::to_string(day) + ".log", sample_log(20000, static_cast<unsigned>(day)));
    write_file(dir / logs.back().first, logs.back().second);
    ASSERT_EQ(run({ZIPNT_BIN, "-q", "-m", "tul2026", logs.back().first}, {dir.path(), {}, ""}).exit_code, 0);
  }
  std::string damaged = read_file(dir / "tul2026.zip");
  damaged.resize(damaged.size() - 60);  // the end record and part of the directory
  write_file(dir / "tul2026.zip", damaged);
  salvage_crash_points::at_every_call(
      dir.path(), damaged, dos_path(dir / "count"),
      [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
        return Wine::run(ZIPNT_FAULTY_EXE, args, {dir.path(), env, ""});
      },
      [&] {
        for (const auto& log : logs)
          EXPECT_TRUE(run({ZIPNT_BIN, "-p", "tul2026-salvaged", log.first}, {dir.path(), {}, ""}).out ==
                      log.second)
              << log.first;
      });
}

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new windows_support::WineEnvironment(WINE_PREFIX, {ZIPNT_EXE, ZIPNT_FAULTY_EXE}));

}  // namespace
