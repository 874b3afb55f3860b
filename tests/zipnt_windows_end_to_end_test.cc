// The daily run on Windows, under wine: tulstore.exe hands its command line
// to cmd.exe, which finds zipnt.exe on PATH.  The clock is faked with
// libfaketime, which wine's processes (tulstore.exe, cmd.exe and zipnt.exe)
// all load: the dated names show that it reaches GetLocalTime.  Then zipnt.exe
// is killed at random moments of large appends.
//
// The whole program is one ctest test, so that every run shares one wine
// server (in WINE_PREFIX).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "zipnt_windows_support.h"

namespace {

using namespace testing_support;
using windows_support::dos_path;
using windows_support::Wine;
using windows_support::without_cr;

class WindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(work_);
    make_dir(logs_);
    make_dir(bin_);
    // zipnt.exe alone in a folder on PATH, as installed.
    write_file(bin_ + "/zipnt.exe", read_file(ZIPNT_EXE), 0755);
  }

  // Runs tulstore.exe in the archive folder on the log, at the universal
  // time `when` in time zone `tz`.
  RunResult tulstore(const std::string& log, const std::string& when, const std::string& tz) {
    std::vector<std::string> env = faked_clock(when, tz);
    env.push_back("WINEPATH=" + dos_path(bin_));
    return Wine::run(TULSTORE_EXE, {log}, {work_, env, ""});
  }

  RunResult zipnt_exe(const std::vector<std::string>& args) {
    return Wine::run(ZIPNT_EXE, args, {work_, {}, ""});
  }

  std::string entry(const std::string& archive, const std::string& name) {
    RunResult r = run({ZIPNT_BIN, "-p", work_ + "/" + archive, name});
    EXPECT_EQ(r.exit_code, 0) << archive << " " << name << ": " << r.err;
    return r.out;
  }

  TempDir root_;
  const std::string work_ = root_ / "archive", logs_ = root_ / "logs", bin_ = root_ / "bin";
};

// 31 December just before local midnight, 1 January just after, and a
// second run on 1 January: the year archives hold the right logs, the
// refused second log stays under its dated name, and nothing else is left.
TEST_F(WindowsEndToEnd, ThreeDaysOfLogs) {
  const std::string eve = sample_log(300 << 10, 1), new_year = sample_log(200 << 10, 2),
                    again = "a second log on one day\n";
  const std::string log = "..\\logs\\system.log";  // as Windows spells it, from the archive folder

  write_file(logs_ + "/system.log", eve);
  RunResult r = tulstore(log, "1996-12-31 22:59:30", "Europe/Berlin");  // 23:59:30 local
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(without_cr(r.out).find("restrictions applied\nzipnt: tul1996.zip: stored tul1231.log ("),
            std::string::npos)
      << r.out;

  write_file(logs_ + "/system.log", new_year);
  r = tulstore(log, "1996-12-31 23:00:30", "Europe/Berlin");  // 00:00:30 local, 1997
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(without_cr(r.out).find("zipnt: tul1997.zip: stored tul0101.log ("), std::string::npos)
      << r.out;

  write_file(logs_ + "/system.log", again);
  r = tulstore(log, "1997-01-01 10:00:00", "Europe/Berlin");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(without_cr(r.out).find("\nCan't store log in archive, error "), std::string::npos) << r.out;
  EXPECT_NE(without_cr(r.err).find("zipnt: tul1997.zip: tul0101.log is already in the archive; "
                                   "nothing was changed\n"),
            std::string::npos)
      << r.err;

  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"tul0101.log", "tul1996.zip", "tul1997.zip"}));
  EXPECT_TRUE(list_dir(logs_).empty());
  EXPECT_EQ(read_file(work_ + "/tul0101.log"), again);
  EXPECT_TRUE(entry("tul1996.zip", "tul1231.log") == eve);
  EXPECT_TRUE(entry("tul1997.zip", "tul0101.log") == new_year);
  for (const char* archive : {"tul1996", "tul1997"}) {
    r = zipnt_exe({"-t", archive});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(without_cr(r.out).find(std::string("zipnt: ") + archive + ".zip: 1 entry, no errors\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run({"unzip", "-tq", work_ + "/" + archive + ".zip"}).exit_code, 0) << archive;
  }
}

// SIGKILL of zipnt.exe (the process wine runs it in) at random moments of
// large appends: every time the next run finds a whole archive, rolling back
// what the killed one left, and each log's bytes are in the archive or in
// its file.
TEST_F(WindowsEndToEnd, KilledAtAnyMomentLosesNothing) {
  write_file(work_ + "/tul0101.log", "new year\n");
  ASSERT_EQ(zipnt_exe({"-q", "-m", "tul1996", "tul0101.log"}).exit_code, 0);
  const std::string log = sample_log(16 << 20, 11);
  write_file(work_ + "/timing.log", log);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(zipnt_exe({"-q", "-m", "-9", "tul1996", "timing.log"}).exit_code, 0);
  const auto full_run = std::chrono::steady_clock::now() - started;

  std::mt19937 gen(1997);
  int stored = 0, kept = 0;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "kill" + std::to_string(i) + ".log";
    SCOPED_TRACE(name);
    write_file(work_ + "/" + name, log);
    pid_t pid = Wine::start_program(ZIPNT_EXE, {"-q", "-m", "-9", "tul1996", name}, {work_, {}, ""});
    // Now and then past the end: the last tenth of a run holds the commit.
    std::this_thread::sleep_for(full_run * std::uniform_real_distribution<>(0.0, 1.3)(gen));
    ::kill(pid, SIGKILL);
    wait_for(pid);

    RunResult t = zipnt_exe({"-t", "-q", "tul1996"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_FALSE(exists(work_ + "/tul1996.zip-journal"));
    RunResult p = run({ZIPNT_BIN, "-p", work_ + "/tul1996.zip", name});
    const bool in_archive = p.exit_code == 0;
    if (in_archive) {
      EXPECT_TRUE(p.out == log);
    }
    if (exists(work_ + "/" + name)) {
      EXPECT_TRUE(read_file(work_ + "/" + name) == log);
    }
    ASSERT_TRUE(in_archive || exists(work_ + "/" + name)) << name << " is lost";
    (in_archive ? stored : kept)++;
  }
  RunResult r = run({"unzip", "-tq", work_ + "/tul1996.zip"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::printf("killed runs of zipnt.exe: %d stored, %d rolled back\n", stored, kept);
}

// A log whose writer keeps it open to append, sharing read, write and
// delete: tulstore.exe refuses to move it as Windows refuses a file in use
// (32, a sharing violation), zipnt.exe is not run, and the log stays where
// its writer goes on appending: no line is lost, and nothing is left in the
// archive folder.
TEST_F(WindowsEndToEnd, ALogItsWriterHoldsOpenIsKeptWithEveryLine) {
  const std::string log = logs_ + "/system.log";
  write_file(log, "");
  const std::string ready = root_ / "held";
  pid_t writer = Wine::start_program(ZIPNT_WINDOWS_HOLD_EXE,
                                     {"append", dos_path(log), dos_path(ready)},
                                     {root_.path(), {}, ""});
  auto lines = [](const std::string& path) {
    const std::string text = exists(path) ? read_file(path) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  auto wait_for_lines = [&](const std::string& path, long n) {
    for (int waited = 0; waited < 30000 && lines(path) < n; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_for_lines(log, 20);
  ASSERT_TRUE(exists(ready)) << "the writer did not start";
  RunResult r = tulstore("..\\logs\\system.log", "1996-03-05 12:00:00", "UTC");
  wait_for_lines(log, lines(log) + 20);
  ::kill(writer, SIGKILL);
  wait_for(writer);

  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(without_cr(r.out).find(
                "\nCan't rename log file ..\\logs\\system.log to tul0305.log, error 32\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(list_dir(work_).empty());
  std::string expected;
  for (long n = 1; n <= lines(log); ++n) expected += "line " + std::to_string(n) + "\n";
  EXPECT_TRUE(read_file(log) == expected) << read_file(log).substr(0, 200);
  EXPECT_GE(lines(log), 40);
}

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new windows_support::WineEnvironment(WINE_PREFIX, {ZIPNT_EXE, TULSTORE_EXE, ZIPNT_WINDOWS_HOLD_EXE}));

}  // namespace
