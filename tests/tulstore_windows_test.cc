// tulstore.exe's move between drives, under wine: drive D: is a folder on
// another Linux filesystem (a tmpfs, /dev/shm), mapped through the prefix's
// dosdevices, so that MoveFileExW reports ERROR_NOT_SAME_DEVICE and the
// log must be copied.  The real zipnt.exe stores what arrives, so a lost
// line would show in the archive.
//
// The whole program is one ctest test, so that every run shares one wine
// server (in WINE_PREFIX).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

const char kBanner[] = "restrictions applied\n";

class TulstoreAcrossDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(work_);
    make_dir(bin_);
    write_file(bin_ + "/zipnt.exe", read_file(ZIPNT_EXE), 0755);
    // D: is the other filesystem for this test.
    const std::string drive = std::string(WINE_PREFIX) + "/dosdevices/d:";
    ::unlink(drive.c_str());
    ASSERT_EQ(::symlink(other_.path().c_str(), drive.c_str()), 0);
  }
  void TearDown() override { stop_appending(); }

  // Runs tulstore.exe in the archive folder on 5 March 1996.
  RunResult tulstore(const std::string& log) {
    std::vector<std::string> env = faked_clock("1996-03-05 12:00:00", "UTC");
    env.push_back("WINEPATH=" + dos_path(bin_));
    RunResult r = Wine::run(TULSTORE_EXE, {log}, {work_, env, ""});
    r.out = without_cr(r.out);
    return r;
  }

  std::string stored(const std::string& name) {
    return run({ZIPNT_BIN, "-p", work_ + "/tul1996.zip", name}).out;
  }

  // Appends a line to the log every millisecond or two, as a program still
  // writing it would, until stop_appending().
  void keep_appending(const std::string& path) {
    appending_ = true;
    appender_ = std::thread([this, path] {
      FILE* f = std::fopen(path.c_str(), "a");
      for (int n = 0; f != nullptr && appending_; ++n) {
        std::fprintf(f, "sshd[4242]: Connection closed by 203.0.113.9 port %d\n", n);
        std::fflush(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (f != nullptr) std::fclose(f);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void stop_appending() {
    appending_ = false;
    if (appender_.joinable()) appender_.join();
  }

  TempDir root_, other_{"/dev/shm"};
  const std::string work_ = root_ / "archive", bin_ = root_ / "bin";
  std::atomic<bool> appending_{false};
  std::thread appender_;
};

// The log arrives whole in the archive and leaves its drive; nothing else
// is left on either side.
TEST_F(TulstoreAcrossDrives, MovesTheLogWhole) {
  const std::string log = sample_log(3 << 20, 7);
  write_file(other_ / "system.log", log);
  RunResult r = tulstore("D:\\system.log");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string(kBanner) + "zipnt: tul1996.zip: stored tul0305.log ("),
            std::string::npos)
      << r.out;
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul1996.zip"});
  EXPECT_TRUE(list_dir(other_.path()).empty());
  EXPECT_TRUE(stored("tul0305.log") == log);
}

// What a killed move left in the archive folder (its temporary, unlocked
// and old) is removed by the next move between drives; a file of another
// name is not.
TEST_F(TulstoreAcrossDrives, AKilledMovesTemporaryIsRemovedLater) {
  const std::string dead = ".tul0304.log.tulstore-AbC123", other = ".tul0304.log.tulstore-x";
  write_file(work_ + "/" + dead, "half a copy");
  write_file(work_ + "/" + other, "not ours");
  set_mtime(work_ + "/" + dead, 826027200);  // 1996
  set_mtime(work_ + "/" + other, 826027200);
  write_file(other_ / "system.log", "today\n");
  RunResult r = tulstore("D:\\system.log");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(list_dir(work_), (std::vector<std::string>{other, "tul1996.zip"}));
}

// A log that a program of another system still appends to (Windows' share
// modes do not see it) changes while it is copied: refused with 32, the log
// kept with every line, nothing under the dated name.
TEST_F(TulstoreAcrossDrives, ALogStillBeingAppendedIsKeptWithEveryLine) {
  const std::string path = other_ / "system.log";
  write_file(path, sample_log(48 << 20, 3));
  keep_appending(path);
  RunResult r = tulstore("D:\\system.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop_appending();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string(kBanner) +
                       "Can't rename log file D:\\system.log to tul0305.log, error 32\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_EQ(list_dir(other_.path()), std::vector<std::string>{"system.log"});
  const std::string kept = read_file(path);
  EXPECT_EQ(kept.compare(0, 48 << 20, sample_log(48 << 20, 3)), 0);
  EXPECT_NE(kept.rfind("port "), std::string::npos);
  EXPECT_EQ(kept.back(), '\n');
}

// A log a Windows program holds open for writing is refused at once (32).
TEST_F(TulstoreAcrossDrives, ALogOpenForWritingIsRefused) {
  write_file(other_ / "system.log", "still being written\n");
  const std::string ready = root_ / "ready";
  const pid_t holder = Wine::start_program(ZIPNT_WINDOWS_HOLD_EXE,
                                           {"write", "D:\\system.log", dos_path(ready)}, {});
  for (int waited = 0; waited < 30000 && !exists(ready); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(ready)) << "the holder did not start";
  RunResult r = tulstore("D:\\system.log");
  ::kill(holder, SIGKILL);
  wait_for(holder);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Can't rename log file D:\\system.log to tul0305.log, error 32\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_EQ(read_file(other_ / "system.log"), "still being written\n");
}

// A read-only log could be moved or copied but not removed once stored: on
// another drive as on the same one it is refused (5) before anything
// moves, and the day stays free.
TEST_F(TulstoreAcrossDrives, AReadOnlyLogIsRefusedAndTheDayStaysFree) {
  struct Row {
    std::string log, path;
  } rows[] = {{"D:\\system.log", other_ / "system.log"}, {"system.log", work_ + "/system.log"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    write_file(row.path, "read-only\n", 0444);
    RunResult r = tulstore(row.log);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Can't rename log file " + row.log + " to tul0305.log, error 5\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(row.path), "read-only\n");
    EXPECT_FALSE(exists(work_ + "/tul0305.log"));
    EXPECT_FALSE(exists(work_ + "/tul1996.zip"));
  }
  write_file(other_ / "other.log", "another log\n");
  RunResult r = tulstore("D:\\other.log");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(stored("tul0305.log"), "another log\n");
}

// Names that are no file: a DOS device name in any folder is access
// denied (5), a part longer than 255 characters too long (206), as the
// README lists them; nothing moves.
TEST_F(TulstoreAcrossDrives, DeviceNamesAndOverlongNamesGiveListedCodes) {
  struct Row {
    std::string log;
    int code;
  } rows[] = {{"CON", 5}, {"NUL", 5}, {"AUX.log", 5}, {"COM1.txt", 5}, {"D:\\logs\\nul.txt", 5},
              {std::string(300, 'a') + ".log", 206}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    RunResult r = tulstore(row.log);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(" to tul0305.log, error " + std::to_string(row.code) + "\n"), std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(list_dir(work_).empty());
}

// The copy between drives keeps the hidden and system attributes, as a
// rename on one drive does: zipnt.exe records them in the entry.  (Wine 8
// keeps no hidden attribute on these file systems, so system is what shows.)
TEST_F(TulstoreAcrossDrives, TheCopyKeepsHiddenAndSystem) {
  write_file(other_ / "system.log", "hidden\n");
  RunResult a = Wine::run("cmd", {"/c", "attrib", "+h", "+s", "D:\\system.log"}, {work_, {}, ""});
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  RunResult r = tulstore("D:\\system.log");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<windows_support::Entry> e;
  ASSERT_TRUE(windows_support::read_entries(read_file(work_ + "/tul1996.zip"), &e));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].external & 0x04u, 0x04u) << std::hex << e[0].external;
}

// The log's folder flipped between itself and a link to another folder
// (wine shows a Unix link as the folder it leads to) while tulstore.exe
// moves its log across drives, in a bounded loop: every step is done in
// the folder that was opened, so what is filed is what went, and the other
// folder's file of that name is never removed while the real log stays.
TEST_F(TulstoreAcrossDrives, AFolderFlippedDuringTheMoveMixesNothing) {
  make_dir(other_ / "logs");
  make_dir(other_ / "elsewhere");
  const std::string logs = other_ / "logs", real = other_ / "logs.real";
  // The flipper swaps only while the run is on: each swap it starts it
  // ends with the real folder back in place, and between runs it is held,
  // so that the test lays out and checks by the real names.  It is stopped
  // and joined however the test ends.
  struct Flipper {
    std::atomic<bool> on{true}, held{true};
    std::atomic<unsigned> seen_held{0};  // counts the flipper's held turns
    std::thread thread;
    // Returns once the flipper has seen the hold at the start of a turn.
    void hold() {
      held = true;
      const unsigned before = seen_held;
      while (seen_held == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    void release() { held = false; }
    ~Flipper() {
      on = false;
      if (thread.joinable()) thread.join();
    }
  } flip;
  flip.thread = std::thread([&] {
    while (flip.on) {
      if (flip.held) {
        ++flip.seen_held;
      } else if (::rename(logs.c_str(), real.c_str()) == 0) {
        // A failed link leaves the folder missing for a moment: a swap too.
        if (::symlink((other_ / "elsewhere").c_str(), logs.c_str()) == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          ::unlink(logs.c_str());
        }
        ::rename(real.c_str(), logs.c_str());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int day = 1; day <= 24; ++day) {
    char dated[16], when[32];
    std::snprintf(dated, sizeof dated, "tul03%02d.log", day);
    std::snprintf(when, sizeof when, "1996-03-%02d 12:00:00", day);
    const std::string real_text = "real " + std::to_string(day) + "\n";
    const std::string other_text = "other " + std::to_string(day) + "\n";
    flip.hold();
    write_file(logs + "/system.log", real_text);
    write_file(other_ / "elsewhere/system.log", other_text);
    std::vector<std::string> env = faked_clock(when, "UTC");
    env.push_back("WINEPATH=" + dos_path(bin_));
    flip.release();
    RunResult r = Wine::run(TULSTORE_EXE, {"D:\\logs\\system.log"}, {work_, env, ""});
    flip.hold();
    const bool other_gone = !exists(other_ / "elsewhere/system.log");
    const std::string filed = run({ZIPNT_BIN, "-p", work_ + "/tul1996.zip", dated}).out;
    SCOPED_TRACE(dated);
    if (other_gone) {
      EXPECT_EQ(filed, other_text) << without_cr(r.out);
    }
    if (filed == real_text) {
      EXPECT_FALSE(other_gone) << without_cr(r.out);
    }
    ::unlink((other_ / "elsewhere/system.log").c_str());
    ::unlink((logs + "/system.log").c_str());
  }
}

// The current folder on a disk too small for the log: 112, the partial
// copy removed, the log kept on its drive.  Wine's server opens files for
// its programs, so it runs in the namespace that has the small disk, for
// this run alone.
TEST_F(TulstoreAcrossDrives, AFullDiskKeepsTheLog) {
  const std::string log = sample_log(1 << 20, 5);
  write_file(other_ / "system.log", log);
  std::vector<std::string> env = Wine::env();
  for (const std::string& e : faked_clock("1996-03-05 12:00:00", "UTC")) env.push_back(e);
  env.push_back("WINEPATH=" + dos_path(bin_));
  Wine::stop();
  RunResult r = run_with_tmpfs(
      work_, 256,
      {"sh", "-c", "setarch -R wine \"$0\" \"$1\"; rc=$?; wineserver -k; exit $rc", TULSTORE_EXE,
       "D:\\system.log"},
      {work_, env, ""});
  ASSERT_EQ(Wine::start(WINE_PREFIX), "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(without_cr(r.out).find("Can't rename log file D:\\system.log to tul0305.log, error 112\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(list_dir(work_).empty());
  EXPECT_TRUE(read_file(other_ / "system.log") == log);
}

// The dated name taken (a second run on one day): 183 before anything is
// copied, both files kept.
TEST_F(TulstoreAcrossDrives, ATakenDatedNameIsNeverReplaced) {
  write_file(other_ / "system.log", "evening\n");
  write_file(work_ + "/tul0305.log", "morning\n");
  RunResult r = tulstore("D:\\system.log");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Can't rename log file D:\\system.log to tul0305.log, error 183\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(list_dir(work_), std::vector<std::string>{"tul0305.log"});
  EXPECT_EQ(read_file(work_ + "/tul0305.log"), "morning\n");
  EXPECT_EQ(read_file(other_ / "system.log"), "evening\n");
}

// Names outside every ANSI code page, and one whose best fit is another
// file's name: the given log is filed, the other file stays.
TEST_F(TulstoreAcrossDrives, NamesAreReadAsWindowsStoresThem) {
  const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac.log", polish = "b\xc5\x82\xc4\x85" "d.log";
  write_file(other_ / japanese, "nihon\n");
  write_file(other_ / polish, "blad z ogonkami\n");
  write_file(other_ / "blad.log", "someone else's\n");
  RunResult r = tulstore("D:\\" + polish);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("stored tul0305.log"), std::string::npos) << r.out;
  EXPECT_EQ(stored("tul0305.log"), "blad z ogonkami\n");
  EXPECT_EQ(read_file(other_ / "blad.log"), "someone else's\n");

  ::unlink((work_ + "/tul1996.zip").c_str());
  r = tulstore("D:\\" + japanese);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(stored("tul0305.log"), "nihon\n");
  EXPECT_EQ(list_dir(other_.path()), std::vector<std::string>{"blad.log"});

  // A missing non-ASCII log is reported in UTF-8, as zipnt.exe's messages are.
  r = tulstore("D:\\" + polish);
  EXPECT_NE(r.out.find("Can't rename log file D:\\" + polish + " to tul0305.log, error 2\n"),
            std::string::npos)
      << r.out;
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new windows_support::WineEnvironment(WINE_PREFIX, {TULSTORE_EXE, ZIPNT_EXE, ZIPNT_WINDOWS_HOLD_EXE}));

}  // namespace
