// The same scenarios run against the Linux build and against tulstore.exe
// under wine, whose Win32 (MoveFileA, GetLocalTime, GetLastError, the C
// runtime's rename and system, cmd.exe) was written by others to follow
// Windows.  Both must agree on everything a caller can see: standard output,
// exit status, the files left behind and the command line the archiving
// tool was handed.
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "zipnt_windows_support.h"

namespace {

using namespace testing_support;
using windows_support::dos_path;
using windows_support::Wine;
using windows_support::without_cr;

const int kNoTool = -1;
const int kSaysStoredButKeeps = -2;  // exits 0 and leaves the file, as a tool ended from outside with 0
const char kOtherFilesystem[] = "@shm/";

struct Scenario {
  const char* label;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // staged in the work folder; a name ending in '/' is a folder
  int tool_status;                           // the stand-in's exit status (0: it removes the file, as -m does), kNoTool or kSaysStoredButKeeps
  const char* when;                          // universal time
  const char* tz;
  const char* says;  // a part of what the Windows build shows: its output, then the tool's line
};

// What a caller can see of one run.
struct Outcome {
  std::string out;
  int exit_code;
  std::map<std::string, std::string> files;  // what the work folder holds afterwards
  std::string tool_line;                     // as the tool saw its arguments, or "(not run)"
};

void replace_all(std::string* s, const std::string& from, const std::string& to) {
  for (std::string::size_type at = 0; (at = s->find(from, at)) != std::string::npos; at += to.size())
    s->replace(at, from.size(), to);
}

class DifferentialTest : public ::testing::TestWithParam<Scenario> {
 public:
  static void SetUpTestSuite() {
    ASSERT_TRUE(exists(TULSTORE_EXE)) << TULSTORE_EXE << " is missing: build it first with "
                                      << "cmake --preset windows && cmake --build --preset windows";
    ASSERT_EQ(Wine::start(WINE_PREFIX), "");
  }

  static void TearDownTestSuite() { Wine::stop(); }

 protected:
  // Stages the scenario in a fresh folder and runs one build in it.
  Outcome run_build(const Scenario& s, bool windows) {
    TempDir root, other("/dev/shm");
    const std::string work = root / "work", bin = root / "bin", record = root / "record";
    make_dir(work);
    make_dir(bin);
    make_dir(record);
    // Names starting with kOtherFilesystem stand for a folder on /dev/shm.
    auto place = [&](std::string name) {
      if (name.compare(0, sizeof kOtherFilesystem - 1, kOtherFilesystem) == 0)
        return other.path() + "/" + name.substr(sizeof kOtherFilesystem - 1);
      return name;
    };
    for (const auto& file : s.files) {
      const std::string path = file.first.front() == '@' ? place(file.first) : work + "/" + file.first;
      if (file.first.back() == '/')
        make_dir(path);
      else
        write_file(path, file.second);
    }
    std::vector<std::string> env = faked_clock(s.when, s.tz);
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    std::vector<std::string> argv;
    std::string program;
    const int status = s.tool_status == kSaysStoredButKeeps ? 0 : s.tool_status;
    if (windows) {
      if (s.tool_status != kNoTool)
        write_file(bin + "/zipnt.cmd", "@echo off\r\necho [%*]> \"" + dos_path(record + "/args") +
                                           "\"\r\n" + (s.tool_status == 0 ? "del %3\r\n" : "") +
                                           "exit /b " + std::to_string(status) + "\r\n");
      for (const std::string& e : Wine::env()) env.push_back(e);
      env.push_back("WINEPATH=" + dos_path(bin));
      program = dos_path(TULSTORE_EXE);
      // Without address space randomisation: now and then a random layout
      // takes the address wine maps its shared data at, and the run ends
      // at once with status 1.
      argv = {"setarch", "-R", "wine", TULSTORE_EXE};
    } else {
      if (s.tool_status != kNoTool)
        write_file(bin + "/zipnt", "#!/bin/sh\necho \"[$*]\" > '" + record + "/args'\n" +
                                       (s.tool_status == 0 ? "rm -f -- \"$3\"\n" : "") + "exit " +
                                       std::to_string(status) + "\n", 0755);
      program = TULSTORE_BIN;
      argv = {TULSTORE_BIN};
    }
    for (const std::string& arg : s.args) argv.push_back(place(arg));
    RunResult r = run(argv, {work, env, ""});

    Outcome o;
    o.out = without_cr(r.out);
    replace_all(&o.out, program, "PROGRAM");
    replace_all(&o.out, other.path() + "/", kOtherFilesystem);
    o.exit_code = r.exit_code;
    o.files = folder_contents(work);
    o.tool_line = exists(record + "/args") ? without_cr(read_file(record + "/args")) : "(not run)";
    return o;
  }
};

// The code at the end of a failure line, for a clearer report.
std::string error_code(const std::string& out) {
  std::string::size_type at = out.rfind(", error ");
  return at == std::string::npos ? "(none)" : out.substr(at + 8);
}

std::string listing(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& f : files) s += f.first + (f.first.back() == '/' ? "" : "=" + f.second) + "; ";
  return s;
}

TEST_P(DifferentialTest, BothBuildsAgree) {
  const Scenario& s = GetParam();
  Outcome linux_run = run_build(s, false);
  Outcome wine_run = run_build(s, true);
  EXPECT_EQ(linux_run.out, wine_run.out);
  EXPECT_EQ(error_code(linux_run.out), error_code(wine_run.out));
  EXPECT_EQ(linux_run.exit_code, wine_run.exit_code);
  EXPECT_EQ(listing(linux_run.files), listing(wine_run.files));
  EXPECT_EQ(linux_run.tool_line, wine_run.tool_line);
  EXPECT_NE((wine_run.out + wine_run.tool_line).find(s.says), std::string::npos)
      << wine_run.out << wine_run.tool_line;
}

const char kNoon[] = "1996-03-05 12:00:00";
const std::map<std::string, std::string> kLog = {{"system.log", "log\n"}};

INSTANTIATE_TEST_SUITE_P(
    Scenarios, DifferentialTest,
    ::testing::Values(
        Scenario{"NoArgument", {}, kLog, 0, kNoon, "UTC", "Usage:  PROGRAM log_file\n(not run)"},
        Scenario{"LogInAnotherFolder", {"logs/system.log"}, {{"logs/", ""}, {"logs/system.log", "x\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"LogPathWithBackslash", {"logs\\system.log"}, {{"logs/", ""}, {"logs/system.log", "x\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"DatedNameExists", {"system.log"}, {{"system.log", "new\n"}, {"tul0305.log", "old\n"}}, 0, kNoon, "UTC", "to tul0305.log, error 183\n(not run)"},
        Scenario{"DatedNameIsAFolder", {"system.log"}, {{"system.log", "new\n"}, {"tul0305.log/", ""}}, 0, kNoon, "UTC", "error 183\n"},
        Scenario{"LogOnAnotherFilesystem", {"@shm/system.log"}, {{"@shm/system.log", "far\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"LogOnAnotherFilesystemDatedNameExists", {"@shm/system.log"}, {{"@shm/system.log", "far\n"}, {"tul0305.log", "near\n"}}, 0, kNoon, "UTC", "error 183\n"},
        Scenario{"FolderOnAnotherFilesystem", {"@shm/logs"}, {{"@shm/logs/", ""}}, 0, kNoon, "UTC", "error 5\n"},
        Scenario{"MissingLog", {"missing.log"}, kLog, 0, kNoon, "UTC", "error 2\n"},
        Scenario{"MissingFolder", {"nofolder/system.log"}, kLog, 0, kNoon, "UTC", "error 3\n"},
        Scenario{"EmptyPath", {""}, kLog, 0, kNoon, "UTC", "Can't rename log file  to tul0305.log, error 3\n"},
        Scenario{"CurrentFolder", {"."}, kLog, 0, kNoon, "UTC", "error 5\n(not run)"},
        Scenario{"LogIsAFolder", {"logs"}, {{"logs/", ""}, {"logs/a.log", "a\n"}}, 0, kNoon, "UTC", "to tul0305.log, error 5\n(not run)"},
        Scenario{"TrailingSeparatorAfterFile", {"system.log/"}, kLog, 0, kNoon, "UTC", "error 123\n"},
        Scenario{"TrailingSeparatorAfterFolder", {"logs/"}, {{"logs/", ""}}, 0, kNoon, "UTC", "error 5\n(not run)"},
        Scenario{"DotDotThroughMissingFolder", {"missing/../system.log"}, kLog, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"TrailingDotAndSpace", {"system.log. "}, kLog, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"TrailingDotInFolder", {"logs./a.log"}, {{"logs/", ""}, {"logs/a.log", "a\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"LogAlreadyHasDatedName", {"tul0305.log"}, {{"tul0305.log", "x\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"LogAlreadyHasDatedNameViaDot", {"./tul0305.log"}, {{"tul0305.log", "x\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"NonAsciiName", {"\xe6\x97\xa5\xe6\x9c\xac.log"}, {{"\xe6\x97\xa5\xe6\x9c\xac.log", "x\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        // "b\u0142\u0105d.log" is "blad.log" in the best fit of an ANSI code
        // page: that other file must stay where it is.
        Scenario{"NameWithABestFitTwin", {"b\xc5\x82\xc4\x85" "d.log"}, {{"b\xc5\x82\xc4\x85" "d.log", "mine\n"}, {"blad.log", "another\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"NonAsciiNameMissing", {"b\xc5\x82\xc4\x85" "d.log"}, {{"blad.log", "another\n"}}, 0, kNoon, "UTC", "Can't rename log file b\xc5\x82\xc4\x85" "d.log to tul0305.log, error 2\n"},
        Scenario{"NameTooLong", {std::string(300, 'a') + ".log"}, kLog, 0, kNoon, "UTC", "error 206\n"},
        Scenario{"ToolFails", {"system.log"}, kLog, 1, kNoon, "UTC", "Can't store log in archive, error 1\n[-m tul1996 tul0305.log]"},
        Scenario{"ToolFailsWith255", {"system.log"}, kLog, 255, kNoon, "UTC", "Can't store log in archive, error 255\n"},
        Scenario{"ToolFailsWithDuplicate", {"system.log"}, kLog, 4, kNoon, "UTC", "Can't store log in archive, error 4\n"},
        Scenario{"ToolSaysStoredButLeavesTheLog", {"system.log"}, kLog, kSaysStoredButKeeps, kNoon, "UTC", "Can't store log in archive, error 0\n[-m tul1996 tul0305.log]"},
        Scenario{"ToolMissing", {"system.log"}, kLog, kNoTool, kNoon, "UTC", "Can't store log in archive, error 127\n(not run)"},
        Scenario{"ExtraArguments", {"system.log", "second.log", "/x"}, {{"system.log", "1\n"}, {"second.log", "2\n"}}, 0, kNoon, "UTC", "[-m tul1996 tul0305.log]"},
        Scenario{"NameWithBlanksAndShellCharacters", {"my log & (copy) ; $HOME 100% ^x.log"}, {{"my log & (copy) ; $HOME 100% ^x.log", "x\n"}}, 0, kNoon, "UTC", "restrictions applied\n[-m tul1996 tul0305.log]"},
        Scenario{"FirstOfJanuary", {"system.log"}, kLog, 0, "2027-01-01 00:00:30", "UTC", "[-m tul2027 tul0101.log]"},
        Scenario{"NewYearsEve", {"system.log"}, kLog, 0, "1999-12-31 23:59:30", "UTC", "[-m tul1999 tul1231.log]"},
        Scenario{"LocalDayAheadOfUniversal", {"system.log"}, kLog, 0, "1996-03-04 12:00:00", "Pacific/Kiritimati", "[-m tul1996 tul0305.log]"},
        Scenario{"LocalDayBehindUniversal", {"system.log"}, kLog, 0, "1996-03-05 03:00:00", "America/Los_Angeles", "[-m tul1996 tul0304.log]"},
        Scenario{"LocalNewYearAhead", {"system.log"}, kLog, 0, "1996-12-31 20:00:00", "Pacific/Kiritimati", "[-m tul1997 tul0101.log]"},
        Scenario{"SummerTime", {"system.log"}, kLog, 0, "2026-06-30 22:30:00", "Europe/Berlin", "[-m tul2026 tul0701.log]"}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.label); });

}  // namespace
