// The storage run end to end: the real binary in a fresh folder, the clock
// faked with libfaketime, and a stand-in archiving tool on PATH that records
// how it was called and exits with a chosen status.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

const char kBanner[] =
    "Tulvane log storage utility version 1.0.1 for Windows NT\n"
    "Copyright (C) 1996 Tulvane. All rights reserved.\n"
    "This programme may be copied and given away freely, but not sold\n"
    "or changed without the permission of Tulvane.\n"
    "This programme calls archiving tools which may have copyright or usage\n"
    "restrictions applied\n";

const char kLog[] = "line one\nline two\n";

// Names a parameterised case after its label.
template <class Case>
std::string label_of(const ::testing::TestParamInfo<Case>& param) {
  return param.param.label;
}

class TulstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(work_);
    make_dir(bin_);
    make_dir(record_);
  }

  // Puts a stand-in zipnt on PATH that records its arguments (each in
  // brackets), its folder and that folder's listing, then exits with `status`.
  void install_tool(int status) {
    write_file(bin_ + "/zipnt",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + record_ + "/args'\n"
               "pwd > '" + record_ + "/cwd'\n"
               "ls > '" + record_ + "/listing'\n"
               "echo 'tool output'\n"
               "exit " + std::to_string(status) + "\n",
               0755);
  }

  bool tool_ran() const { return exists(record_ + "/args"); }
  std::string tool_args() const { return read_file(record_ + "/args"); }

  // Runs `program` with `args` in the work folder at the universal time
  // `when`, in time zone `tz`.
  RunResult tulstore(const std::vector<std::string>& args, const char* when = "1996-03-05 12:00:00",
                     const char* tz = "UTC", const std::string& program = TULSTORE_BIN,
                     std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& e : faked_clock(when, tz)) env.push_back(e);
    env.push_back("PATH=" + bin_ + ":/usr/bin:/bin");
    return run(argv, {work_, env, ""});
  }

  TempDir root_;
  std::string work_ = root_ / "work";
  std::string bin_ = root_ / "bin";
  std::string record_ = root_ / "record";
};

TEST_F(TulstoreTest, NoArgumentPrintsUsageNamingProgramAsInvokedAndTouchesNothing) {
  install_tool(0);
  for (const std::string& program : {std::string(TULSTORE_BIN), std::string("tulstore")}) {
    // The second form is found on PATH, so argv[0] is the bare name.
    write_file(bin_ + "/tulstore", read_file(TULSTORE_BIN), 0755);
    RunResult r = tulstore({}, "1996-03-05 12:00:00", "UTC", program);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Usage:  " + program + " log_file\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(list_dir(work_).empty());
    EXPECT_FALSE(tool_ran());
  }
}

TEST_F(TulstoreTest, MovesLogFromAnotherFolderAndHandsFixedLineToTool) {
  install_tool(0);
  make_dir(work_ + "/logs");
  write_file(work_ + "/logs/system.log", kLog);
  RunResult r = tulstore({"logs/system.log"});
  EXPECT_EQ(r.exit_code, 0);
  // The banner comes first even though the tool writes to the same pipe.
  EXPECT_EQ(r.out, std::string(kBanner) + "tool output\n");
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
  EXPECT_FALSE(exists(work_ + "/logs/system.log"));
  EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");
  EXPECT_EQ(read_file(record_ + "/cwd"), work_ + "\n");
  EXPECT_EQ(read_file(record_ + "/listing"), "logs\ntul0305.log\n");
}

TEST_F(TulstoreTest, OnlyTheFirstArgumentIsUsed) {
  install_tool(0);
  write_file(work_ + "/a.log", kLog);
  write_file(work_ + "/b.log", "other\n");
  RunResult r = tulstore({"a.log", "b.log", "--help", "-x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
  EXPECT_EQ(read_file(work_ + "/b.log"), "other\n");
  EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");
}

// The dated names come from one reading of the local clock.
struct DateCase {
  const char* label;
  const char* when;  // universal time
  const char* tz;
  const char* log_name;
  const char* archive;
};

class TulstoreDateTest : public TulstoreTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(TulstoreDateTest, NamesLogAndArchiveAfterLocalDate) {
  const DateCase& c = GetParam();
  install_tool(0);
  write_file(work_ + "/app.log", kLog);
  RunResult r = tulstore({"app.log"}, c.when, c.tz);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{c.log_name});
  EXPECT_EQ(tool_args(), std::string("[-m][") + c.archive + "][" + c.log_name + "]");
}

INSTANTIATE_TEST_SUITE_P(
    Dates, TulstoreDateTest,
    ::testing::Values(
        DateCase{"FirstOfJanuary", "2027-01-01 00:00:05", "UTC", "tul0101.log", "tul2027"},
        DateCase{"LastOfDecember", "1999-12-31 12:00:00", "UTC", "tul1231.log", "tul1999"},
        DateCase{"JustBeforeMidnightNewYearsEve", "1996-12-31 23:59:58", "UTC", "tul1231.log",
                 "tul1996"},
        DateCase{"YearWrittenWholeAfter2000", "2005-07-09 08:00:00", "UTC", "tul0709.log", "tul2005"},
        // Local dates ahead of and behind the universal one.
        DateCase{"LocalDayAheadOfUniversal", "1996-03-04 12:00:00", "Pacific/Kiritimati",
                 "tul0305.log", "tul1996"},
        DateCase{"LocalDayBehindUniversal", "1996-03-06 03:00:00", "America/Los_Angeles",
                 "tul0305.log", "tul1996"},
        DateCase{"LocalNewYearWhileUniversalIsDecember", "1996-12-31 20:00:00",
                 "Pacific/Kiritimati", "tul0101.log", "tul1997"},
        DateCase{"SummerTime", "2026-06-30 23:30:00", "Europe/Berlin", "tul0701.log", "tul2026"}),
    label_of<DateCase>);

// Failed moves: the message names the log and the dated name, the code is
// the platform's, and the archiving tool is not run.
struct MoveFailure {
  const char* label;
  const char* log;
  int code;
};

class TulstoreMoveFailureTest : public TulstoreTest,
                                public ::testing::WithParamInterface<MoveFailure> {};

TEST_P(TulstoreMoveFailureTest, ReportsCodeAndDoesNotRunTool) {
  const MoveFailure& c = GetParam();
  install_tool(0);
  RunResult r = tulstore({c.log});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + "Can't rename log file " + c.log +
                       " to tul0305.log, error " + std::to_string(c.code) + "\n");
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_FALSE(tool_ran());
}

INSTANTIATE_TEST_SUITE_P(Moves, TulstoreMoveFailureTest,
                         ::testing::Values(MoveFailure{"MissingLog", "missing.log", 2},
                                           MoveFailure{"MissingFolder", "nofolder/system.log", 3},
                                           MoveFailure{"MissingAbsoluteFolder", "/nonexistent/x.log", 3}),
                         label_of<MoveFailure>);

TEST_F(TulstoreTest, SecondRunOnTheSameDayKeepsBothFiles) {
  install_tool(0);
  write_file(work_ + "/tul0305.log", "this morning's log\n");
  write_file(work_ + "/system.log", kLog);
  RunResult r = tulstore({"system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            std::string(kBanner) + "Can't rename log file system.log to tul0305.log, error 183\n");
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), "this morning's log\n");
  EXPECT_EQ(read_file(work_ + "/system.log"), kLog);
  EXPECT_FALSE(tool_ran());
}

TEST_F(TulstoreTest, FailingToolLeavesLogUnderDatedName) {
  for (int status : {1, 2, 127, 255}) {
    SCOPED_TRACE(status);
    install_tool(status);
    write_file(work_ + "/system.log", kLog);
    RunResult r = tulstore({"system.log"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.rfind(std::string(kBanner) + "tool output\nCan't store log in archive, error ", 0) == 0)
        << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
    ::unlink((work_ + "/tul0305.log").c_str());
  }
}

TEST_F(TulstoreTest, MissingToolIsAnArchiveFailure) {
  write_file(work_ + "/system.log", kLog);
  RunResult r = tulstore({"system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Can't store log in archive, error "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
}

TEST_F(TulstoreTest, ToolKilledBySignalIsAFailure) {
  write_file(bin_ + "/zipnt", "#!/bin/sh\nkill -9 $$\n", 0755);
  write_file(work_ + "/system.log", kLog);
  RunResult r = tulstore({"system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Can't store log in archive, error "), std::string::npos) << r.out;
}

TEST_F(TulstoreTest, LogNameWithBlanksAndShellCharactersNeverReachesTheCommandLine) {
  install_tool(0);
  const std::string name = "my log; touch pwned $(touch pwned2) `touch pwned3` & | > 'q\" *.log";
  write_file(work_ + "/" + name, kLog);
  RunResult r = tulstore({name});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul0305.log"});
  EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");

  // And in the failure message it is shown unchanged.
  r = tulstore({name});
  EXPECT_EQ(r.out, std::string(kBanner) + "Can't rename log file " + name +
                       " to tul0305.log, error 2\n");
}

TEST_F(TulstoreTest, MovesLogFromAnotherFilesystemKeepingItsTimeAndMode) {
  struct stat shm, here;
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  ASSERT_EQ(::stat(work_.c_str(), &here), 0);
  ASSERT_NE(shm.st_dev, here.st_dev) << "the work folder must not be on /dev/shm";

  install_tool(0);
  TempDir other("/dev/shm");
  const std::string log = other / "system.log";
  const std::string contents = testing_support::sample_log(3 << 20);
  write_file(log, contents, 0640);
  struct timespec times[2] = {{820000000, 0}, {826000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);

  RunResult r = tulstore({log});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(exists(log));
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), contents);
  struct stat moved;
  ASSERT_EQ(::stat((work_ + "/tul0305.log").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_mtim.tv_sec, 826000000);
  EXPECT_EQ(moved.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(moved.st_mode & 07777, 0640u);
  EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");
}

TEST_F(TulstoreTest, LogFromAnotherFilesystemIsKeptWhenDatedNameExists) {
  install_tool(0);
  TempDir other("/dev/shm");
  write_file(other / "system.log", kLog);
  write_file(work_ + "/tul0305.log", "earlier\n");
  RunResult r = tulstore({other / "system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("to tul0305.log, error 183\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(other / "system.log"), kLog);
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), "earlier\n");
}

TEST_F(TulstoreTest, OutOfMemoryAtAnyBlockTouchesNothing) {
  install_tool(0);
  write_file(work_ + "/system.log", kLog);
  for (int block = 1; block <= 3; ++block) {
    SCOPED_TRACE(block);
    RunResult r = tulstore({"system.log"}, "1996-03-05 12:00:00", "UTC", TULSTORE_FAILING_ALLOC_BIN,
                           {"TULSTORE_FAIL_ALLOC_AT=" + std::to_string(block)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Out of memory!\n");
    EXPECT_EQ(r.err, "");  // every block obtained was handed back
    EXPECT_EQ(list_dir(work_), std::vector<std::string>{"system.log"});
    EXPECT_FALSE(tool_ran());
  }
}

}  // namespace
