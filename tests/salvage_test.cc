// zipnt -F on archives damaged the ways they really are: cut short in each
// region, a run of zeros or random bytes over each region, a foreign tool's
// append over the index, one bad sector among several hundred entries; of
// archives made by zipnt, Info-ZIP zip (with and without Zip64), 7-Zip and
// Python's zipfile (with data descriptors, and with Zip64).
//
// Each row's archive is damaged, then salvaged.  What must be kept is known
// from the undamaged archive: every entry whose bytes, from its local header
// to the next entry's, the damage left alone.  The salvaged archive must
// hold exactly those, byte for byte the original logs, and be judged sound
// by Info-ZIP unzip, 7-Zip, Python's zipfile, bsdtar and zipnt itself; the
// damaged archive must be left as it was.  What zip -FF and 7z x get back
// from the same file, whole and broken, is printed beside it
// ("salvage-table:" lines).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "salvage_crash_points.h"
#include "support.h"

namespace {

using namespace testing_support;

enum class Maker { kZipnt, kZip, kZip64, kSevenZip, kPython, kPythonStreamed, kPythonZip64 };

const char* maker_name(Maker m) {
  switch (m) {
    case Maker::kZipnt: return "zipnt";
    case Maker::kZip: return "zip";
    case Maker::kZip64: return "zip -fz";
    case Maker::kSevenZip: return "7z";
    case Maker::kPython: return "Python";
    case Maker::kPythonStreamed: return "Python, streamed";
    case Maker::kPythonZip64: return "Python, Zip64";
  }
  return "?";
}

// Python's zipfile writing an archive: deflated; "streamed" to a file it
// cannot seek (so each entry ends in a data descriptor); or with Zip64
// fields in every entry.
const char kPythonMaker[] =
    "import sys, zipfile\n"
    "how, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]\n"
    "class Unseekable:\n"
    "    def __init__(self, f): self.f = f\n"
    "    def write(self, b): return self.f.write(b)\n"
    "    def flush(self): self.f.flush()\n"
    "    def tell(self): return self.f.tell()\n"
    "f = open(out, 'wb')\n"
    "z = zipfile.ZipFile(Unseekable(f) if how == 'streamed' else f, 'w', zipfile.ZIP_DEFLATED)\n"
    "for n in names:\n"
    "    if how == 'zip64':\n"
    "        i = zipfile.ZipInfo.from_file(n)\n"
    "        i.compress_type = zipfile.ZIP_DEFLATED\n"
    "        with z.open(i, 'w', force_zip64=True) as w: w.write(open(n, 'rb').read())\n"
    "    else:\n"
    "        z.write(n)\n"
    "z.close()\n"
    "f.close()\n";

// Where each entry of an undamaged archive lies: "start_dir" then one
// "offset name" line per entry, in the order of their local headers.
const char kLayout[] =
    "import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "print(z.start_dir)\n"
    "for i in sorted(z.infolist(), key=lambda i: i.header_offset): print(i.header_offset, i.filename)\n";

// Each entry of an archive: "same NAME" when it reads back as the file of
// that name in the folder given, "different NAME" otherwise.
const char kCompare[] =
    "import os, sys, zipfile\n"
    "try:\n"
    "    z = zipfile.ZipFile(sys.argv[1])\n"
    "except Exception as e:\n"
    "    sys.exit(0)\n"
    "for i in z.infolist():\n"
    "    try:\n"
    "        same = z.read(i) == open(os.path.join(sys.argv[2], i.filename), 'rb').read()\n"
    "    except Exception:\n"
    "        same = False\n"
    "    print('same' if same else 'different', i.filename)\n";

enum class Damage {
  kCutInData, kCutInLocalHeader, kCutInDirectory, kCutInEndRecord,
  kZerosOverData, kRandomOverData, kZerosOverLocalHeader, kRandomOverLocalHeader,
  kZerosOverDirectory, kRandomOverDirectory, kZerosOverEndRecord, kRandomOverEndRecord,
  kForeignAppend, kBadSector,
};

struct Case {
  const char* label;
  Maker maker;
  Damage damage;
  size_t entries = 6;  // 6: the logs of logs(); more: that many small ones
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

struct Layout {
  uint64_t directory = 0;  // where the central directory starts
  std::vector<std::pair<uint64_t, std::string>> entries;  // local header offset, name
};

// The damaged bytes [from, to) of `bytes`, or its cut at `from` (to == 0).
struct Hurt {
  uint64_t from = 0;
  uint64_t to = 0;
};

class SalvageTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { make_dir(dir_ / "logs"); }
  std::string logs(const std::string& name) const { return dir_ / ("logs/" + name); }

  // The logs: text of several sizes, incompressible data (stored by some
  // makers), an empty log; or `count` small logs.
  std::vector<std::string> write_logs(size_t count) {
    std::vector<std::string> names;
    if (count == 6) {
      const std::vector<std::pair<std::string, std::string>> made = {
          {"tul0301.log", sample_log(40 << 10, 1)},  {"tul0302.log", random_bytes(9000, 2)},
          {"tul0303.log", sample_log(300 << 10, 3)}, {"tul0304.log", ""},
          {"tul0305.log", sample_log(100 << 10, 5)}, {"tul0306.log", sample_log(20 << 10, 6)}};
      for (const auto& log : made) {
        write_file(logs(log.first), log.second);
        names.push_back(log.first);
      }
      return names;
    }
    for (size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "host%03zu.log", i);
      write_file(logs(name), sample_log(2000 + 37 * i, static_cast<unsigned>(i)));
      names.push_back(name);
    }
    return names;
  }

  // Makes logs/../made.zip of `names` with `maker`.
  void make(Maker maker, const std::vector<std::string>& names) {
    std::vector<std::string> argv;
    const std::string out = dir_ / "made.zip";
    switch (maker) {
      case Maker::kZipnt: argv = {ZIPNT_BIN, "-q", out}; break;
      case Maker::kZip: argv = {"zip", "-q", "-X", out}; break;
      case Maker::kZip64: argv = {"zip", "-q", "-X", "-fz", out}; break;
      case Maker::kSevenZip: argv = {"7z", "a", "-tzip", "-bd", "-bso0", out}; break;
      case Maker::kPython: argv = {"python3", "-c", kPythonMaker, "plain", out}; break;
      case Maker::kPythonStreamed: argv = {"python3", "-c", kPythonMaker, "streamed", out}; break;
      case Maker::kPythonZip64: argv = {"python3", "-c", kPythonMaker, "zip64", out}; break;
    }
    argv.insert(argv.end(), names.begin(), names.end());
    RunResult r = run(argv, {dir_ / "logs", {}, ""});
    ASSERT_EQ(r.exit_code, 0) << maker_name(maker) << ": " << r.out << r.err;
  }

  Layout layout(const std::string& archive) {
    RunResult r = run({"python3", "-c", kLayout, archive});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Layout l;
    std::istringstream in(r.out);
    in >> l.directory;
    uint64_t offset = 0;
    std::string name;
    while (in >> offset >> name) l.entries.emplace_back(offset, name);
    return l;
  }

  // The names `kCompare` finds whole in `archive`; *broken (when given)
  // gets the count of the others.
  std::vector<std::string> whole_entries(const std::string& archive, size_t* broken = nullptr) {
    RunResult r = run({"python3", "-c", kCompare, archive, dir_ / "logs"}, in_utf8_locale());
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string verdict, name;
    while (in >> verdict >> name) {
      if (verdict == "same")
        names.push_back(name);
      else if (broken != nullptr)
        ++*broken;
    }
    return names;
  }

  // What zip -FF gets back from `damaged`: "whole/broken" entries.  It may ask whether the
  // archive is on one disk, and it is told so from a file (a pipe it never
  // reads would end the test with SIGPIPE).
  std::string zip_ff_recovers(const std::string& damaged) {
    const std::string fixed = dir_ / "zip-ff.zip";
    write_file(dir_ / "yes", "y\n");
    run({"sh", "-c", "zip -FF \"$1\" --out \"$2\" < \"$3\"", "sh", damaged, fixed, dir_ / "yes"});
    size_t broken = 0;
    const size_t whole = exists(fixed) ? whole_entries(fixed, &broken).size() : 0;
    return std::to_string(whole) + "/" + std::to_string(broken);
  }

  // What 7z x extracts from `damaged`: "whole/broken" files.
  std::string seven_zip_recovers(const std::string& damaged, const std::vector<std::string>& names) {
    make_dir(dir_ / "7z-out");
    run({"7z", "x", "-y", "-bd", "-o" + dir_ / "7z-out", damaged});
    size_t whole = 0, broken = 0;
    for (const std::string& name : names) {
      if (!exists(dir_ / ("7z-out/" + name))) continue;
      ++(read_file(dir_ / ("7z-out/" + name)) == read_file(logs(name)) ? whole : broken);
    }
    return std::to_string(whole) + "/" + std::to_string(broken);
  }

  TempDir dir_;
};

// The bytes of entry `k`: from its local header to the next one's (or the directory).
Hurt span(const Layout& l, size_t k) {
  return {l.entries[k].first, k + 1 < l.entries.size() ? l.entries[k + 1].first : l.directory};
}

// What `damage` does to `bytes`, and where.
Hurt hurt(std::string* bytes, const Layout& l, Damage damage) {
  std::mt19937 random(7);
  auto overwrite = [&](uint64_t from, uint64_t to, bool zeros) {
    for (uint64_t i = from; i < to && i < bytes->size(); ++i)
      (*bytes)[i] = zeros ? '\0' : static_cast<char>(random());
    return Hurt{from, to};
  };
  auto cut = [&](uint64_t at) {
    bytes->resize(at);
    return Hurt{at, 0};
  };
  const Hurt big = span(l, 2);  // tul0303.log, 300 KiB of text
  const uint64_t middle = big.from + (big.to - big.from) / 2;
  const uint64_t size = bytes->size();
  switch (damage) {
    case Damage::kCutInData: return cut(middle);
    case Damage::kCutInLocalHeader: return cut(l.entries[3].first + 12);
    case Damage::kCutInDirectory: return cut(l.directory + 30);
    case Damage::kCutInEndRecord: return cut(size - 10);
    case Damage::kZerosOverData: return overwrite(middle, middle + 512, true);
    case Damage::kRandomOverData: return overwrite(middle, middle + 512, false);
    case Damage::kZerosOverLocalHeader: return overwrite(big.from, big.from + 30, true);
    case Damage::kRandomOverLocalHeader: return overwrite(big.from + 4, big.from + 30, false);
    case Damage::kZerosOverDirectory: return overwrite(l.directory, size - 22, true);
    case Damage::kRandomOverDirectory: return overwrite(l.directory, size - 22, false);
    case Damage::kZerosOverEndRecord: return overwrite(size - 22, size, true);
    case Damage::kRandomOverEndRecord: return overwrite(size - 18, size, false);
    case Damage::kForeignAppend: {
      // A tool that took the archive for a log wrote its lines where the
      // index was.
      bytes->resize(l.directory);
      *bytes += sample_log(3000, 9);
      return Hurt{l.directory, bytes->size()};
    }
    case Damage::kBadSector: {
      const uint64_t at = (size / 2) & ~uint64_t{4095};
      return overwrite(at, at + 4096, true);
    }
  }
  return Hurt{};
}

bool untouched(const Hurt& entry, const Hurt& damage) {
  if (damage.to == 0) return entry.to <= damage.from;
  return entry.to <= damage.from || entry.from >= damage.to;
}

TEST_P(SalvageTest, KeepsEveryWholeEntryAndNothingElse) {
  const Case& c = GetParam();
  const std::vector<std::string> names = write_logs(c.entries);
  make(c.maker, names);
  if (HasFatalFailure()) return;
  const std::string damaged = dir_ / "tul2026.zip";
  std::string bytes = read_file(dir_ / "made.zip");
  const Layout l = layout(dir_ / "made.zip");
  ASSERT_EQ(l.entries.size(), names.size());
  const Hurt damage = hurt(&bytes, l, c.damage);
  write_file(damaged, bytes);
  std::vector<std::string> expected;
  for (size_t k = 0; k < l.entries.size(); ++k)
    if (untouched(span(l, k), damage)) expected.push_back(l.entries[k].second);

  RunResult r = run({ZIPNT_BIN, "-F", "tul2026"}, {dir_.path(), {}, ""});
  const std::string salvaged = dir_ / "tul2026-salvaged.zip";
  EXPECT_EQ(r.exit_code, expected.size() == names.size() ? 0 : 13) << r.out << r.err;
  EXPECT_TRUE(read_file(damaged) == bytes) << "the damaged archive was changed";
  ASSERT_TRUE(exists(salvaged)) << r.out << r.err;
  for (const std::string& name : expected)
    EXPECT_NE(r.out.find("kept " + name + " "), std::string::npos) << name << "\n" << r.out;

  // Exactly the whole entries, each the log it was.
  const std::vector<std::string> kept = whole_entries(salvaged);
  EXPECT_EQ(kept, expected);
  RunResult listed = run({ZIPNT_BIN, "-l", salvaged});
  EXPECT_NE(listed.out.find(" " + std::to_string(expected.size()) + " entr"), std::string::npos)
      << listed.out;
  const struct {
    std::vector<std::string> argv;
    const char* says;
  } judges[] = {
      {{"unzip", "-t", salvaged}, "No errors detected"},
      {{"7z", "t", salvaged}, "Everything is Ok"},
      {{"python3", "-c",
        "import sys, zipfile\n"
        "print('bad entry', zipfile.ZipFile(sys.argv[1]).testzip() or 'none')\n",
        salvaged},
       "bad entry none"},
      {{"bsdtar", "-xOf", salvaged}, ""},
      {{ZIPNT_BIN, "-t", salvaged}, "no errors"},
  };
  for (const auto& judge : judges) {
    RunResult j = run(judge.argv, in_utf8_locale());
    EXPECT_EQ(j.exit_code, 0) << judge.argv[0] << ": " << j.out << j.err;
    EXPECT_NE(j.out.find(judge.says), std::string::npos) << judge.argv[0] << ": " << j.out;
  }

  // Entries whole/broken: zipnt -F keeps no broken one (checked above).
  std::printf("salvage-table: | %s | %zu | %zu/0 | %s | %s |\n", c.label, names.size(), kept.size(),
              zip_ff_recovers(damaged).c_str(), seven_zip_recovers(damaged, names).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SalvageTest,
    ::testing::Values(
        Case{"zipnt_CutInData", Maker::kZipnt, Damage::kCutInData},
        Case{"zipnt_CutInLocalHeader", Maker::kZipnt, Damage::kCutInLocalHeader},
        Case{"zipnt_CutInDirectory", Maker::kZipnt, Damage::kCutInDirectory},
        Case{"zipnt_CutInEndRecord", Maker::kZipnt, Damage::kCutInEndRecord},
        Case{"zipnt_ZerosOverData", Maker::kZipnt, Damage::kZerosOverData},
        Case{"zipnt_RandomOverData", Maker::kZipnt, Damage::kRandomOverData},
        Case{"zipnt_ZerosOverLocalHeader", Maker::kZipnt, Damage::kZerosOverLocalHeader},
        Case{"zipnt_RandomOverLocalHeader", Maker::kZipnt, Damage::kRandomOverLocalHeader},
        Case{"zipnt_ZerosOverDirectory", Maker::kZipnt, Damage::kZerosOverDirectory},
        Case{"zipnt_RandomOverDirectory", Maker::kZipnt, Damage::kRandomOverDirectory},
        Case{"zipnt_ZerosOverEndRecord", Maker::kZipnt, Damage::kZerosOverEndRecord},
        Case{"zipnt_RandomOverEndRecord", Maker::kZipnt, Damage::kRandomOverEndRecord},
        Case{"zipnt_ForeignAppend", Maker::kZipnt, Damage::kForeignAppend},
        Case{"zipnt_400Entries_BadSector", Maker::kZipnt, Damage::kBadSector, 400},
        Case{"zip_CutInData", Maker::kZip, Damage::kCutInData},
        Case{"zip_ZerosOverData", Maker::kZip, Damage::kZerosOverData},
        Case{"zip_ZerosOverLocalHeader", Maker::kZip, Damage::kZerosOverLocalHeader},
        Case{"zip_RandomOverDirectory", Maker::kZip, Damage::kRandomOverDirectory},
        Case{"zip_ForeignAppend", Maker::kZip, Damage::kForeignAppend},
        Case{"zip64_CutInData", Maker::kZip64, Damage::kCutInData},
        Case{"zip64_ZerosOverLocalHeader", Maker::kZip64, Damage::kZerosOverLocalHeader},
        Case{"zip64_ZerosOverEndRecord", Maker::kZip64, Damage::kZerosOverEndRecord},
        Case{"7z_CutInData", Maker::kSevenZip, Damage::kCutInData},
        Case{"7z_CutInLocalHeader", Maker::kSevenZip, Damage::kCutInLocalHeader},
        Case{"7z_RandomOverData", Maker::kSevenZip, Damage::kRandomOverData},
        Case{"7z_ZerosOverDirectory", Maker::kSevenZip, Damage::kZerosOverDirectory},
        Case{"7z_400Entries_BadSector", Maker::kSevenZip, Damage::kBadSector, 400},
        Case{"Python_CutInLocalHeader", Maker::kPython, Damage::kCutInLocalHeader},
        Case{"Python_ZerosOverData", Maker::kPython, Damage::kZerosOverData},
        Case{"Python_RandomOverLocalHeader", Maker::kPython, Damage::kRandomOverLocalHeader},
        Case{"PythonStreamed_CutInData", Maker::kPythonStreamed, Damage::kCutInData},
        Case{"PythonStreamed_ZerosOverLocalHeader", Maker::kPythonStreamed,
             Damage::kZerosOverLocalHeader},
        Case{"PythonStreamed_ZerosOverDirectory", Maker::kPythonStreamed, Damage::kZerosOverDirectory},
        Case{"PythonStreamed_ForeignAppend", Maker::kPythonStreamed, Damage::kForeignAppend},
        Case{"PythonZip64_RandomOverData", Maker::kPythonZip64, Damage::kRandomOverData},
        Case{"PythonZip64_CutInDirectory", Maker::kPythonZip64, Damage::kCutInDirectory}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.label); });

}  // namespace

namespace {

// zipnt -F's promises beside the table: its names, its refusals, what it
// reports, that the damaged archive is only read, and a kill or a failure at
// any call.
class SalvageCommandTest : public ::testing::Test {
 protected:
  RunResult zipnt(std::vector<std::string> args, const std::vector<std::string>& env = {},
                  const char* program = ZIPNT_BIN) {
    args.insert(args.begin(), program);
    return run(args, {dir_.path(), env, ""});
  }

  // tul2026.zip of three logs, its directory and end record cut away.
  void damaged_archive() {
    for (int day = 1; day <= 3; ++day) {
      const std::string name = "tul030" + std::to_string(day) + ".log";
      logs_.emplace_back(name, sample_log(30000u * static_cast<unsigned>(day), static_cast<unsigned>(day)));
      write_file(dir_ / name, logs_.back().second);
      ASSERT_EQ(zipnt({"-q", "-m", "tul2026", name}).exit_code, 0);
    }
    std::string bytes = read_file(dir_ / "tul2026.zip");
    bytes.resize(bytes.size() - 60);
    write_file(dir_ / "tul2026.zip", bytes);
    damaged_ = bytes;
  }

  // The three logs must be in `archive`, byte for byte.
  void expect_whole(const std::string& archive) {
    for (const auto& log : logs_) {
      RunResult p = zipnt({"-p", archive, log.first});
      EXPECT_EQ(p.exit_code, 0) << p.err;
      EXPECT_TRUE(p.out == log.second) << log.first;
    }
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> logs_;
  std::string damaged_;
};

TEST_F(SalvageCommandTest, NamesTheNewArchiveAndReportsEachEntry) {
  damaged_archive();
  RunResult r = zipnt({"-F", "tul2026"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("kept tul0301.log (offset 0, 30000 bytes)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kept tul0303.log (offset "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zipnt: tul2026.zip: 3 entries kept in tul2026-salvaged.zip, 0 lost\n"),
            std::string::npos)
      << r.out;
  expect_whole("tul2026-salvaged");
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"tul2026-salvaged.zip", "tul2026.zip"}));
  EXPECT_TRUE(read_file(dir_ / "tul2026.zip") == damaged_);

  // Another name, given without its extension.
  r = zipnt({"-F", "tul2026.zip", "rescued"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_whole("rescued.zip");
  // The salvaged archive is zipnt's to append to.
  write_file(dir_ / "tul0304.log", "the fourth day\n");
  EXPECT_EQ(zipnt({"-q", "-m", "rescued", "tul0304.log"}).exit_code, 0);
  EXPECT_EQ(zipnt({"-t", "-q", "rescued"}).exit_code, 0);
}

TEST_F(SalvageCommandTest, NeverReplacesAFile) {
  damaged_archive();
  write_file(dir_ / "tul2026-salvaged.zip", "someone's file\n");
  RunResult r = zipnt({"-F", "tul2026"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "zipnt: tul2026-salvaged.zip: exists; nothing was written\n");
  EXPECT_EQ(read_file(dir_ / "tul2026-salvaged.zip"), "someone's file\n");
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"tul2026-salvaged.zip", "tul2026.zip"}));
}

TEST_F(SalvageCommandTest, NothingToSalvage) {
  const struct {
    const char* label;
    std::string bytes;
  } files[] = {{"empty", ""}, {"text", sample_log(5000, 3)}, {"random", random_bytes(1 << 20, 4)}};
  for (const auto& f : files) {
    write_file(dir_ / "tul2026.zip", f.bytes);
    RunResult r = zipnt({"-F", "tul2026"});
    EXPECT_EQ(r.exit_code, 3) << f.label;
    EXPECT_EQ(r.err, "zipnt: tul2026.zip: no entry could be salvaged; nothing was written\n") << f.label;
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul2026.zip"}) << f.label;
  }
  RunResult r = zipnt({"-F", "missing"});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.err, "zipnt: missing.zip: cannot open: No such file or directory\n");
  ASSERT_EQ(::symlink("tul2026.zip", (dir_ / "link.zip").c_str()), 0);
  r = zipnt({"-F", "link"});
  EXPECT_EQ(r.exit_code, 12);
  EXPECT_EQ(r.err, "zipnt: link.zip: is a symbolic link; not used as an archive\n");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.zip").c_str(), 0644), 0);
  r = zipnt({"-F", "pipe"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "zipnt: pipe.zip: not a regular file\n");
}

TEST_F(SalvageCommandTest, ReportsWhatIsLostAndWhy) {
  // Python's zipfile writes what zipnt never would: an unsafe name, a
  // second entry of one name; and a name with a control character, which
  // zipnt writes too and keeps.
  RunResult made = run({"python3", "-c",
                        "import sys, zipfile, warnings\n"
                        "warnings.simplefilter('ignore')\n"
                        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                        "z.writestr('tul0301.log', 'first\\n')\n"
                        "z.writestr('../escape.log', 'up\\n')\n"
                        "z.writestr('a\\x01b.log', 'bell\\n')\n"
                        "z.writestr('tul0301.log', 'again\\n')\n"
                        "z.writestr('tul0302.log', 'second\\n' * 1000)\n"
                        "z.close()\n",
                        dir_ / "tul2026.zip"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string bytes = read_file(dir_ / "tul2026.zip");
  const size_t last = bytes.rfind("PK\x03\x04");
  bytes[last + 30 + 11 + 20] ^= 0x40;  // in tul0302.log's data
  write_file(dir_ / "tul2026.zip", bytes);
  RunResult r = zipnt({"-F", "tul2026"});
  EXPECT_EQ(r.exit_code, 13) << r.err;
  EXPECT_EQ(r.err, "zipnt: tul2026.zip: not every entry could be salvaged; the archive was left as it was\n");
  for (const char* line : {"kept tul0301.log (offset 0, 6 bytes)\n",
                           "lost ../escape.log (offset 49): its name is not sound\n",
                           "kept a\\x01b.log (offset ",
                           "): a second entry of that name (the first is kept)\n",
                           "lost tul0302.log (offset 190): its data is damaged\n",
                           "zipnt: tul2026.zip: 2 entries kept in tul2026-salvaged.zip, 3 lost\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(zipnt({"-l", "tul2026-salvaged"}).out.find("escape"), std::string::npos);
}

// Every name zipnt stores is kept by -F, from a sound archive and from one
// whose directory is lost: UTF-8 beyond ASCII (flagged so), a name that is
// not UTF-8 (not flagged), a newline, ESC, DEL.  Each entry must come back
// byte for byte under its own name, and the salvaged archive be sound to
// the other readers.
TEST_F(SalvageCommandTest, KeepsEveryNameZipntWrites) {
  const std::vector<std::string> names = {
      "t\xc3\xbcl0102.log", "caf\xc3\xa9.log", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.log",
      "\xf0\x9f\x98\x80.log", "t\xfcl0103.log", "two\nlines.log", "esc\x1b[2J.log", "del\x7f.log",
      "tul0104.log"};
  for (size_t k = 0; k < names.size(); ++k) {
    logs_.emplace_back(names[k], sample_log(2000u + 700u * static_cast<unsigned>(k), static_cast<unsigned>(k)));
    write_file(dir_ / names[k], logs_.back().second);
    ASSERT_EQ(zipnt({"-q", "-m", "tul2026", names[k]}).exit_code, 0) << k;
  }
  const std::string sound = read_file(dir_ / "tul2026.zip");
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "directory cut away" : "sound archive");
    write_file(dir_ / "tul2026.zip", cut ? sound.substr(0, sound.size() - 60) : sound);
    ::unlink((dir_ / "tul2026-salvaged.zip").c_str());
    RunResult r = zipnt({"-F", "tul2026"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" " + std::to_string(names.size()) + " entries kept in tul2026-salvaged.zip, 0 lost\n"),
              std::string::npos)
        << r.out;
    expect_whole("tul2026-salvaged");
    const std::string salvaged = dir_ / "tul2026-salvaged.zip";
    EXPECT_EQ(run({"unzip", "-tq", salvaged}).exit_code, 0);
    EXPECT_EQ(run({"7z", "t", salvaged}).exit_code, 0);
    RunResult py = run({"python3", "-c",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "print(len(z.infolist()), z.testzip())\n",
                        salvaged});
    EXPECT_EQ(py.out, std::to_string(names.size()) + " None\n") << py.err;
  }
}

// Where the directory survives, what it says of the entry at an offset
// wins over a damaged local header, and no entry is taken from inside the
// bytes of one that the directory or a sound local header accounts for.
// Each row's archive is damaged by a Python script (the archive and the
// logs' folder its arguments); -F must keep exactly the entries listed,
// each byte for byte its log and with the directory's time, and the
// salvaged archive be sound to every reader.
TEST_F(SalvageCommandTest, DirectoryWinsAndSpansAreNotScannedInto) {
  const std::string kEdit =
      "import sys, zipfile\n"
      "path, how = sys.argv[1], sys.argv[2]\n"
      "b = bytearray(open(path, 'rb').read())\n"
      "infos = {i.filename: i for i in zipfile.ZipFile(path).infolist()}\n"
      "at = {n: i.header_offset for n, i in infos.items()}\n"
      "if how == 'flip-name':\n"
      "    b[at['tul0108.log'] + 30 + 6] ^= 0x01  # tul0108.log reads tul0109.log\n"
      "elif how == 'time':\n"
      "    b[at['tul0108.log'] + 10:at['tul0108.log'] + 14] = b'\\xff\\xff\\xff\\xff'\n"
      "elif how == 'inner':\n"
      "    # in logs.zip's data, after its inner entry: in the inner zip's directory\n"
      "    b[at['logs.zip'] + 30 + 8 + infos['logs.zip'].compress_size - 30] ^= 0x20\n"
      "open(path, 'wb').write(b)\n";
  // An archive made by Python: tul0107.log; logs.zip (stored, a zip of its
  // own whose entry is another tul0109.log); tul0108.log; tul0109.log.
  const std::string kMake =
      "import io, sys, zipfile\n"
      "logs = sys.argv[2]\n"
      "inner = io.BytesIO()\n"
      "with zipfile.ZipFile(inner, 'w', zipfile.ZIP_STORED) as z:\n"
      "    z.writestr('tul0109.log', 'not the archive\\'s own tul0109.log\\n' * 50)\n"
      "open(logs + '/logs.zip', 'wb').write(inner.getvalue())\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.write(logs + '/tul0107.log', 'tul0107.log')\n"
      "    z.write(logs + '/logs.zip', 'logs.zip', zipfile.ZIP_STORED)\n"
      "    z.write(logs + '/tul0108.log', 'tul0108.log')\n"
      "    z.write(logs + '/tul0109.log', 'tul0109.log')\n";
  const struct {
    const char* how;
    std::vector<std::string> kept;
    int code;
  } rows[] = {
      {"flip-name", {"tul0107.log", "logs.zip", "tul0108.log", "tul0109.log"}, 0},
      {"time", {"tul0107.log", "logs.zip", "tul0108.log", "tul0109.log"}, 0},
      {"inner", {"tul0107.log", "tul0108.log", "tul0109.log"}, 13},
  };
  make_dir(dir_ / "logs");
  for (int day = 7; day <= 9; ++day) {
    const std::string name = "tul010" + std::to_string(day) + ".log";
    write_file(dir_ / ("logs/" + name), sample_log(20000u + 1000u * static_cast<unsigned>(day),
                                                   static_cast<unsigned>(day)));
  }
  const std::string archive = dir_ / "tul2026.zip", salvaged = dir_ / "tul2026-salvaged.zip";
  ASSERT_EQ(run({"python3", "-c", kMake, archive, dir_ / "logs"}).exit_code, 0);
  const std::string sound = read_file(archive);
  const std::string kTimes =
      "import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.date_time)\n";
  const std::string times = run({"python3", "-c", kTimes, archive}).out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    write_file(archive, sound);
    ::unlink(salvaged.c_str());
    ASSERT_EQ(run({"python3", "-c", kEdit, archive, row.how}).exit_code, 0);
    RunResult r = zipnt({"-F", "tul2026"});
    EXPECT_EQ(r.exit_code, row.code) << r.out << r.err;
    RunResult listed = run({"python3", "-c",
                            "import sys, zipfile\n"
                            "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n",
                            salvaged});
    std::string expected;
    for (const std::string& name : row.kept) expected += name + "\n";
    EXPECT_EQ(listed.out, expected) << r.out;
    for (const std::string& name : row.kept) {
      RunResult p = zipnt({"-p", salvaged, name});
      EXPECT_TRUE(p.out == read_file(dir_ / ("logs/" + name))) << name << " is not its log";
    }
    if (row.code == 0) {
      EXPECT_EQ(run({"python3", "-c", kTimes, salvaged}).out, times);
    }
    EXPECT_EQ(run({"unzip", "-tq", salvaged}).exit_code, 0);
    EXPECT_EQ(run({"7z", "t", salvaged}).exit_code, 0);
    EXPECT_EQ(run({"bsdtar", "-xOf", salvaged}).exit_code, 0);
    EXPECT_EQ(run({"ziptool", "-c", salvaged, "get_num_entries", "0"}).exit_code, 0);
  }
}

// One unreadable sector inside the fourth of six logs (the fault table's
// bad bytes, as a failing disk returns them): the other five are kept byte
// for byte, whatever lies after their ends, and the fourth is reported lost
// with the exact range that failed.
TEST_F(SalvageCommandTest, AnUnreadableSectorLosesOnlyItsEntry) {
  std::vector<std::string> names;
  for (int day = 1; day <= 6; ++day) {
    const std::string name = "tul030" + std::to_string(day) + ".log";
    logs_.emplace_back(name, sample_log(90000, static_cast<unsigned>(day)));
    write_file(dir_ / name, logs_.back().second);
    names.push_back(name);
  }
  std::vector<std::string> args = {"-q", "tul2026"};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(zipnt(args).exit_code, 0);
  // The first whole sector of tul0304.log's data.
  RunResult where = run({"python3", "-c",
                         "import sys, zipfile\n"
                         "i = zipfile.ZipFile(sys.argv[1]).getinfo('tul0304.log')\n"
                         "data = i.header_offset + 30 + len(i.filename) + 9\n"
                         "sector = (data + 4095) // 4096 * 4096\n"
                         "assert sector + 4096 <= data + i.compress_size\n"
                         "print(i.header_offset, sector)\n",
                         dir_ / "tul2026.zip"});
  ASSERT_EQ(where.exit_code, 0) << where.err;
  uint64_t offset = 0, sector = 0;
  std::istringstream(where.out) >> offset >> sector;
  const std::string range = std::to_string(sector) + ":" + std::to_string(sector + 4096);
  RunResult r = zipnt({"-F", "tul2026"}, {"ZIPNT_FAULT=unreadable:" + range}, ZIPNT_FAULTY_BIN);
  EXPECT_EQ(r.exit_code, 13) << r.out << r.err;
  EXPECT_NE(r.out.find("lost tul0304.log (offset " + std::to_string(offset) +
                       "): cannot read its data (offsets " + std::to_string(sector) + " to " +
                       std::to_string(sector + 4095) + "): "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("5 entries kept in tul2026-salvaged.zip, 1 lost\n"), std::string::npos)
      << r.out;
  logs_.erase(logs_.begin() + 3);
  expect_whole("tul2026-salvaged");
  EXPECT_EQ(run({"unzip", "-tq", dir_ / "tul2026-salvaged.zip"}).exit_code, 0);
  EXPECT_EQ(run({"7z", "t", dir_ / "tul2026-salvaged.zip"}).exit_code, 0);
}

TEST_F(SalvageCommandTest, OnlyReadsTheDamagedArchiveAndLeavesItsJournal) {
  damaged_archive();
  write_file(dir_ / "tul2026.zip-journal", "an interrupted update's journal\n");
  ASSERT_EQ(::chmod((dir_ / "tul2026.zip").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  // As another user, who may read the archive and write in its (sticky) folder only.
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   ZIPNT_BIN, "-F", "tul2026"};
  RunResult r = run(argv, {dir_.path(), {}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "zipnt: tul2026.zip-journal: warning: the journal of an unfinished update; not applied, "
            "the archive is salvaged as it is (keep the journal with it)\n");
  EXPECT_TRUE(read_file(dir_ / "tul2026.zip") == damaged_);
  EXPECT_EQ(read_file(dir_ / "tul2026.zip-journal"), "an interrupted update's journal\n");
  expect_whole("tul2026-salvaged");
}

// A kill, a failure or a power loss at any call of a salvage leaves no
// salvaged archive or a whole one, and the damaged archive as it was
// (salvage_crash_points.h).
TEST_F(SalvageCommandTest, KillFailureOrPowerLossAtEveryCall) {
  damaged_archive();
  salvage_crash_points::at_every_call(
      dir_.path(), damaged_, dir_ / "count",
      [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
        return zipnt(args, env, ZIPNT_FAULTY_BIN);
      },
      [&] { expect_whole("tul2026-salvaged"); });
}

// The deflated entries are proven on many threads ahead of the scan, which
// decides and copies in the file's order: on 1, 2, 3 and 15 threads the same
// lines, the same status and the same new archive, byte for byte.  The
// damaged file holds a few hundred entries of Python's (deflated, stored,
// data descriptors, a second entry of one name, an unsound name) and of
// zipnt's (one in libdeflate's blocks), some damaged in their data, one
// local header zeroed and the last cut short; with its index cut off and
// with it kept.
TEST_F(SalvageCommandTest, TheSameOnAnyNumberOfThreads) {
  RunResult made = run(
      {"python3", "-c",
       "import io, random, sys, zipfile, warnings\n"
       "warnings.simplefilter('ignore')\n"
       "rng = random.Random(7)\n"
       "def text(n):\n"
       "    return ''.join('%08x line %d\\n' % (rng.getrandbits(32), i) for i in range(n)).encode()\n"
       "class Stream(io.RawIOBase):\n"
       "    def __init__(self): self.data = bytearray()\n"
       "    def writable(self): return True\n"
       "    def write(self, b): self.data += b; return len(b)\n"
       "a = io.BytesIO()\n"
       "with zipfile.ZipFile(a, 'w') as z:\n"
       "    for i in range(240):\n"
       "        method = zipfile.ZIP_STORED if i % 7 == 3 else zipfile.ZIP_DEFLATED\n"
       "        name = '../up.log' if i == 40 else 'tul%04d.log' % (i if i != 60 else 59)\n"
       "        z.writestr(zipfile.ZipInfo(name, (2026, 3, 1, 0, 0, 0)), text(rng.randrange(1, 900)),\n"
       "                   compress_type=method)\n"
       "    z.writestr('big.log', text(60000), compress_type=zipfile.ZIP_DEFLATED)\n"
       "s = Stream()\n"
       "with zipfile.ZipFile(s, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    for i in range(60):\n"
       "        with z.open('streamed%03d.log' % i, 'w') as f: f.write(text(rng.randrange(1, 900)))\n"
       "open(sys.argv[1], 'wb').write(a.getvalue())\n"
       "open(sys.argv[2], 'wb').write(bytes(s.data))\n",
       dir_ / "python.zip", dir_ / "streamed.zip"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_file(dir_ / "tul0301.log", sample_log(3 << 20, 1));
  write_file(dir_ / "tul0302.log", sample_log(40 << 10, 2));
  ASSERT_EQ(zipnt({"-q", "zipnt.zip", "tul0301.log", "tul0302.log"}).exit_code, 0);
  const std::string python = read_file(dir_ / "python.zip");
  auto locals_of = [](const std::string& zip) { return zip.substr(0, zip.find("PK\x01\x02")); };
  auto damage = [](std::string bytes) {
    std::vector<size_t> locals;
    for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos;
         at = bytes.find("PK\x03\x04", at + 4))
      locals.push_back(at);
    for (size_t k : {5u, 77u, 150u, 230u}) bytes[locals[k] + 30 + 11 + 40] ^= 0x55;  // in the data
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(locals[120]), 30, '\0');
    return bytes;
  };
  // Python's archive with its index; then zipnt's entries, Python's and the
  // streamed ones with no index, the last one cut short.
  const std::string kept_index = damage(python);
  std::string cut = damage(locals_of(read_file(dir_ / "zipnt.zip")) + locals_of(python) +
                           locals_of(read_file(dir_ / "streamed.zip")));
  cut.resize(cut.rfind("PK\x03\x04") + 200);
  for (const std::string& damaged : {kept_index, cut}) {
    write_file(dir_ / "tul2026.zip", damaged);
    std::string first_out, first_new;
    int first_status = -1;
    for (const char* threads : {"1", "2", "3", "15"}) {
      std::remove((dir_ / "new.zip").c_str());
      RunResult r = zipnt({"-F", "-j", threads, "tul2026", "new"});
      const std::string made_new = read_file(dir_ / "new.zip");
      EXPECT_EQ(r.exit_code, 13) << threads << " threads: " << r.err;
      EXPECT_NE(r.out.find("kept big.log"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("its data is damaged"), std::string::npos) << r.out;
      if (first_status < 0) {
        first_status = r.exit_code, first_out = r.out, first_new = made_new;
        continue;
      }
      EXPECT_EQ(r.exit_code, first_status) << threads << " threads";
      EXPECT_EQ(r.out, first_out) << threads << " threads";
      EXPECT_TRUE(made_new == first_new) << threads << " threads: the new archive differs";
    }
  }
}

// A few long entries are proven in pieces on several threads (only
// those in blocks that start afresh: the fast levels' primed blocks are
// proven whole): with a piece damaged, and with none, on 1, 2, 3 and 15
// threads the same lines, the same status and the same new archive.
TEST_F(SalvageCommandTest, LongEntriesProvenInPiecesAreTheSameOnAnyNumberOfThreads) {
  write_file(dir_ / "tul0301.log", sample_log(8 << 20, 11));
  write_file(dir_ / "tul0302.log", sample_log(8 << 20, 12));
  write_file(dir_ / "tul0303.log", random_bytes(3 << 20, 13));
  ASSERT_EQ(zipnt({"-q", "-6", "zipnt.zip", "tul0301.log", "tul0303.log"}).exit_code, 0);
  ASSERT_EQ(zipnt({"-q", "-1", "zipnt.zip", "tul0302.log"}).exit_code, 0);
  const std::string whole = read_file(dir_ / "zipnt.zip");
  // Long enough to be cut into pieces (of 256 KiB of the file).
  ASSERT_GT(whole.find("PK\x03\x04", 4), size_t{3} << 18);
  const std::string locals = whole.substr(0, whole.find("PK\x01\x02"));
  std::string damaged = locals;
  damaged[damaged.find("PK\x03\x04") + 600000] ^= 0x10;  // in the first entry's third piece
  const struct {
    const char* label;
    std::string bytes;
    int status;
  } kCases[] = {{"sound", locals, 0}, {"damaged", damaged, 13}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    write_file(dir_ / "tul2026.zip", c.bytes);
    std::string first_out, first_new;
    for (const char* threads : {"1", "2", "3", "15"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      std::remove((dir_ / "new.zip").c_str());
      RunResult r = zipnt({"-F", "-j", threads, "tul2026", "new"});
      EXPECT_EQ(r.exit_code, c.status) << r.err;
      EXPECT_NE(r.out.find("kept tul0302.log"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("kept tul0303.log"), std::string::npos) << r.out;
      const std::string made_new = read_file(dir_ / "new.zip");
      if (first_out.empty()) {
        first_out = r.out, first_new = made_new;
        continue;
      }
      EXPECT_EQ(r.out, first_out);
      EXPECT_TRUE(made_new == first_new) << "the new archive differs";
    }
    EXPECT_EQ(run({"unzip", "-tqq", dir_ / "new.zip"}).exit_code, 0);
  }
}

// Whatever the damaged file holds, memory holds at most 2^18 entries: a
// file of more (stored entries of one byte, without a directory) is
// salvaged up to there, and the rest reported lost.
TEST_F(SalvageCommandTest, StopsAtTheMostEntriesItHolds) {
  const size_t most = 1 << 18;
  RunResult made = run({"python3", "-c",
                        "import struct, sys, zlib\n"
                        "out = open(sys.argv[1], 'wb')\n"
                        "for i in range(int(sys.argv[2])):\n"
                        "    name = b'%07d' % i\n"
                        "    out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0x21,\n"
                        "              zlib.crc32(b'x'), 1, 1, len(name), 0) + name + b'x')\n",
                        dir_ / "tul2026.zip", std::to_string(most + 3)});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult r = zipnt({"-F", "tul2026"});
  EXPECT_EQ(r.exit_code, 13) << r.err;
  EXPECT_NE(r.out.find("kept 0262143 (offset "), std::string::npos);
  EXPECT_EQ(r.out.find("kept 0262144 "), std::string::npos);
  EXPECT_NE(r.out.find("lost ? (offset " + std::to_string(most * 38) +
                       "): the scan stops after 262144 entries kept; the rest of the file is not "
                       "salvaged\n"),
            std::string::npos);
  RunResult listed = zipnt({"-l", "tul2026-salvaged"});
  EXPECT_NE(listed.out.find("  262144 entries\n"), std::string::npos);
}

// What README.md tells an administrator to do about a damaged archive, run
// line by line as written, with zipnt on the PATH: the year's logs all end
// up in the archive, the damaged one is kept as it was.
TEST_F(SalvageCommandTest, TheRunbookOfTheReadme) {
  const std::vector<std::string> runbook =
      indented_block_after(read_file(README_MD), "and check. On Linux:");
  ASSERT_EQ(runbook.size(), 5u);
  damaged_archive();
  for (const char* day : {"tul0304.log", "tul0305.log"}) {
    logs_.emplace_back(day, sample_log(20000, 4));
    write_file(dir_ / day, logs_.back().second);
  }
  const std::string bin = std::string(ZIPNT_BIN).substr(0, std::string(ZIPNT_BIN).rfind('/'));
  for (const std::string& line : runbook) {
    RunResult r = run({"bash", "-c", line}, {dir_.path(), {"PATH=" + bin + ":/usr/bin:/bin"}, ""});
    EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.out << r.err;
  }
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"tul2026-damaged.zip", "tul2026.zip"}));
  EXPECT_TRUE(read_file(dir_ / "tul2026-damaged.zip") == damaged_);
  expect_whole("tul2026");
  EXPECT_EQ(run({"unzip", "-tq", dir_ / "tul2026.zip"}).exit_code, 0);
}

}  // namespace
