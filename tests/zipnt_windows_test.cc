// zipnt on Windows: zipnt.exe run under wine, whose Win32 (files, share
// modes, locks, the console, the C runtime) was written by others to follow
// Windows, beside the Linux build.
//
//  - The behaviour table: every scenario runs on both builds.  Each must do
//    what its row says, and the two must agree on all a caller sees: exit
//    status, output (the system's own wording of an error aside, see
//    kSameReason), the files left behind and the entries stored, down to
//    their compressed bytes.
//  - Across builds: the same logs give the same entries; each build appends
//    to archives the other made; Info-ZIP unzip, 7-Zip, Python's zipfile
//    and bsdtar check every result.
//  - What only Windows has: a log still open for writing elsewhere, a log
//    that cannot be removed while it is open, drive-relative and backslashed
//    names.
//
// The whole program is one ctest test, so that every run shares one wine
// server (in WINE_PREFIX).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "parallel_deflate.h"
#include "support.h"
#include "version.h"
#include "zipnt_windows_support.h"

namespace {

using namespace testing_support;
using windows_support::dos_path;
using windows_support::Entry;
using windows_support::read_entries;
using windows_support::Wine;
using windows_support::without_cr;

enum class Build { kLinux, kWindows };

const char* name_of(Build b) { return b == Build::kLinux ? "Linux" : "Windows"; }

// 1996-03-05 12:00:00 UTC: the time every log of the table is given, so
// that both builds record the same DOS time (both run with TZ=UTC).
const int64_t kLogTime = 826027200;

// The same failure in each system's words: Linux's strerror, and Windows'
// FormatMessage as wine and as Windows itself word it.
const std::map<std::string, std::string> kSameReason = {
    {"File not found.", "No such file or directory"},
    {"The system cannot find the file specified.", "No such file or directory"},
    {"Path not found.", "No such file or directory"},
    {"The system cannot find the path specified.", "No such file or directory"},
    // A log appended to line by line, opening it for each line, is either
    // caught open by its writer or seen changing while it is read,
    // whichever comes first on either build: both keep it, with status 6.
    {"is open for writing by another process", "changed while it was being stored"},
};

std::string same_reasons(std::string s) {
  for (const auto& r : kSameReason)
    for (std::string::size_type at; (at = s.find(r.first)) != std::string::npos;)
      s.replace(at, r.first.size(), r.second);
  return s;
}

// Runs zipnt of build `b` in `dir`, in time zone `tz`.
RunResult zipnt(Build b, const std::string& dir, std::vector<std::string> args,
                const std::string& tz = "UTC") {
  RunOptions o{dir, {"TZ=" + tz}, ""};
  if (b == Build::kWindows) return Wine::run(ZIPNT_EXE, args, o);
  args.insert(args.begin(), ZIPNT_BIN);
  return run(args, o);
}

// The entries of an archive as the comparison between builds sees them:
// everything but "version made by" and the external attributes, which say
// which system made the entry (checked in CrossBuild).
std::string entry_summary(const std::string& bytes) {
  std::vector<Entry> entries;
  if (!read_entries(bytes, &entries)) return "(not an archive: " + std::to_string(bytes.size()) + " bytes)";
  std::string s;
  for (const Entry& e : entries) {
    char line[160];
    std::snprintf(line, sizeof line, " flags %x method %u time %04x %04x crc %08x size %llu/%llu data %08lx extra %zu;",
                  e.flags, e.method, e.dos_date, e.dos_time, e.crc,
                  static_cast<unsigned long long>(e.size),
                  static_cast<unsigned long long>(e.compressed_size),
                  ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                          static_cast<uInt>(e.data.size())),
                  e.extra.size());
    s += e.name + line;
  }
  return s;
}

// The folder a scenario runs in, set up with one build before the command.
class Stage {
 public:
  explicit Stage(Build build) : build_(build) {}
  ~Stage() {
    stop_appending();
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      wait_for(holder_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  const std::string& path() const { return dir_.path(); }
  Build build() const { return build_; }

  // A log of the table: `contents`, modified at kLogTime.
  void log(const std::string& name, const std::string& contents) {
    write_file(dir_ / name, contents);
    set_mtime(dir_ / name, kLogTime);
  }
  void folder(const std::string& name) { make_dir(dir_ / name); }
  // Stores `name` with this build, as an earlier day's run did.
  void store(const std::string& name, const std::string& contents) {
    log(name, contents);
    RunResult r = zipnt(build_, path(), {"-q", "-m", "tul1996", name});
    ASSERT_EQ(r.exit_code, 0) << name_of(build_) << ": " << r.err;
  }
  // Stores `name` with the Linux build, whatever this stage's: a name that
  // only another system lets a file have.
  void store_from_linux(const std::string& name, const std::string& contents) {
    log(name, contents);
    RunResult r = zipnt(Build::kLinux, path(), {"-q", "-m", "tul1996", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Replaces the archive's bytes by what `damage` makes of them.
  void damage(const std::function<std::string(const std::string&)>& how) {
    write_file(dir_ / "tul1996.zip", how(read_file(dir_ / "tul1996.zip")));
  }

  // Holds zipnt's lock on `name` as another run would: flock on Linux,
  // LockFileEx in a Windows process for zipnt.exe.
  void hold_lock(const std::string& name) {
    if (build_ == Build::kLinux) {
      lock_fd_ = ::open((dir_ / name).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(lock_fd_, 0);
      ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
      return;
    }
    hold_in_windows("lock", name);
  }

  // A Windows process holds `name` open ("write": for writing, "read": for
  // reading without sharing delete), until the stage ends.
  void hold_in_windows(const std::string& how, const std::string& name) {
    const std::string ready = dir_ / "held";
    holder_ = Wine::start_program(ZIPNT_WINDOWS_HOLD_EXE, {how, name, dos_path(ready)}, {path(), {}, ""});
    for (int waited = 0; waited < 30000 && !exists(ready); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(ready)) << "the holder did not start";
    ::unlink(ready.c_str());
  }

  void release() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      wait_for(holder_);
      holder_ = -1;
    }
  }

  // Appends a line to `name` every few milliseconds until the command ends,
  // opening it for each line (a writer that keeps it open is refused on
  // Linux before anything is stored, and a Linux writer is not seen by
  // Windows' share modes).
  void keep_appending(const std::string& name) {
    appending_ = true;
    appender_ = std::thread([this, name] {
      while (appending_) {
        FILE* f = std::fopen((dir_ / name).c_str(), "a");
        if (f == nullptr) return;
        std::fputs("one more line\n", f);
        std::fclose(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void stop_appending() {
    appending_ = false;
    if (appender_.joinable()) appender_.join();
  }

 private:
  Build build_;
  TempDir dir_;
  int lock_fd_ = -1;
  pid_t holder_ = -1;
  std::atomic<bool> appending_{false};
  std::thread appender_;
};

// What a caller sees of one command.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
  std::map<std::string, std::string> files;
};

// What a folder holds (folder_contents), but an archive as its entries (or
// "untouched" when it is byte for byte what `before` says) and a large file
// by its size alone.
std::map<std::string, std::string> summary(const std::map<std::string, std::string>& now,
                                           const std::map<std::string, std::string>& before) {
  std::map<std::string, std::string> files;
  for (const auto& f : now) {
    const std::string& key = f.first;
    const std::string& bytes = f.second;
    auto was = before.find(key);
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".zip") == 0)
      files[key] = was != before.end() && was->second == bytes ? "untouched" : entry_summary(bytes);
    else
      files[key] = bytes.size() > (1 << 20) ? "(over 1 MiB)" : bytes;
  }
  return files;
}

struct Scenario {
  const char* label;
  void (*setup)(Stage&);
  std::vector<std::string> args;
  int status;
  const char* err;   // in standard error; "" for none at all
  std::string out;   // in standard output (carriage returns removed)
  bool binary = false;  // standard output compared byte for byte
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

const std::string& day_log() {
  static const std::string log = sample_log(100 << 10, 5);
  return log;
}

const char kBinaryBytes[] = "text\r\nmore\n\x1a after ^Z\0 and a NUL\n";
const std::string kBinaryLog(kBinaryBytes, sizeof kBinaryBytes - 1);

Outcome run_scenario(const Scenario& s, Build build) {
  Stage stage(build);
  s.setup(stage);
  const std::map<std::string, std::string> before = folder_contents(stage.path());
  RunResult r = zipnt(build, stage.path(), s.args);
  stage.stop_appending();
  stage.release();
  Outcome o;
  o.exit_code = r.exit_code;
  o.out = s.binary ? r.out : without_cr(r.out);
  o.err = same_reasons(without_cr(r.err));
  o.files = summary(folder_contents(stage.path()), before);
  return o;
}

std::string listing(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& f : files) s += f.first + " = " + f.second + "\n";
  return s;
}

class ZipntBothBuilds : public ::testing::TestWithParam<Scenario> {};

TEST_P(ZipntBothBuilds, DoWhatTheTableSaysAndAgree) {
  const Scenario& s = GetParam();
  Outcome linux_run = run_scenario(s, Build::kLinux);
  Outcome windows_run = run_scenario(s, Build::kWindows);
  for (const Outcome* o : {&linux_run, &windows_run}) {
    const char* build = o == &linux_run ? "Linux" : "Windows";
    EXPECT_EQ(o->exit_code, s.status) << build << ": " << o->err;
    if (*s.err == '\0') {
      EXPECT_EQ(o->err, "") << build;
    } else {
      EXPECT_NE(o->err.find(s.err), std::string::npos) << build << ": " << o->err;
    }
    EXPECT_NE(o->out.find(s.out), std::string::npos) << build << ": " << o->out;
    if (s.binary) {
      EXPECT_TRUE(o->out.compare(0, s.out.size(), s.out) == 0) << build;
    }
  }
  EXPECT_EQ(linux_run.exit_code, windows_run.exit_code);
  EXPECT_EQ(linux_run.out, windows_run.out);
  EXPECT_EQ(linux_run.err, windows_run.err);
  EXPECT_EQ(listing(linux_run.files), listing(windows_run.files));
}

std::string truncated(const std::string& b) { return b.substr(0, b.size() / 2); }
std::string with_trailing_data(const std::string& b) { return b + "junk"; }
// A byte in the middle of the first entry's data.
std::string flipped_data(const std::string& b) {
  std::string s = b;
  s[3000] = static_cast<char>(s[3000] ^ 0x55);
  return s;
}

// The entries alone: the directory and end records cut away.
std::string without_index(const std::string& b) {
  return b.substr(0, b.find(std::string("PK\x01\x02", 4)));
}
// The last entry's data damaged, its directory whole.
std::string flipped_index_end(const std::string& b) {
  std::string s = b;
  const size_t at = s.rfind(std::string("PK\x03\x04", 4)) + 100;
  s[at] = static_cast<char>(s[at] ^ 0x55);
  return s;
}
const char kHostileName[] = "evil\x1b]0;owned\x07\nzipnt: forged\xc2\x9b.log";

const char kListHeader[] = "        Size       Stored  Date              Name\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ZipntBothBuilds,
    ::testing::Values(
        Scenario{"CreatesTheArchive", [](Stage& s) { s.log("tul0305.log", day_log()); },
                 {"-m", "tul1996", "tul0305.log"}, 0, "",
                 "zipnt: tul1996.zip: stored tul0305.log (102400 bytes, deflated "},
        Scenario{"AppendsToTheArchive",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.log("tul0305.log", day_log());
                 },
                 {"-m", "tul1996", "tul0305.log"}, 0, "", "stored tul0305.log"},
        Scenario{"StoresSeveralLogsInOneRun",
                 [](Stage& s) {
                   s.log("a.log", "a\n");
                   s.log("b.log", sample_log(5000, 2));
                   s.log("c.log", "");
                 },
                 {"-q", "-m", "-9", "tul1996", "a.log", "b.log", "c.log"}, 0, "", ""},
        Scenario{"KeepsTheLogWithoutMove", [](Stage& s) { s.log("a.log", "a\n"); },
                 {"tul1996", "a.log"}, 0, "", "stored a.log (2 bytes, deflated 0%)\n"},
        Scenario{"RefusesANameAlreadyStored",
                 [](Stage& s) {
                   s.store("tul0305.log", "this morning\n");
                   s.log("tul0305.log", "this evening\n");
                 },
                 {"-m", "tul1996", "tul0305.log"}, 4,
                 "zipnt: tul1996.zip: tul0305.log is already in the archive; nothing was changed\n", ""},
        Scenario{"RefusesTwoLogsOfOneName",
                 [](Stage& s) {
                   s.folder("logs");
                   s.log("a.log", "a\n");
                   s.log("logs/a.log", "another a\n");
                 },
                 {"-m", "tul1996", "a.log", "logs/a.log"}, 4,
                 "zipnt: logs/a.log: two files to store have the name a.log; nothing was done\n", ""},
        Scenario{"RefusesTheArchiveItself", [](Stage& s) { s.store("a.log", "a\n"); },
                 {"-m", "tul1996", "tul1996.zip"}, 2, "zipnt: tul1996.zip: is the archive itself\n", ""},
        Scenario{"RefusesAMissingLog", [](Stage& s) { s.log("a.log", "a\n"); },
                 {"-m", "tul1996", "a.log", "missing.log"}, 5,
                 "zipnt: missing.log: cannot open: No such file or directory\n", ""},
        Scenario{"RefusesAFolder", [](Stage& s) { s.folder("logs"); },
                 {"-m", "tul1996", "logs"}, 5, "zipnt: logs: not a regular file\n", ""},
        Scenario{"ListsTheEntries",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.store("tul0305.log", day_log());
                 },
                 {"-l", "tul1996"}, 0, "",
                 "          10           12  1996-03-05 12:00  tul0304.log\n"
                 "      102400"},
        Scenario{"ListsAnEmptyLog", [](Stage& s) { s.store("empty.log", ""); },
                 {"-l", "tul1996"}, 0, "",
                 "           0            2  1996-03-05 12:00  empty.log\n"
                 "           0            2  1 entry\n"},
        // Names are shown, never executed: an entry name of another system
        // that holds a terminal sequence, a newline or a C1 control.
        Scenario{"ListsHostileNamesEscaped", [](Stage& s) { s.store_from_linux(kHostileName, "x\n"); },
                 {"-l", "tul1996"}, 0, "",
                 "  evil\\x1b]0;owned\\x07\\x0azipnt: forged\\xc2\\x9b.log\n"},
        Scenario{"TestsHostileNamesEscaped", [](Stage& s) { s.store_from_linux(kHostileName, "x\n"); },
                 {"-t", "tul1996"}, 0, "",
                 "ok evil\\x1b]0;owned\\x07\\x0azipnt: forged\\xc2\\x9b.log\n"},
        Scenario{"TestsEveryEntry",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.store("tul0305.log", day_log());
                 },
                 {"-t", "tul1996"}, 0, "",
                 "ok tul0304.log\nok tul0305.log\nzipnt: tul1996.zip: 2 entries, no errors\n"},
        Scenario{"TestsQuietly", [](Stage& s) { s.store("a.log", "a\n"); },
                 {"-t", "-q", "tul1996"}, 0, "", ""},
        Scenario{"PrintsAnEntryByteForByte", [](Stage& s) { s.store("bin.log", kBinaryLog); },
                 {"-p", "tul1996", "bin.log"}, 0, "", kBinaryLog, true},
        Scenario{"PrintsEntriesInOrderAndReportsAMissingOne",
                 [](Stage& s) {
                   s.store("a.log", "first\n");
                   s.store("b.log", "second\n");
                 },
                 {"-p", "tul1996", "b.log", "nope.log", "a.log"}, 8,
                 "zipnt: tul1996.zip: nope.log: no such entry\n", "second\nfirst\n", true},
        Scenario{"PrintsAMonthByPattern",
                 [](Stage& s) {
                   s.store("tul0228.log", "february\n");
                   s.store("tul0301.log", "first\n");
                   s.store("tul0401.log", "april\n");
                   s.store("tul0302.log", "second\n");
                 },
                 {"-p", "tul1996", "tul03*.log"}, 0, "", "first\nsecond\n", true},
        Scenario{"ListsAndTestsByPattern",
                 [](Stage& s) {
                   s.store("tul0301.log", "first\n");
                   s.store("tul0401.log", "april\n");
                   s.store("tul0302.log", "second\n");
                 },
                 {"-t", "tul1996", "tul0[3-9]01.log", "tul030[!1].log"}, 0, "",
                 "ok tul0301.log\nok tul0401.log\nok tul0302.log\nzipnt: tul1996.zip: 3 entries, no "
                 "errors\n"},
        Scenario{"APatternThatMatchesNothing", [](Stage& s) { s.store("tul0301.log", "first\n"); },
                 {"-l", "tul1996", "tul05*.log"}, 8,
                 "zipnt: tul1996.zip: tul05*.log: no entry matches\n", "  0 entries\n"},
        Scenario{"SalvagesEveryWholeEntry",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.store("tul0305.log", day_log());
                   s.damage(without_index);
                 },
                 {"-F", "tul1996"}, 0, "",
                 "kept tul0304.log (offset 0, 10 bytes)\nkept tul0305.log (offset 62, 102400 bytes)\n"
                 "no end record survives: entries after the last one found may be missing\n"
                 "zipnt: tul1996.zip: 2 entries kept in tul1996-salvaged.zip, 0 lost\n"},
        Scenario{"SalvageReportsWhatIsLost",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.store("tul0305.log", day_log());
                   s.damage(flipped_index_end);
                 },
                 {"-F", "tul1996", "kept"}, 13,
                 "zipnt: tul1996.zip: not every entry could be salvaged; the archive was left as it was\n",
                 "kept tul0304.log (offset 0, 10 bytes)\nlost tul0305.log (offset 62): its data is damaged\n"},
        Scenario{"SalvageNeverReplacesAFile",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.log("tul1996-salvaged.zip", "someone's\n");
                 },
                 {"-F", "tul1996"}, 4, "zipnt: tul1996-salvaged.zip: exists; nothing was written\n", ""},
        Scenario{"ListOfAMissingArchive", [](Stage&) {}, {"-l", "nothere"}, 9,
                 "zipnt: nothere.zip: cannot open: No such file or directory\n", ""},
        Scenario{"RefusesAnEmptyArchive",
                 [](Stage& s) {
                   s.log("tul0305.log", "today\n");
                   write_file(s.path() + "/tul1996.zip", "");
                 },
                 {"-m", "tul1996", "tul0305.log"}, 3, "zipnt: tul1996.zip: not a valid zip archive", ""},
        Scenario{"RefusesATruncatedArchive",
                 [](Stage& s) {
                   s.store("tul0304.log", day_log());
                   s.damage(truncated);
                   s.log("tul0305.log", "today\n");
                 },
                 {"-m", "tul1996", "tul0305.log"}, 3, "zipnt: tul1996.zip: not a valid zip archive", ""},
        Scenario{"RefusesTrailingData",
                 [](Stage& s) {
                   s.store("tul0304.log", day_log());
                   s.damage(with_trailing_data);
                   s.log("tul0305.log", "today\n");
                 },
                 {"-m", "tul1996", "tul0305.log"}, 3, "zipnt: tul1996.zip: not a valid zip archive", ""},
        Scenario{"RefusesAForeignFile",
                 [](Stage& s) {
                   write_file(s.path() + "/tul1996.zip", "this is not an archive\n");
                   s.log("tul0305.log", "today\n");
                 },
                 {"-m", "tul1996", "tul0305.log"}, 3, "zipnt: tul1996.zip: not a valid zip archive", ""},
        Scenario{"TestFindsDamagedData",
                 [](Stage& s) {
                   s.store("tul0304.log", day_log());
                   s.damage(flipped_data);
                 },
                 {"-t", "tul1996"}, 3, "zipnt: tul1996.zip: tul0304.log: ", ""},
        Scenario{"PrintRefusesDamagedData",
                 [](Stage& s) {
                   s.store("tul0304.log", day_log());
                   s.damage(flipped_data);
                 },
                 {"-p", "tul1996", "tul0304.log"}, 3, "zipnt: tul1996.zip: tul0304.log: ", ""},
        Scenario{"StoresNonAsciiNames",
                 [](Stage& s) { s.log("j\xc3\xb6urnal-\xc3\xbc-\xe6\x97\xa5.log", "non-ASCII\n"); },
                 {"-m", "tul1996", "j\xc3\xb6urnal-\xc3\xbc-\xe6\x97\xa5.log"}, 0, "",
                 "stored j\xc3\xb6urnal-\xc3\xbc-\xe6\x97\xa5.log"},
        Scenario{"StoresNamesWithBlanks", [](Stage& s) { s.log("my log (1) & more.log", "x\n"); },
                 {"-m", "tul1996", "my log (1) & more.log"}, 0, "", "stored my log (1) & more.log"},
        Scenario{"ArchiveInAnotherFolder",
                 [](Stage& s) {
                   s.folder("old.d");
                   s.log("a.log", "a\n");
                 },
                 {"-m", "old.d/tul", "a.log"}, 0, "", "zipnt: old.d/tul.zip: stored a.log"},
        Scenario{"WaitsNoLongerThanToldForTheLock",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.log("tul0305.log", "today\n");
                   s.hold_lock("tul1996.zip");
                 },
                 {"-w", "0", "-m", "tul1996", "tul0305.log"}, 11,
                 "zipnt: tul1996.zip: another process held the lock for longer than 0 s; nothing was "
                 "changed\n",
                 ""},
        Scenario{"ReadersWaitForTheLockToo",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.hold_lock("tul1996.zip");
                 },
                 {"-w", "0", "-l", "tul1996"}, 11, "another process held the lock", ""},
        Scenario{"KeepsALogThatChangesWhileStored",
                 [](Stage& s) {
                   s.store("tul0304.log", "yesterday\n");
                   s.log("tul0305.log", sample_log(48 << 20, 3));
                   s.keep_appending("tul0305.log");
                 },
                 {"-m", "-9", "tul1996", "tul0305.log"}, 6,
                 "zipnt: tul0305.log: changed while it was being stored; the archive was left as it was\n",
                 ""},
        Scenario{"NoArchiveGiven", [](Stage&) {}, {}, 2,
                 "zipnt: no archive given\nTry 'zipnt --help' for more information.\n", ""},
        Scenario{"NoFileGiven", [](Stage&) {}, {"tul1996"}, 2, "zipnt: no file given\n", ""},
        Scenario{"UnknownOption", [](Stage&) {}, {"-x", "a", "b"}, 2, "zipnt: unknown option -x\n", ""},
        Scenario{"BadWait", [](Stage&) {}, {"-w", "soon", "a", "b"}, 2,
                 "zipnt: -w needs a number of seconds (0 to 86400)\n", ""},
        Scenario{"ModesGoAlone", [](Stage&) {}, {"-l", "-t", "a"}, 2, "zipnt: -l, -t, -p, -c and -F go alone\n", ""},
        Scenario{"Version", [](Stage&) {}, {"--version"}, 0, "", "zipnt " TULSTORE_VERSION "\n"},
        Scenario{"Help", [](Stage&) {}, {"--help"}, 0, "",
                 "   6  a FILE changed while it was being stored, or is open for writing by\n"}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.label); });

// ---- across builds ---------------------------------------------------------

struct Log {
  std::string name;
  std::string contents;
  bool read_only;
};

// Logs of every kind: text, random bytes, empty, a non-ASCII name, one
// large enough to be deflated on every core (4 MiB and more), read-only.
const std::vector<Log>& cross_logs() {
  static const std::vector<Log> logs = {
      {"tul0301.log", sample_log(200 << 10, 1), false},
      {"tul0302.log", random_bytes(100 << 10, 2), false},
      {"tul0303.log", "", false},
      {"j\xc3\xb6urnal-\xe6\x97\xa5.log", "non-ASCII name\n", false},
      {"tul0305.log", sample_log(6 << 20, 5), false},
      {"tul0306.log", "read-only\n", true},
  };
  return logs;
}

class CrossBuild : public ::testing::Test {
 protected:
  void lay_out(const std::vector<Log>& logs) {
    for (const Log& l : logs) {
      write_file(dir_ / l.name, l.contents, l.read_only ? 0444 : 0644);
      set_mtime(dir_ / l.name, kLogTime);
    }
  }

  std::vector<Entry> entries(const std::string& archive) {
    std::vector<Entry> e;
    EXPECT_TRUE(read_entries(read_file(dir_ / archive), &e)) << archive;
    return e;
  }

  // Every reader checks the archive: all entries whole.
  void every_reader_verifies(const std::string& archive, size_t count) {
    const std::string path = dir_ / archive;
    const struct {
      std::vector<std::string> argv;
      std::string says;
    } checks[] = {
        {{"unzip", "-t", path}, "No errors detected in compressed data"},
        {{"7z", "t", path}, "Everything is Ok"},
        {{"python3", "-c",
          "import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "print('bad entry', z.testzip()) if z.testzip() else print(len(z.infolist()), 'good')\n",
          path},
         std::to_string(count) + " good"},
        {{"bsdtar", "-xOf", path}, ""},
        {{ZIPNT_BIN, "-t", "-q", path}, ""},
    };
    for (const auto& check : checks) {
      RunResult r = run(check.argv, in_utf8_locale());
      EXPECT_EQ(r.exit_code, 0) << archive << ": " << check.argv[0] << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(check.says), std::string::npos) << archive << ": " << check.argv[0];
    }
    RunResult r = zipnt(Build::kWindows, dir_.path(), {"-t", archive});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(without_cr(r.out).find(std::to_string(count) + (count == 1 ? " entry" : " entries") +
                                     ", no errors"),
              std::string::npos)
        << r.out;
  }

  TempDir dir_;
};

// Stored by each build, the same logs give the same entries, down to the
// compressed bytes where both builds compress with zlib; only the system
// that made them differs.  Where the Linux build has libdeflate (levels 4
// to 9, from 1 MiB on; Windows keeps zlib), the bytes differ and inflate
// alike.
TEST_F(CrossBuild, TheSameLogsGiveTheSameEntries) {
  lay_out(cross_logs());
  std::vector<std::string> names;
  for (const Log& l : cross_logs()) names.push_back(l.name);
  for (const char* level : {"-6", "-9"}) {
    SCOPED_TRACE(level);
    std::vector<std::string> args = {"-q", level, std::string("linux") + level};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(zipnt(Build::kLinux, dir_.path(), args).exit_code, 0);
    args[2] = std::string("windows") + level;
    RunResult r = zipnt(Build::kWindows, dir_.path(), args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<Entry> on_linux = entries(std::string("linux") + level + ".zip");
    const std::vector<Entry> on_windows = entries(std::string("windows") + level + ".zip");
    ASSERT_EQ(on_linux.size(), cross_logs().size());
    ASSERT_EQ(on_windows.size(), cross_logs().size());
    for (size_t i = 0; i < on_linux.size(); ++i) {
      const Entry &l = on_linux[i], &w = on_windows[i];
      SCOPED_TRACE(l.name);
      EXPECT_EQ(l.name, cross_logs()[i].name);
      EXPECT_EQ(w.name, l.name);
      EXPECT_EQ(w.flags, l.flags);
      EXPECT_EQ(w.method, l.method);
      EXPECT_EQ(w.dos_date, l.dos_date);
      EXPECT_EQ(w.dos_time, l.dos_time);
      EXPECT_EQ(w.crc, l.crc);
      EXPECT_EQ(w.size, l.size);
      const std::string& log = cross_logs()[i].contents;
      if (log.size() < zipnt::kMinParallelSize || !zipnt::whole_buffer_level(std::stoi(level + 1))) {
        EXPECT_EQ(w.compressed_size, l.compressed_size);
        EXPECT_TRUE(w.data == l.data) << "the compressed bytes differ";
        EXPECT_EQ(w.extra, l.extra);  // the UTC timestamp
      } else {
        EXPECT_TRUE(raw_inflate(w.data) == log);
        EXPECT_TRUE(raw_inflate(l.data) == log);
        // The UTC timestamp, and on Linux the block table after it.
        EXPECT_EQ(l.extra.substr(0, w.extra.size()), w.extra);
        EXPECT_EQ(l.extra.substr(w.extra.size(), 2), "zn");
      }
      // Made on Unix (3) with permissions; on Windows as NTFS (11) with the
      // DOS attributes: archive, and read-only for the read-only log.
      EXPECT_EQ(l.made_by >> 8, 3);
      EXPECT_EQ(w.made_by >> 8, 11);
      EXPECT_EQ(w.made_by & 0xff, l.made_by & 0xff);
      const bool read_only = cross_logs()[i].read_only;
      EXPECT_EQ(l.external, (read_only ? 0100444u : 0100644u) << 16);
      EXPECT_EQ(w.external, read_only ? 0x21u : 0x20u);
    }
  }
}

// The DOS time is the local time where the entry is made, summer time
// included; the UTC timestamp beside it is the same everywhere.
TEST_F(CrossBuild, DosTimeIsTheLocalTime) {
  const struct {
    const char* tz;
    int64_t mtime;
    unsigned hour;  // local
  } cases[] = {{"Europe/Berlin", 1782907200, 14},        // 2026-07-01 12:00 UTC, summer
               {"Europe/Berlin", 1768478400, 13},        // 2026-01-15 12:00 UTC
               {"America/Los_Angeles", 1782907200, 5},
               {"America/Los_Angeles", 1768478400, 4},
               {"Asia/Kolkata", 1782907200, 17}};        // +05:30
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.mtime));
    write_file(dir_ / "t.log", "t\n");
    set_mtime(dir_ / "t.log", c.mtime);
    for (Build b : {Build::kLinux, Build::kWindows}) {
      const std::string archive = std::string(name_of(b)) + std::to_string(&c - cases);
      ASSERT_EQ(zipnt(b, dir_.path(), {"-q", archive, "t.log"}, c.tz).exit_code, 0);
      const std::vector<Entry> e = entries(archive + ".zip");
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].dos_time >> 11, c.hour) << name_of(b);
      EXPECT_EQ(e[0].dos_time >> 5 & 63, std::string(c.tz) == "Asia/Kolkata" ? 30u : 0u) << name_of(b);
      EXPECT_EQ(e[0].extra.substr(5), std::string(reinterpret_cast<const char*>(&c.mtime), 4))
          << name_of(b);
    }
  }
}

// An archive grows by turns on each build, and every reader checks it after
// each turn; at the end every reader gives back every log.
TEST_F(CrossBuild, EachBuildAppendsToTheOthersArchive) {
  const std::vector<Log>& logs = cross_logs();
  // The read-only log last, by Linux: Windows does not remove a read-only
  // file (AReadOnlyLogIsStoredButKept).
  const Build turns[] = {Build::kLinux, Build::kWindows, Build::kLinux, Build::kWindows,
                         Build::kWindows, Build::kLinux};
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(std::string(name_of(turns[i])) + " stores " + logs[i].name);
    lay_out({logs[i]});
    RunResult r = zipnt(turns[i], dir_.path(), {"-q", "-m", "tul1996", logs[i].name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists(dir_ / logs[i].name));
    every_reader_verifies("tul1996.zip", i + 1);
  }
  const std::string path = dir_ / "tul1996.zip";
  for (const Log& l : logs) {
    std::vector<std::vector<std::string>> extractors = peer_extractors(path, l.name);
    extractors.push_back({ZIPNT_BIN, "-p", path, l.name});
    for (const auto& argv : extractors) {
      RunResult r = run(argv, in_utf8_locale());
      EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << l.name << ": " << r.err;
      EXPECT_TRUE(r.out == l.contents) << argv[0] << " " << l.name;
    }
    RunResult r = zipnt(Build::kWindows, dir_.path(), {"-p", "tul1996", l.name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == l.contents) << "zipnt.exe -p " << l.name;
  }
  // Both list the same.
  EXPECT_EQ(without_cr(zipnt(Build::kWindows, dir_.path(), {"-l", "tul1996"}).out),
            zipnt(Build::kLinux, dir_.path(), {"-l", "tul1996"}).out);
}

// What Windows entries record reaches the files extracted on Linux: the
// read-only attribute (Info-ZIP unzip and 7-Zip), and a non-ASCII name
// intact, also in an entry without the UTC timestamp (a time after 2038),
// which Info-ZIP unzip would garble were it made by "MS-DOS" (host 0).
TEST_F(CrossBuild, ReadersOnLinuxHonourWindowsEntries) {
  const std::vector<Log> logs = {{"ro.log", "read-only\n", true},
                                 {"rw.log", "read-write\n", false},
                                 {"j\xc3\xb6urnal.log", "non-ASCII name\n", false}};
  lay_out(logs);
  set_mtime(dir_ / "j\xc3\xb6urnal.log", 2208988800);  // 2040-01-01
  ASSERT_EQ(zipnt(Build::kWindows, dir_.path(), {"-q", "tul1996", "ro.log", "rw.log",
                                                 "j\xc3\xb6urnal.log"}).exit_code, 0);
  const std::string path = dir_ / "tul1996.zip";
  make_dir(dir_ / "unzip");
  make_dir(dir_ / "7z");
  ASSERT_EQ(run({"unzip", "-q", path, "-d", dir_ / "unzip"}, in_utf8_locale()).exit_code, 0);
  ASSERT_EQ(run({"7z", "x", "-bso0", "-o" + (dir_ / "7z"), path}, in_utf8_locale()).exit_code, 0);
  for (const char* reader : {"unzip", "7z"}) {
    SCOPED_TRACE(reader);
    const std::string out = dir_ / reader;
    EXPECT_EQ(list_dir(out), (std::vector<std::string>{"j\xc3\xb6urnal.log", "ro.log", "rw.log"}));
    struct stat ro, rw;
    ASSERT_EQ(::stat((out + "/ro.log").c_str(), &ro), 0);
    ASSERT_EQ(::stat((out + "/rw.log").c_str(), &rw), 0);
    EXPECT_EQ(ro.st_mode & 0222, 0u);
    EXPECT_NE(rw.st_mode & 0200, 0u);
    EXPECT_EQ(read_file(out + "/j\xc3\xb6urnal.log"), "non-ASCII name\n");
  }
}

// True once a byte-range lock stands on the file `path`'s byte `offset`
// (/proc/locks: a POSIX lock of wine's server for zipnt.exe, an
// open-file-description lock for the Linux build); false after 20 s.
bool byte_locked(const std::string& path, const std::string& offset) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string where = ":" + std::to_string(st.st_ino) + " " + offset + " ";
  for (int waited = 0; waited < 20000; waited += 5) {
    if (read_file("/proc/locks").find(where) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// byte_locked on the byte both builds lock.
bool lock_byte_taken(const std::string& path) { return byte_locked(path, "9223372036854775806"); }

// Both builds append to one archive at once, each way round: the second
// waits for the first one's lock, whichever build holds it, and every log
// arrives.
TEST_F(CrossBuild, BothBuildsAppendToOneArchiveAtOnce) {
  for (Build first : {Build::kLinux, Build::kWindows}) {
    const Build second = first == Build::kLinux ? Build::kWindows : Build::kLinux;
    SCOPED_TRACE(std::string(name_of(first)) + " first");
    TempDir dir;
    const std::string big = sample_log(24 << 20, 11), small = "sshd[77]: session opened\n";
    write_file(dir / "yesterday.log", "yesterday\n");
    ASSERT_EQ(zipnt(Build::kLinux, dir.path(), {"-q", "-m", "tul1996", "yesterday.log"}).exit_code, 0);
    write_file(dir / "big.log", big);
    write_file(dir / "small.log", small);
    const std::vector<std::string> big_args = {"-q", "-m", "-9", "-j", "1", "tul1996", "big.log"},
                                   small_args = {"-q", "-m", "tul1996", "small.log"};
    pid_t slow;
    if (first == Build::kLinux) {
      std::vector<std::string> argv = {ZIPNT_BIN};
      argv.insert(argv.end(), big_args.begin(), big_args.end());
      slow = start(argv, {dir.path(), {}, ""});
    } else {
      slow = Wine::start_program(ZIPNT_EXE, big_args, {dir.path(), {}, ""});
    }
    EXPECT_TRUE(lock_byte_taken(dir / "tul1996.zip")) << "the first run took no lock on the byte";
    RunResult r = zipnt(second, dir.path(), small_args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wait_for(slow), 0);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"tul1996.zip"});
    RunResult listed = zipnt(Build::kLinux, dir.path(), {"-t", "tul1996"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    for (const auto& log : {std::make_pair("big.log", &big), std::make_pair("small.log", &small)}) {
      RunResult p = zipnt(Build::kLinux, dir.path(), {"-p", "tul1996", log.first});
      const bool kept = exists(dir / log.first);
      EXPECT_TRUE((p.exit_code == 0 && p.out == *log.second) || kept) << log.first << " is lost";
      EXPECT_EQ(p.exit_code, 0) << log.first << ": " << p.err;
    }
  }
}

// A writer of either build that waits for a reader's shared lock holds the
// writers' intent, which the later readers of the other build respect: they
// wait behind it (here they give up at once, status 11) instead of going
// before it, and the append goes ahead once the first reader is done.
TEST_F(CrossBuild, AWaitingWriterGoesBeforeLaterReadersOfTheOtherBuild) {
  for (Build writer : {Build::kLinux, Build::kWindows}) {
    const Build reader = writer == Build::kLinux ? Build::kWindows : Build::kLinux;
    SCOPED_TRACE(std::string(name_of(writer)) + " writer");
    TempDir dir;
    write_file(dir / "yesterday.log", "yesterday\n");
    RunResult first_day =
        zipnt(Build::kLinux, dir.path(), {"-q", "-m", "tul1996", "yesterday.log"});
    ASSERT_EQ(first_day.exit_code, 0) << first_day.err;
    write_file(dir / "today.log", "today\n");
    // The first reader holds the archive until told to let go.
    const pid_t first = start(
        {ZIPNT_BIN, "-c", "tul1996", "sh", "-c", ": >held; while [ ! -e go ]; do sleep 0.05; done"},
        {dir.path(), {}, ""});
    for (int waited = 0; waited < 20000 && !exists(dir / "held"); waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> append = {"-q", "-w", "60", "-m", "tul1996", "today.log"};
    pid_t appending;
    if (writer == Build::kLinux) {
      std::vector<std::string> argv = {ZIPNT_BIN};
      argv.insert(argv.end(), append.begin(), append.end());
      appending = start(argv, {dir.path(), {}, ""});
    } else {
      appending = Wine::start_program(ZIPNT_EXE, append, {dir.path(), {"TZ=UTC"}, ""});
    }
    EXPECT_TRUE(byte_locked(dir / "tul1996.zip", std::to_string(9223372036854775805ull)))
        << "the waiting writer holds no intent";
    RunResult later = zipnt(reader, dir.path(), {"-l", "-w", "0", "tul1996"});
    EXPECT_EQ(later.exit_code, 11)
        << "a later reader went before the waiting writer: " << later.err;
    write_file(dir / "go", "");
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_EQ(wait_for(appending), 0);
    RunResult listed = zipnt(reader, dir.path(), {"-l", "-w", "0", "tul1996"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("today.log"), std::string::npos) << listed.out;
  }
}

// ---- what only Windows has --------------------------------------------------

class WindowsOnly : public ::testing::Test {
 protected:
  RunResult zipnt_exe(const std::vector<std::string>& args) {
    return zipnt(Build::kWindows, stage_.path(), args);
  }
  std::string archive() { return read_file(stage_.path() + "/tul1996.zip"); }
  Stage stage_{Build::kWindows};
};

// A log another process still has open for writing (a share mode that lets
// it write) cannot be opened without writers: it is kept, with the status of
// a log that changed while it was stored.
TEST_F(WindowsOnly, ALogStillOpenForWritingIsKeptAsOneThatChanged) {
  stage_.store("tul0304.log", "yesterday\n");
  stage_.log("tul0305.log", "still being written\n");
  const std::string before = archive();
  stage_.hold_in_windows("write", "tul0305.log");
  RunResult r = zipnt_exe({"-m", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(without_cr(r.err),
            "zipnt: tul0305.log: is open for writing by another process; the archive was left as it "
            "was\n");
  EXPECT_TRUE(archive() == before);
  EXPECT_EQ(read_file(stage_.path() + "/tul0305.log"), "still being written\n");

  // Once the writer has closed it, it goes in.
  stage_.release();
  r = zipnt_exe({"-m", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(list_dir(stage_.path()), std::vector<std::string>{"tul1996.zip"});
  EXPECT_EQ(zipnt_exe({"-p", "tul1996", "tul0305.log"}).out, "still being written\n");
}

// A writer that shares read, write and delete (so that others may read,
// rename and remove its log) and appends all along: the log is refused and
// kept, and every line it wrote is in it.
TEST_F(WindowsOnly, ALogAppendedByAWriterSharingEverythingIsKeptWithEveryLine) {
  stage_.store("tul0304.log", "yesterday\n");
  stage_.log("tul0305.log", "");
  const std::string before = archive(), log = stage_.path() + "/tul0305.log";
  auto lines = [&] {
    const std::string text = read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  auto wait_for_lines = [&](long n) {
    for (int waited = 0; waited < 30000 && lines() < n; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  stage_.hold_in_windows("append", "tul0305.log");
  wait_for_lines(20);
  RunResult r = zipnt_exe({"-m", "tul1996", "tul0305.log"});
  wait_for_lines(lines() + 20);
  stage_.release();
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(without_cr(r.err),
            "zipnt: tul0305.log: is open for writing by another process; the archive was left as it "
            "was\n");
  EXPECT_TRUE(archive() == before);
  std::string expected;
  for (long n = 1; n <= lines(); ++n) expected += "line " + std::to_string(n) + "\n";
  EXPECT_TRUE(read_file(log) == expected) << read_file(log).substr(0, 200);
  EXPECT_GE(lines(), 40);
}

// A log open elsewhere without sharing delete can be read but not removed:
// with -m it is stored, the failed removal reported, and the log kept; the
// next run refuses it as a duplicate, so nothing is stored twice.
TEST_F(WindowsOnly, ALogThatCannotBeRemovedIsStoredReportedAndKept) {
  stage_.log("tul0305.log", "read by someone\n");
  stage_.hold_in_windows("read", "tul0305.log");
  RunResult r = zipnt_exe({"-q", "-m", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(without_cr(r.err).rfind("zipnt: tul0305.log: stored, but cannot be removed (kept): ", 0), 0u)
      << r.err;
  EXPECT_EQ(list_dir(stage_.path()), (std::vector<std::string>{"tul0305.log", "tul1996.zip"}));
  EXPECT_EQ(zipnt_exe({"-p", "tul1996", "tul0305.log"}).out, "read by someone\n");
  stage_.release();
  EXPECT_EQ(zipnt_exe({"-q", "-m", "tul1996", "tul0305.log"}).exit_code, 4);
}

// A viewer holding the archive open for reading, sharing only reading (as
// archivers and indexers do), does not stop the readers: they open it
// read-only.
TEST_F(WindowsOnly, AViewerHoldingTheArchiveDoesNotStopTheReaders) {
  stage_.store("tul0304.log", "yesterday\n");
  stage_.hold_in_windows("read", "tul1996.zip");
  RunResult r = zipnt_exe({"-l", "tul1996"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("tul0304.log"), std::string::npos) << r.out;
  r = zipnt_exe({"-t", "-q", "tul1996"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zipnt_exe({"-p", "tul1996", "tul0304.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "yesterday\n");
  stage_.release();
}

// A junction or symbolic link on a log's way, which wine cannot make,
// planted by the fault table (ZIPNT_FAULT_LINK): another user's is refused
// with status 5, naming it, and nothing is touched; one of SYSTEM, the
// Administrators or ours (owner 0) is followed to where it leads.
TEST_F(WindowsOnly, ALinkOnTheWayIsFollowedOnlyWhenTrusted) {
  struct Row {
    const char* owner;
    int status;
    bool followed;
  } rows[] = {{"1001", 5, false}, {"0", 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.owner);
    Stage stage(Build::kWindows);
    stage.folder("logs");
    stage.folder("elsewhere");
    stage.log("logs/x.log", "real\n");
    stage.log("elsewhere/x.log", "other\n");
    const std::string link = "ZIPNT_FAULT_LINK=logs|" + std::string(row.owner) + "|" +
                             dos_path(stage.path() + "/elsewhere");
    RunResult r = Wine::run(ZIPNT_FAULTY_EXE, {"-q", "-m", "tul1996", "logs\\x.log"},
                            {stage.path(), {"TZ=UTC", link}, ""});
    EXPECT_EQ(r.exit_code, row.status) << r.err;
    EXPECT_EQ(exists(stage.path() + "/logs/x.log"), true);
    if (row.followed) {
      EXPECT_FALSE(exists(stage.path() + "/elsewhere/x.log"));
      EXPECT_EQ(zipnt(Build::kWindows, stage.path(), {"-p", "tul1996", "x.log"}).out, "other\n");
    } else {
      EXPECT_EQ(without_cr(r.err), "zipnt: logs\\x.log: the folder " + dos_path(stage.path()) +
                                       "\\logs on its path is a symbolic link owned by another "
                                       "user; not followed\n");
      EXPECT_EQ(read_file(stage.path() + "/elsewhere/x.log"), "other\n");
      EXPECT_FALSE(exists(stage.path() + "/tul1996.zip"));
    }
  }
}

// The same junction on the archive's way (and -F's NEW's): the archive
// would be written where another user chose, so it is refused (status 12),
// naming the folder, and nothing moves; a trusted one lets the run go on.
TEST_F(WindowsOnly, ALinkOnTheArchivesWayIsFollowedOnlyWhenTrusted) {
  for (const char* owner : {"1001", "0"}) {
    SCOPED_TRACE(owner);
    Stage stage(Build::kWindows);
    stage.folder("archive");
    stage.folder("elsewhere");
    stage.log("x.log", "x\n");
    const std::string link = "ZIPNT_FAULT_LINK=archive|" + std::string(owner) + "|" +
                             dos_path(stage.path() + "/elsewhere");
    RunResult r = Wine::run(ZIPNT_FAULTY_EXE, {"-q", "-m", "archive\\tul1996", "x.log"},
                            {stage.path(), {"TZ=UTC", link}, ""});
    if (std::string(owner) == "0") {  // (the system opens the archive: the real folder)
      EXPECT_EQ(r.exit_code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 12) << r.err;
    EXPECT_EQ(without_cr(r.err), "zipnt: archive\\tul1996.zip: not written to: the folder " +
                                     dos_path(stage.path()) +
                                     "\\archive on its path is a symbolic link owned by another "
                                     "user; not followed\n");
    EXPECT_EQ(read_file(stage.path() + "/x.log"), "x\n");
    EXPECT_TRUE(list_dir(stage.path() + "/archive").empty());
    EXPECT_TRUE(list_dir(stage.path() + "/elsewhere").empty());
  }
}

// The log's folder swapped for a link to another folder after the log was
// stored and checked, just before its removal (the fault table pauses
// there): the removal is done through the folder's handle, so the other
// folder's file of the same name stays.
TEST_F(WindowsOnly, AFolderSwappedBeforeTheRemovalReachesNothingElse) {
  stage_.folder("logs");
  stage_.folder("elsewhere");
  stage_.log("logs/x.log", "real\n");
  stage_.log("elsewhere/x.log", "other\n");
  TempDir control;
  const std::string paused = control / "paused";
  std::atomic<bool> done(false);
  RunResult r;
  std::thread run_it([&] {
    r = Wine::run(ZIPNT_FAULTY_EXE, {"-q", "-m", "tul1996", "logs\\x.log"},
                  {stage_.path(),
                   {"TZ=UTC", "ZIPNT_FAULT=pause:remove_in:1", "ZIPNT_FAULT_PAUSED=" + dos_path(paused)},
                   ""});
    done = true;
  });
  for (int waited = 0; !done && !exists(paused) && waited < 30000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool stopped = exists(paused);
  if (stopped) {
    EXPECT_EQ(::rename((stage_.path() + "/logs").c_str(), (stage_.path() + "/logs.real").c_str()), 0);
    EXPECT_EQ(::symlink((stage_.path() + "/elsewhere").c_str(), (stage_.path() + "/logs").c_str()), 0);
    ::unlink(paused.c_str());
  }
  run_it.join();
  ASSERT_TRUE(stopped) << r.err;
  EXPECT_EQ(read_file(stage_.path() + "/elsewhere/x.log"), "other\n");
  // What was stored is what was checked; whether its name is gone once the
  // run ends is the system's: Windows removes it, wine 8 leaves the name of
  // a file deleted through a folder renamed under the handle.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(zipnt_exe({"-p", "tul1996", "x.log"}).out, "real\n");
}

// The archive is opened, locked and written in the folder that its way's
// walk reached: swapped for another folder of the same name once the walk
// is done (here while the run takes the archive's lock, when it then looks
// whether the name still holds the file it opened), the run still appends
// to the archive it opened and checked, and another folder's archive of
// that name is never touched.
TEST_F(WindowsOnly, AnArchivesFolderSwappedAfterTheWalkIsNotWrittenTo) {
  stage_.folder("arch");
  stage_.folder("elsewhere");
  stage_.log("a.log", "first\n");
  stage_.log("b.log", "not theirs\n");
  stage_.log("x.log", "new\n");
  ASSERT_EQ(zipnt_exe({"-q", "arch\\tul1996", "a.log"}).exit_code, 0);
  ASSERT_EQ(zipnt_exe({"-q", "elsewhere\\tul1996", "b.log"}).exit_code, 0);
  const std::string theirs = read_file(stage_.path() + "/elsewhere/tul1996.zip");
  TempDir control;
  const std::string paused = control / "paused";
  std::atomic<bool> done(false);
  RunResult r;
  std::thread run_it([&] {
    r = Wine::run(ZIPNT_FAULTY_EXE, {"-q", "arch\\tul1996", "x.log"},
                  {stage_.path(),
                   {"TZ=UTC", "ZIPNT_FAULT=pause:try_lock:1", "ZIPNT_FAULT_PAUSED=" + dos_path(paused)},
                   ""});
    done = true;
  });
  for (int waited = 0; !done && !exists(paused) && waited < 30000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool stopped = exists(paused);
  if (stopped) {
    EXPECT_EQ(::rename((stage_.path() + "/arch").c_str(), (stage_.path() + "/arch.real").c_str()), 0);
    EXPECT_EQ(::symlink((stage_.path() + "/elsewhere").c_str(), (stage_.path() + "/arch").c_str()), 0);
    ::unlink(paused.c_str());
  }
  run_it.join();
  ASSERT_TRUE(stopped) << r.err;
  EXPECT_TRUE(read_file(stage_.path() + "/elsewhere/tul1996.zip") == theirs);
  EXPECT_EQ(list_dir(stage_.path() + "/elsewhere"), std::vector<std::string>{"tul1996.zip"});
  EXPECT_EQ(zipnt_exe({"-p", "arch.real\\tul1996", "a.log"}).out, "first\n");
  EXPECT_EQ(zipnt_exe({"-p", "arch.real\\tul1996", "x.log"}).out, "new\n");
  // Windows removes the committed journal through its handle.  Wine 8
  // removes by the name it recorded, which now leads into the other folder:
  // the removal fails, the run says the update may not be durable (7), and
  // the zeroed journal it leaves is removed by the next run as one that
  // holds nothing to undo.
  if (r.exit_code != 0) {
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_NE(r.err.find("tul1996.zip-journal: warning: invalidated, but it cannot be removed"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(zipnt_exe({"-q", "-t", "arch.real\\tul1996"}).exit_code, 0);
  EXPECT_EQ(list_dir(stage_.path() + "/arch.real"), std::vector<std::string>{"tul1996.zip"});
}

// Windows refuses to remove a read-only file (Linux asks only whether the
// folder is writable): with -m such a log is stored, the failed removal
// reported, and the log kept.
TEST_F(WindowsOnly, AReadOnlyLogIsStoredButKept) {
  write_file(stage_.path() + "/tul0305.log", "read-only\n", 0444);
  RunResult r = zipnt_exe({"-q", "-m", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(without_cr(r.err).rfind("zipnt: tul0305.log: stored, but cannot be removed (kept): ", 0), 0u)
      << r.err;
  EXPECT_EQ(list_dir(stage_.path()), (std::vector<std::string>{"tul0305.log", "tul1996.zip"}));
  std::vector<Entry> e;
  ASSERT_TRUE(read_entries(archive(), &e));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].external, 0x21u);  // read-only and archive
}

// Windows names: a drive-relative name ("Z:x", in drive Z's current
// folder) and backslashes.  Entries are named after the last part alone, the
// archive is made where the name says, and a dead run's leftover in the
// drive-relative folder is found and removed there.
TEST_F(WindowsOnly, DriveRelativeAndBackslashedNames) {
  stage_.folder("logs");
  stage_.log("a.log", "a\n");
  stage_.log("logs/b.log", "b\n");
  const std::string leftover = "tul.zip.zipnt-AbC123";
  stage_.log(leftover, "left by a run that died\n");  // old enough: 1996
  RunResult r = zipnt_exe({"-q", "-m", "Z:tul", "Z:a.log", "logs\\b.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(without_cr(r.err), "zipnt: Z:./" + leftover + ": removed, left by a run that did not finish\n");
  EXPECT_EQ(list_dir(stage_.path()), (std::vector<std::string>{"logs", "tul.zip"}));
  std::vector<Entry> e;
  ASSERT_TRUE(read_entries(read_file(stage_.path() + "/tul.zip"), &e));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "a.log");
  EXPECT_EQ(e[1].name, "b.log");

  stage_.log("logs/c.log", "c\n");
  r = zipnt_exe({"-q", "-m", "logs\\tul1997", "logs\\c.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(list_dir(stage_.path() + "/logs"), std::vector<std::string>{"tul1997.zip"});
  EXPECT_EQ(zipnt_exe({"-p", "logs/tul1997.zip", "c.log"}).out, "c\n");
}

// -c on Windows: the command is found on PATH (cmd.exe) or by its path,
// gets its arguments back exactly as given through CreateProcessW's one
// command line (spaces, quotes, backslashes, an empty one), runs while the
// archive is held (an append inside waits, so -w 0 gives up), and its status
// is passed on; a command that is nowhere gives 127.
TEST_F(WindowsOnly, RunHoldingPassesArgumentsAndStatus) {
  stage_.store("tul0304.log", "yesterday\n");
  const std::string self = dos_path(ZIPNT_EXE);
  RunResult r = zipnt_exe({"-c", "tul1996", "cmd", "/c", "exit 7"});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  r = zipnt_exe({"-c", "tul1996", self, "-p", "tul1996", "a b", "x\"y", "tail\\", "q\\\"r", ""});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(without_cr(r.err),
            "zipnt: tul1996.zip: x\"y: no such entry\n"
            "zipnt: tul1996.zip: tail\\: no such entry\n"
            "zipnt: tul1996.zip: q\\\"r: no such entry\n"
            "zipnt: tul1996.zip: : no such entry\n"
            "zipnt: tul1996.zip: a b: no such entry\n");
  stage_.log("tul0305.log", "today\n");
  r = zipnt_exe({"-c", "tul1996", self, "-w", "0", "-q", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 11) << r.err;
  r = zipnt_exe({"-c", "tul1996", "no-such-command-here"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(without_cr(r.err).rfind("zipnt: no-such-command-here: cannot run: ", 0), 0u) << r.err;
  EXPECT_EQ(zipnt_exe({"-q", "tul1996", "tul0305.log"}).exit_code, 0);
}

// Killed with zipnt.exe: the command, a Windows process that holds the lock
// of another archive, is ended with it (its job is killed when zipnt.exe's
// handle closes), so that lock comes free at once, not in ten minutes.
TEST_F(WindowsOnly, RunHoldingsCommandDiesWithZipnt) {
  stage_.store("tul0304.log", "yesterday\n");
  write_file(stage_.path() + "/other.zip", archive());
  const std::string ready = stage_.path() + "/held";
  const pid_t zipnt_exe_pid = Wine::start_program(
      ZIPNT_EXE, {"-c", "tul1996", dos_path(ZIPNT_WINDOWS_HOLD_EXE), "lock", "other.zip", dos_path(ready)},
      {stage_.path(), {}, ""});
  for (int waited = 0; waited < 30000 && !exists(ready); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(ready)) << "the command did not start";
  EXPECT_EQ(zipnt_exe({"-w", "0", "-l", "other"}).exit_code, 11);
  ::kill(zipnt_exe_pid, SIGKILL);
  wait_for(zipnt_exe_pid);
  int status = 11;
  for (int tries = 0; tries < 100 && status == 11; ++tries) {
    status = zipnt_exe({"-w", "0", "-l", "other"}).exit_code;
    if (status == 11) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 0) << "the command outlived zipnt.exe";
}

// The Task Scheduler shipping example, its task's command line run as
// written by cmd.exe under wine: only the archive folder is the test's, and
// rclone.exe is a stand-in that copies to a local folder for the remote.
// Every archive arrives whole under the computer's name.
TEST_F(WindowsOnly, TheShippingTaskRunsAsWritten) {
  stage_.store("tul0304.log", "yesterday\n");
  write_file(stage_.path() + "/tul1995.zip", archive());
  TempDir bin, store;
  write_file(bin / "zipnt.exe", read_file(ZIPNT_EXE), 0755);
  write_file(bin / "rclone.exe", read_file(RCLONE_STAND_IN_EXE), 0755);
  const std::string script = read_file(std::string(EXAMPLES_DIR) + "/tulstore-ship-schtasks.cmd");
  const std::string::size_type tr = script.find("/tr \"cmd /c \\\"");
  ASSERT_NE(tr, std::string::npos) << script;
  std::string line = script.substr(tr + 4, script.find('\n', tr) - tr - 4);
  ASSERT_EQ(line.substr(line.size() - 3), "\\\"\"");
  line = line.substr(1, line.size() - 2);  // the value of /tr, as the task holds it
  for (std::string::size_type at; (at = line.find("\\\"")) != std::string::npos;)
    line.replace(at, 2, "\"");
  for (std::string::size_type at = 0; (at = line.find("%%", at)) != std::string::npos; ++at)
    line.replace(at, 2, "%");
  const std::string folder = "D:\\logs\\archive";
  ASSERT_NE(line.find(folder), std::string::npos) << line;
  line.replace(line.find(folder), folder.size(), dos_path(stage_.path()));
  ASSERT_EQ(line.rfind("cmd /c \"", 0), 0u) << line;
  const std::string inner = line.substr(8, line.size() - 9);

  const RunOptions o{stage_.path(),
                     {"WINEPATH=" + dos_path(bin.path()),
                      "RCLONE_STAND_IN_STORE=" + dos_path(store.path())},
                     ""};
  const std::string computer = without_cr(Wine::run("cmd", {"/c", "echo %COMPUTERNAME%"}, o).out);
  ASSERT_FALSE(computer.empty());
  RunResult r = Wine::run("cmd", {"/c", inner}, o);
  EXPECT_EQ(r.exit_code, 0) << inner << "\n" << r.out << r.err;
  const std::string shipped = store / ("tulstore-archives/" + computer.substr(0, computer.size() - 1));
  EXPECT_EQ(list_dir(shipped), (std::vector<std::string>{"tul1995.zip", "tul1996.zip"})) << inner;
  EXPECT_TRUE(exists(shipped + "/tul1996.zip") && read_file(shipped + "/tul1996.zip") == archive());
}

// Concurrent appenders: zipnt.exe runs at once, on a new archive and then
// on that one; Windows' locks and the no-replace rename let all arrive.
TEST_F(WindowsOnly, ConcurrentAppendersAllArrive) {
  const int kWriters = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i)
      stage_.log("r" + std::to_string(round) + "w" + std::to_string(i) + ".log",
                 sample_log(size_t(100 + 50 * i) << 10, static_cast<unsigned>(i)));
    for (int i = 0; i < kWriters; ++i)
      pids.push_back(Wine::start_program(
          ZIPNT_EXE, {"-m", "tul1996", "r" + std::to_string(round) + "w" + std::to_string(i) + ".log"},
          {stage_.path(), {}, ""}));
    for (pid_t pid : pids) EXPECT_EQ(wait_for(pid), 0);
  }
  EXPECT_EQ(list_dir(stage_.path()), std::vector<std::string>{"tul1996.zip"});
  std::vector<Entry> e;
  ASSERT_TRUE(read_entries(archive(), &e));
  EXPECT_EQ(e.size(), size_t{2 * kWriters});
  RunResult r = run({"unzip", "-tq", stage_.path() + "/tul1996.zip"}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kWriters; ++i)
      EXPECT_TRUE(zipnt(Build::kLinux, stage_.path(),
                        {"-p", "tul1996", "r" + std::to_string(round) + "w" + std::to_string(i) + ".log"})
                      .out == sample_log(size_t(100 + 50 * i) << 10, static_cast<unsigned>(i)));
}

// Windows' names ignore case, and so do zipnt.exe's patterns and names.
TEST_F(WindowsOnly, PatternsIgnoreCase) {
  stage_.store("tul0301.log", "first\n");
  stage_.store("TUL0302.LOG", "second\n");
  RunResult r = zipnt_exe({"-p", "tul1996", "Tul03*.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "first\nsecond\n");
  r = zipnt_exe({"-p", "tul1996", "tul0302.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "second\n");
  r = zipnt_exe({"-l", "tul1996", "[t]UL030[2-2].*"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(without_cr(r.out).find("  1 entry\n"), std::string::npos) << r.out;
  // The Linux build keeps case, as Linux's names do.
  EXPECT_EQ(zipnt(Build::kLinux, stage_.path(), {"-p", "tul1996", "Tul03*.log"}).exit_code, 8);
}

// What README.md tells an administrator to do about a damaged archive on
// Windows, run line by line as written by cmd.exe, with zipnt.exe on the
// Path: the year's logs all end up in the archive, the damaged one is kept.
TEST_F(WindowsOnly, TheRunbookOfTheReadme) {
  const std::vector<std::string> runbook =
      indented_block_after(read_file(README_MD), "On Windows (`cmd.exe`, which expands no patterns");
  ASSERT_EQ(runbook.size(), 5u);
  std::vector<std::pair<std::string, std::string>> logs;
  for (int day = 1; day <= 5; ++day)
    logs.emplace_back("tul030" + std::to_string(day) + ".log", sample_log(20000, static_cast<unsigned>(day)));
  for (int day = 0; day < 3; ++day) {
    stage_.log(logs[day].first, logs[day].second);
    ASSERT_EQ(zipnt_exe({"-q", "-m", "tul2026", logs[day].first}).exit_code, 0);
  }
  std::string damaged = read_file(stage_.path() + "/tul2026.zip");
  damaged.resize(damaged.size() - 60);
  write_file(stage_.path() + "/tul2026.zip", damaged);
  for (int day = 3; day < 5; ++day) stage_.log(logs[day].first, logs[day].second);
  const std::string bin = std::string(ZIPNT_EXE).substr(0, std::string(ZIPNT_EXE).rfind('/'));
  for (const std::string& line : runbook) {
    RunResult r = Wine::run("cmd", {"/c", line}, {stage_.path(), {"WINEPATH=" + dos_path(bin)}, ""});
    EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.out << r.err;
  }
  EXPECT_EQ(list_dir(stage_.path()), (std::vector<std::string>{"tul2026-damaged.zip", "tul2026.zip"}));
  EXPECT_TRUE(read_file(stage_.path() + "/tul2026-damaged.zip") == damaged);
  for (const auto& log : logs)
    EXPECT_TRUE(zipnt(Build::kLinux, stage_.path(), {"-p", "tul2026", log.first}).out == log.second)
        << log.first;
  EXPECT_EQ(run({"unzip", "-tq", stage_.path() + "/tul2026.zip"}).exit_code, 0);
}

// Windows compares names ignoring case: an entry that differs from one
// stored only in case is a duplicate (4), and -p finds an entry so; the
// Linux build keeps exact names.
TEST_F(WindowsOnly, NamesDifferingOnlyInCaseAreOneName) {
  stage_.store("Tul0305.log", "the day\n");
  const std::string before = archive();
  stage_.log("TUL0305.LOG", "the same name\n");
  RunResult r = zipnt_exe({"-m", "tul1996", "TUL0305.LOG"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(without_cr(r.err),
            "zipnt: tul1996.zip: TUL0305.LOG is already in the archive as Tul0305.log; nothing was "
            "changed\n");
  EXPECT_TRUE(archive() == before);
  EXPECT_EQ(read_file(stage_.path() + "/TUL0305.LOG"), "the same name\n");

  stage_.folder("logs");
  stage_.log("x\xc3\xa9.log", "e acute\n");
  stage_.log("logs/X\xc3\x89.LOG", "E acute\n");
  r = zipnt_exe({"-m", "tul1996", "x\xc3\xa9.log", "logs/X\xc3\x89.LOG"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(without_cr(r.err).find("two files to store have the name X\xc3\x89.LOG"), std::string::npos)
      << r.err;

  r = zipnt_exe({"-p", "tul1996", "tUL0305.Log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "the day\n");
  EXPECT_EQ(zipnt(Build::kLinux, stage_.path(), {"-p", "tul1996", "tUL0305.Log"}).exit_code, 8);
  EXPECT_EQ(zipnt(Build::kLinux, stage_.path(), {"-q", "tul1996", "TUL0305.LOG"}).exit_code, 0);
}

// DOS device names, in any folder and with any extension, are no files:
// as an archive status 3, as a FILE status 5, both "not a regular file",
// and nothing is created.
TEST_F(WindowsOnly, DeviceNamesAreNotRegularFiles) {
  stage_.log("plain.log", "plain\n");
  for (const char* name : {"CON", "NUL", "AUX.log", "COM1.txt", "logs\\nul"}) {
    SCOPED_TRACE(name);
    RunResult r = zipnt_exe({"-q", "-m", name, "plain.log"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(without_cr(r.err).find(": not a regular file\n"), std::string::npos) << r.err;
    r = zipnt_exe({"-q", "tul1996", name});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(without_cr(r.err).find("not a regular file"), std::string::npos) << r.err;
  }
  EXPECT_EQ(list_dir(stage_.path()), std::vector<std::string>{"plain.log"});
}

// An archive made where case matters may hold "A.log" and "a.log": -p of
// a name picks the entry of exactly that name; case is ignored only when
// none is, and a name that then picks several is refused.
TEST_F(WindowsOnly, PrintPicksTheExactNameFirst) {
  stage_.store_from_linux("A.log", "upper\n");
  stage_.store_from_linux("a.log", "lower\n");
  RunResult r = zipnt_exe({"-p", "tul1996", "a.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "lower\n");
  EXPECT_EQ(zipnt_exe({"-p", "tul1996", "A.log"}).out, "upper\n");
  r = zipnt_exe({"-p", "tul1996", "A.LOG"});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_cr(r.err),
            "zipnt: tul1996.zip: A.LOG: names 2 entries that differ only in case (A.log, a.log); "
            "give one of them exactly\n");
  stage_.store_from_linux("b.log", "b\n");
  EXPECT_EQ(zipnt_exe({"-p", "tul1996", "B.LOG"}).out, "b\n");
}

// Every spelling of one file is one name, the one the file system holds:
// trailing dots and spaces and another case name the same file, so two of
// them are one entry twice (refused), and one alone is stored under the
// file's own name.  A FILE may be given as the ARCHIVE may, behind \\?\.
TEST_F(WindowsOnly, EverySpellingOfOneFileIsOneEntry) {
  stage_.log("x.log", "x\n");
  RunResult r = zipnt_exe({"-m", "tul1996", "x.log.", "x.log "});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(without_cr(r.err).find("two files to store have the name x.log;"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(stage_.path() + "/tul1996.zip"));
  r = zipnt_exe({"-q", "-m", "tul1996", "X.LOG. "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Entry> e;
  ASSERT_TRUE(read_entries(archive(), &e));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "x.log");

  stage_.folder("logs");
  stage_.log("logs/w.log", "w\n");
  r = zipnt_exe({"-q", "-m", "tul1996", "\\\\?\\" + dos_path(stage_.path()) + "\\logs\\w.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(exists(stage_.path() + "/logs/w.log"));
  EXPECT_EQ(zipnt_exe({"-p", "tul1996", "w.log"}).out, "w\n");
}

// Windows drops the trailing dots and spaces of a name's last part before
// using it: "tul." and "tul " are the archive tul.zip.
TEST_F(WindowsOnly, TrailingDotsAndSpacesOfTheArchiveNameAreDropped) {
  stage_.log("a.log", "a\n");
  stage_.log("b.log", "b\n");
  EXPECT_EQ(zipnt_exe({"-q", "tul.", "a.log"}).exit_code, 0);
  EXPECT_EQ(zipnt_exe({"-q", "tul ", "b.log"}).exit_code, 0);
  EXPECT_EQ(list_dir(stage_.path()), (std::vector<std::string>{"a.log", "b.log", "tul.zip"}));
  EXPECT_EQ(zipnt_exe({"-p", "tul. .", "b.log"}).out, "b\n");
}

// A program that opens the archive's folder for a moment without sharing
// (a virus scanner, an indexer) makes the folder sync fail with a sharing
// violation; it is tried again until the folder is free.
TEST_F(WindowsOnly, ASharingViolationForAMomentIsWaitedOut) {
  stage_.folder("logs");
  stage_.log("logs/tul0304.log", "yesterday\n");
  ASSERT_EQ(zipnt_exe({"-q", "-m", "logs/tul1996", "logs/tul0304.log"}).exit_code, 0);
  stage_.log("logs/tul0305.log", "today\n");
  stage_.hold_in_windows("glance", "logs");
  RunResult r = zipnt_exe({"-q", "-m", "logs/tul1996", "logs/tul0305.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(list_dir(stage_.path() + "/logs"), std::vector<std::string>{"tul1996.zip"});
  EXPECT_EQ(zipnt_exe({"-p", "logs/tul1996", "tul0305.log"}).out, "today\n");
}

// Standard output that fails is a failed write (7) with its reason: a full
// device, whose failure the C runtime's fflush does not repeat, and a pipe
// whose reader has gone.
TEST_F(WindowsOnly, FailedOutputIsReportedAsWhatItIs) {
  stage_.store("tul0305.log", sample_log(2 << 20, 9));
  std::string wine = "setarch -R wine '" + std::string(ZIPNT_EXE) + "' ";
  RunResult r = run({"sh", "-c", wine + "-l tul1996 > /dev/full"}, {stage_.path(), Wine::env(), ""});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(without_cr(r.err), "zipnt: standard output: cannot write: No space left on device\n");
  r = run({"sh", "-c", "{ " + wine + "-p tul1996 tul0305.log; echo \"status $?\" >&2; } | head -c 10 > /dev/null"},
          {stage_.path(), Wine::env(), ""});
  EXPECT_EQ(without_cr(r.err), "zipnt: standard output: cannot write: Broken pipe\nstatus 7\n");
}

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(
        new windows_support::WineEnvironment(WINE_PREFIX, {ZIPNT_EXE, RCLONE_STAND_IN_EXE}));

}  // namespace
