// The storage run end to end: the real binary in a fresh folder, the clock
// faked with libfaketime, and a stand-in archiving tool on PATH that records
// how it was called and exits with a chosen status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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
    make_dir(stored_);
    make_dir(other_);
  }

  // Puts a stand-in zipnt on PATH that records its arguments (each in
  // brackets), its folder and that folder's listing, then exits with `status`.
  // Exiting 0 it takes the file it was given away into stored_, as zipnt -m
  // stores and removes it, unless `keeps` (a tool that claims success and
  // stored nothing).
  void install_tool(int status, bool keeps = false) {
    write_file(bin_ + "/zipnt",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + record_ + "/args'\n"
               "pwd > '" + record_ + "/cwd'\n"
               "ls > '" + record_ + "/listing'\n"
               "echo 'tool output'\n" +
                   (status == 0 && !keeps ? "mv -- \"$3\" '" + stored_ + "/'\n" : "") +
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
    return run(argv, options(std::move(env), when, tz));
  }

  // Runs `argv` (tulstore, or a command that runs it) at noon on 5 March
  // 1996 with the folder `other_` on a filesystem of its own.
  RunResult across(const std::vector<std::string>& argv) {
    return run_with_tmpfs(other_, 32 << 10, argv, options({}, "1996-03-05 12:00:00", "UTC"));
  }

  RunOptions options(std::vector<std::string> env, const char* when, const char* tz) const {
    for (const std::string& e : faked_clock(when, tz)) env.push_back(e);
    env.push_back("PATH=" + bin_ + ":/usr/bin:/bin");
    return {work_, env, ""};
  }

  // The names in the work folder of our temporaries' pattern.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(work_))
      if (name.rfind(".tul0305.log.tulstore-", 0) == 0) found.push_back(name);
    return found;
  }

  TempDir root_;
  std::string work_ = root_ / "work";
  std::string bin_ = root_ / "bin";
  std::string record_ = root_ / "record";
  std::string stored_ = root_ / "stored";  // what the stand-in took away
  std::string other_ = root_ / "other";  // a tmpfs in across()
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
  EXPECT_EQ(read_file(stored_ + "/tul0305.log"), kLog);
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
  EXPECT_EQ(read_file(stored_ + "/tul0305.log"), kLog);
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
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_EQ(list_dir(stored_), std::vector<std::string>{c.log_name});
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

// A folder is no log: refused as Windows refuses it (5) before anything
// moves, whether on this filesystem or another, and left where it was.
TEST_F(TulstoreTest, AFolderIsRefusedAndStays) {
  install_tool(0);
  make_dir(work_ + "/logs");
  write_file(work_ + "/logs/a.log", kLog);
  for (const char* folder : {"logs", "logs/", "."}) {
    SCOPED_TRACE(folder);
    RunResult r = tulstore({folder});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Can't rename log file " + folder +
                         " to tul0305.log, error 5\n");
    EXPECT_EQ(list_dir(work_), std::vector<std::string>{"logs"});
    EXPECT_EQ(read_file(work_ + "/logs/a.log"), kLog);
    EXPECT_FALSE(tool_ran());
  }
}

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

// The failure line gives the tool's own exit status; a tool that says 0 but
// left the dated log has not stored it, and that is error 0.
TEST_F(TulstoreTest, FailingToolLeavesLogUnderDatedName) {
  for (int status : {1, 2, 4, 6, 12, 127, 255, 0}) {
    SCOPED_TRACE(status);
    install_tool(status, true);
    write_file(work_ + "/system.log", kLog);
    RunResult r = tulstore({"system.log"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "tool output\nCan't store log in archive, error " +
                         std::to_string(status) + "\n");
    EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
    ::unlink((work_ + "/tul0305.log").c_str());
  }
}

// Under systemd the failure line carries the journal's priority prefix
// "<3>" (an error), the banner none, and only when standard output is the
// journal's stream (JOURNAL_STREAM gives its device and inode); the text
// after it is unchanged.
TEST_F(TulstoreTest, FailureLinesCarryTheErrorPriorityOnlyOnTheJournalsStream) {
  install_tool(6);
  for (const char* stream : {"out.txt", "other.txt"}) {
    SCOPED_TRACE(stream);
    write_file(record_ + "/out.txt", "");
    write_file(record_ + "/other.txt", "");
    for (const char* log : {"missing.log", "system.log"}) {
      write_file(work_ + "/system.log", kLog);
      const std::string journal = "JOURNAL_STREAM=$(stat -c %d:%i '" + record_ + "/" + stream + "') ";
      run({"sh", "-c", journal + "exec \"$0\" \"$1\" >>'" + record_ + "/out.txt'", TULSTORE_BIN, log},
          options({}, "1996-03-05 12:00:00", "UTC"));
      ::unlink((work_ + "/tul0305.log").c_str());
    }
    const std::string p = std::string(stream) == "out.txt" ? "<3>" : "";
    EXPECT_EQ(read_file(record_ + "/out.txt"),
              std::string(kBanner) + p + "Can't rename log file missing.log to tul0305.log, error 2\n" +
                  kBanner + "tool output\n" + p + "Can't store log in archive, error 6\n");
  }
}

TEST_F(TulstoreTest, MissingToolIsAnArchiveFailure) {
  write_file(work_ + "/system.log", kLog);
  RunResult r = tulstore({"system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\nCan't store log in archive, error 127\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
}

TEST_F(TulstoreTest, ToolKilledBySignalIsAFailure) {
  for (int signal : {SIGKILL, SIGTERM, SIGSEGV}) {
    SCOPED_TRACE(signal);
    write_file(bin_ + "/zipnt", "#!/bin/sh\nkill -" + std::to_string(signal) + " $$\n", 0755);
    write_file(work_ + "/system.log", kLog);
    RunResult r = tulstore({"system.log"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Can't store log in archive, error " +
                         std::to_string(128 + signal) + "\n");
    EXPECT_EQ(read_file(work_ + "/tul0305.log"), kLog);
    ::unlink((work_ + "/tul0305.log").c_str());
  }
}

TEST_F(TulstoreTest, LogNameWithBlanksAndShellCharactersNeverReachesTheCommandLine) {
  install_tool(0);
  const std::string name = "my log; touch pwned $(touch pwned2) `touch pwned3` & | > 'q\" *.log";
  write_file(work_ + "/" + name, kLog);
  RunResult r = tulstore({name});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(list_dir(stored_), std::vector<std::string>{"tul0305.log"});
  EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");

  // And in the failure message it is shown unchanged.
  r = tulstore({name});
  EXPECT_EQ(r.out, std::string(kBanner) + "Can't rename log file " + name +
                       " to tul0305.log, error 2\n");
}

TEST_F(TulstoreTest, MovesLogFromAnotherFilesystemKeepingItsTimeAndMode) {
  install_tool(0);
  const std::string log = other_ + "/system.log";
  const std::string contents = testing_support::sample_log(3 << 20);
  write_file(log, contents, 0640);
  struct timespec times[2] = {{820000000, 0}, {826000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);

  RunResult r = across({TULSTORE_BIN, log});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(exists(log));
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_EQ(read_file(stored_ + "/tul0305.log"), contents);
  struct stat moved;
  ASSERT_EQ(::stat((stored_ + "/tul0305.log").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_mtim.tv_sec, 826000000);
  EXPECT_EQ(moved.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(moved.st_mode & 07777, 0640u);
  EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");
}

TEST_F(TulstoreTest, LogFromAnotherFilesystemIsKeptWhenDatedNameExists) {
  install_tool(0);
  write_file(other_ + "/system.log", kLog);
  write_file(work_ + "/tul0305.log", "earlier\n");
  RunResult r = across({TULSTORE_BIN, other_ + "/system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("to tul0305.log, error 183\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(other_ + "/system.log"), kLog);
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), "earlier\n");
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul0305.log"});
}

// A file size limit stops the copy across filesystems with an error (223),
// never the process: SIGXFSZ is ignored from the start.  The log is kept,
// nothing is left in the work folder, the tool is not run.
TEST_F(TulstoreTest, FileSizeLimitFailsTheCopyAndKeepsTheLog) {
  install_tool(0);
  const std::string log = other_ + "/system.log";
  const std::string contents = testing_support::sample_log(1 << 20);
  write_file(log, contents);
  RunResult r = across({"prlimit", "--fsize=65536", TULSTORE_BIN, log});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, std::string(kBanner) + "Can't rename log file " + log +
                       " to tul0305.log, error 223\n");
  EXPECT_EQ(read_file(log), contents);
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_FALSE(tool_ran());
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


TEST(TmpfsHelperTest, RunsOnASmallTmpfsWhoseFolderIsCopiedInAndBackOut) {
  TempDir root;
  const std::string mount_point = root / "mnt";
  make_dir(mount_point);
  write_file(mount_point + "/before", "kept\n", 0640);
  write_file(mount_point + "/gone", "removed\n");
  RunResult r = run_with_tmpfs(mount_point, 256,
                               {"sh", "-c",
                                "stat -f -c %T . && df -k --output=size . | tail -1 | tr -d ' ' && "
                                "cat before && "
                                "rm gone && echo new > made && exit 3"},
                               {mount_point, {}, ""});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "tmpfs\n256\nkept\n");
  EXPECT_EQ(list_dir(mount_point), (std::vector<std::string>{"before", "made"}));
  EXPECT_EQ(read_file(mount_point + "/made"), "new\n");
  struct stat st;
  ASSERT_EQ(::stat((mount_point + "/before").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// With standard output, error or both closed, nothing opened by tulstore or
// by the tool may take their numbers: the stand-in tool opens the archive
// (as the real one does, taking the lowest free descriptor), copies the log
// into it and then writes to its standard output and error.
struct ClosedStreamsCase {
  const char* label;
  const char* redirections;  // for the shell that starts tulstore
  bool across;               // the log on another filesystem
};

class TulstoreClosedStreamsTest : public TulstoreTest,
                                  public ::testing::WithParamInterface<ClosedStreamsCase> {};

TEST_P(TulstoreClosedStreamsTest, NothingIsWrittenIntoTheLogOrTheArchive) {
  const ClosedStreamsCase& c = GetParam();
  write_file(bin_ + "/zipnt",
             "#!/usr/bin/python3\n"
             "import os, sys\n"
             "archive = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
             "with open(sys.argv[3], 'rb') as log:\n"
             "    os.write(archive, log.read())\n"
             "os.unlink(sys.argv[3])\n"
             "for stream in (1, 2):\n"
             "    try:\n"
             "        os.write(stream, b'tool output\\n')\n"
             "    except OSError:\n"
             "        pass\n",
             0755);
  const std::string contents = sample_log(1 << 20);
  const std::string log = (c.across ? other_ : work_) + "/system.log";
  write_file(log, contents);
  const std::vector<std::string> argv = {
      "sh", "-c", std::string("exec \"$@\" ") + c.redirections, "sh", TULSTORE_BIN, log};
  RunResult r = c.across ? across(argv) : run(argv, options({}, "1996-03-05 12:00:00", "UTC"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(work_ + "/tul1996"), contents);
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul1996"});
  EXPECT_FALSE(exists(log));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TulstoreClosedStreamsTest,
    ::testing::Values(ClosedStreamsCase{"OutputClosedAcross", ">&-", true},
                      ClosedStreamsCase{"ErrorClosedAcross", "2>&-", true},
                      ClosedStreamsCase{"BothClosedAcross", ">&- 2>&-", true},
                      ClosedStreamsCase{"AllThreeClosedAcross", "<&- >&- 2>&-", true},
                      ClosedStreamsCase{"OutputClosedWithin", ">&-", false},
                      ClosedStreamsCase{"ErrorClosedWithin", "2>&-", false},
                      ClosedStreamsCase{"BothClosedWithin", ">&- 2>&-", false}),
    label_of<ClosedStreamsCase>);

// What is not a regular file never blocks the move and is never copied:
// across filesystems it is access denied, as a folder is.
struct NotAFileCase {
  const char* label;
  const char* make;  // shell commands run in the folder of the log, making "log"
};

class TulstoreNotAFileTest : public TulstoreTest,
                             public ::testing::WithParamInterface<NotAFileCase> {};

// Within one filesystem as across two: what is not a regular file is never
// renamed into the archive folder (another user's link or FIFO in a shared
// log folder would land there).
TEST_P(TulstoreNotAFileTest, IsAccessDeniedAtOnceWithinAndAcrossFilesystems) {
  install_tool(0);
  write_file(other_ + "/target", kLog);
  ASSERT_EQ(run({"sh", "-c", GetParam().make}, {other_, {}, ""}).exit_code, 0);
  const std::string log = other_ + "/log";
  for (bool across_filesystems : {false, true}) {
    SCOPED_TRACE(across_filesystems ? "across" : "within");
    const std::vector<std::string> argv = {"timeout", "20", TULSTORE_BIN, log};
    RunResult r = across_filesystems ? across(argv)
                                     : run(argv, options({}, "1996-03-05 12:00:00", "UTC"));
    ASSERT_NE(r.exit_code, 124) << "tulstore hung";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Can't rename log file " + log +
                         " to tul0305.log, error 5\n");
    EXPECT_TRUE(list_dir(work_).empty());
    struct stat st;
    EXPECT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(read_file(other_ + "/target"), kLog);
    EXPECT_FALSE(tool_ran());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TulstoreNotAFileTest,
    ::testing::Values(
        NotAFileCase{"Fifo", "mkfifo log"},
        NotAFileCase{"Socket",
                     "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"log\")'"},
        NotAFileCase{"LinkToAFile", "ln -s target log"},
        NotAFileCase{"LinkToAFifo", "mkfifo fifo && ln -s fifo log"},
        NotAFileCase{"LinkToADevice", "ln -s /dev/zero log"}),
    label_of<NotAFileCase>);

// A symbolic link planted under the dated name is a taken name: the move
// fails with 183 and what it points to is never written or created.
struct PlantedLinkCase {
  const char* label;
  bool across;
  bool dangling;
};

class TulstorePlantedLinkTest : public TulstoreTest,
                                public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(TulstorePlantedLinkTest, LinkUnderTheDatedNameIsNeverFollowed) {
  const PlantedLinkCase& c = GetParam();
  install_tool(0);
  const std::string victim = root_ / "victim";
  if (!c.dangling) write_file(victim, "precious\n", 0666);
  ASSERT_EQ(::symlink(victim.c_str(), (work_ + "/tul0305.log").c_str()), 0);
  const std::string log = (c.across ? other_ : work_) + "/system.log";
  write_file(log, kLog);
  RunResult r = c.across ? across({TULSTORE_BIN, log}) : tulstore({"system.log"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(" to tul0305.log, error 183\n"), std::string::npos) << r.out;
  if (c.dangling)
    EXPECT_FALSE(exists(victim));
  else
    EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(log), kLog);
  struct stat st;
  ASSERT_EQ(::lstat((work_ + "/tul0305.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(tool_ran());
}

INSTANTIATE_TEST_SUITE_P(Links, TulstorePlantedLinkTest,
                         ::testing::Values(PlantedLinkCase{"ToAFileWithin", false, false},
                                           PlantedLinkCase{"ToAFileAcross", true, false},
                                           PlantedLinkCase{"DanglingWithin", false, true},
                                           PlantedLinkCase{"DanglingAcross", true, true}),
                         label_of<PlantedLinkCase>);

// Sets a file's modification time (not following links) to `seconds` since 1970.
const time_t kLongAgo = 946684800;  // 2000-01-01

// tulstore killed at a system call of its copy from another filesystem:
// the dated name never shows a partial copy, the source stays whole, and a
// later run stores the log and removes the killed run's temporary.
struct KillCase {
  const char* label;
  const char* syscall;
  int nth;
  mode_t temporary_mode;  // of the temporary left behind; 0: none is left
  bool in_place;          // killed after the copy took the dated name
};

class TulstoreKillTest : public TulstoreTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(TulstoreKillTest, RerunStoresTheLogAndRemovesTheRemains) {
  const KillCase& c = GetParam();
  install_tool(0);
  const std::string log = other_ + "/system.log";
  const std::string contents = sample_log(8 << 20);
  write_file(log, contents, 0644);
  const std::string inject = std::string("inject=") + c.syscall +
                             ":signal=SIGKILL:when=" + std::to_string(c.nth);
  // An unlinkat is counted only when it is in the log's folder: the loader
  // and the libraries preloaded for the faked clock may remove files of
  // their own.
  std::vector<std::string> argv = {"strace", "-qq", "-o", "/dev/null", "-e", inject};
  if (std::string(c.syscall) == "unlinkat") argv.insert(argv.end(), {"-P", other_});
  argv.insert(argv.end(), {TULSTORE_BIN, log});
  RunResult killed = across(argv);
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.out << killed.err;
  EXPECT_EQ(read_file(log), contents);
  EXPECT_FALSE(tool_ran());
  const std::vector<std::string> left = temporaries();
  if (c.in_place) {
    EXPECT_EQ(read_file(work_ + "/tul0305.log"), contents);
    EXPECT_TRUE(left.empty());
  } else {
    EXPECT_FALSE(exists(work_ + "/tul0305.log"));
    ASSERT_EQ(left.size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat((work_ + "/" + left[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.temporary_mode);
    // A later day's run: the remains are old by then.
    set_mtime(work_ + "/" + left[0], kLongAgo);
  }

  RunResult rerun = across({TULSTORE_BIN, log});
  if (c.in_place) {
    // The log is whole under both names; the day's name is taken.
    EXPECT_EQ(rerun.exit_code, 1);
    EXPECT_NE(rerun.out.find("error 183\n"), std::string::npos) << rerun.out;
    EXPECT_EQ(read_file(log), contents);
    EXPECT_EQ(read_file(work_ + "/tul0305.log"), contents);
    EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul0305.log"});
  } else {
    EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
    EXPECT_FALSE(exists(log));
    EXPECT_EQ(tool_args(), "[-m][tul1996][tul0305.log]");
    EXPECT_EQ(read_file(stored_ + "/tul0305.log"), contents);
    EXPECT_TRUE(list_dir(work_).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, TulstoreKillTest,
    ::testing::Values(KillCase{"FirstWrite", "pwrite64", 1, 0600, false},
                      KillCase{"HalfWayThrough", "pwrite64", 16, 0600, false},
                      KillCase{"SettingItsTimes", "utimensat", 1, 0644, false},
                      KillCase{"SyncingTheCopy", "fsync", 1, 0644, false},
                      KillCase{"RenamingIntoPlace", "renameat2", 2, 0644, false},
                      KillCase{"SyncingTheFolder", "fsync", 2, 0, true},
                      KillCase{"RemovingTheSource", "unlinkat", 1, 0, true}),
    label_of<KillCase>);

// What a run may remove of what it finds in the folder it moves into: only
// our own temporaries that are provably dead.  Everything is old unless said.
struct LeftoverCase {
  const char* name;
  const char* kind;  // "file", "young", "locked", "link", "folder"
  bool removed;
};

TEST_F(TulstoreTest, RemovesOnlyOurOwnDeadTemporaries) {
  install_tool(0);
  const LeftoverCase cases[] = {
      {".tul0304.log.tulstore-abc123", "file", true},
      {".tul0305.log.tulstore-ZZ09yx", "file", true},
      {".tul1231.log.tulstore-Q1w2E3", "file", true},
      {".tul0303.log.tulstore-young1", "young", false},
      {".tul0302.log.tulstore-locked", "locked", false},
      {".tul0301.log.tulstore-link01", "link", false},
      {".tul0228.log.tulstore-folder", "folder", false},
      {"tul0304.log.tulstore-abc123", "file", false},
      {".tul0304.log.tulstore-abc12", "file", false},
      {".tul0304.log.tulstore-abc1234", "file", false},
      {".tul0304.log.tulstore-abc-12", "file", false},
      {".tul0304.log.tulstore_abc123", "file", false},
      {".tulstore-abc123", "file", false},
      {"tul0304.log", "file", false},
      // Root's own files that only look like ours: the name before the
      // infix must be a dated log's, the rest six random characters.
      {".other.name.tulstore-Q1w2E3", "file", false},
      {".important.tulstore-backup", "file", false},
      {".x.tulstore-abc123", "file", false},
      {".tul0101.log.tulstore-abc12!", "file", false},
      {".tul0101.log.tulstore-abc12\n", "file", false},
      {".tul0101.log.tulstore-abc_12", "file", false},
      {".tul0101.log.tulstore-abcd\xc3\xa9", "file", false},
      {".tul1301.log.tulstore-abc123", "file", false},
      {".tul0132.log.tulstore-abc123", "file", false},
      {".tul0000.log.tulstore-abc123", "file", false},
      {".tul01a1.log.tulstore-abc123", "file", false},
      {".tul0101.txt.tulstore-abc123", "file", false},
      {".tul0101.log.bak.tulstore-abc123", "file", false},
      {".Tul0101.log.tulstore-abc123", "file", false},
      {"..tul0101.log.tulstore-abc123", "file", false},
  };
  const std::string victim = root_ / "victim";
  write_file(victim, "precious\n");
  set_mtime(victim, kLongAgo);
  std::string locked;
  for (const LeftoverCase& c : cases) {
    const std::string path = work_ + "/" + c.name;
    const std::string kind = c.kind;
    if (kind == "link")
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    else if (kind == "folder")
      make_dir(path);
    else
      write_file(path, "remains\n", 0600);
    if (kind != "young") set_mtime(path, kLongAgo);
    if (kind == "locked") locked = path;
  }
  write_file(other_ + "/system.log", kLog);
  // flock holds a lock on that temporary while tulstore runs, as a live move does.
  RunResult r = across({"flock", locked, TULSTORE_BIN, other_ + "/system.log"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const LeftoverCase& c : cases)
    EXPECT_EQ(exists(work_ + "/" + c.name), !c.removed) << c.name;
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(stored_ + "/tul0305.log"), kLog);
}

// Another user's file of our pattern is never ours to remove, however old.
TEST_F(TulstoreTest, NeverRemovesAnotherUsersTemporary) {
  ASSERT_EQ(::geteuid(), 0u) << "acting as another user takes root";
  install_tool(0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(work_.c_str(), 01777), 0);
  const std::string theirs = work_ + "/.tul0304.log.tulstore-abc123";
  RunResult made = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh",
                        "-c", "echo theirs > \"$0\" && touch -d 2000-01-01 \"$0\"", theirs});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_file(other_ + "/system.log", kLog);
  RunResult r = across({TULSTORE_BIN, other_ + "/system.log"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(theirs), "theirs\n");
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{".tul0304.log.tulstore-abc123"});
}

}  // namespace
