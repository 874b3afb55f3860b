// zipnt end to end: the real binary on real files, its archives judged by
// other readers (Info-ZIP unzip, 7-Zip, Python's zipfile, bsdtar).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "block_check.h"
#include "parallel_deflate.h"
#include "support.h"
#include "version.h"

namespace {

using namespace testing_support;

class ZipntTest : public ::testing::Test {
 protected:
  RunResult zipnt(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), ZIPNT_BIN);
    return run(args, {dir_.path(), {}, input});
  }

  // Stores `contents` as `name` with -m, which must succeed.
  void store(const std::string& name, const std::string& contents) {
    write_file(dir_ / name, contents);
    RunResult r = zipnt({"-m", "tul1996", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string archive() { return dir_ / "tul1996.zip"; }

  // The archive and the files beside it must be as they were.
  void expect_untouched(const std::string& archive_bytes, const std::vector<std::string>& files) {
    EXPECT_TRUE(read_file(archive()) == archive_bytes) << "the archive changed";
    EXPECT_EQ(list_dir(dir_.path()), files);
  }

  TempDir dir_;
};

// One archive of several entries, built over several runs.
class ZipntReadersTest : public ZipntTest {
 protected:
  void SetUp() override {
    entries_ = {{"tul0305.log", sample_log(200 << 10, 5)},
                {"tul0306.log", random_bytes(100 << 10, 6)},
                {"tul0307.log", ""},
                {"j\xc3\xb6urnal-\xc3\xbc.log", "non-ASCII name\n"},
                {"tul0309.log", sample_log(3 << 20, 9)}};
    store(entries_[0].first, entries_[0].second);
    store(entries_[1].first, entries_[1].second);
    for (size_t i = 2; i < entries_.size(); ++i) write_file(dir_ / entries_[i].first, entries_[i].second);
    RunResult r = zipnt({"-m", "-q", "-9", "tul1996", entries_[2].first, entries_[3].first,
                         entries_[4].first});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out, "");
    ASSERT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul1996.zip"});
  }

  std::vector<std::pair<std::string, std::string>> entries_;
};

TEST_F(ZipntReadersTest, EveryReaderVerifiesTheArchive) {
  const struct {
    std::vector<std::string> argv;
    const char* says;
  } checks[] = {
      {{"unzip", "-t", archive()}, "No errors detected in compressed data"},
      {{"7z", "t", archive()}, "Everything is Ok"},
      {{"python3", "-c",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print('bad entry', z.testzip()) if z.testzip() else print('all entries good')\n",
        archive()},
       "all entries good"},
      {{ZIPNT_BIN, "-t", archive()}, "5 entries, no errors"},
  };
  for (const auto& check : checks) {
    RunResult r = run(check.argv, in_utf8_locale());
    EXPECT_EQ(r.exit_code, 0) << check.argv[0] << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(check.says), std::string::npos) << check.argv[0] << "\n" << r.out;
  }
  // bsdtar has no test of its own: it extracts every entry, checking each
  // CRC as it goes, and each file must hold its entry's bytes.
  TempDir out;
  RunResult r = run({"bsdtar", "-xf", archive(), "-C", out.path()}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& entry : entries_) {
    names.push_back(entry.first);
    EXPECT_TRUE(exists(out / entry.first) && read_file(out / entry.first) == entry.second)
        << "bsdtar extracted other bytes of " << entry.first;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(list_dir(out.path()), names);
}

TEST_F(ZipntReadersTest, EveryReaderGetsBackTheSameBytes) {
  for (const auto& entry : entries_) {
    const std::string& name = entry.first;
    std::vector<std::vector<std::string>> extractors = peer_extractors(archive(), name);
    extractors.push_back({ZIPNT_BIN, "-p", archive(), name});
    for (const auto& argv : extractors) {
      RunResult r = run(argv, in_utf8_locale());
      EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << name << ": " << r.err;
      EXPECT_TRUE(r.out == entry.second) << argv[0] << " " << name << ": " << r.out.size()
                                         << " bytes instead of " << entry.second.size();
    }
  }
}

TEST_F(ZipntReadersTest, RecordsTimeAndPermissions) {
  write_file(dir_ / "tul0310.log", "x\n", 0640);
  set_mtime(dir_ / "tul0310.log", 826000000);  // 1996-03-05 04:26:40 UTC
  ASSERT_EQ(zipnt({"-q", "tul1996", "tul0310.log"}).exit_code, 0);
  RunResult r = run({"python3", "-c",
                     "import sys, zipfile\n"
                     "i = zipfile.ZipFile(sys.argv[1]).getinfo('tul0310.log')\n"
                     "print(oct(i.external_attr >> 16), i.create_system, i.extra.hex())\n",
                     archive()});
  // An extended timestamp (0x5455, 5 bytes): flags 1, mtime 0x313bc280.
  EXPECT_EQ(r.out, "0o100640 3 555405000180c23b31\n");
}

TEST_F(ZipntReadersTest, ListsEntries) {
  RunResult r = zipnt({"-l", "tul1996"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const auto& entry : entries_) {
    std::string line = std::to_string(entry.second.size());
    EXPECT_NE(r.out.find(line), std::string::npos);
    EXPECT_NE(r.out.find(entry.first + "\n"), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("5 entries"), std::string::npos) << r.out;
}

TEST_F(ZipntReadersTest, PrintsEntriesInOrderAndReportsMissingOnes) {
  RunResult r = zipnt({"-p", "tul1996", "tul0307.log", "tul0305.log", "nope.log", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_TRUE(r.out == entries_[0].second + entries_[0].second);
  EXPECT_EQ(r.err, "zipnt: tul1996.zip: nope.log: no such entry\n");
}

// Entries picked by shell-style patterns (entries_: tul0305.log,
// tul0306.log, tul0307.log, a non-ASCII name, tul0309.log, in that order).
TEST_F(ZipntReadersTest, PicksEntriesByPattern) {
  const std::string& e5 = entries_[0].second;
  const std::string& e6 = entries_[1].second;
  const std::string& e9 = entries_[4].second;
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;  // all of standard output; for -l, a part of it
    const char* err;
  } cases[] = {
      // A month: the entries in archive order.
      {{"-p", "tul1996", "tul03*.log"}, 0, e5 + e6 + e9, ""},
      // Pattern by pattern, each in archive order; a plain name is itself.
      {{"-p", "tul1996", "tul030[69].log", "tul0305.log"}, 0, e6 + e9 + e5, ""},
      {{"-p", "tul1996", "tul030?.log", "*.txt"}, 8, e5 + e6 + e9,
       "zipnt: tul1996.zip: *.txt: no entry matches\n"},
      // A name without pattern characters matches only itself, and case counts on Linux.
      {{"-p", "tul1996", "tul0305"}, 8, "", "zipnt: tul1996.zip: tul0305: no such entry\n"},
      {{"-p", "tul1996", "TUL03*.LOG"}, 8, "", "zipnt: tul1996.zip: TUL03*.LOG: no entry matches\n"},
      {{"-p", "tul1996", "j?urnal-?.log"}, 0, entries_[3].second, ""},
      {{"-l", "tul1996", "tul030[!5]*"}, 0, "  3 entries\n", ""},
      {{"-l", "tul1996", "j*"}, 0, "urnal-\xc3\xbc.log\n", ""},
      {{"-l", "tul1996", "*", "nope"}, 8, "  5 entries\n", "zipnt: tul1996.zip: nope: no such entry\n"},
      {{"-t", "tul1996", "*7*", "*9*"}, 0,
       "ok tul0307.log\nok tul0309.log\nzipnt: tul1996.zip: 2 entries, no errors\n", ""},
      {{"-t", "-q", "tul1996", "x[", "tul0305.log"}, 8, "", "zipnt: tul1996.zip: x[: no entry matches\n"},
  };
  for (const auto& c : cases) {
    RunResult r = zipnt(c.args);
    const std::string what = c.args[0] + " " + c.args[2];
    EXPECT_EQ(r.exit_code, c.code) << what << ": " << r.err;
    if (c.args[0] == "-l") {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
    } else {
      EXPECT_TRUE(r.out == c.out) << what << ": " << r.out.size() << " bytes";
    }
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(ZipntReadersTest, TestFindsDamagedData) {
  std::string bytes = read_file(archive());
  // A byte in the middle of the first entry's compressed data.
  bytes[5000] = static_cast<char>(bytes[5000] ^ 0x55);
  write_file(archive(), bytes);
  RunResult r = zipnt({"-t", "tul1996"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err.rfind("zipnt: tul1996.zip: tul0305.log: ", 0), 0u) << r.err;
  EXPECT_EQ(zipnt({"-p", "tul1996", "tul0305.log"}).exit_code, 3);
}

// -t on any number of threads says what it says on one: an "ok" line for
// each entry before the first damaged one, in the archive's order, then that
// entry's message, whatever a later damaged entry or the finishing order of
// the threads does.
TEST_F(ZipntTest, TestOnEveryThreadReportsAsOneThreadDoes) {
  std::vector<std::string> args = {"-q", "tul1996"};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "day" + std::to_string(100 + i) + ".log";
    // Every tenth entry large enough to keep a thread busy.
    write_file(dir_ / name, sample_log(i % 10 == 3 ? (2 << 20) : (8 << 10) + 97 * i, i + 1));
    args.push_back(name);
  }
  ASSERT_EQ(zipnt(args).exit_code, 0);
  std::string expected_out;
  for (int i = 0; i < 40; ++i) expected_out += "ok day" + std::to_string(100 + i) + ".log\n";
  RunResult whole = zipnt({"-t", "-j", "1", "tul1996"});
  EXPECT_EQ(whole.exit_code, 0);
  EXPECT_EQ(whole.out, expected_out + "zipnt: tul1996.zip: 40 entries, no errors\n");
  for (const char* threads : {"3", "16"}) EXPECT_EQ(zipnt({"-t", "-j", threads, "tul1996"}).out, whole.out);

  // Damage the data of entries 23 and 31: a byte in the middle of each.
  std::string bytes = read_file(archive());
  for (const char* name : {"day123.log", "day131.log"}) {
    const size_t header = bytes.find(std::string("PK\x03\x04"), 0);
    size_t at = bytes.find(name, header);
    ASSERT_NE(at, std::string::npos);
    at += 300;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  }
  write_file(archive(), bytes);
  RunResult one = zipnt({"-t", "-j", "1", "tul1996"});
  EXPECT_EQ(one.exit_code, 3);
  EXPECT_EQ(one.out, expected_out.substr(0, expected_out.find("ok day123.log")));
  EXPECT_EQ(one.err.rfind("zipnt: tul1996.zip: day123.log: ", 0), 0u) << one.err;
  for (const char* threads : {"2", "8", "64"}) {
    SCOPED_TRACE(threads);
    for (int repeat = 0; repeat < 3; ++repeat) {
      RunResult many = zipnt({"-t", "-j", threads, "tul1996"});
      EXPECT_EQ(many.exit_code, one.exit_code);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
    }
  }
  RunResult quiet = zipnt({"-t", "-q", "tul1996"});
  EXPECT_EQ(quiet.exit_code, 3);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, one.err);
}

// Where the first central header's block table (zipnt's extra block
// 0x6e7a) holds its spans: the offset of its first span, or npos.
size_t block_table_spans(const std::string& zip) {
  const size_t cd = zip.find(std::string("PK\x01\x02", 4));
  if (cd == std::string::npos) return cd;
  auto le16 = [&zip](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at]) |
                               static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  size_t at = cd + 46 + le16(cd + 28);
  const size_t end = at + le16(cd + 30);
  for (; at + 4 <= end; at += 4 + le16(at + 2))
    if (le16(at) == 0x6e7a) return at + 5;  // after the ID, the length and the version
  return std::string::npos;
}

void add_le32(std::string* zip, size_t at, int64_t delta) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>((*zip)[at + i])) << (8 * i);
  v = static_cast<uint32_t>(v + delta);
  for (int i = 0; i < 4; ++i) (*zip)[at + i] = static_cast<char>(v >> (8 * i));
}

// A log stored in libdeflate's blocks carries a block table in its central
// header, which -t and -p use to read the entry on every core; every other
// reader ignores it.  A table that lies (blocks cut elsewhere, sizes moved
// between blocks, a table that does not add up) changes nothing that -t
// says, nor what -p writes: the entry is then read as one stream (from the
// first block that does not inflate whole, for -p), and only its data
// decides.
TEST_F(ZipntTest, ABlockTableIsAHintForTestAndPrintNeverTrustedPastTheData) {
  if (!zipnt::whole_buffer_level(6)) GTEST_SKIP() << "built without libdeflate";
  const std::string log = sample_log(9 << 20, 31);
  write_file(dir_ / "tul0310.log", log);
  ASSERT_EQ(zipnt({"-q", "tul1996", "tul0310.log"}).exit_code, 0);
  const std::string sound = read_file(archive());
  const size_t spans = block_table_spans(sound);
  ASSERT_NE(spans, std::string::npos) << "no block table";
  for (const auto& argv : peer_extractors(archive(), "tul0310.log")) {
    RunResult x = run(argv);
    EXPECT_EQ(x.exit_code, 0) << argv[0] << ": " << x.err;
    EXPECT_TRUE(x.out == read_file(dir_ / "tul0310.log")) << argv[0];
  }
  // The spans: compressed length, length, 32 bits each; block 2's data
  // begins after blocks 0 and 1.
  auto span = [&](size_t i, size_t field) { return spans + 8 * i + 4 * field; };
  const struct {
    const char* label;
    std::function<void(std::string*)> change;
    int status;
  } cases[] = {
      {"sound", [](std::string*) {}, 0},
      {"blocks cut a byte later", [&](std::string* z) { add_le32(z, span(0, 0), 1), add_le32(z, span(1, 0), -1); }, 0},
      {"length moved between blocks", [&](std::string* z) { add_le32(z, span(0, 1), 1000), add_le32(z, span(1, 1), -1000); }, 0},
      {"a table that does not add up", [&](std::string* z) { add_le32(z, span(3, 0), 7); }, 0},
      {"a damaged byte in block 2",
       [&](std::string* z) {
         const size_t header = z->find("tul0310.log") + 11;
         size_t at = header;
         for (size_t i = 0; i < 2; ++i) at += static_cast<unsigned char>((*z)[span(i, 0)]) |
                                              static_cast<unsigned char>((*z)[span(i, 0) + 1]) << 8 |
                                              static_cast<unsigned char>((*z)[span(i, 0) + 2]) << 16;
         (*z)[at + 5000] = static_cast<char>((*z)[at + 5000] ^ 0x21);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string zip = sound;
    c.change(&zip);
    write_file(archive(), zip);
    RunResult one = zipnt({"-t", "-j", "1", "tul1996"});
    EXPECT_EQ(one.exit_code, c.status) << one.err;
    for (const char* threads : {"4", "15"}) {
      RunResult many = zipnt({"-t", "-j", threads, "tul1996"});
      EXPECT_EQ(many.exit_code, one.exit_code);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
    }
    // -p by the blocks on every core: the log byte for byte, or the
    // damage found and reported as reading it as one stream does.
    RunResult printed = zipnt({"-p", "tul1996", "tul0310.log"});
    EXPECT_EQ(printed.exit_code, c.status) << printed.err;
    if (c.status == 0) {
      EXPECT_TRUE(printed.out == log) << "-p gave other bytes";
      EXPECT_EQ(printed.err, "");
    } else {
      EXPECT_EQ(printed.err.rfind("zipnt: tul1996.zip: tul0310.log: ", 0), 0u) << printed.err;
      // Blocks 0 and 1 (512 KiB each) come out whole before the damage;
      // what a damaged stream gives after that is the inflater's.
      ASSERT_GE(printed.out.size(), size_t{1} << 20);
      EXPECT_TRUE(printed.out.compare(0, 1 << 20, log, 0, 1 << 20) == 0);
    }
  }
}

// The blocks of a log zipnt stored check out by themselves (the fast path
// that -t and -p take, not the one-stream reading they fall back to), and
// print as the log; a table that lies does not check out, and still
// prints as the log.
TEST_F(ZipntTest, TheBlocksZipntWritesCheckOutOnTheirOwn) {
  if (!zipnt::whole_buffer_level(6)) GTEST_SKIP() << "built without libdeflate";
  const std::string log = sample_log(5 << 20, 41);
  write_file(dir_ / "tul0311.log", log);
  ASSERT_EQ(zipnt({"-q", "tul1996", "tul0311.log"}).exit_code, 0);
  const std::string sound = read_file(archive());
  const size_t spans = block_table_spans(sound);
  ASSERT_NE(spans, std::string::npos);
  std::string lying = sound;
  add_le32(&lying, spans + 8 * 2, 1), add_le32(&lying, spans + 8 * 3, -1);
  for (const std::string* bytes : {&sound, static_cast<const std::string*>(&lying)}) {
    SCOPED_TRACE(bytes == &sound ? "sound" : "lying");
    write_file(archive(), *bytes);
    ::fs::File file;
    ASSERT_TRUE(::fs::open(archive(), ::fs::Access::kRead, &file).ok());
    zipnt::ZipIndex index;
    ASSERT_TRUE(zipnt::read_index(file, &index).ok());
    ASSERT_EQ(index.entries.size(), 1u);
    const zipnt::ZipEntry& e = index.entries[0];
    ASSERT_GE(e.blocks.size(), 2u);
    uint64_t data_at = 0;
    ASSERT_TRUE(zipnt::check_local_header(file, e, index.cd_offset, &data_at).ok());
    for (unsigned threads : {1u, 4u}) {
      EXPECT_EQ(zipnt::check_blocks(file, data_at, e, threads),
                bytes == &sound ? zipnt::BlockCheck::kSound : zipnt::BlockCheck::kNotSound);
      std::string printed;
      ::fs::Result failure;
      EXPECT_EQ(zipnt::print_blocks(file, data_at, e, threads,
                                    [&](const unsigned char* d, size_t n) {
                                      printed.append(reinterpret_cast<const char*>(d), n);
                                      return true;
                                    },
                                    &failure),
                zipnt::BlockPrint::kOk);
      EXPECT_TRUE(printed == log);
    }
  }
}

TEST_F(ZipntTest, RefusesNameAlreadyPresentLeavingArchiveByteForByte) {
  store("tul0305.log", "this morning\n");
  const std::string before = read_file(archive());
  write_file(dir_ / "tul0305.log", "this evening\n");
  RunResult r = zipnt({"-m", "tul1996", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zipnt: tul1996.zip: tul0305.log is already in the archive; nothing was changed\n");
  expect_untouched(before, {"tul0305.log", "tul1996.zip"});
  EXPECT_EQ(read_file(dir_ / "tul0305.log"), "this evening\n");
  EXPECT_EQ(zipnt({"-p", "tul1996", "tul0305.log"}).out, "this morning\n");
}

TEST_F(ZipntTest, KeepsSourcesWithoutMove) {
  write_file(dir_ / "a.log", "a\n");
  RunResult r = zipnt({"tul1996", "a.log"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "zipnt: tul1996.zip: stored a.log (2 bytes, deflated 0%)\n");
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"a.log", "tul1996.zip"}));
}

// Bad sources: nothing is written, every file stays.
TEST_F(ZipntTest, RefusesBadSourcesBeforeWritingAnything) {
  store("tul0301.log", "first\n");
  const std::string before = read_file(archive());
  make_dir(dir_ / "logs");
  write_file(dir_ / "ok.log", "ok\n");
  write_file(dir_ / "logs/ok.log", "other ok\n");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.log").c_str(), 0644), 0);
  // A backslash is a folder separator to some readers and a character to
  // others; two names that readers may give back as one.
  const std::vector<std::string> odd_names = {"a\\b.log", "..\\..\\evil.log",
                                              "t\xc3\xbcl0302.log", "t\x81l0302.log"};
  for (const std::string& name : odd_names) write_file(dir_ / name, "odd\n");
  const struct {
    std::vector<std::string> files;
    int code;
    const char* err;
  } cases[] = {
      {{"ok.log", "missing.log"}, 5, "zipnt: missing.log: cannot open: No such file or directory\n"},
      {{"logs"}, 5, "zipnt: logs: not a regular file\n"},
      {{"pipe.log"}, 5, "zipnt: pipe.log: not a regular file\n"},
      {{"ok.log", "logs/ok.log"}, 4,
       "zipnt: logs/ok.log: two files to store have the name ok.log; nothing was done\n"},
      {{"tul1996.zip"}, 2, "zipnt: tul1996.zip: is the archive itself\n"},
      {{"ok.log", "a\\b.log"}, 5,
       "zipnt: a\\b.log: its name holds a backslash, which some readers take for a folder "
       "separator; nothing was done\n"},
      {{"..\\..\\evil.log"}, 5,
       "zipnt: ..\\..\\evil.log: its name holds a backslash, which some readers take for a "
       "folder separator; nothing was done\n"},
      {{"t\xc3\xbcl0302.log", "t\x81l0302.log"}, 4,
       "zipnt: t\\x81l0302.log: two files to store have the name t\\x81l0302.log; nothing was "
       "done\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "tul1996"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    RunResult r = zipnt(args);
    EXPECT_EQ(r.exit_code, c.code) << c.files.back();
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> files = {"logs", "ok.log", "pipe.log", "tul1996.zip"};
    files.insert(files.end(), odd_names.begin(), odd_names.end());
    std::sort(files.begin(), files.end());
    expect_untouched(before, files);
  }
}

// Archives zipnt must refuse and never write to.
TEST_F(ZipntTest, RefusesDamagedOrForeignArchives) {
  store("tul0301.log", sample_log(20000, 1));
  store("tul0302.log", sample_log(30000, 2));
  const std::string good = read_file(archive());
  const size_t eocd = good.size() - 22;
  auto with = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a few bytes", "PK"},
      {"truncated to half", good.substr(0, good.size() / 2)},
      {"last byte cut", good.substr(0, good.size() - 1)},
      {"end record cut", good.substr(0, eocd)},
      {"garbage", random_bytes(good.size(), 7)},
      {"a text file", "this is not an archive\n"},
      {"index past the end", with(eocd + 16, std::string("\xff\xff\xff\x7f", 4))},
      {"index size too large", with(eocd + 12, std::string("\xff\xff\x00\x00", 4))},
      {"more entries announced", with(eocd + 8, std::string("\x03\x00\x03\x00", 4))},
      {"trailing data", good + "junk"},
      {"leading data", "junk" + good},
      {"entry offset past the index",
       with(good.rfind("PK\x01\x02") + 42, std::string("\xff\xff\x00\x00", 4))},
  };
  write_file(dir_ / "tul0305.log", "today\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(archive(), c.bytes);
    RunResult r = zipnt({"-m", "tul1996", "tul0305.log"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err.rfind("zipnt: tul1996.zip: not a valid zip archive", 0), 0u) << r.err;
    expect_untouched(c.bytes, {"tul0305.log", "tul1996.zip"});
    EXPECT_EQ(zipnt({"-l", "tul1996"}).exit_code, 3);
    EXPECT_EQ(zipnt({"-t", "tul1996"}).exit_code, 3);
  }
}

// At levels 1 to 3 even a small log, or any log with -j 1, is compressed as
// one ISA-L stream where the build has ISA-L: every reader gets each back
// byte for byte.
TEST_F(ZipntTest, SmallLogsAtTheFastLevelsReadBackEverywhere) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"empty.log", ""},
      {"byte.log", "x"},
      {"line.log", "Dec 21 10:15:01 host sshd[811]: Accepted publickey for deploy\n"},
      {"day.log", sample_log(300 << 10, 21)},
      {"noise.log", random_bytes(100 << 10, 22)},
      {"same.log", std::string(1 << 20, 'a')},
  };
  for (const char* level : {"-1", "-2", "-3"}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(level) + " -j " + threads);
      std::vector<std::string> args = {level, "-j", threads, "-q", "fast"};
      for (const auto& input : inputs) {
        write_file(dir_ / input.first, input.second);
        args.push_back(input.first);
      }
      ASSERT_EQ(zipnt(args).exit_code, 0);
      const std::string zip = dir_ / "fast.zip";
      EXPECT_EQ(run({"unzip", "-tq", zip}).exit_code, 0);
      for (const auto& input : inputs) {
        std::vector<std::vector<std::string>> extractors = peer_extractors(zip, input.first);
        extractors.push_back({ZIPNT_BIN, "-p", zip, input.first});
        for (const auto& argv : extractors) {
          RunResult x = run(argv);
          EXPECT_EQ(x.exit_code, 0) << argv[0] << ": " << x.err;
          EXPECT_TRUE(x.out == input.second) << argv[0] << " got other bytes of " << input.first;
        }
      }
      ::unlink(zip.c_str());
    }
  }
}

// The compressed data of the first entry of `zip`, an archive zipnt made
// (its sizes are in the local header).
std::string first_entry_data(const std::string& zip) {
  const unsigned char* h = reinterpret_cast<const unsigned char*>(zip.data());
  auto le16 = [&](size_t at) { return static_cast<size_t>(h[at] | h[at + 1] << 8); };
  const size_t size = le16(18) | le16(20) << 16;
  return zip.substr(30 + le16(26) + le16(28), size);
}

// Where a raw deflate stream was flushed: the offsets of the inflated data
// at which an empty block that is not the last ends (what a sync flush
// writes; ISA-L may write two in a row), found by inflating it a block at
// a time.  One stream from one call has none; parallel_deflate's blocks each
// end with one, but the last.
std::vector<uint64_t> flush_points(const std::string& raw) {
  std::vector<uint64_t> points;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return points;
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  uint64_t block_start = 0;
  for (int rc = Z_OK; rc == Z_OK;) {
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_BLOCK);
    // 128: just after a block's end (or the stream's header), 64: in the last block.
    if (rc == Z_OK && (z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      const bool empty = z.total_out == block_start && z.total_in > 0;
      if (empty && (points.empty() || points.back() != z.total_out)) points.push_back(z.total_out);
      block_start = z.total_out;
    }
  }
  inflateEnd(&z);
  return points;
}

// A large log compressed on several threads is one ordinary deflate stream:
// every reader gets it back byte for byte, at every level, for inputs at
// the edge of the threaded path and beyond it, and at the default level it
// is hardly larger than the one-thread stream.  Which path was taken shows
// in the stream: in blocks it is flushed at the end of each block but the
// last (block_size_for: a 32nd of the input, between 128 or 512 KiB and
// 1 MiB); as one stream it never is, and with zlib at level 6 it is zlib's
// own deflate of the log in one call.  Levels 4 to 9, where libdeflate is
// built in, are in blocks on one thread too.
TEST_F(ZipntTest, LogsCompressedOnSeveralThreadsReadBackEverywhere) {
  const struct {
    const char* label;
    std::string data;
  } inputs[] = {
      {"the smallest in blocks", sample_log(zipnt::kMinParallelSize, 10)},
      {"four MiB", sample_log(4 << 20, 11)},
      {"four MiB and a byte", sample_log((4 << 20) + 1, 12)},
      {"nine MiB of log", sample_log(9 << 20, 13)},
      {"incompressible", random_bytes((5 << 20) + 3, 14)},
      {"repetitive", std::string(40 << 20, 'a')},
  };
  cpu_set_t cores;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  const struct {
    const char* archive;
    std::vector<std::string> options;
    int level;
    bool threads;
  } cases[] = {
      {"one", {"-j", "1"}, 6, false},
      {"four", {"-j", "4"}, 6, true},
      {"fast", {"-1", "-j", "4"}, 1, true},
      {"fast-one", {"-1", "-j", "1"}, 1, false},
      {"best", {"-9", "-j", "3"}, 9, true},
      {"cores", {}, 6, CPU_COUNT(&cores) > 1},
  };
  for (const auto& input : inputs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(input.label) + ", " + c.archive);
      const uint64_t block = zipnt::block_size_for(input.data.size(), c.level);
      std::vector<uint64_t> block_ends;
      if (c.threads || zipnt::whole_buffer_level(c.level)) {
        for (uint64_t end = block; end < input.data.size(); end += block) block_ends.push_back(end);
      }
      write_file(dir_ / "tul0310.log", input.data);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-m", "-q", c.archive, "tul0310.log"});
      RunResult r = zipnt(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string zip = dir_ / (std::string(c.archive) + ".zip");
      const std::string stored = first_entry_data(read_file(zip));
      EXPECT_EQ(flush_points(stored), block_ends);
      if (std::string(c.archive) == "one" && !zipnt::whole_buffer_level(6)) {
        EXPECT_TRUE(stored == raw_deflate(input.data, 6)) << "not zlib's one stream";
      }
      std::vector<std::vector<std::string>> extractors = peer_extractors(zip, "tul0310.log");
      extractors.push_back({ZIPNT_BIN, "-p", zip, "tul0310.log"});
      for (const auto& argv : extractors) {
        RunResult x = run(argv);
        EXPECT_EQ(x.exit_code, 0) << argv[0] << ": " << x.err;
        EXPECT_TRUE(x.out == input.data) << argv[0] << " got other bytes";
      }
    }
    const double one = static_cast<double>(read_file(dir_ / "one.zip").size());
    // Each block ends with a few bytes of flush: nothing on a log, but
    // noticeable where a block deflates to a few hundred bytes.
    EXPECT_LT(static_cast<double>(read_file(dir_ / "four.zip").size()), one * 1.01 + 2048);
    for (const auto& c : cases) ::unlink((dir_ / (std::string(c.archive) + ".zip")).c_str());
  }
}

// Archives other tools made are appended to in place: the bytes before
// their index are kept as they were, their comment stays, and every reader
// finds the old entries and the new one.
TEST_F(ZipntTest, AppendsToArchivesOtherToolsMade) {
  const std::string old_log = sample_log(50 << 10, 21);
  const struct {
    const char* label;
    std::vector<std::string> make;  // run in the folder, making tul1996.zip from a.log
    const char* comment;
  } cases[] = {
      {"Info-ZIP zip", {"zip", "-q", "tul1996.zip", "a.log"}, ""},
      {"Info-ZIP zip, stored", {"zip", "-q", "-0", "tul1996.zip", "a.log"}, ""},
      {"7-Zip", {"7z", "a", "-tzip", "-bd", "tul1996.zip", "a.log"}, ""},
      {"Python with a comment",
       {"python3", "-c",
        "import zipfile\n"
        "with zipfile.ZipFile('tul1996.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.write('a.log')\n"
        "    z.comment = b'kept by every append'\n"},
       "kept by every append"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(archive().c_str());
    write_file(dir_ / "a.log", old_log);
    RunResult r = run(c.make, {dir_.path(), {}, ""});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ::unlink((dir_ / "a.log").c_str());
    const std::string before = read_file(archive());
    const size_t index_at = before.rfind("PK\x01\x02") == std::string::npos
                                ? 0
                                : before.find("PK\x01\x02");
    store("tul0305.log", "today\n");
    const std::string after = read_file(archive());
    EXPECT_EQ(after.compare(0, index_at, before, 0, index_at), 0) << "bytes before the index changed";
    r = run({"python3", "-c",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "print(z.comment.decode(), len(z.read('a.log')), z.read('tul0305.log'))\n",
             archive()});
    EXPECT_EQ(r.out, std::string(c.comment) + " " + std::to_string(old_log.size()) +
                         " b'today\\n'\n")
        << r.err;
    EXPECT_EQ(run({"unzip", "-tq", archive()}).exit_code, 0);
    r = run({"7z", "t", archive()});
    EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
    EXPECT_EQ(run({"bsdtar", "-tf", archive()}).out, "a.log\ntul0305.log\n");
    EXPECT_EQ(zipnt({"-p", "tul1996", "a.log"}).out, old_log);
  }
}

TEST_F(ZipntTest, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;  // a part of standard output, or of standard error for failures
  } cases[] = {
      {{}, 2, "zipnt: no archive given\nTry 'zipnt --help' for more information.\n"},
      {{"tul1996"}, 2, "zipnt: no file given\n"},
      {{"-l"}, 2, "zipnt: no archive given\n"},
      {{"-p", "tul1996"}, 2, "zipnt: no entry given\n"},
      {{"-F", "a", "b", "c"}, 2, "zipnt: too many operands\n"},
      {{"-F"}, 2, "zipnt: no archive given\n"},
      {{"-F", "-l", "a"}, 2, "zipnt: -l, -t, -p, -c and -F go alone\n"},
      {{"-x", "a", "b"}, 2, "zipnt: unknown option -x\n"},
      {{"--frobnicate"}, 2, "zipnt: unknown option --frobnicate\n"},
      {{"-l", "-t", "a"}, 2, "zipnt: -l, -t, -p, -c and -F go alone\n"},
      {{"-lm", "a"}, 2, "zipnt: -m goes with storing only\n"},
      {{"-j", "0", "a", "b"}, 2, "zipnt: -j needs a number of threads (1 to 1024)\n"},
      {{"-j", "4x", "a", "b"}, 2, "zipnt: -j needs a number of threads (1 to 1024)\n"},
      {{"-j"}, 2, "zipnt: -j needs a number of threads (1 to 1024)\n"},
      {{"-l", "nothere"}, 9, "zipnt: nothere.zip: cannot open: No such file or directory\n"},
      {{"--help"}, 0, "   4  an entry of that name is already in the archive\n"},
      {{"--help"}, 0, "  zipnt -p tul2026 \"tul03*.log\" | grep ERROR\n"},
      {{"--help"}, 0, "  13  -F: some entries of the damaged archive could not be salvaged\n"},
      {{"--version"}, 0, "zipnt " TULSTORE_VERSION "\n"},
  };
  for (const auto& c : cases) {
    RunResult r = zipnt(c.args);
    EXPECT_EQ(r.exit_code, c.code) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.out), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(list_dir(dir_.path()).empty());
  }
}

// On a terminal a large file shows a progress line on standard error, which
// is cleared before the summary; off a terminal nothing of it appears.  (On
// one thread, so that the file takes long enough to show it.)
TEST_F(ZipntTest, ShowsProgressOnlyOnATerminal) {
  write_file(dir_ / "big.log", sample_log(40 << 20, 4));
  RunResult r = run({"script", "-qec", std::string(ZIPNT_BIN) + " -j 1 tul1996 big.log", "/dev/null"},
                    {dir_.path(), {}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\rzipnt: big.log "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" MB/s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[Kzipnt: tul1996.zip: stored big.log (41943040 bytes"),
            std::string::npos)
      << r.out;

  write_file(dir_ / "big2.log", sample_log(40 << 20, 5));
  r = zipnt({"tul1996", "big2.log"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

// Names are shown, never executed: a file or entry name that holds a
// newline, a carriage return, a terminal sequence, DEL, a C1 control or
// bytes that are not UTF-8 appears escaped (\xHH) in the summary, -l, -t
// and every message, so that it can neither forge a line nor drive the
// terminal; -p gives the data byte for byte.
TEST_F(ZipntTest, NamesAreShownEscapedEverywhere) {
  const struct {
    std::string name, shown;
  } names[] = {
      {"a.log\nzipnt: tul1996.zip: stored forged.log", "a.log\\x0azipnt: tul1996.zip: stored forged.log"},
      {"\x1b[2J\x1b]0;owned\x07.log", "\\x1b[2J\\x1b]0;owned\\x07.log"},
      {"cr\r.log", "cr\\x0d.log"},
      {"del\x7f.log", "del\\x7f.log"},
      {"csi\xc2\x9b" "2J.log", "csi\\xc2\\x9b2J.log"},
      {"latin1-j\xf6rg.log", "latin1-j\\xf6rg.log"},
      {"j\xc3\xb6rg-\xe2\x82\xac.log", "j\xc3\xb6rg-\xe2\x82\xac.log"},
  };
  // Nothing a terminal acts on but the newlines ending our own lines.
  auto inert = [](const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
      if (c == 0xc2 && i + 1 < text.size() && (text[i + 1] & 0xe0) == 0x80) return false;
    }
    return true;
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.shown);
    const std::string data = "the log of " + n.shown + "\n\x1b[0m\r\n";
    write_file(dir_ / n.name, data);
    RunResult r = zipnt({"tul1996", n.name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("zipnt: tul1996.zip: stored " + n.shown + " ("), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    r = zipnt({"tul1996", n.name});  // already there
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, "zipnt: tul1996.zip: " + n.shown + " is already in the archive; nothing was changed\n");
    r = zipnt({"-p", "tul1996", n.name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == data) << "-p changed the bytes";
    r = zipnt({"-p", "tul1996", n.name + ".old"});
    // A name with a pattern's characters is a pattern too (it still picks
    // the entry of exactly its name, above).
    const bool pattern = n.name.find_first_of("*?[") != std::string::npos;
    EXPECT_EQ(r.err, "zipnt: tul1996.zip: " + n.shown + ".old: " +
                         (pattern ? "no entry matches" : "no such entry") + "\n");
    r = zipnt({"tul1996", n.name + ".gone"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.err.rfind("zipnt: " + n.shown + ".gone: cannot open: ", 0), 0u) << r.err;
    r = zipnt({"-l", n.name + ".zip"});
    EXPECT_EQ(r.err.rfind("zipnt: " + n.shown + ".zip: cannot open: ", 0), 0u) << r.err;
    r = zipnt({"--" + n.name});
    EXPECT_EQ(r.err.rfind("zipnt: unknown option --" + n.shown + "\nTry ", 0), 0u) << r.err;
    EXPECT_TRUE(inert(r.err)) << r.err;
  }
  RunResult l = zipnt({"-l", "tul1996"}), t = zipnt({"-t", "tul1996"});
  for (const auto& n : names) EXPECT_NE(l.out.find("  " + n.shown + "\n"), std::string::npos) << l.out;
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 9) << l.out;
  for (const auto& n : names) EXPECT_NE(t.out.find("ok " + n.shown + "\n"), std::string::npos) << t.out;
  EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 8) << t.out;
  EXPECT_TRUE(inert(l.out) && inert(t.out));

  // The progress line, on a terminal.
  const std::string big = "big\x1b]0;owned\x07.log";
  write_file(dir_ / big, sample_log(40 << 20, 4));
  RunResult r = run({"script", "-qec", std::string(ZIPNT_BIN) + " -j 1 tul1996 'big'\"$B\"'.log'",
                     "/dev/null"},
                    {dir_.path(), {"B=\x1b]0;owned\x07"}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\rzipnt: big\\x1b]0;owned\\x07.log "), std::string::npos) << r.out;
}

TEST_F(ZipntTest, ArchiveNameThatIsNoFileIsRefused) {
  write_file(dir_ / "x.log", "x\n");
  make_dir(dir_ / "folder.zip");
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling.zip").c_str()), 0);
  const struct {
    const char* archive;
    int code;
  } cases[] = {{"folder.zip", 9}, {"dangling.zip", 12}};
  for (const auto& c : cases) {
    RunResult r = zipnt({"-m", c.archive, "x.log"});
    EXPECT_EQ(r.exit_code, c.code) << c.archive << ": " << r.err;
    EXPECT_EQ(r.err.rfind(std::string("zipnt: ") + c.archive + ": ", 0), 0u) << r.err;
  }
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"dangling.zip", "folder.zip", "x.log"}));
}

TEST_F(ZipntTest, AddsZipExtensionOnlyWhereTheNameHasNone) {
  make_dir(dir_ / "old.d");
  const struct {
    const char* given;
    const char* file;
  } cases[] = {{"tul1996", "tul1996.zip"}, {"logs.zip", "logs.zip"}, {"logs.bak", "logs.bak"},
               {"old.d/tul", "old.d/tul.zip"}, {"./tul1997", "tul1997.zip"}};
  for (const auto& c : cases) {
    write_file(dir_ / "x.log", "x\n");
    EXPECT_EQ(zipnt({"-m", "-q", c.given, "x.log"}).exit_code, 0) << c.given;
    EXPECT_TRUE(exists(dir_ / c.file)) << c.given;
  }
}

// Several appenders at once, on a new archive and on an existing one: the
// lock and the no-replace link let every entry arrive.
TEST_F(ZipntTest, ConcurrentAppendersAllArrive) {
  const int kWriters = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
      std::string name = "r" + std::to_string(round) + "w" + std::to_string(i) + ".log";
      write_file(dir_ / name, sample_log(size_t(200 + 50 * i) << 10, static_cast<unsigned>(i)));
    }
    for (int i = 0; i < kWriters; ++i) {
      std::string name = "r" + std::to_string(round) + "w" + std::to_string(i) + ".log";
      pids.push_back(testing_support::start({ZIPNT_BIN, "-m", "tul1996", name}, {dir_.path(), {}, ""}));
    }
    for (pid_t pid : pids) EXPECT_EQ(testing_support::wait_for(pid), 0);
  }
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul1996.zip"});
  RunResult r = run({"unzip", "-t", archive()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("No errors detected"), std::string::npos);
  EXPECT_NE(zipnt({"-l", "tul1996"}).out.find(std::to_string(2 * kWriters) + " entries"),
            std::string::npos);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kWriters; ++i) {
      std::string name = "r" + std::to_string(round) + "w" + std::to_string(i) + ".log";
      EXPECT_TRUE(zipnt({"-p", "tul1996", name}).out ==
                  sample_log(size_t(200 + 50 * i) << 10, static_cast<unsigned>(i)));
    }
}

// Where the entries of `zip` (an archive of zipnt's, with no comment) end:
// the offset of its central directory, from its end record.
size_t entries_end(const std::string& zip) {
  if (zip.size() < 22) return 0;
  const unsigned char* end = reinterpret_cast<const unsigned char*>(zip.data()) + zip.size() - 22;
  return static_cast<size_t>(end[16] | end[17] << 8 | end[18] << 16 | uint32_t(end[19]) << 24);
}

// The archive's name given to another archive while we waited for the
// lock (as a run that writes an archive anew renames it over the old one,
// under that lock): once the lock is ours, the name is opened again, and the
// entry goes into the archive that the name now leads to, never into the
// one that lost it.
TEST_F(ZipntTest, ArchiveRenamedIntoPlaceWhileWaitingIsTheOneWritten) {
  store("tul0401.log", "");
  ASSERT_EQ(::rename(archive().c_str(), (dir_ / "new.zip").c_str()), 0);
  store("tul0304.log", "the old one\n");
  const std::string renamed = read_file(dir_ / "new.zip");
  write_file(dir_ / "tul0306.log", "waited for the lock\n");
  TempDir control;
  const std::string said = control / "err";
  // The holder gives the name to new.zip once the appender says it waits
  // (or after 20 s, when the appender is lost and the test fails anyway).
  pid_t holder = start({"flock", archive(), "sh", "-c",
                        "i=0; until grep -q 'waiting for the lock' \"$0\" 2>/dev/null ||"
                        " [ $i = 1000 ]; do sleep 0.02; i=$((i+1)); done; mv new.zip tul1996.zip",
                        said},
                       {dir_.path(), {}, ""});
  for (int i = 0; i < 500 && run({"flock", "-n", archive(), "true"}).exit_code == 0; ++i)
    ::usleep(10000);
  RunResult r = run({"sh", "-c", "exec \"$0\" -m -q -w 60 tul1996 tul0306.log 2>\"$1\"",
                     ZIPNT_BIN, said},
                    {dir_.path(), {}, ""});
  EXPECT_EQ(wait_for(holder), 0);
  EXPECT_EQ(r.exit_code, 0) << read_file(said);
  EXPECT_NE(read_file(said).find("zipnt: tul1996.zip: waiting for the lock held by "),
            std::string::npos);
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul1996.zip"});
  const std::string now = read_file(archive());
  EXPECT_EQ(now.substr(0, entries_end(renamed)), renamed.substr(0, entries_end(renamed)))
      << "the entries of the archive renamed into place were not kept as they were";
  r = zipnt({"-l", "tul1996"});
  EXPECT_NE(r.out.find(" tul0401.log\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" tul0306.log\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tul0304.log"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 entries"), std::string::npos) << r.out;
  EXPECT_EQ(zipnt({"-p", "tul1996", "tul0306.log"}).out, "waited for the lock\n");
  EXPECT_EQ(run({"unzip", "-tq", archive()}).exit_code, 0);
}

// Races between a check and its use, played out for certain: zipnt_faulty
// stops before one call of its file-system table (ZIPNT_FAULT=pause:N) while
// the test does there what another process could.
class ZipntRaceTest : public ZipntTest {
 protected:
  using InFolder = std::function<void(const std::string& dir)>;

  // Runs zipnt_faulty with `args` in `dir`; stopped before its call `n`, it
  // waits while `at_pause` runs (if it ends before call n, `at_pause` never
  // runs).
  RunResult run_paused(const std::string& dir, const std::vector<std::string>& args, long n,
                       const InFolder& at_pause) {
    return run_paused(dir, args, std::to_string(n), at_pause);
  }
  // The same before the call `point` names ("N", or "NAME:N" for the Nth
  // call of the table's entry NAME).
  RunResult run_paused(const std::string& dir, const std::vector<std::string>& args,
                       const std::string& point, const InFolder& at_pause) {
    std::vector<std::string> argv = {ZIPNT_FAULTY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string paused = control_ / "paused";
    const RunOptions o = {dir, {"ZIPNT_FAULT=pause:" + point, "ZIPNT_FAULT_PAUSED=" + paused}, ""};
    std::atomic<bool> done(false);
    RunResult r;
    std::thread zipnt_run([&] {
      r = run(argv, o);
      done = true;
    });
    while (!done && !exists(paused)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (exists(paused)) {
      at_pause(dir);
      ::unlink(paused.c_str());
    }
    zipnt_run.join();
    return r;
  }

  // The last call before which `holds` is true of the folder of a run of
  // `args` over what `lay_out` put there; 0 when there is none.
  long last_call_where(const InFolder& lay_out, const std::vector<std::string>& args,
                       const std::function<bool(const std::string& dir)>& holds) {
    long calls = 0;
    {
      TempDir dir;
      lay_out(dir.path());
      std::vector<std::string> argv = {ZIPNT_FAULTY_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      const RunOptions o = {
          dir.path(), {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (control_ / "count")}, ""};
      EXPECT_EQ(run(argv, o).exit_code, 0);
      std::sscanf(read_file(control_ / "count").c_str(), "%ld", &calls);
    }
    for (long n = calls; n > 0; --n) {
      TempDir dir;
      lay_out(dir.path());
      bool held = false;
      run_paused(dir.path(), args, n, [&](const std::string& d) { held = holds(d); });
      if (held) return n;
    }
    return 0;
  }

  TempDir control_;
};

// The archive's folder is opened once and the update done in it: that
// folder renamed and a link to another folder put in its place while the
// run waits for the archive's lock (when it looks again whether the name
// still holds the file it opened), the run appends to the archive it
// opened, journal and all, and the other folder's archive of that name is
// never touched.
TEST_F(ZipntRaceTest, AnArchivesFolderSwappedAfterItWasOpenedIsNotWrittenTo) {
  make_dir(dir_ / "arch");
  make_dir(dir_ / "elsewhere");
  write_file(dir_ / "a.log", "first\n");
  write_file(dir_ / "b.log", "not theirs\n");
  write_file(dir_ / "x.log", "new\n");
  ASSERT_EQ(zipnt({"-q", "arch/tul1996", "a.log"}).exit_code, 0);
  ASSERT_EQ(zipnt({"-q", "elsewhere/tul1996", "b.log"}).exit_code, 0);
  const std::string theirs = read_file(dir_ / "elsewhere/tul1996.zip");
  bool swapped = false;
  RunResult r = run_paused(dir_.path(), {"-q", "arch/tul1996", "x.log"}, "try_lock:1",
                           [&](const std::string& d) {
                             swapped = ::rename((d + "/arch").c_str(), (d + "/arch.real").c_str()) == 0 &&
                                       ::symlink("elsewhere", (d + "/arch").c_str()) == 0;
                           });
  ASSERT_TRUE(swapped) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_file(dir_ / "elsewhere/tul1996.zip") == theirs);
  EXPECT_EQ(list_dir(dir_ / "elsewhere"), std::vector<std::string>{"tul1996.zip"});
  EXPECT_EQ(list_dir(dir_ / "arch.real"), std::vector<std::string>{"tul1996.zip"});
  EXPECT_EQ(zipnt({"-p", "arch.real/tul1996", "a.log"}).out, "first\n");
  EXPECT_EQ(zipnt({"-p", "arch.real/tul1996", "x.log"}).out, "new\n");
}

// An archive created by another run between zipnt's finding none and its
// giving the name to the one it wrote: that archive is kept and appended
// to, and what zipnt had written under a temporary name goes.
TEST_F(ZipntRaceTest, ArchiveThatAppearsWhileOneIsCreatedIsAppendedTo) {
  const InFolder lay_out = [](const std::string& dir) {
    write_file(dir + "/tul0304.log", "made by another run\n");
    ASSERT_EQ(run({ZIPNT_BIN, "-m", "-q", "other", "tul0304.log"}, {dir, {}, ""}).exit_code, 0);
    write_file(dir + "/tul0305.log", sample_log(50 << 10, 5));
  };
  const std::vector<std::string> args = {"-m", "-q", "tul1996", "tul0305.log"};
  // The call that gives the name: the last before which it leads nowhere.
  const long naming = last_call_where(lay_out, args, [](const std::string& dir) {
    return !exists(dir + "/tul1996.zip");
  });
  ASSERT_GT(naming, 0);
  lay_out(dir_.path());
  const std::string other = read_file(dir_ / "other.zip");
  RunResult r = run_paused(dir_.path(), args, naming, [&](const std::string& dir) {
    std::vector<std::string> names = list_dir(dir);
    EXPECT_EQ(names.size(), 3u) << "no temporary archive beside other.zip and the log";
    EXPECT_EQ(::link((dir + "/other.zip").c_str(), (dir + "/tul1996.zip").c_str()), 0);
    EXPECT_EQ(::unlink((dir + "/other.zip").c_str()), 0);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"tul1996.zip"});
  const std::string now = read_file(archive());
  EXPECT_EQ(now.substr(0, entries_end(other)), other.substr(0, entries_end(other)))
      << "the archive that appeared was not kept as it was";
  r = zipnt({"-l", "tul1996"});
  EXPECT_NE(r.out.find(" tul0304.log\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" tul0305.log\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 entries"), std::string::npos) << r.out;
  EXPECT_TRUE(zipnt({"-p", "tul1996", "tul0305.log"}).out == sample_log(50 << 10, 5));
  EXPECT_EQ(run({"unzip", "-tq", archive()}).exit_code, 0);
}

// -m removes a source only if its name still leads to the file stored,
// unchanged, through folders it may trust: one replaced by another file,
// one whose time changed, and the sources of a folder swapped for another
// user's link, after the commit and before the removal, are kept (status
// 6), and the others go.
TEST_F(ZipntRaceTest, SourceChangedAfterItWasStoredIsKept) {
  const std::string kChanged = "zipnt: logs/tul0305.log: changed after it was stored";
  const struct {
    const char* label;
    const char* change;  // run in the archive's folder, as root
    std::vector<std::string> says;
    std::vector<std::string> left;  // beside the archive, in the folders of the sources
  } changes[] = {
      {"replaced by another file",
       "echo 'a new log' > new && mv new logs/tul0305.log",
       {kChanged + "; kept\n"},
       {"logs", "logs/tul0305.log", "tul1996.zip"}},
      // -h: by its name, never opened for writing (a lease takes that for a
      // writer, which is told otherwise).
      {"its time changed",
       "touch -h -d '1996-03-05 04:26:40' logs/tul0305.log",
       {kChanged + "; kept\n"},
       {"logs", "logs/tul0305.log", "tul1996.zip"}},
      {"its folder swapped for another user's link",
       "mv logs logs.old && ln -s logs.old logs && chown -h 65534 logs",
       {kChanged + " (", "zipnt: logs/tul0306.log: changed after it was stored ("},
       {"logs", "logs.old", "logs.old/tul0305.log", "logs.old/tul0306.log", "tul1996.zip"}},
  };
  const InFolder lay_out = [](const std::string& dir) {
    write_file(dir + "/tul0304.log", "yesterday\n");
    ASSERT_EQ(run({ZIPNT_BIN, "-m", "-q", "tul1996", "tul0304.log"}, {dir, {}, ""}).exit_code, 0);
    make_dir(dir + "/logs");
    write_file(dir + "/logs/tul0305.log", sample_log(50 << 10, 5));
    write_file(dir + "/logs/tul0306.log", sample_log(60 << 10, 6));
  };
  const std::vector<std::string> args = {"-m", "-q", "tul1996", "logs/tul0305.log",
                                         "logs/tul0306.log"};
  // The first call after the commit: the journal is gone, the archive holds
  // the new entries, and both sources are still there.
  std::string before;
  {
    TempDir dir;
    lay_out(dir.path());
    before = read_file(dir / "tul1996.zip");
  }
  const long committed = 1 + last_call_where(lay_out, args, [&](const std::string& dir) {
                           return exists(dir + "/tul1996.zip-journal") ||
                                  read_file(dir + "/tul1996.zip") == before;
                         });
  ASSERT_GT(committed, 1);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    lay_out(dir.path());
    std::string changed;
    RunResult r = run_paused(dir.path(), args, committed, [&](const std::string& d) {
      EXPECT_FALSE(exists(d + "/tul1996.zip-journal"));
      EXPECT_TRUE(exists(d + "/logs/tul0305.log") && exists(d + "/logs/tul0306.log"));
      EXPECT_EQ(run({"sh", "-c", c.change}, {d, {}, ""}).exit_code, 0);
      changed = read_file(d + "/logs/tul0305.log");
    });
    EXPECT_EQ(r.exit_code, 6);
    for (const std::string& line : c.says)
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    std::vector<std::string> left;
    for (const std::string& name : list_dir(dir.path())) {
      left.push_back(name);
      struct stat st;
      if (::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        for (const std::string& inside : list_dir(dir / name)) left.push_back(name + "/" + inside);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(exists(dir / "logs/tul0305.log") && read_file(dir / "logs/tul0305.log") == changed);
    RunResult stored = run({ZIPNT_BIN, "-p", "tul1996", "tul0305.log", "tul0306.log"},
                           {dir.path(), {}, ""});
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_TRUE(stored.out == sample_log(50 << 10, 5) + sample_log(60 << 10, 6));
  }
}

// A log still being written while it is stored is refused and kept.
TEST_F(ZipntTest, SourceChangingWhileStoredRollsBack) {
  store("tul0304.log", "yesterday\n");
  const std::string before = read_file(archive());
  write_file(dir_ / "tul0305.log", sample_log(48 << 20, 3));
  std::atomic<bool> done(false);
  // A writer that opens the log for each line (one that keeps it open is
  // refused before anything is stored: open_log_test.cc).
  std::thread writer([&] {
    while (!done) {
      FILE* f = std::fopen((dir_ / "tul0305.log").c_str(), "a");
      std::fputs("one more line\n", f);
      std::fclose(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  RunResult r = zipnt({"-m", "-9", "tul1996", "tul0305.log"});
  done = true;
  writer.join();
  EXPECT_EQ(r.exit_code, 6);
  // Opened to be stored in the instant the writer had it open, it is
  // refused as open for writing; otherwise as changed.
  const std::string at_open =
      "zipnt: tul0305.log: is open for writing by another process; the archive was left as it was\n";
  if (r.err != at_open) {
    EXPECT_EQ(r.err,
              "zipnt: tul0305.log: changed while it was being stored; the archive was left as it "
              "was\n");
  }
  expect_untouched(before, {"tul0305.log", "tul1996.zip"});
  EXPECT_GT(read_file(dir_ / "tul0305.log").size(), size_t(48) << 20);
}

// SIGKILL at random moments of large appends: every time, the next run finds
// a whole archive, and each log's bytes are in the archive or in its file.
TEST_F(ZipntTest, KilledAtAnyMomentLosesNothing) {
  store("tul0101.log", "new year\n");
  const std::string log = sample_log(16 << 20, 11);
  write_file(dir_ / "timing.log", log);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(zipnt({"-m", "-9", "tul1996", "timing.log"}).exit_code, 0);
  const auto full_run = std::chrono::steady_clock::now() - started;

  std::mt19937 gen(1996);
  int stored = 0, kept = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "kill" + std::to_string(i) + ".log";
    write_file(dir_ / name, log);
    pid_t pid = testing_support::start({ZIPNT_BIN, "-m", "-9", "tul1996", name}, {dir_.path(), {}, ""});
    std::this_thread::sleep_for(full_run * std::uniform_real_distribution<>(0.0, 1.1)(gen));
    ::kill(pid, SIGKILL);
    testing_support::wait_for(pid);

    RunResult t = zipnt({"-t", "-q", "tul1996"});
    ASSERT_EQ(t.exit_code, 0) << "after kill " << i << ": " << t.err;
    EXPECT_FALSE(exists(dir_ / "tul1996.zip-journal"));
    RunResult p = zipnt({"-p", "tul1996", name});
    bool in_archive = p.exit_code == 0;
    if (in_archive) {
      EXPECT_TRUE(p.out == log) << name;
    }
    if (exists(dir_ / name)) {
      EXPECT_TRUE(read_file(dir_ / name) == log) << name;
    }
    ASSERT_TRUE(in_archive || exists(dir_ / name)) << name << " is lost";
    (in_archive ? stored : kept)++;
  }
  RunResult r = run({"unzip", "-tq", archive()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::printf("killed runs: %d stored, %d rolled back\n", stored, kept);
}

// A full disk, or a file size limit, on the archive's filesystem: the
// update is rolled back and the log kept.  The filesystem is a small tmpfs
// mounted in a private mount namespace (run_with_tmpfs).
TEST_F(ZipntTest, FullDiskRollsBackAndKeepsTheLog) {
  write_file(dir_ / "small.log", "first\n");
  write_file(dir_ / "big.log", random_bytes(3 << 20, 12));
  const std::string script =
      "set -u\n"
      "cd \"$D/disk\"\n"
      "cp \"$D/small.log\" . && \"$Z\" -q -m tul1996 small.log || exit 98\n"
      "cp tul1996.zip \"$D/before.zip\"\n"
      "ln -s \"$D/big.log\" tul0305.log\n"
      "\"$Z\" -m tul1996 tul0305.log 2>\"$D/err\"; echo $? > \"$D/status\"\n"
      "cp tul1996.zip \"$D/after.zip\"; ls -A > \"$D/listing\"\n"
      "\"$Z\" -q -m tul1997 tul0305.log 2>>\"$D/err\"; echo $? >> \"$D/status\"\n"
      "ls -A >> \"$D/listing\"\n";
  make_dir(dir_ / "disk");
  RunResult r = run_with_tmpfs(dir_ / "disk", 2048, {"sh", "-c", script},
                               {dir_.path(), {"D=" + dir_.path(), "Z=" ZIPNT_BIN}, ""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "status"), "7\n7\n");
  EXPECT_EQ(read_file(dir_ / "after.zip"), read_file(dir_ / "before.zip"));
  EXPECT_EQ(read_file(dir_ / "listing"), "tul0305.log\ntul1996.zip\ntul0305.log\ntul1996.zip\n");
  EXPECT_NE(read_file(dir_ / "err").find("No space left on device"), std::string::npos)
      << read_file(dir_ / "err");
  EXPECT_EQ(read_file(dir_ / "big.log"), random_bytes(3 << 20, 12));
}

TEST_F(ZipntTest, FileSizeLimitRollsBackAndKeepsTheLog) {
  store("tul0304.log", "yesterday\n");
  const std::string before = read_file(archive());
  write_file(dir_ / "tul0305.log", random_bytes(2 << 20, 13));
  RunResult r = run({"prlimit", "--fsize=1048576", ZIPNT_BIN, "-m", "tul1996", "tul0305.log"},
                    {dir_.path(), {}, ""});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  expect_untouched(before, {"tul0305.log", "tul1996.zip"});
}

// A limit on the data segment (ulimit -d) above what a run uses is met:
// malloc's heaps are not grown 16 MiB at a time under it, which took the
// limit's whole room (process_start_posix.cc).  On one thread, where only
// the main heap grows: glibc's own heaps for more threads meet such a
// limit unevenly (at -j 4, 14 to 18 MiB is met here and 20 MiB is not).
// (AddressSanitizer's shadow memory cannot live under such a limit.)
TEST_F(ZipntTest, ADataLimitAboveWhatARunUsesIsMet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps more than the limit";
#endif
  write_file(dir_ / "big.log", random_bytes(4 << 20, 14));
  ASSERT_EQ(zipnt({"-q", "-j", "4", "tul1996", "big.log"}).exit_code, 0);
  const std::string limit = "--data=" + std::to_string(16 << 20);
  write_file(dir_ / "tul0305.log", "a small day\n");
  RunResult r = run({"prlimit", limit, ZIPNT_BIN, "-q", "-j", "1", "tul1996", "tul0305.log"},
                    {dir_.path(), {}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run({"prlimit", limit, ZIPNT_BIN, "-t", "-q", "-j", "1", "tul1996"}, {dir_.path(), {}, ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run({"unzip", "-tq", archive()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace

namespace {

// Zip64: an entry over 4 GiB (a sparse file of zeros), then an ordinary
// entry after it: every reader reads both and shows the size, as -l does.
// (The headers' fields are zip_writer_test's.)
TEST_F(ZipntTest, EntryOver4GiBUsesZip64) {
  const off_t kSize = (off_t(4) << 30) + (off_t(300) << 20);
  const std::string size = std::to_string(kSize);
  write_file(dir_ / "huge.log", "");
  ASSERT_EQ(::truncate((dir_ / "huge.log").c_str(), kSize), 0);
  RunResult r = zipnt({"-q", "-1", "tul1996", "huge.log"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  store("tul0305.log", "after the big one\n");

  r = run({"unzip", "-tq", archive()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  r = run({"unzip", "-l", archive()});
  EXPECT_NE(r.out.find(size + "  "), std::string::npos) << r.out;
  r = run({"python3", "-c",
           "import sys, zipfile\n"
           "z = zipfile.ZipFile(sys.argv[1])\n"
           "i = z.getinfo('huge.log')\n"
           "print(i.file_size, i.create_system, i.create_version, i.extract_version,\n"
           "      oct(i.external_attr >> 16), z.read('tul0305.log'))\n",
           archive()});
  // Made on Unix (3), so that the permissions mean something; Zip64 (4.5).
  EXPECT_EQ(r.out, size + " 3 45 45 0o100644 b'after the big one\\n'\n") << r.err;
  r = run({"7z", "t", archive()});
  EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Size:       " + std::to_string(kSize + 18)), std::string::npos) << r.out;
  r = run({"bsdtar", "-tvf", archive()});
  EXPECT_NE(r.out.find(" " + size + " "), std::string::npos) << r.out << r.err;
  EXPECT_EQ(zipnt({"-t", "-q", "tul1996"}).exit_code, 0);
  r = zipnt({"-l", "tul1996"});
  EXPECT_NE(r.out.find(size + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" huge.log\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 entries"), std::string::npos) << r.out;
}

// Zip64: more than 65535 entries, then one more appended to that archive:
// every reader reads them all, and -l and -t count them.  (The records'
// fields are zip_writer_test's.)
TEST_F(ZipntTest, MoreThan65535EntriesUseZip64EndRecords) {
  const int kEntries = 65537;
  make_dir(dir_ / "many");
  std::vector<std::string> args = {"-q", "tul1996"};
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "many/" + std::to_string(i);
    write_file(dir_ / name, i % 1000 == 0 ? std::to_string(i) : "");
    args.push_back(name);
  }
  RunResult r = zipnt(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  store("tul0305.log", "one more\n");

  const std::string count = std::to_string(kEntries + 1);
  const struct {
    std::vector<std::string> argv;
    std::string says;
  } checks[] = {
      {{"unzip", "-tq", archive()}, "No errors detected"},
      {{"7z", "t", archive()}, "Files: " + count},
      {{"python3", "-c",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(len(z.infolist()), z.testzip(), z.read('1000'), z.read('tul0305.log'))\n",
        archive()},
       count + " None b'1000' b'one more\\n'"},
      {{ZIPNT_BIN, "-l", archive()}, count + " entries"},
      {{ZIPNT_BIN, "-t", archive()}, count + " entries, no errors"},
  };
  for (const auto& check : checks) {
    r = run(check.argv);
    EXPECT_EQ(r.exit_code, 0) << check.argv[0] << ": " << r.err;
    EXPECT_NE(r.out.find(check.says), std::string::npos) << check.argv[0] << ": " << r.out;
  }
  r = run({"bsdtar", "-tf", archive()});
  EXPECT_EQ(static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n')), kEntries + 1);
}

// Output that cannot be written: what is the product (a listing, a test's
// lines, an entry's bytes, the help) fails the run with status 7; an
// update's summary is only a warning, and the update, -m included, is done.
// Nobody dies of SIGPIPE.
TEST_F(ZipntTest, OutputThatCannotBeWrittenFailsOnlyWhereItIsTheProduct) {
  store("tul0304.log", "yesterday\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"-m", "tul1996", "LOG"}, 0, "standard output: warning: cannot write the summary"},
      {{"-l", "tul1996"}, 7, "standard output: cannot write"},
      {{"-t", "tul1996"}, 7, "standard output: cannot write"},
      {{"-p", "tul1996", "tul0304.log"}, 7, "standard output: cannot write"},
      {{"--help"}, 7, "standard output: cannot write"},
  };
  int day = 10;  // tul0310.log on
  for (DeadOutput dead : {DeadOutput::kFullDisk, DeadOutput::kClosedPipe}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + (dead == DeadOutput::kFullDisk ? " > /dev/full" : " | closed pipe"));
      const std::string log = "tul03" + std::to_string(day++) + ".log";
      write_file(dir_ / log, "the log of " + log + "\n");
      std::vector<std::string> argv = {ZIPNT_BIN};
      for (const std::string& a : c.args) argv.push_back(a == "LOG" ? log : a);
      RunResult r = run(with_dead_output(dead, argv), {dir_.path(), {}, ""});
      EXPECT_EQ(r.exit_code, c.status) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      if (c.args[0] != "-m") continue;
      EXPECT_FALSE(exists(dir_ / log)) << "-m kept the stored log";
      EXPECT_EQ(zipnt({"-p", "tul1996", log}).out, "the log of " + log + "\n");
    }
  }
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"tul0311.log", "tul0312.log",
                                                              "tul0313.log", "tul0314.log",
                                                              "tul0316.log", "tul0317.log",
                                                              "tul0318.log", "tul0319.log",
                                                              "tul1996.zip"}))
      << "only the stored logs are gone";
}

// Under systemd, whose journal reads a line's priority from a "<N>" prefix:
// when standard error is the journal's stream (JOURNAL_STREAM gives its
// device and inode), errors carry "<3>" and warnings "<4>", the text after
// them unchanged; on any other stream, or a stream of another inode, none.
TEST_F(ZipntTest, ErrorsAndWarningsCarryTheirPriorityOnlyOnTheJournalsStream) {
  store("tul0304.log", "yesterday\n");
  const struct {
    const char* command;
    std::string err;
  } cases[] = {
      {"zipnt -l nothere", "<3>zipnt: nothere.zip: cannot open: No such file or directory\n"},
      {"zipnt -x", "<3>zipnt: unknown option -x\nTry 'zipnt --help' for more information.\n"},
      {"zipnt -m tul1996 day.log >/dev/full",
       "<4>zipnt: standard output: warning: cannot write the summary: No space left on device\n"},
  };
  int day = 10;
  for (const auto& c : cases) {
    for (const char* stream : {"err.txt", "other.txt", ""}) {
      SCOPED_TRACE(std::string(c.command) + " with JOURNAL_STREAM of " + stream);
      std::string command = c.command;
      const std::string log = "tul03" + std::to_string(day++) + ".log";
      if (command.find("day.log") != std::string::npos) {
        command.replace(command.find("day.log"), 7, log);
        write_file(dir_ / log, "the log of " + log + "\n");
      }
      write_file(dir_ / "err.txt", "");
      write_file(dir_ / "other.txt", "");
      const std::string journal = *stream ? "JOURNAL_STREAM=$(stat -c %d:%i " + std::string(stream) + ") " : "";
      RunResult r = run({"sh", "-c", journal + command + " 2>>err.txt", "sh"},
                        {dir_.path(), {"PATH=" + std::string(ZIPNT_BIN).substr(0, std::string(ZIPNT_BIN).rfind('/')) + ":/usr/bin:/bin"}, ""});
      const std::string expected = std::string(stream) == "err.txt" ? c.err : c.err.substr(3);
      EXPECT_EQ(read_file(dir_ / "err.txt"), expected);
    }
  }
}

// A reader that goes away after the first line of many entries (head -1,
// or a pager quit) gets one error, for the first write that failed, and the
// status stays 7; so does output to a full disk.  Each entry is more than a
// pipe holds.
TEST_F(ZipntTest, PrintingToAReaderThatWentAwayStopsAtTheFirstFailedWrite) {
  std::vector<std::string> args = {"-q", "tul1996"};
  for (int day = 1; day <= 30; ++day) {
    const std::string name = "tul04" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log";
    write_file(dir_ / name, sample_log(200 << 10, day));
    args.push_back(name);
  }
  ASSERT_EQ(zipnt(args).exit_code, 0);
  for (const char* sink : {"| head -1 >/dev/null", "> /dev/full"}) {
    SCOPED_TRACE(sink);
    RunResult r = run({"bash", "-c", std::string("\"$@\" ") + sink + "; exit ${PIPESTATUS[0]}", "sh",
                       ZIPNT_BIN, "-p", "tul1996", "tul04*.log", "tul0401.log"},
                      {dir_.path(), {}, ""});
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zipnt: standard output: cannot write: ", 0), 0u) << r.err;
  }
}

// A reader that stops early (head) cuts the summary short, never the update:
// the summary of 3000 files is more than a pipe holds, so zipnt is still
// writing it when head is gone.
TEST_F(ZipntTest, ReaderThatStopsEarlyNeverCutsTheUpdateShort) {
  make_dir(dir_ / "day");
  std::vector<std::string> argv = {"bash", "-c", "\"$@\" | head -c1; echo \" ${PIPESTATUS[0]}\"",
                                   "sh", ZIPNT_BIN, "-m", "tul1996"};
  for (int i = 0; i < 3000; ++i) {
    argv.push_back("day/" + std::to_string(i) + ".log");
    write_file(dir_ / argv.back(), "line " + std::to_string(i) + "\n");
  }
  RunResult r = run(argv, {dir_.path(), {}, ""});
  EXPECT_EQ(r.out, "z 0\n") << r.err;
  EXPECT_NE(r.err.find("standard output: warning: cannot write the summary: Broken pipe"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(list_dir(dir_ / "day").empty());
  EXPECT_EQ(zipnt({"-q", "-t", "tul1996"}).exit_code, 0);
}

}  // namespace
