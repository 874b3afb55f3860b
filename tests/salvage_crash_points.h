// Crash points of a salvage, for any build of zipnt: the build's
// zipnt_faulty is killed, or a call fails, or power is lost, at every
// file-system call (or sync) of `zipnt -F tul2026` in turn.  After each the
// damaged archive must be byte for byte as it was, and the salvaged archive
// either missing or whole; both outcomes must occur.  salvage_test.cc runs
// it on the Linux build, zipnt_windows_crash_test.cc on the Windows build
// under wine.
#ifndef TULSTORE_TESTS_SALVAGE_CRASH_POINTS_H_
#define TULSTORE_TESTS_SALVAGE_CRASH_POINTS_H_

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace salvage_crash_points {

using testing_support::RunResult;

// Runs the build's zipnt_faulty with `args`, `env` added, in the folder.
using Faulty =
    std::function<RunResult(const std::vector<std::string>& args, const std::vector<std::string>& env)>;

// `dir` holds tul2026.zip, damaged as `damaged` says; `count_file` is the
// build's name for dir/count; `expect_whole` checks dir/tul2026-salvaged.zip.
inline void at_every_call(const std::string& dir, const std::string& damaged,
                          const std::string& count_file, const Faulty& faulty,
                          const std::function<void()>& expect_whole) {
  const std::vector<std::string> salvage = {"-F", "tul2026"};
  RunResult counted = faulty(salvage, {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + count_file});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  long calls = 0, syncs = 0;
  ASSERT_EQ(std::sscanf(testing_support::read_file(dir + "/count").c_str(), "%ld %ld", &calls, &syncs), 2);
  auto clear = [&] {  // all but the damaged archive: a killed run leaves its temporary file
    for (const std::string& name : testing_support::list_dir(dir))
      if (name != "tul2026.zip") ::unlink((dir + "/" + name).c_str());
  };
  clear();
  bool saw_none = false, saw_whole = false;
  for (const std::string kind : {"kill:", "fail:", "power:"}) {
    for (long n = 1; n <= (kind == "power:" ? syncs : calls); ++n) {
      SCOPED_TRACE(kind + std::to_string(n));
      RunResult r = faulty(salvage, {"ZIPNT_FAULT=" + kind + std::to_string(n) + (kind == "power:" ? ":0" : "")});
      EXPECT_TRUE(testing_support::read_file(dir + "/tul2026.zip") == damaged);
      if (testing_support::exists(dir + "/tul2026-salvaged.zip")) {
        saw_whole = true;
        expect_whole();
      } else {
        saw_none = true;
        EXPECT_NE(r.exit_code, 0);
      }
      clear();
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_TRUE(saw_none);
  EXPECT_TRUE(saw_whole);
}

}  // namespace salvage_crash_points

#endif  // TULSTORE_TESTS_SALVAGE_CRASH_POINTS_H_
