// tulstore and zipnt together, the way a scheduler runs them: tulstore
// hands its command line to /bin/sh, which finds the real zipnt on PATH.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(work_);
    make_dir(logs_);
  }

  // Runs tulstore on `log` at noon, universal time, of `day`.
  RunResult tulstore(const std::string& log, const std::string& day) {
    return run({TULSTORE_BIN, log}, at_noon(day));
  }

  RunOptions at_noon(const std::string& day) const {
    const std::string tool_dir = std::string(ZIPNT_BIN).substr(0, std::string(ZIPNT_BIN).rfind('/'));
    std::vector<std::string> env = faked_clock(day + " 12:00:00", "UTC");
    env.push_back("PATH=" + tool_dir + ":/usr/bin:/bin");
    return {work_, env, ""};
  }

  RunResult zipnt(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZIPNT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {work_, {}, ""});
  }

  TempDir root_;
  std::string work_ = root_ / "archive";
  std::string logs_ = root_ / "logs";
};

TEST_F(EndToEndTest, EachDaysLogEndsUpInTheYearsArchiveAndNowhereElse) {
  const std::string monday = sample_log(400 << 10, 1), tuesday = sample_log(300 << 10, 2);
  write_file(logs_ + "/system.log", monday);
  RunResult r = tulstore(logs_ + "/system.log", "1996-03-04");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("restrictions applied\nzipnt: tul1996.zip: stored tul0304.log ("),
            std::string::npos)
      << r.out;

  write_file(logs_ + "/system.log", tuesday);
  EXPECT_EQ(tulstore(logs_ + "/system.log", "1996-03-05").exit_code, 0);

  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul1996.zip"});
  EXPECT_TRUE(list_dir(logs_).empty());
  EXPECT_TRUE(zipnt({"-p", "tul1996", "tul0304.log"}).out == monday);
  EXPECT_TRUE(zipnt({"-p", "tul1996", "tul0305.log"}).out == tuesday);
  r = run({"unzip", "-tq", work_ + "/tul1996.zip"});
  EXPECT_EQ(r.exit_code, 0) << r.out;

  // The new year starts a new archive.
  write_file(logs_ + "/system.log", "happy new year\n");
  EXPECT_EQ(tulstore(logs_ + "/system.log", "1997-01-01").exit_code, 0);
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"tul1996.zip", "tul1997.zip"}));
}

// A second run on one day: the first log is in the archive, so the move
// succeeds, but zipnt refuses the name.  Nothing is replaced or lost.
TEST_F(EndToEndTest, SecondRunOnOneDayKeepsBothLogs) {
  write_file(logs_ + "/system.log", "morning\n");
  ASSERT_EQ(tulstore(logs_ + "/system.log", "1996-03-05").exit_code, 0);
  const std::string archive = read_file(work_ + "/tul1996.zip");

  write_file(logs_ + "/system.log", "evening\n");
  RunResult r = tulstore(logs_ + "/system.log", "1996-03-05");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nCan't store log in archive, error "), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(work_ + "/tul1996.zip") == archive);
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), "evening\n");
  EXPECT_EQ(zipnt({"-p", "tul1996", "tul0305.log"}).out, "morning\n");
}

// Output cut short (a reader that reads the banner and goes, one that is
// gone before, a full disk) changes nothing that matters: the log is stored
// and removed, and tulstore ends 0.  Neither program dies of SIGPIPE.
TEST_F(EndToEndTest, OutputCutShortStillStoresTheLog) {
  const std::string log = logs_ + "/system.log";
  const struct {
    const char* label;
    std::vector<std::string> argv;
  } cases[] = {
      {"| head -n 6",
       {"bash", "-c", "\"$0\" \"$1\" | head -n 6 >/dev/null; exit ${PIPESTATUS[0]}",
        TULSTORE_BIN, log}},
      {"| closed pipe", with_dead_output(DeadOutput::kClosedPipe, {TULSTORE_BIN, log})},
      {"> /dev/full", with_dead_output(DeadOutput::kFullDisk, {TULSTORE_BIN, log})},
  };
  int day = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string contents = sample_log(20 << 10, static_cast<unsigned>(day));
    write_file(log, contents);
    const std::string date = "1996-03-0" + std::to_string(day++);
    RunResult r = run(c.argv, at_noon(date));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul1996.zip"});
    EXPECT_TRUE(list_dir(logs_).empty());
    EXPECT_TRUE(zipnt({"-p", "tul1996", "tul03" + date.substr(8) + ".log"}).out == contents);
  }
}

}  // namespace
