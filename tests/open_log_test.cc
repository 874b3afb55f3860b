// A log that its writer still holds open: a daemon that opened it once and
// appends for as long as it runs.  Real processes hold the log (a shell
// appending a numbered line every few milliseconds, `tail -f` reading it)
// while tulstore or `zipnt -m` files it.  Whatever the outcome, every line
// written must afterwards be in the archive, in a file kept, or in the live
// log: none may be lost to a file removed while open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

// A process that holds `path` open until stopped: a writer appending
// "line N" (N from 1) every few milliseconds, or `tail -f` reading it.
class Holder {
 public:
  enum Kind { kWriter, kReader };
  // `as` is what runs the process (empty: this one's user; setpriv's
  // arguments to run it as another).
  Holder(Kind kind, const std::string& path, std::vector<std::string> as = {}) : path_(path) {
    if (kind == kWriter) {
      as.insert(as.end(), {"sh", "-c",
                           "exec >>\"$1\"; i=0; while :; do i=$((i+1)); echo \"line $i\"; "
                           "sleep 0.005; done",
                           "sh", path});
    } else {
      as.insert(as.end(), {"tail", "-f", path});
    }
    pid_ = start(as);
  }
  ~Holder() { stop(); }
  // Waits until the file at `path` (the log, or where it was moved) holds
  // `lines` lines.
  static void wait_for_lines(const std::string& path, size_t lines) {
    for (int waited = 0; waited < 10000; waited += 5) {
      if (exists(path)) {
        const std::string text = read_file(path);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_for(pid_);
    pid_ = -1;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// Each "line N" in `text`, counted: true when they are exactly 1..max, each
// once, with max >= `at_least`.
::testing::AssertionResult every_line_once(const std::string& text, int at_least) {
  std::vector<int> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 5, "line ") != 0) continue;
    const size_t n = std::stoul(line.substr(5));
    if (n >= seen.size()) seen.resize(n + 1);
    ++seen[n];
  }
  if (static_cast<int>(seen.size()) <= at_least)
    return ::testing::AssertionFailure() << "only " << seen.size() << " lines were written";
  for (size_t n = 1; n < seen.size(); ++n)
    if (seen[n] != 1)
      return ::testing::AssertionFailure() << "line " << n << " is there " << seen[n] << " times";
  return ::testing::AssertionSuccess();
}

class OpenLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(work_);
    make_dir(logs_);
    // An earlier day, so that a refused update has an archive to leave alone.
    write_file(work_ + "/tul0304.log", "yesterday\n");
    ASSERT_EQ(zipnt({"-q", "-m", "tul1996", "tul0304.log"}).exit_code, 0);
    archive_before_ = read_file(work_ + "/tul1996.zip");
  }

  // Files the log the way asked: tulstore on its path (it moves it to
  // tul0305.log here, then runs zipnt -m), or zipnt -m on it directly.
  RunResult file_it(bool with_tulstore) {
    if (!with_tulstore) return zipnt({"-m", "tul1996", log_});
    const std::string zipnt_bin = ZIPNT_BIN;
    std::vector<std::string> env = faked_clock("1996-03-05 12:00:00", "UTC");
    env.push_back("PATH=" + zipnt_bin.substr(0, zipnt_bin.rfind('/')) + ":/usr/bin:/bin");
    return run({TULSTORE_BIN, log_}, {work_, env, ""});
  }

  RunResult zipnt(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {ZIPNT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {work_, env, ""});
  }

  // Everything that holds lines now: the archive's entries (as unzip reads
  // them), the files left in the archive folder, and the live log.
  std::string everything() {
    std::string all = run({"unzip", "-p", work_ + "/tul1996.zip"}).out;
    for (const std::string& name : list_dir(work_))
      if (name != "tul1996.zip") all += read_file(work_ + "/" + name);
    if (exists(log_)) all += read_file(log_);
    return all;
  }

  TempDir root_;
  std::string work_ = root_ / "archive";
  std::string logs_ = root_ / "logs";
  std::string log_ = logs_ + "/app.log";
  std::string archive_before_;
};

struct Filer {
  const char* label;
  bool with_tulstore;  // else zipnt -m on the log itself
  bool holder_is_another_user = false;  // the writer or reader, in a log folder that user owns
};

class OpenLogByFiler : public OpenLogTest, public ::testing::WithParamInterface<Filer> {
 protected:
  // How the log's holder is run: as this user, or (the log and its folder
  // given to it) as another.
  std::vector<std::string> holder_runs_as() {
    if (!GetParam().holder_is_another_user) return {};
    EXPECT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    EXPECT_EQ(::chown(logs_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(::chown(log_.c_str(), 65534, 65534), 0);
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
};

// The writer keeps the log open: it is refused and kept whole where its
// writer writes, the archive is left as it was, and the writer's later
// lines land in the log it still holds.  zipnt refuses it with status 6;
// tulstore refuses to move it (32, as Windows' move refuses a file open
// without delete sharing), before zipnt is run.
TEST_P(OpenLogByFiler, ALogItsWriterHoldsOpenIsKeptAndNoLineIsLost) {
  write_file(log_, "");
  Holder writer(Holder::kWriter, log_, holder_runs_as());
  Holder::wait_for_lines(log_, 20);
  RunResult r = file_it(GetParam().with_tulstore);
  Holder::wait_for_lines(log_, 40);  // it writes on, where it was
  writer.stop();

  if (GetParam().with_tulstore) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Can't rename log file " + log_ + " to tul0305.log, error 32\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");  // zipnt never ran
  } else {
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_NE(r.err.find("zipnt: " + log_ +
                         ": is open for writing by another process; the archive was left as it "
                         "was\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(read_file(work_ + "/tul1996.zip") == archive_before_);
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"tul1996.zip"}));
  EXPECT_TRUE(exists(log_));
  EXPECT_TRUE(every_line_once(everything(), 40));
}

// A reader alone (tail -f) holds nothing up: the log is stored and removed,
// and the reader is left running.
TEST_P(OpenLogByFiler, AReaderDoesNotStopTheJob) {
  const std::string contents = sample_log(64 << 10, 7);
  write_file(log_, contents);
  Holder reader(Holder::kReader, log_, holder_runs_as());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunResult r = file_it(GetParam().with_tulstore);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(reader.alive());
  EXPECT_FALSE(exists(log_));
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul1996.zip"});
  const std::string entry = GetParam().with_tulstore ? "tul0305.log" : "app.log";
  EXPECT_TRUE(zipnt({"-p", "tul1996", entry}).out == contents);
}

INSTANTIATE_TEST_SUITE_P(Filers, OpenLogByFiler,
                         ::testing::Values(Filer{"Tulstore", true}, Filer{"ZipntMove", false},
                                           Filer{"TulstoreAnotherUsersHolder", true, true},
                                           Filer{"ZipntMoveAnotherUsersHolder", false, true}),
                         [](const ::testing::TestParamInfo<Filer>& p) {
                           return std::string(p.param.label);
                         });

// A log on another filesystem is copied by tulstore's own move: while its
// writer holds it open the copy is refused (32) and the log kept where it
// is, so the writer's later lines are not lost with a removed original.
// The writer runs inside the mount namespace of the log's tmpfs, which is
// gone when the command ends: the live log is copied out beside it first.
TEST_F(OpenLogTest, ALogOnAnotherFilesystemItsWriterHoldsOpenIsNotMoved) {
  const std::string zipnt_bin = ZIPNT_BIN;
  const std::string after = root_ / "live-after.log";
  std::vector<std::string> env = faked_clock("1996-03-05 12:00:00", "UTC");
  env.push_back("PATH=" + zipnt_bin.substr(0, zipnt_bin.rfind('/')) + ":/usr/bin:/bin");
  const std::string script =
      "log=\"$1\"; : >\"$log\"\n"
      "sh -c 'exec >>\"$1\"; i=0; while :; do i=$((i+1)); echo \"line $i\"; sleep 0.005; done' "
      "sh \"$log\" & writer=$!\n"
      "while [ \"$(wc -l <\"$log\")\" -lt 20 ]; do sleep 0.01; done\n"
      "\"$2\" \"$log\"; status=$?\n"
      "sleep 0.2; kill $writer; wait $writer 2>/dev/null\n"
      "cp \"$log\" \"$3\" 2>/dev/null; exit $status\n";
  RunResult r = run_with_tmpfs(logs_, 4 << 10, {"sh", "-c", script, "sh", log_, TULSTORE_BIN, after},
                               {work_, env, ""});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Can't rename log file " + log_ + " to tul0305.log, error 32\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(read_file(work_ + "/tul1996.zip") == archive_before_);
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"tul1996.zip"}));
  ASSERT_TRUE(exists(after));
  EXPECT_TRUE(every_line_once(read_file(after), 20));
}

// Whether zipnt holds a lease on the file of inode `inode` (/proc/locks).
bool leased(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string where = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("LEASE") != std::string::npos && line.find(where) != std::string::npos)
      return true;
  return false;
}

struct Signals {
  const char* label;
  std::vector<std::string> prefix;  // what zipnt is started under
};

class OpenLogBySignals : public OpenLogTest, public ::testing::WithParamInterface<Signals> {};

// A writer that opens the log while it is being stored (after the lease was
// taken) is let through at once, and the store is refused: the archive is
// rolled back and the log kept, so what the writer then appends is not lost.
// With no room to queue a signal (RLIMIT_SIGPENDING 0) the break comes as a
// plain SIGIO, which must neither end zipnt nor hold the writer up.  zipnt
// is held between two reads of the log (the fault table's pause), so that
// the writer comes while it stores however fast the store is.
TEST_P(OpenLogBySignals, AWriterThatOpensTheLogWhileItIsStoredKeepsIt) {
  const std::string contents = sample_log(8 << 20, 3);
  write_file(log_, contents);
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  const std::string paused = root_ / "paused";
  std::vector<std::string> argv = GetParam().prefix;
  for (const char* arg : {ZIPNT_FAULTY_BIN, "-m", "-j", "1", "tul1996"}) argv.push_back(arg);
  argv.push_back(log_);
  // The archive's own reads (its index, the local headers near it) come
  // first, about ten; the log's 8 MiB are read in 32 pieces of 256 KiB.
  const pid_t storing =
      start(argv, {work_, {"ZIPNT_FAULT=pause:read_at:20", "ZIPNT_FAULT_PAUSED=" + paused}, ""});
  for (int waited = 0; waited < 20000 && !exists(paused); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(exists(paused)) << "zipnt did not stop between two reads";
  ASSERT_TRUE(leased(st.st_ino)) << "zipnt took no lease";
  const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(paused.c_str());
  EXPECT_EQ(wait_for(storing), 6);
  ASSERT_EQ(::write(fd, "line after\n", 11), 11);
  ::close(fd);
  EXPECT_TRUE(read_file(work_ + "/tul1996.zip") == archive_before_);
  EXPECT_TRUE(read_file(log_) == contents + "line after\n");
}

INSTANTIATE_TEST_SUITE_P(Queues, OpenLogBySignals,
                         ::testing::Values(Signals{"Queued", {}},
                                           Signals{"QueueFull", {"prlimit", "--sigpending=0"}}),
                         [](const ::testing::TestParamInfo<Signals>& p) {
                           return std::string(p.param.label);
                         });

// Where no lease can be had (a log of another owner, read by a user without
// CAP_LEASE) zipnt says so once and falls back to its other checks: an
// unchanged log is stored and removed.  The folder is that user's; the
// logs are root's.
TEST_F(OpenLogTest, WithoutALeaseItWarnsOnceAndStoresWhatDoesNotChange) {
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(work_.c_str(), 65534, 65534), 0);
  write_file(work_ + "/a.log", "a\n");
  write_file(work_ + "/b.log", "b\n");
  RunResult r = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", ZIPNT_BIN,
                     "-q", "-m", "tul1997", "a.log", "b.log"},
                    {work_, {}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "zipnt: a.log: warning: cannot tell whether another process has it open for writing "
            "(no lease: Permission denied); it is stored if it does not change while it is read\n");
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{"tul1996.zip", "tul1997.zip"}));
  EXPECT_EQ(zipnt({"-p", "tul1997", "b.log"}).out, "b\n");
}

// Between the commit and the removal (the removal of the first source is
// held up for two seconds), writers open a source whose descriptor zipnt
// kept, and one beyond those it keeps (which it opens with a lease again
// just before removing it): both are kept, with what is written to them
// afterwards, and the rest removed.  With at most 100 descriptors for 150
// sources: zipnt keeps only a bounded number open.
TEST_F(OpenLogTest, AWriterThatOpensAStoredLogBeforeItIsRemovedKeepsIt) {
  // zipnt removes a source in the folder it walked to (unlinkat on that
  // folder's descriptor): the first removal there is the one held up.
  std::vector<std::string> argv = {"prlimit", "--nofile=100:100", "strace", "-f", "-o", "/dev/null",
                                   "-P", logs_, "-e", "trace=unlink,unlinkat",
                                   "-e", "inject=unlink,unlinkat:delay_exit=2000000:when=1",
                                   ZIPNT_BIN, "-q", "-m", "tul1996"};
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%03d.log", i);
    write_file(logs_ + "/" + name, std::string(name) + "\n");
    argv.push_back(logs_ + "/" + name);
  }
  // LeakSanitizer (in the sanitized build) cannot run under strace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check =
      "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  const pid_t storing = start(argv, {work_, {no_leak_check}, ""});
  for (int waited = 0; waited < 30000 && exists(logs_ + "/s000.log"); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(exists(logs_ + "/s000.log")) << "zipnt removed nothing";
  // They write only once zipnt has ended: only their opening can tell.
  std::vector<int> writers;
  for (const char* name : {"/s001.log", "/s149.log"}) {
    writers.push_back(::open((logs_ + name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(writers.back(), 0);
  }
  EXPECT_EQ(wait_for(storing), 6);
  for (int fd : writers) {
    EXPECT_EQ(::write(fd, "after\n", 6), 6);
    ::close(fd);
  }
  EXPECT_EQ(list_dir(logs_), (std::vector<std::string>{"s001.log", "s149.log"}));
  EXPECT_EQ(read_file(logs_ + "/s001.log"), "s001.log\nafter\n");
  EXPECT_EQ(read_file(logs_ + "/s149.log"), "s149.log\nafter\n");
  RunResult listed = run({"unzip", "-Z1", work_ + "/tul1996.zip"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 151);
}

}  // namespace
