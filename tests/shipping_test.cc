// Shipping the year's archive to central storage with `zipnt -c`: the copy
// is taken while zipnt holds the archive as a reader, so it is always a
// whole archive, whatever appends or crashes happen around it; and a delta
// copier (rsync) sends about one day's entry and the index per day.
//
//  - What -c does itself: the command's status passed on, the documented
//    statuses of a command that cannot run or is killed, an archive that
//    cannot be held (the command is then not run), only a read-only
//    descriptor of the archive handed to the command (the one holding the
//    lock) and every signal at its default, no update while it runs, an
//    interrupted update rolled back before it runs (and the lock shared
//    again), the command killed with zipnt, the lock kept as long as a
//    command that changed its credentials runs, appends that a loop of
//    readers does not starve.
//  - Copies by rsync and rclone (a local-path remote) taken while appends
//    run in a loop: each one a sound archive holding a prefix of the days.
//  - What rsync sends after each daily append, against a bound computed
//    from the archive: the bytes from the old index on, one rsync block,
//    and rsync's token per block and fixed overhead.
//  - A crash of an append at every call, and a copy made after it: sound,
//    and the next day's copy too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace testing_support;

// Checks an archive with Python's zipfile (every entry read, CRCs checked)
// and that its names are the first of those given; prints how many it holds.
const char kSoundPrefix[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    names = z.namelist()
if bad is not None:
    sys.exit('bad entry ' + bad)
want = sys.argv[2:]
if names != want[:len(names)]:
    sys.exit('not a prefix of the days: %r' % names)
print(len(names))
)";

// The log of day `day` of the year (months of 31 days will do).
std::string day_name(int day) {
  char name[32];
  std::snprintf(name, sizeof name, "tul%02d%02d.log", 1 + (day - 1) / 31, 1 + (day - 1) % 31);
  return name;
}

std::vector<std::string> day_names(int days) {
  std::vector<std::string> names;
  for (int d = 1; d <= days; ++d) names.push_back(day_name(d));
  return names;
}

RunResult zipnt(const std::string& dir, std::vector<std::string> args,
                std::vector<std::string> env = {}) {
  args.insert(args.begin(), ZIPNT_BIN);
  return run(args, {dir, env, ""});
}

// How many days the archive `path` holds, judged by Info-ZIP's unzip and
// Python's zipfile, which must agree it is sound and holds a prefix of
// `days`; -1 (and a test failure) otherwise.
int sound_days(const std::string& path, const std::vector<std::string>& days) {
  RunResult unzip = run({"unzip", "-tq", path});
  EXPECT_EQ(unzip.exit_code, 0) << path << ": " << unzip.out << unzip.err;
  std::vector<std::string> argv = {"python3", "-c", kSoundPrefix, path};
  argv.insert(argv.end(), days.begin(), days.end());
  RunResult python = run(argv);
  EXPECT_EQ(python.exit_code, 0) << path << ": " << python.err;
  if (unzip.exit_code != 0 || python.exit_code != 0) return -1;
  return std::stoi(python.out);
}

// The offset of the central directory, from the end record of an archive
// without a comment or Zip64 records.
uint64_t cd_offset(const std::string& bytes) {
  const size_t at = bytes.size() - 22;
  EXPECT_EQ(bytes.compare(at, 4, "PK\5\6"), 0);
  uint64_t offset = 0;
  for (int i = 3; i >= 0; --i)
    offset = offset << 8 | static_cast<unsigned char>(bytes[at + 16 + i]);
  return offset;
}

// ---------------------------------------------------------------------------
// What -c does.

class HoldAndRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "tul0101.log", sample_log(20 << 10, 1));
    ASSERT_EQ(zipnt(dir_.path(), {"-q", "-m", "tul", "tul0101.log"}).exit_code, 0);
  }
  TempDir dir_;
};

struct Outcome {
  const char* what;
  std::vector<std::string> command;
  int status;
  std::string err;  // the start of zipnt's standard error
};

class CommandOutcomes : public HoldAndRun, public ::testing::WithParamInterface<Outcome> {};

TEST_P(CommandOutcomes, ArePassedOn) {
  write_file(dir_ / "not-executable", "#!/bin/sh\n", 0644);
  std::vector<std::string> args = {"-c", "tul"};
  args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
  RunResult r = zipnt(dir_.path(), args);
  EXPECT_EQ(r.exit_code, GetParam().status) << r.err;
  EXPECT_EQ(r.err.substr(0, GetParam().err.size()), GetParam().err);
  if (GetParam().err.empty()) {
    EXPECT_EQ(r.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CommandOutcomes,
    ::testing::Values(Outcome{"success", {"true"}, 0, ""},
                      Outcome{"its_own_status", {"sh", "-c", "echo out; exit 42"}, 42, ""},
                      Outcome{"a_status_zipnt_also_uses", {"sh", "-c", "exit 3"}, 3, ""},
                      Outcome{
                          "not_found",
                          {"no-such-command-here"},
                          127,
                          "zipnt: no-such-command-here: cannot run: No such file or directory\n"},
                      Outcome{"not_executable",
                              {"./not-executable"},
                              126,
                              "zipnt: ./not-executable: cannot run: Permission denied\n"},
                      Outcome{"killed",
                              {"sh", "-c", "kill -KILL $$"},
                              137,
                              "zipnt: sh: ended by signal 9 (Killed)\n"},
                      Outcome{"terminated",
                              {"sh", "-c", "kill -TERM $$"},
                              143,
                              "zipnt: sh: ended by signal 15 (Terminated)\n"}),
    [](const ::testing::TestParamInfo<Outcome>& row) { return std::string(row.param.what); });

// An archive that cannot be held is reported as the readers report it, and
// the command is not run.
TEST_F(HoldAndRun, AnArchiveThatCannotBeHeldRunsNothing) {
  write_file(dir_ / "junk.zip", "not an archive at all, just some bytes\n");
  ASSERT_EQ(::symlink("tul.zip", (dir_ / "link.zip").c_str()), 0);
  const struct {
    const char* archive;
    int status;
    std::string err;
  } rows[] = {
      {"missing", 9, "zipnt: missing.zip: cannot open: No such file or directory\n"},
      {"junk", 3, "zipnt: junk.zip: "},
      {"link", 12, "zipnt: link.zip: is a symbolic link; not used as an archive\n"},
  };
  for (const auto& row : rows) {
    RunResult r = zipnt(dir_.path(), {"-c", row.archive, "touch", "ran"});
    EXPECT_EQ(r.exit_code, row.status) << row.archive << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, row.err.size()), row.err);
    EXPECT_FALSE(exists(dir_ / "ran")) << row.archive;
  }
  EXPECT_EQ(zipnt(dir_.path(), {"-c", "tul"}).exit_code, 2);
  EXPECT_EQ(zipnt(dir_.path(), {"-c", "-t", "tul", "true"}).exit_code, 2);
  EXPECT_EQ(zipnt(dir_.path(), {"-m", "-c", "tul", "true"}).exit_code, 2);
}

// For `sh -c`: the archive's descriptors that the shell has open, one line
// each, "NUMBER FLAGS" (octal, from /proc/PID/fdinfo).
const char kFdListing[] =
    "for f in /proc/$$/fd/*; do case $(readlink \"$f\") in */tul.zip) "
    "echo \"${f##*/} $(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/${f##*/})\";; esac; "
    "done";

// The mask of the "SigIgn:" or "SigBlk:" line of `text`.
uint64_t signal_mask(const std::string& text, const std::string& field) {
  const std::string::size_type at = text.find(field + ":");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + field.size() + 1), nullptr, 16);
}

// The command gets our standard streams and one descriptor of the archive,
// read-only (the one that holds the lock), and nothing else of ours; every
// signal at its default (zipnt ignores SIGPIPE and SIGXFSZ) and none
// blocked, whatever zipnt was started with.  The signals are read by the
// command itself (grep, run by zipnt), not through a shell, which blocks
// signals of its own around a fork.
TEST_F(HoldAndRun, TheCommandInheritsTheLockReadOnlyAndDefaultSignals) {
  // Started with signals ignored and blocked, as a careless parent may.
  auto run_held = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv = {
        "perl", "-e",
        "use POSIX; $SIG{$_} = 'IGNORE' for qw(INT QUIT USR1 TERM HUP); "
        "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR2, SIGALRM)); exec @ARGV",
        ZIPNT_BIN, "-c", "tul"};
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, {dir_.path(), {}, ""});
  };
  RunResult r = run_held({"sh", "-c", kFdListing});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream fds(r.out);
  int count = 0;
  for (std::string number, flags; fds >> number >> flags; ++count)
    EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_ACCMODE, static_cast<unsigned long>(O_RDONLY))
        << "descriptor " << number << " of the archive can write: " << r.out;
  EXPECT_EQ(count, 1) << r.out;
  r = run_held({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(signal_mask(r.out, "SigIgn"), 0u) << r.out;
  EXPECT_EQ(signal_mask(r.out, "SigBlk"), 0u) << r.out;
}

// While the command runs, readers may read but no update starts; once it has
// ended, updates go on.
TEST_F(HoldAndRun, NoUpdateStartsWhileTheCommandRuns) {
  write_file(dir_ / "tul0102.log", "the second day\n");
  const std::string inside = std::string(ZIPNT_BIN) + " -w 0 -q tul tul0102.log; echo append $?; " +
                             ZIPNT_BIN + " -t -q -w 0 tul; echo test $?";
  RunResult r = zipnt(dir_.path(), {"-c", "tul", "sh", "-c", inside});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "append 11\ntest 0\n");
  EXPECT_EQ(zipnt(dir_.path(), {"-q", "tul", "tul0102.log"}).exit_code, 0);
}

// An update that died is rolled back before the command sees the archive.
TEST_F(HoldAndRun, AnInterruptedUpdateIsRolledBackFirst) {
  const std::string before = read_file(dir_ / "tul.zip");
  write_file(dir_ / "tul0102.log", sample_log(200 << 10, 2));
  // Killed at the first call that finds the archive overwritten and its
  // journal on disk.
  for (long n = 1;; ++n) {
    write_file(dir_ / "tul.zip", before);
    std::remove((dir_ / "tul.zip-journal").c_str());
    RunResult r = run({ZIPNT_FAULTY_BIN, "-q", "tul", "tul0102.log"},
                      {dir_.path(), {"ZIPNT_FAULT=kill:" + std::to_string(n)}, ""});
    ASSERT_EQ(r.exit_code, 128 + SIGKILL) << "no call left to kill at after " << n;
    if (exists(dir_ / "tul.zip-journal") && read_file(dir_ / "tul.zip") != before) break;
  }
  // Then, as readers do, it holds the lock shared on a read-only
  // descriptor: another reader goes on at once.
  const std::string inside = std::string("test ! -e tul.zip-journal && cat tul.zip && ") +
                             ZIPNT_BIN + " -l -w 0 tul >/dev/null && { " + kFdListing + "; }";
  RunResult r = zipnt(dir_.path(), {"-c", "tul", "sh", "-c", inside});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_GE(r.out.size(), before.size());
  EXPECT_TRUE(r.out.substr(0, before.size()) == before)
      << "the command saw an archive that was not rolled back";
  std::istringstream fds(r.out.substr(before.size()));
  std::string number, flags;
  ASSERT_TRUE(fds >> number >> flags) << r.out.substr(before.size());
  EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_ACCMODE, static_cast<unsigned long>(O_RDONLY));
}

// The name a process runs as ("" when there is none), and whether it still
// runs (a zombie does not).
std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  comm >> name;
  return name;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string number, name, state;
  return (stat >> number >> name >> state) && state != "Z";
}

// Killed with zipnt: the command never runs on without the lock.
TEST_F(HoldAndRun, TheCommandDiesWithZipnt) {
  pid_t holder = start(
      {ZIPNT_BIN, "-c", "tul", "sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 600"},
      {dir_.path(), {}, ""});
  for (int i = 0; i < 1000 && !exists(dir_ / "pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(dir_ / "pid"));
  const pid_t command = std::stoi(read_file(dir_ / "pid"));
  ::kill(holder, SIGKILL);
  wait_for(holder);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(command) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the command (process " << command << ") outlived zipnt";
  if (!gone) ::kill(command, SIGKILL);
}

// A command that changes its credentials loses the parent-death signal and
// outlives a killed zipnt; the lock, held on the descriptor it inherited,
// lasts as long as it does: no append starts until it ends.
TEST_F(HoldAndRun, TheLockLastsAsLongAsACommandThatChangedItsCredentials) {
  write_file(dir_ / "tul0102.log", "the second day\n");
  pid_t holder = start({ZIPNT_BIN, "-c", "tul", "setpriv", "--reuid=65534", "--regid=65534",
                        "--clear-groups", "sleep", "4"},
                       {dir_.path(), {}, ""});
  // The command is zipnt's child, run as sleep once setpriv has exec'd it.
  const std::string children =
      "/proc/" + std::to_string(holder) + "/task/" + std::to_string(holder) + "/children";
  pid_t command = 0;
  for (int i = 0; i < 1000 && command == 0; ++i) {
    std::ifstream listed(children);
    pid_t child = 0;
    if (listed >> child && process_name(child) == "sleep")
      command = child;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(command, 0) << "the command did not start";
  ::kill(holder, SIGKILL);
  wait_for(holder);
  ASSERT_TRUE(running(command)) << "the command died with zipnt: nothing to show";
  EXPECT_EQ(zipnt(dir_.path(), {"-q", "-w", "1", "tul", "tul0102.log"}).exit_code, 11)
      << "an append went ahead while the command ran without zipnt";
  RunResult r = zipnt(dir_.path(), {"-q", "-w", "20", "tul", "tul0102.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(running(command)) << "the append went ahead before the command ended";
}

// Readers that keep coming, two loops of them, each holding the archive for
// a while and overlapping, so that its shared lock is never free: an append
// waits only for the readers that came before it, the later ones wait for
// it.  Each loop stops after 20 s at most, or once told.
TEST_F(HoldAndRun, AppendsAreNotStarvedByReadersThatKeepComing) {
  const std::string loop = std::string("end=$(( $(date +%s) + 20 )); ") +
                           "while [ ! -e stop ] && [ $(date +%s) -lt $end ]; do " + ZIPNT_BIN +
                           " -c -w 30 tul sleep 0.3 || echo failed >>failures; done";
  const pid_t first = start({"sh", "-c", loop}, {dir_.path(), {}, ""});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const pid_t second = start({"sh", "-c", loop}, {dir_.path(), {}, ""});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int day = 2; day <= 4; ++day) {
    const std::string log = day_name(day);
    write_file(dir_ / log, sample_log(4 << 10, static_cast<unsigned>(day)));
    RunResult r = zipnt(dir_.path(), {"-q", "-w", "5", "tul", log});
    EXPECT_EQ(r.exit_code, 0) << log << ": " << r.err;
  }
  write_file(dir_ / "stop", "");
  wait_for(first);
  wait_for(second);
  EXPECT_FALSE(exists(dir_ / "failures")) << read_file(dir_ / "failures");
  EXPECT_EQ(run({"unzip", "-Z1", dir_ / "tul.zip"}).out,
            "tul0101.log\n" + day_name(2) + "\n" + day_name(3) + "\n" + day_name(4) + "\n");
}

// The command's own reader of the archive (a check before the copy) goes
// beside the -c that holds it, not behind an append that is waiting for
// that -c (which would wait for the reader in turn): it reads at once, and
// the append goes ahead once the command has ended.
TEST_F(HoldAndRun, TheCommandsOwnReaderGoesBesideAWaitingAppend) {
  write_file(dir_ / "tul0102.log", "the second day\n");
  const std::string zipnt_bin = ZIPNT_BIN;
  const std::string inside =
      "\"$1\" -q -m -w 30 tul tul0102.log & "
      "intent=\":$(stat -c %i tul.zip) 9223372036854775805 \"; i=0; "
      "while ! grep -q \"$intent\" /proc/locks && [ $i -lt 2000 ]; do "
      "sleep 0.01; i=$((i+1)); done; "
      "grep -q \"$intent\" /proc/locks || echo 'no intent'; "
      "\"$1\" -t -q -w 2 tul; echo \"check $?\"; exit 0";
  RunResult r = zipnt(dir_.path(), {"-c", "tul", "sh", "-c", inside, "sh", zipnt_bin});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "check 0\n") << r.err;
  // The append, left running by the command, now goes ahead.
  for (int i = 0; i < 2000 && exists(dir_ / "tul0102.log"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(exists(dir_ / "tul0102.log"));
  EXPECT_EQ(zipnt(dir_.path(), {"-p", "tul", "tul0102.log"}).out, "the second day\n");
}

// ---------------------------------------------------------------------------
// Copies while appends run.

struct Copier {
  const char* name;
  // The command that copies ARCHIVE in the current folder to the folder DEST.
  std::vector<std::string> (*command)(const std::string& archive, const std::string& dest);
};

std::vector<std::string> rsync_copy(const std::string& archive, const std::string& dest) {
  return {"rsync", "--times", "--no-whole-file", "--", archive, dest + "/"};
}

// A local-path remote, given wholly by the environment (RCLONE_CONFIG_*).
std::vector<std::string> rclone_copy(const std::string& archive, const std::string& dest) {
  return {"rclone", "--config", "/dev/null", "copyto", archive, "store:" + dest + "/" + archive};
}

class CopiesDuringAppends : public ::testing::TestWithParam<Copier> {};

// Appends run back to back while copies are taken in a loop: every copy is
// sound and holds a prefix of the days; the last holds them all.
// Appends go on until enough copies were taken (or the days run out).
TEST_P(CopiesDuringAppends, AreAlwaysSound) {
  const int kDays = 90, kCopies = 6;
  TempDir dir;
  const std::vector<std::string> days = day_names(kDays);
  // Days that deflate cannot shrink: each entry is written in several
  // chunks, so a copy that did not hold the archive would see it half
  // written.
  const size_t kDaySize = 768 << 10;
  write_file(dir / day_name(1), random_bytes(kDaySize, 1));
  ASSERT_EQ(zipnt(dir.path(), {"-q", "-m", "tul", day_name(1)}).exit_code, 0);
  make_dir(dir / "remote");
  const std::vector<std::string> env = {"RCLONE_CONFIG_STORE_TYPE=local"};

  std::atomic<bool> appending{true};
  std::atomic<int> copies{0};
  int appended = 1;
  std::thread appender([&] {
    for (int d = 2; d <= kDays && copies < kCopies; ++d, ++appended) {
      write_file(dir / day_name(d), random_bytes(kDaySize, static_cast<unsigned>(d)));
      EXPECT_EQ(zipnt(dir.path(), {"-q", "-m", "-9", "-j", "1", "tul", day_name(d)}).exit_code, 0);
      // A moment between days: zipnt's lock is not fair, so that appends run
      // back to back would keep a waiting copy out.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    appending = false;
  });
  std::vector<std::string> ship = {"-c", "tul"};
  const std::vector<std::string> copy = GetParam().command("tul.zip", dir / "remote");
  ship.insert(ship.end(), copy.begin(), copy.end());
  int last = 0;
  bool more = true;
  while (more) {
    more = appending;  // one copy more after the last append
    RunResult r = zipnt(dir.path(), ship, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int held = sound_days(dir / "remote/tul.zip", days);
    ASSERT_GE(held, last) << "copy " << copies;
    last = held;
    ++copies;
  }
  appender.join();
  EXPECT_EQ(last, appended);
  EXPECT_GE(copies, kCopies) << "too few copies were taken while appends ran";
  std::printf("%s: %d copies while %d days were appended, each sound\n", GetParam().name,
              copies.load(), appended - 1);
}

INSTANTIATE_TEST_SUITE_P(Copiers, CopiesDuringAppends,
                         ::testing::Values(Copier{"rsync", rsync_copy},
                                           Copier{"rclone", rclone_copy}),
                         [](const ::testing::TestParamInfo<Copier>& row) {
                           return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------
// What rsync sends per day.

struct RsyncStats {
  uint64_t literal = 0, sent = 0, block = 0, blocks = 0;
};

// The number (with or without thousands' commas) after `label` in `out`.
uint64_t stat_number(const std::string& out, const std::string& label) {
  std::string::size_type at = out.find(label);
  std::string digits;
  if (at != std::string::npos)
    for (at += label.size();
         at < out.size() && (std::isdigit(static_cast<unsigned char>(out[at])) || out[at] == ',');
         ++at)
      if (out[at] != ',') digits += out[at];
  if (digits.empty()) {
    ADD_FAILURE() << "no number after " << label << " in rsync's output:\n" << out;
    return 0;
  }
  return std::stoull(digits);
}

// Each day's append, then a delta copy: rsync's literal data is at most the
// bytes from the old index on (the day's entry and the new index) plus one
// block, where the old data stops matching; all it sends is that plus a
// four-byte token per block of the archive and a fixed overhead.
TEST(RsyncPerDay, SendsTheDaysEntryAndTheIndex) {
  const int kDays = 12;
  TempDir dir;
  make_dir(dir / "remote");
  uint64_t sent_total = 0, tail_total = 0;
  for (int d = 1; d <= kDays; ++d) {
    write_file(dir / day_name(d), sample_log(size_t{2} << 20, static_cast<unsigned>(100 + d)));
    const uint64_t old_index = d == 1 ? 0 : cd_offset(read_file(dir / "tul.zip"));
    ASSERT_EQ(zipnt(dir.path(), {"-q", "-m", "tul", day_name(d)}).exit_code, 0);
    const uint64_t size = read_file(dir / "tul.zip").size();
    RunResult r = zipnt(dir.path(), {"-c", "tul", "rsync", "--times", "--no-whole-file", "--stats",
                                     "--debug=deltasum2", "tul.zip", dir / "remote/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(sound_days(dir / "remote/tul.zip", day_names(kDays)), d);
    if (d == 1) continue;  // nothing to match against yet
    RsyncStats s;
    s.literal = stat_number(r.out, "Literal data: ");
    s.sent = stat_number(r.out, "Total bytes sent: ");
    s.block = stat_number(r.out, "blength=");
    ASSERT_GT(s.block, 0u);
    s.blocks = (size + s.block - 1) / s.block;
    const uint64_t tail = size - old_index;
    EXPECT_LE(s.literal, tail + s.block) << "day " << d;
    EXPECT_LE(s.sent, tail + s.block + 4 * s.blocks + 1024) << "day " << d;
    sent_total += s.sent;
    tail_total += tail;
    if (d == kDays)
      std::printf(
          "day %d: archive %llu bytes, the day's entry and index %llu, rsync sent %llu "
          "(literal %llu, block %llu)\n",
          d, static_cast<unsigned long long>(size), static_cast<unsigned long long>(tail),
          static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.literal),
          static_cast<unsigned long long>(s.block));
  }
  std::printf("days 2 to %d: rsync sent %llu bytes for %llu bytes of new entries and indexes\n",
              kDays, static_cast<unsigned long long>(sent_total),
              static_cast<unsigned long long>(tail_total));
}

// ---------------------------------------------------------------------------
// A crash between two copies.

// An append is killed at each of its calls in turn; a copy is taken with -c
// right after, and again after the next run stored the day: both copies
// are sound, the first with the days before or with the new one, the second
// with all.  A copy taken without -c, by contrast, is damaged at some of the
// points (which is why -c is needed).
TEST(CrashBetweenCopies, LeavesTheRemoteCopySound) {
  TempDir base;
  const std::vector<std::string> days = day_names(3);
  for (int d = 1; d <= 2; ++d)
    write_file(base / day_name(d), sample_log(300 << 10, static_cast<unsigned>(d)));
  // A day that deflate cannot shrink, written in several chunks: some crash
  // points fall between them.
  write_file(base / day_name(3), random_bytes(1 << 20, 3));
  ASSERT_EQ(zipnt(base.path(), {"-q", "-m", "tul", day_name(1), day_name(2)}).exit_code, 0);
  TempDir counted;
  write_file(counted / "tul.zip", read_file(base / "tul.zip"));
  write_file(counted / day_name(3), read_file(base / day_name(3)));
  RunResult count =
      run({ZIPNT_FAULTY_BIN, "-q", "-m", "tul", day_name(3)},
          {counted.path(), {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (counted / "count")}, ""});
  ASSERT_EQ(count.exit_code, 0) << count.err;
  const long calls = std::stol(read_file(counted / "count"));
  int damaged_without_c = 0, old_kept = 0, new_kept = 0;
  for (long n = 1; n <= calls; ++n) {
    TempDir dir;
    write_file(dir / day_name(3), read_file(base / day_name(3)));
    write_file(dir / "tul.zip", read_file(base / "tul.zip"));
    make_dir(dir / "remote");
    make_dir(dir / "raw");
    ASSERT_EQ(zipnt(dir.path(), {"-c", "tul", "rsync", "-t", "tul.zip", dir / "remote/"}).exit_code,
              0);

    RunResult crashed = run({ZIPNT_FAULTY_BIN, "-q", "-m", "tul", day_name(3)},
                            {dir.path(), {"ZIPNT_FAULT=kill:" + std::to_string(n)}, ""});
    ASSERT_EQ(crashed.exit_code, 128 + SIGKILL) << "at call " << n;
    ASSERT_EQ(run({"rsync", "-t", dir / "tul.zip", dir / "raw/"}).exit_code, 0);
    RunResult unzip = run({"unzip", "-tq", dir / "raw/tul.zip"});
    if (unzip.exit_code != 0) ++damaged_without_c;

    RunResult r = zipnt(
        dir.path(), {"-c", "tul", "rsync", "-t", "--no-whole-file", "tul.zip", dir / "remote/"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int held = sound_days(dir / "remote/tul.zip", days);
    ASSERT_TRUE(held == 2 || held == 3) << "at call " << n << ": " << held << " days";
    (held == 2 ? old_kept : new_kept)++;
    if (held == 2) {  // else stored, its log perhaps kept by a kill before the removal
      ASSERT_EQ(zipnt(dir.path(), {"-q", "-m", "tul", day_name(3)}).exit_code, 0)
          << "at call " << n;
    }
    ASSERT_EQ(zipnt(dir.path(),
                    {"-c", "tul", "rsync", "-t", "--no-whole-file", "tul.zip", dir / "remote/"})
                  .exit_code,
              0);
    ASSERT_EQ(sound_days(dir / "remote/tul.zip", days), 3) << "at call " << n;
  }
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_kept, 0);
  EXPECT_GT(damaged_without_c, 0) << "no crash point left a damaged archive for a copy without -c";
  std::printf(
      "%ld crash points: %d copies held the old days, %d the new day; %d copies without -c "
      "were damaged\n",
      calls, old_kept, new_kept, damaged_without_c);
}

}  // namespace
