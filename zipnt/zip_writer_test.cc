// The zip writer on real files, its archives judged by other readers
// (Info-ZIP unzip and zipinfo, 7-Zip, Python's zipfile, bsdtar) and by our
// own reader; the compressed data stored compared with zlib's own; every
// write in turn made to fail.
#include "zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "little_endian.h"
#include "parallel_deflate.h"
#include "status.h"
#include "support.h"
#include "zip_format.h"
#include "zip_index.h"

namespace zipnt {
namespace {

using namespace testing_support;

const int64_t kMarch5 = 826000000;  // 1996-03-05 04:26:40 UTC

// Test input for one entry, held as plain data: meta_of() announces data.size() and add_items()
// takes the CRC from the same bytes, so the header values and the data start out in agreement.
struct Item {
  std::string name;
  std::string data;
  int level = 6;
  bool raw = false;  // deflated by zlib here, not by parallel_deflate (the same bytes)
  uint32_t mode = 0100644;
  int64_t mtime = kMarch5;
};

// The host stays at its default, Unix, which is why the mode ends up in the upper half of the
// external attributes and dos_attributes is not filled in.
EntryMeta meta_of(const Item& item) {
  EntryMeta m;
  m.name = item.name;
  m.size = item.data.size();
  m.mtime = item.mtime;
  m.mode = item.mode;
  m.level = item.level;
  return m;
}

// The writer straight into a file, noting where the archive ends (for a
// caller that truncates a longer old archive there).
class FileOutput : public ArchiveOutput {
 public:
  explicit FileOutput(const fs::File& file) : plain_(file) {}
  ZipError write(const void* data, size_t size, uint64_t offset) override {
    ZipError s = plain_.write(data, size, offset);
    if (s.ok()) end_ = std::max(end_, offset + size);
    return s;
  }
  ZipError sync() override { return plain_.sync(); }
  ZipError cut(uint64_t size) override { return plain_.cut(size); }
  const std::string& name() const override { return plain_.name(); }
  uint64_t end() const { return end_; }

 private:
  PlainOutput plain_;
  uint64_t end_ = 0;
};

// Holds the output in a base class so that it exists before the writer. Bases are constructed in
// the order they are listed, and ZipWriter's constructor already uses the pointer when it refuses
// its options, as it asks the output for its name.
struct WithFileOutput {
  FileOutput out;
};

// WithFileOutput has to stay the first base: listed after ZipWriter, `out` would not be
// constructed yet when the writer's constructor runs, and would be destroyed before the writer.
class FileZipWriter : private WithFileOutput, public ZipWriter {
 public:
  FileZipWriter(const fs::File& file, ZipWriterOptions options)
      : WithFileOutput{FileOutput(file)}, ZipWriter(&out, std::move(options)) {}
  uint64_t end_offset() const { return out.end(); }
};

// What a writer refuses: the words of ZipError::text.
const std::string kMisuse = "cannot write: Invalid argument";
const std::string kTooLarge = "cannot write: File too large";

// `size` bytes of `source` deflated as zipnt deflates a small file, one
// zlib stream at `level`, handed to `output`.
DeflateOutcome deflate_as_zipnt(const ReadSource& source, uint64_t size, int level,
                                const WriteOutput& output) {
  // One thread and zlib are fixed here because expect_index_lists() compares the stored bytes with
  // raw_deflate() at the same level; another library could give a different, equally valid stream.
  DeflateOptions o;
  o.level = level;
  o.threads = 1;
  o.library = DeflateLibrary::kZlib;
  return parallel_deflate(source, size, output, o);
}

// Gives the raw deflate stream of the item by one of two routes, raw_deflate() or
// parallel_deflate. The tests expect the same bytes from both, so an item's `raw` changes the
// route and not the expected archive.
std::string deflated(const Item& item) {
  if (item.raw) return raw_deflate(item.data, item.level);
  std::string stream;
  DeflateOutcome o = deflate_as_zipnt(
      [&item](unsigned char* out, size_t n, uint64_t offset) {
        // The source is asked for n bytes at an offset, so it copies from there and keeps no read
        // position of its own.
        item.data.copy(reinterpret_cast<char*>(out), n, offset);
        return fs::Result{};
      },
      item.data.size(), item.level, [&stream](const unsigned char* data, size_t n) {
        stream.append(reinterpret_cast<const char*>(data), n);
        return true;
      });
  EXPECT_TRUE(o.ok());
  return stream;
}

// Writes `bytes` to the writer in pieces of `piece` bytes.
ZipError write_pieces(ZipWriter* w, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    ZipError s = w->write(bytes.data() + at, std::min(piece, bytes.size() - at));
    if (!s.ok()) return s;
  }
  return ZipError::none();
}

// Adds the items, their deflated data in pieces of `piece` bytes; returns
// the first failure.
ZipError add_items(ZipWriter* w, const std::vector<Item>& items, size_t piece = 100000) {
  for (const Item& item : items) {
    ZipError s = w->begin_entry(meta_of(item));
    if (s.ok()) s = write_pieces(w, deflated(item), piece);
    if (s.ok()) s = w->end_entry(crc_of(item.data), item.data.size());
    if (!s.ok()) return s;
  }
  return ZipError::none();
}

// A failing ASSERT in here returns from this helper only. The calling test goes on and fails again
// at its own checks.
void write_archive(const std::string& path, const std::vector<Item>& items) {
  fs::File f;
  ASSERT_TRUE(fs::create(path, 0644, &f).ok());
  FileZipWriter w(f, ZipWriterOptions{});
  ASSERT_TRUE(add_items(&w, items).ok());
  ASSERT_TRUE(w.finish().ok());
}

// What an append is given: where the old directory starts, its bytes and
// its count, as read by our reader.
ZipWriterOptions append_options(const fs::File& f) {
  ZipIndex index;
  ZipError s = read_index(f, &index);
  EXPECT_TRUE(s.ok()) << s.text;
  ZipWriterOptions o;
  o.start = index.cd_offset;
  o.old_count = index.entries.size();
  o.old_directory.resize(index.cd_size);
  if (index.cd_size > 0) {
    EXPECT_TRUE(fs::read_exact(f, &o.old_directory[0], index.cd_size, index.cd_offset).ok());
  }
  return o;
}

void append_archive(const std::string& path, const std::vector<Item>& items) {
  fs::File f;
  ASSERT_TRUE(fs::open(path, fs::Access::kReadWrite, &f).ok());
  FileZipWriter w(f, append_options(f));
  ASSERT_TRUE(add_items(&w, items).ok());
  ASSERT_TRUE(w.finish().ok());
  // The writer does not truncate. Whatever the old archive still had past the last byte written
  // would otherwise follow the new end record.
  ASSERT_TRUE(fs::truncate(f, w.end_offset()).ok());
}

ZipIndex index_of(const std::string& path) {
  fs::File f;
  EXPECT_TRUE(fs::open(path, fs::Access::kRead, &f).ok());
  ZipIndex index;
  ZipError s = read_index(f, &index);
  EXPECT_TRUE(s.ok()) << s.text;
  return index;
}

// The entry's local header and its stored (compressed) data.
void read_stored(const std::string& path, const ZipEntry& e, std::string* header,
                 std::string* data) {
  fs::File f;
  ASSERT_TRUE(fs::open(path, fs::Access::kRead, &f).ok());
  unsigned char h[30];
  ASSERT_TRUE(fs::read_exact(f, h, sizeof h, e.local_offset).ok());
  // The name and extra lengths at 26 and 28 are taken from the local header itself, because its
  // extra block can differ in length from the central one. For "one.log" with a timestamp the
  // header is 30 + 7 + 9 = 46 bytes, and the data begins 46 bytes after local_offset.
  header->assign(30 + le16(h + 26) + le16(h + 28), '\0');
  ASSERT_TRUE(fs::read_exact(f, &(*header)[0], header->size(), e.local_offset).ok());
  data->assign(e.compressed_size, '\0');
  if (!data->empty()) {
    ASSERT_TRUE(fs::read_exact(f, &(*data)[0], data->size(), e.local_offset + header->size()).ok());
  }
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The extra field `id` of a header's extra block, or "" when it has none.
std::string extra_field(const std::string& extra, uint16_t id) {
  // Each field is a two-byte id, a two-byte length and that many bytes. The timestamp field has
  // length 5, so the next one is looked for at 4 + 5 = 9. The loop stops when fewer than 4 bytes
  // are left. A field that is present but empty gives "" as well, so callers can't tell it from a
  // missing one.
  for (size_t at = 0; at + 4 <= extra.size();) {
    uint16_t len = le16(bytes(extra) + at + 2);
    if (le16(bytes(extra) + at) == id) return extra.substr(at + 4, len);
    at += 4 + len;
  }
  return "";
}

// One central header, as stored.
struct Central {
  // The 32-bit fields are kept exactly as stored, so that a test can see 0xffffffff where the real
  // value sits in the Zip64 field. ZipEntry, by contrast, carries the real values.
  uint16_t made_by = 0, needed = 0, flags = 0;
  uint32_t csize32 = 0, size32 = 0, offset32 = 0, external = 0;
  std::string name, extra;
};

// Reads `size` bytes at `offset` of the file at `path`.
std::string read_part(const std::string& path, uint64_t offset, size_t size) {
  fs::File f;
  EXPECT_TRUE(fs::open(path, fs::Access::kRead, &f).ok());
  std::string s(size, '\0');
  if (size > 0) {
    EXPECT_TRUE(fs::read_exact(f, &s[0], size, offset).ok());
  }
  return s;
}

std::vector<Central> central_headers(const std::string& path) {
  ZipIndex index = index_of(path);
  const std::string archive = read_part(path, index.cd_offset, index.cd_size);
  std::vector<Central> out;
  for (size_t at = 0; at < archive.size();) {
    const unsigned char* h = bytes(archive) + at;
    Central c;
    c.made_by = le16(h + 4);
    c.needed = le16(h + 6);
    c.flags = le16(h + 8);
    c.csize32 = le32(h + 20);
    c.size32 = le32(h + 24);
    c.external = le32(h + 38);
    c.offset32 = le32(h + 42);
    c.name = archive.substr(at + 46, le16(h + 28));
    c.extra = archive.substr(at + 46 + le16(h + 28), le16(h + 30));
    // The step is the 46 fixed bytes plus name, extra and comment. For "empty.log" with a
    // timestamp that is 46 + 9 + 9 + 0 = 64.
    at += 46 + le16(h + 28) + le16(h + 30) + le16(h + 32);
    out.push_back(c);
  }
  return out;
}

// Whether the archive ends with Zip64 end records before its end record
// (which has no comment).
bool has_zip64_end(const std::string& path) {
  const uint64_t size = index_of(path).file_size;
  // These three records have fixed sizes, 56 + 20 + 22 = 98 bytes, so without a comment they are
  // exactly the file's tail. With a comment the signatures would be looked for in the wrong place.
  const size_t records = kZip64EndRecordSize + kLocatorSize + kEndRecordSize;
  // An archive with few or no entries can be shorter than the three records, and the subtraction
  // below would wrap around.
  if (size < records) return false;
  const std::string tail = read_part(path, size - records, records);
  return le32(bytes(tail)) == kZip64EndRecord &&
         le32(bytes(tail) + kZip64EndRecordSize) == kZip64Locator;
}

// Gives each test a temporary directory with one archive path in it, and two judges for the
// result: expect_readers_agree() asks other programs, expect_index_lists() our own reader and
// zlib.
class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DOS times are local: make them predictable.
    setenv("TZ", "UTC", 1);
    // setenv alone need not reach the C library's time zone state; tzset makes it take the new TZ.
    tzset();
  }

  std::string archive() { return dir_ / "tul1996.zip"; }

  // Every reader must pass the archive and give back each item's bytes.
  void expect_readers_agree(const std::vector<Item>& items) {
    // The phrase is checked as well as the exit code, so a reader that stops early but exits with
    // 0 is still caught. bsdtar only lists here, and must get as far as the last name. `items`
    // must not be empty, because back() is used.
    const struct {
      std::vector<std::string> argv;
      std::string says;
    } checks[] = {
        {{"unzip", "-t", archive()}, "No errors detected in compressed data"},
        {{"7z", "t", archive()}, "Everything is Ok"},
        {{"python3", "-c",
          "import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "bad = z.testzip()\n"
          "print('bad entry', bad) if bad else print('all', len(z.infolist()), 'entries good')\n",
          archive()},
         "all " + std::to_string(items.size()) + " entries good"},
        {{"bsdtar", "-tvf", archive()}, items.back().name},
    };
    for (const auto& check : checks) {
      RunResult r = run(check.argv, in_utf8_locale());
      EXPECT_EQ(r.exit_code, 0) << check.argv[0] << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(check.says), std::string::npos) << check.argv[0] << "\n" << r.out;
    }
    for (const Item& item : items) {
      for (const auto& argv : peer_extractors(archive(), item.name)) {
        RunResult r = run(argv, in_utf8_locale());
        EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << item.name << ": " << r.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data;
        // the message gives the two sizes instead.
        EXPECT_TRUE(r.out == item.data) << argv[0] << " " << item.name << ": " << r.out.size()
                                        << " bytes instead of " << item.data.size();
      }
    }
  }

  // Our reader must list the items with their sizes and CRCs, and each
  // entry must hold exactly zlib's deflate of the item at its level.
  void expect_index_lists(const std::vector<Item>& items) {
    ZipIndex index = index_of(archive());
    // This has to stop the function on a mismatch, because the loop below uses one index for both
    // lists. It also makes the order of the entries part of the check.
    ASSERT_EQ(index.entries.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const ZipEntry& e = index.entries[i];
      const Item& item = items[i];
      SCOPED_TRACE(item.name);
      EXPECT_EQ(e.name, item.name);
      EXPECT_EQ(e.size, item.data.size());
      EXPECT_EQ(e.crc, crc_of(item.data));
      EXPECT_EQ(e.method, 8);
      EXPECT_EQ(e.flags & 8, 0) << "no data descriptor";
      std::string header, stored;
      read_stored(archive(), e, &header, &stored);
      EXPECT_TRUE(stored == raw_deflate(item.data, item.level)) << "not zlib's own deflate";
      // The local header agrees with the central one.
      EXPECT_EQ(le32(bytes(header) + 14), e.crc);
      // This holds only for entries without a Zip64 field in the local header: with one, the
      // 32-bit sizes at 18 and 22 are 0xffffffff and would not match.
      EXPECT_EQ(le32(bytes(header) + 18), e.compressed_size);
      EXPECT_EQ(le32(bytes(header) + 22), e.size);
      EXPECT_EQ(le16(bytes(header) + 6), e.flags);
    }
  }

  TempDir dir_;
};

std::vector<Item> table() {
  // The order matters to callers: the mode set below goes to the fourth item, and the append test
  // splits the table after it. The 3 MiB of random bytes don't shrink, so that entry outgrows the
  // writer's buffer and its header has to be written back into the file.
  std::vector<Item> items = {
      {"empty.log", "", 6},
      {"one.log", "x", 6},
      {"tul0305.log", sample_log(1 << 20, 5), 6},
      {"random.bin", random_bytes(3 << 20, 6), 6},
      {"j\xc3\xb6urnal-\xc3\xbc.log", "non-ASCII name\n", 6},
      {"level1.log", sample_log(300 << 10, 7), 1},
      {"level9.log", sample_log(300 << 10, 7), 9},
      {"raw.log", sample_log(500 << 10, 8), 6, true},
      {"raw-empty.log", "", 9, true},
  };
  items[3].mode = 0100600;
  return items;
}

TEST_F(ZipWriterTest, EveryReaderVerifiesANewArchive) {
  const std::vector<Item> items = table();
  write_archive(archive(), items);
  expect_readers_agree(items);
  expect_index_lists(items);
  EXPECT_FALSE(has_zip64_end(archive()));
  for (const Central& c : central_headers(archive())) {
    // The host is in the high byte and the version in the low one: 3 << 8 | 30 is 768 + 30 = 798.
    EXPECT_EQ(c.made_by, 3 << 8 | 30) << c.name;
    EXPECT_EQ(c.needed, 20) << c.name;
    EXPECT_EQ(extra_field(c.extra, 0x0001), "") << c.name;
  }
}

TEST_F(ZipWriterTest, AppendingKeepsTheOldEntries) {
  std::vector<Item> items = table();
  std::vector<Item> first(items.begin(), items.begin() + 4);
  std::vector<Item> second(items.begin() + 4, items.end());
  write_archive(archive(), first);
  const std::string before = read_file(archive());
  // The appended entries begin at this offset, so everything before it must survive the append,
  // while the bytes from here on are replaced.
  const uint64_t old_cd = index_of(archive()).cd_offset;
  append_archive(archive(), second);
  // Not a byte before the old directory changed.
  EXPECT_TRUE(read_file(archive()).compare(0, old_cd, before, 0, old_cd) == 0);
  expect_readers_agree(items);
  expect_index_lists(items);
  // And once more, onto the appended archive.
  std::vector<Item> third = {{"tul0306.log", sample_log(70 << 10, 9), 6}};
  // This time the old directory already holds headers from two runs, so it shows that the writer's
  // rewritten directory can itself be read back and carried along.
  append_archive(archive(), third);
  items.push_back(third[0]);
  expect_index_lists(items);
  RunResult r = run({"unzip", "-tq", archive()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST_F(ZipWriterTest, CompressedDataDoesNotDependOnHowTheInputComes) {
  const std::string data = sample_log(200 << 10, 11) + random_bytes(50 << 10, 12);
  // The pieces run from one byte to 1 MiB, which is more than each whole stream and so makes a
  // single write() per entry. Every archive is held against the same raw_deflate() bytes, so a
  // piece size that altered the data would show.
  for (size_t piece : {size_t(1), size_t(3), size_t(4097), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    // The first and last items share data and level, with a level 9 entry between them, so
    // anything one entry left behind in the writer would show in the next.
    std::vector<Item> items = {{"a.log", data, 6}, {"b.log", data, 9}, {"c.log", data, 6}};
    fs::File f;
    ASSERT_TRUE(fs::create(archive(), 0644, &f).ok());
    FileZipWriter w(f, ZipWriterOptions{});
    ASSERT_TRUE(add_items(&w, items, piece).ok());
    ASSERT_TRUE(w.finish().ok());
    expect_index_lists(items);
    ASSERT_TRUE(fs::remove(archive()).ok());
  }
}

TEST_F(ZipWriterTest, ZipinfoShowsTheFields) {
  std::vector<Item> items = {{"tul0310.log", "x\n", 6, false, 0100640},
                             {"j\xc3\xb6urnal.log", sample_log(10000, 3), 9, false, 0100600},
                             {"old.log", "from 1970\n", 1, false, 0100644, -5}};
  write_archive(archive(), items);
  RunResult r = run({"zipinfo", "-v", archive()}, in_utf8_locale());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // What zipinfo says of entry N lies between its "Central directory entry
  // #N:" and the next one's.
  std::vector<std::string> says_of;
  const std::string kEntry = "Central directory entry #";
  for (size_t at = r.out.find(kEntry); at != std::string::npos;) {
    const size_t next = r.out.find(kEntry, at + 1);
    says_of.push_back(r.out.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(says_of.size(), items.size()) << r.out;
  const std::vector<std::string> every_entry = {
      "file system or operating system of origin:      Unix",
      "version of encoding software:                   3.0",
      "minimum software version required to extract:   2.0",
      "extended local header:                          no",
      // Whichever way it was compressed: no text guess.
      "apparent file type:                             binary",
  };
  const std::string kUtcOf1996 =
      "file last modified on (UT extra field modtime): 1996 Mar 5 04:26:40 UTC";
  const std::string kUtField = "- A subfield with ID 0x5455 (universal time) and 5 data bytes.";
  const std::string kLocalUt = "The local extra field has UTC/GMT modification time.";
  const struct {
    std::vector<std::string> says;
    std::vector<std::string> never;
  } expected[] = {
      {{"compression sub-type (deflation):               normal",
        "file last modified on (DOS date/time):          1996 Mar 5 04:26:40", kUtcOf1996,
        "Unix file attributes (100640 octal):            -rw-r-----", kUtField, kLocalUt},
       {}},
      {{"compression sub-type (deflation):               maximum",
        "file last modified on (DOS date/time):          1996 Mar 5 04:26:40", kUtcOf1996,
        "Unix file attributes (100600 octal):            -rw-------", kUtField, kLocalUt},
       {}},
      // Before 1980: the earliest DOS date, and no UT field.
      {{"compression sub-type (deflation):               superfast",
        "file last modified on (DOS date/time):          1980 Jan 1 00:00:00",
        "length of extra field:                          0 bytes",
        "Unix file attributes (100644 octal):            -rw-r--r--"},
       {"0x5455", "UT extra field"}},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const std::string& entry = says_of[i];
    EXPECT_NE(entry.find("\n  " + items[i].name + "\n"), std::string::npos) << entry;
    std::vector<std::string> says = every_entry;
    says.insert(says.end(), expected[i].says.begin(), expected[i].says.end());
    for (const std::string& line : says)
      EXPECT_NE(entry.find("  " + line + "\n"), std::string::npos) << line << "\n" << entry;
    for (const std::string& text : expected[i].never)
      EXPECT_EQ(entry.find(text), std::string::npos) << text << "\n" << entry;
  }

  // The UTF-8 flag on the non-ASCII name only; the same UT field as zipnt
  // writes today.
  r = run({"python3", "-c",
           "import sys, zipfile\n"
           "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
           "  print(i.filename, hex(i.flag_bits), i.create_system, oct(i.external_attr >> 16),\n"
           "        i.extract_version, i.create_version, i.extra.hex(), i.date_time)\n",
           archive()},
          in_utf8_locale());
  EXPECT_EQ(r.out,
            "tul0310.log 0x0 3 0o100640 20 30 555405000180c23b31 (1996, 3, 5, 4, 26, 40)\n"
            "j\xc3\xb6urnal.log 0x802 3 0o100600 20 30 555405000180c23b31 (1996, 3, 5, 4, 26, 40)\n"
            "old.log 0x6 3 0o100644 20 30  (1980, 1, 1, 0, 0, 0)\n")
      << r.err;
}

TEST(DosDateTimeTest, LocalTimeClampedToTheDosYears) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t mtime;
    // The fields a DOS stamp can express. Seconds are stored halved, so 40 and 41 both become 20,
    // and 23:59:59 comes out the same as 23:59:58.
    int year, month, day, hour, minute, second;
  } cases[] = {
      {kMarch5, 1996, 3, 5, 4, 26, 40},
      {kMarch5 + 1, 1996, 3, 5, 4, 26, 40},  // two-second steps
      {0, 1980, 1, 1, 0, 0, 0},
      {-1, 1980, 1, 1, 0, 0, 0},
      {315532800, 1980, 1, 1, 0, 0, 0},
      {4354819199, 2107, 12, 31, 23, 59, 58},  // 2107-12-31 23:59:59
      {4354819200, 2107, 12, 31, 23, 59, 58},  // 2108
      {INT64_MAX, 2107, 12, 31, 23, 59, 58},
      {INT64_MIN, 1980, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DosDateTime d = dos_date_time(c.mtime);
    // For 1996-03-05 04:26:40 the date is 16 << 9 | 3 << 5 | 5 = 8293 and the time, on the next
    // line, is 4 << 11 | 26 << 5 | 20 = 9044.
    EXPECT_EQ(d.date, (c.year - 1980) << 9 | c.month << 5 | c.day) << c.mtime;
    EXPECT_EQ(d.time, c.hour << 11 | c.minute << 5 | c.second / 2) << c.mtime;
  }
  // Five hours behind UTC, the same mtime falls on the previous day, which shows that the date is
  // taken from local time too.
  setenv("TZ", "America/New_York", 1);
  tzset();
  DosDateTime d = dos_date_time(kMarch5);  // 1996-03-04 23:26:40 EST
  EXPECT_EQ(d.date, 16 << 9 | 3 << 5 | 4);
  EXPECT_EQ(d.time, 23 << 11 | 26 << 5 | 20);
  // TZ belongs to the whole process, so it is put back for the tests that run after this one.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(AddWithinTest, RefusesSumsPastTheLargestOffset) {
  uint64_t sum = 7;
  EXPECT_TRUE(add_within(1, 2, &sum));
  EXPECT_EQ(sum, 3u);
  // The limit itself is allowed; one more, in the refused sums below, is not.
  EXPECT_TRUE(add_within(kMaxOffset - 1, 1, &sum));
  EXPECT_EQ(sum, kMaxOffset);
  // A marker value: the refused calls must leave it alone, which the last check confirms.
  sum = 7;
  EXPECT_FALSE(add_within(kMaxOffset, 1, &sum));
  EXPECT_FALSE(add_within(1, kMaxOffset, &sum));
  // Added as they are, these two would wrap around to UINT64_MAX - 1. add_within compares before
  // it adds, so no wrapped sum is ever looked at.
  EXPECT_FALSE(add_within(UINT64_MAX, UINT64_MAX, &sum));
  EXPECT_FALSE(add_within(UINT64_MAX, 0, &sum));
  EXPECT_EQ(sum, 7u);
}

// The write table wrapped: counts the calls, notes the lowest offset
// written, fails call number `fail_at` (0: none).
struct WriteFault {
  // Calls are numbered from 1, because `seen` is raised before it is compared, so 0 never matches.
  int fail_at = 0;
  int seen = 0;
  uint64_t lowest = UINT64_MAX;
} write_fault;

fs::Result counting_write_at(const fs::File& file, const void* data, size_t size,
                             uint64_t offset) {
  ++write_fault.seen;
  // Noted before the failure is decided, so `lowest` covers the offset of a write that was made to
  // fail as well.
  write_fault.lowest = std::min(write_fault.lowest, offset);
  if (write_fault.seen == write_fault.fail_at) return fs::Result{fs::Error::kIo, EIO};
  // Goes to the platform's own table: fs::calls.write_at is this function while the wrapper is in
  // place, and calling that would recurse without end.
  return fs::kPlatformCalls.write_at(file, data, size, offset);
}

// Clears the counters and puts the counting write in place for as long as the object lives. The
// destructor restores the call table but leaves write_fault alone, so its counts can still be read
// afterwards.
class WrappedWrites {
 public:
  explicit WrappedWrites(int fail_at) {
    write_fault = WriteFault{};
    write_fault.fail_at = fail_at;
    fs::calls.write_at = counting_write_at;
  }
  ~WrappedWrites() { fs::calls = fs::kPlatformCalls; }
};

TEST_F(ZipWriterTest, AFailedWriteIsReportedAndNothingBelowTheStartIsWritten) {
  std::vector<Item> old = {{"tul0303.log", sample_log(40 << 10, 1), 6},
                           {"tul0304.log", "yesterday\n", 6}};
  write_archive(archive(), old);
  const std::string before = read_file(archive());
  // Big enough for several buffers, a header written back, a raw piece
  // written straight through.
  const std::vector<Item> items = {{"tul0305.log", random_bytes(700 << 10, 2), 6},
                                   {"tul0306.log", "", 6},
                                   {"tul0307.log", sample_log(600 << 10, 3), 6, true},
                                   {"tul0308.log", "today\n", 9}};
  // Appends the items to the archive as it was before; the first failure.
  auto attempt = [&](int fail_at, uint64_t* start) {
    write_file(archive(), before);
    fs::File f;
    EXPECT_TRUE(fs::open(archive(), fs::Access::kReadWrite, &f).ok());
    ZipWriterOptions o = append_options(f);
    *start = o.start;
    WrappedWrites wrap(fail_at);
    FileZipWriter w(f, std::move(o));
    ZipError r = add_items(&w, items, 300 << 10);
    ZipError finished = w.finish();
    if (r.ok()) r = finished;
    // Spent after a failure: the same error again, and no more writes.
    if (!r.ok()) {
      EXPECT_EQ(finished.text, r.text);
      EXPECT_EQ(w.begin_entry(meta_of(items[1])).text, r.text);
      EXPECT_EQ(write_fault.seen, fail_at);
    } else {
      EXPECT_TRUE(fs::truncate(f, w.end_offset()).ok());
    }
    return r;
  };

  uint64_t start = 0;
  ASSERT_TRUE(attempt(0, &start).ok());
  const int calls = write_fault.seen;
  EXPECT_GE(calls, 5);
  EXPECT_GE(write_fault.lowest, start);
  std::vector<Item> all = old;
  all.insert(all.end(), items.begin(), items.end());
  expect_index_lists(all);

  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(calls) + " fails");
    ZipError r = attempt(n, &start);
    EXPECT_EQ(r.kind, ZipError::Kind::kWrite);
    EXPECT_EQ(from_zip_error(r).reason, std::string("cannot write: ") + std::strerror(EIO));
    EXPECT_EQ(from_zip_error(r).code, kWriteFailed);
    EXPECT_GE(write_fault.lowest, start);
    std::string now = read_file(archive());
    EXPECT_TRUE(now.compare(0, start, before, 0, start) == 0);
  }
}

TEST_F(ZipWriterTest, MisuseAndOverflowFailCleanly) {
  fs::File f;
  ASSERT_TRUE(fs::create(archive(), 0644, &f).ok());
  WrappedWrites wrap(0);
  EntryMeta m;
  m.name = "a.log";
  m.size = 3;
  {  // An entry ended with more data than announced.
    FileZipWriter w(f, ZipWriterOptions{});
    ASSERT_TRUE(w.begin_entry(m).ok());
    ASSERT_TRUE(w.write("abcd", 4).ok());
    ZipError r = w.end_entry(crc_of("abcd"), 4);
    EXPECT_EQ(r.kind, ZipError::Kind::kMisuse);
    EXPECT_EQ(from_zip_error(r).code, kWriteFailed);
    EXPECT_EQ(r.text, kMisuse);
    EXPECT_EQ(w.finish().text, kMisuse);
  }
  {  // Less.
    FileZipWriter w(f, ZipWriterOptions{});
    ASSERT_TRUE(w.begin_entry(m).ok());
    ASSERT_TRUE(w.write("ab", 2).ok());
    EXPECT_EQ(w.end_entry(crc_of("ab"), 2).text, kMisuse);
  }
  {  // Out of order, a bad level.
    FileZipWriter w(f, ZipWriterOptions{});
    EXPECT_EQ(w.write("a", 1).text, kMisuse);
    FileZipWriter w2(f, ZipWriterOptions{});
    ASSERT_TRUE(w2.begin_entry(m).ok());
    EXPECT_EQ(w2.finish().text, kMisuse);
    EntryMeta bad = m;
    bad.level = 0;
    FileZipWriter w3(f, ZipWriterOptions{});
    EXPECT_EQ(w3.begin_entry(bad).text, kMisuse);
    FileZipWriter w4(f, ZipWriterOptions{});
    EXPECT_EQ(w4.end_entry(0, 0).text, kMisuse);
  }
  {  // A name too long for the format.
    FileZipWriter w(f, ZipWriterOptions{});
    EntryMeta long_name = m;
    long_name.name.assign(65536, 'n');
    EXPECT_EQ(w.begin_entry(long_name).text, "cannot write: File name too long");
  }
  {  // Offsets and sizes that would pass the largest offset.
    ZipWriterOptions near_end;
    near_end.start = kMaxOffset - 40;
    FileZipWriter w(f, near_end);
    ZipError r = w.begin_entry(m);
    EXPECT_EQ(r.kind, ZipError::Kind::kTooLarge);
    EXPECT_EQ(from_zip_error(r).code, kWriteFailed);
    EXPECT_EQ(r.text, kTooLarge);
    ZipWriterOptions past;
    past.start = UINT64_MAX;
    FileZipWriter w2(f, past);
    EXPECT_EQ(w2.begin_entry(m).text, kTooLarge);
    EXPECT_EQ(w2.finish().text, kTooLarge);
    EntryMeta huge = m;
    huge.size = UINT64_MAX - 1;
    FileZipWriter w4(f, ZipWriterOptions{});
    EXPECT_EQ(w4.begin_entry(huge).text, kTooLarge);
    ZipWriterOptions many;
    many.old_count = UINT64_MAX;
    FileZipWriter w5(f, many);
    EXPECT_EQ(w5.begin_entry(m).text, kTooLarge);
  }
  EXPECT_EQ(write_fault.seen, 0);
}

// The threshold leaves room for deflate's worst case.
TEST(Zip64RuleTest, DeflateCannotReach4GiBBelowTheThreshold) {
  z_stream z = {};
  // Negative window bits ask for a raw stream without the zlib header, the form in which entries
  // are stored.
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The largest size without a local Zip64 field is 0xefffffff, which leaves 0x10000000 bytes (256
  // MiB) for growth before the 32-bit field is full. Should the bound not hold,
  // patch_local_header() would refuse the entry only after all its data had been written.
  EXPECT_LT(deflateBound(&z, kZip64SizeThreshold - 1), 0xffffffffu);
  deflateEnd(&z);
}

// Zip64: 65535 entries still fit the end record; two more appended need the
// Zip64 end records, each field as APPNOTE lays it out (the readers' view
// of such an archive is zipnt_test's).
TEST_F(ZipWriterTest, MoreThan65535EntriesUseZip64EndRecords) {
  std::vector<Item> items;
  for (int i = 0; i < 65535; ++i)
    items.push_back({"many/" + std::to_string(i), i % 1000 == 0 ? std::to_string(i) : "", 6});
  write_archive(archive(), items);
  EXPECT_FALSE(has_zip64_end(archive()));
  ZipIndex index = index_of(archive());
  EXPECT_EQ(index.entries.size(), 65535u);
  std::string end = read_part(archive(), index.file_size - 22, 22);
  EXPECT_EQ(le16(bytes(end) + 8), 65535);
  EXPECT_EQ(le16(bytes(end) + 10), 65535);
  EXPECT_EQ(le32(bytes(end) + 12), index.cd_size);
  EXPECT_EQ(le32(bytes(end) + 16), index.cd_offset);

  append_archive(archive(), {{"tul0305.log", "one more\n", 6}, {"tul0306.log", "and one\n", 6}});
  ASSERT_TRUE(has_zip64_end(archive()));
  index = index_of(archive());
  ASSERT_EQ(index.entries.size(), 65537u);
  EXPECT_EQ(index.entries.back().name, "tul0306.log");
  EXPECT_EQ(index.entries.back().crc, crc_of("and one\n"));
  // The Zip64 end record right after the directory, then its locator, then
  // the end record, whose count says "see the Zip64 record".
  const uint64_t record_at = index.cd_offset + index.cd_size;
  ASSERT_EQ(index.file_size, record_at + 56 + 20 + 22);
  const std::string records = read_part(archive(), record_at, 56 + 20 + 22);
  const unsigned char* zip64 = bytes(records);
  EXPECT_EQ(le64(zip64 + 4), 44u);  // the size of the rest of the record
  EXPECT_EQ(le16(zip64 + 12), 3 << 8 | 45);
  EXPECT_EQ(le16(zip64 + 14), 45);
  EXPECT_EQ(le32(zip64 + 16), 0u);  // this disk
  EXPECT_EQ(le32(zip64 + 20), 0u);  // the directory's disk
  EXPECT_EQ(le64(zip64 + 24), 65537u);
  EXPECT_EQ(le64(zip64 + 32), 65537u);
  EXPECT_EQ(le64(zip64 + 40), index.cd_size);
  EXPECT_EQ(le64(zip64 + 48), index.cd_offset);
  const unsigned char* locator = zip64 + 56;
  EXPECT_EQ(le32(locator + 4), 0u);  // the Zip64 record's disk
  EXPECT_EQ(le64(locator + 8), record_at);
  EXPECT_EQ(le32(locator + 16), 1u);  // disks
  const unsigned char* end_record = locator + 20;
  EXPECT_EQ(le32(end_record), 0x06054b50u);
  EXPECT_EQ(le16(end_record + 4), 0);
  EXPECT_EQ(le16(end_record + 6), 0);
  EXPECT_EQ(le16(end_record + 8), 0xffff);
  EXPECT_EQ(le16(end_record + 10), 0xffff);
  // Below 4 GiB the directory's size and offset are still given here too.
  EXPECT_EQ(le32(end_record + 12), index.cd_size);
  EXPECT_EQ(le32(end_record + 16), index.cd_offset);
  EXPECT_EQ(le16(end_record + 20), 0);
}

// 4 GiB + 64 MiB = 4362076160 bytes, above both the local header's threshold and the largest
// 32-bit value.
const uint64_t kHugeSize = (uint64_t(4) << 30) + (uint64_t(64) << 20);

// Zip64: an entry over 4 GiB of zeros deflated as it streams in, its sizes
// in the local header's Zip64 field (written back at the end), the central
// header's only where they need it.  (What the readers make of such an
// entry is zipnt_test's.)
TEST_F(ZipWriterTest, EntryOver4GiBUsesZip64) {
  {
    fs::File f;
    ASSERT_TRUE(fs::create(archive(), 0644, &f).ok());
    FileZipWriter w(f, ZipWriterOptions{});
    EntryMeta m;
    m.name = "huge.log";
    m.size = kHugeSize;
    m.mtime = kMarch5;
    m.level = 1;
    ASSERT_TRUE(w.begin_entry(m).ok());
    auto zeros = [](unsigned char* out, size_t n, uint64_t) {
      std::memset(out, 0, n);
      return fs::Result{};
    };
    auto output = [&w](const unsigned char* data, size_t n) { return w.write(data, n).ok(); };
    DeflateOutcome o = deflate_as_zipnt(zeros, kHugeSize, m.level, output);
    ASSERT_TRUE(o.ok());
    WrittenEntry written;
    ASSERT_TRUE(w.end_entry(o.crc, o.in_size, &written).ok());
    EXPECT_EQ(written.size, kHugeSize);
    ASSERT_TRUE(add_items(&w, {{"tul0305.log", "after the big one\n", 6}}).ok());
    ASSERT_TRUE(w.finish().ok());
  }
  ZipIndex index = index_of(archive());
  ASSERT_EQ(index.entries.size(), 2u);
  const ZipEntry& huge = index.entries[0];
  EXPECT_EQ(huge.size, kHugeSize);
  // The fields tell the truth: the stored data, up to the next entry, is
  // one deflate stream of that many zeros, of the CRC recorded.
  const std::string zeros(4 << 20, '\0');
  const uLong piece = crc32(0, bytes(zeros), static_cast<uInt>(zeros.size()));
  uLong crc_of_zeros = crc32(0, Z_NULL, 0);
  for (uint64_t done = 0; done < kHugeSize; done += zeros.size())
    crc_of_zeros = crc32_combine(crc_of_zeros, piece, static_cast<z_off_t>(zeros.size()));
  EXPECT_EQ(huge.crc, crc_of_zeros);
  const uint64_t data_at = 30 + 8 + 9 + 20;
  EXPECT_EQ(index.entries[1].local_offset, data_at + huge.compressed_size);
  {
    fs::File f;
    ASSERT_TRUE(fs::open(archive(), fs::Access::kRead, &f).ok());
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string in(1 << 20, '\0'), out(4 << 20, '\0');
    uint64_t read = 0, inflated = 0;
    uLong crc = crc32(0, Z_NULL, 0);
    int rc = Z_OK;
    while (rc == Z_OK && read < huge.compressed_size) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(in.size(), huge.compressed_size - read));
      ASSERT_TRUE(fs::read_exact(f, &in[0], n, data_at + read).ok());
      read += n;
      z.next_in = reinterpret_cast<Bytef*>(&in[0]);
      z.avail_in = static_cast<uInt>(n);
      do {
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress: the piece was used up
        const size_t got = out.size() - z.avail_out;
        crc = crc32(crc, bytes(out), static_cast<uInt>(got));
        inflated += got;
      } while (rc == Z_OK && z.avail_out == 0);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "the stream ends before its compressed size";
    inflateEnd(&z);
    EXPECT_EQ(inflated, kHugeSize);
    EXPECT_EQ(crc, crc_of_zeros);
  }
  std::string header, stored;
  {
    fs::File f;
    ASSERT_TRUE(fs::open(archive(), fs::Access::kRead, &f).ok());
    header.resize(30 + 8 + 9 + 20);
    ASSERT_TRUE(fs::read_exact(f, &header[0], header.size(), 0).ok());
  }
  // Local: both sizes in the Zip64 field, 0xffffffff in the 32-bit ones.
  EXPECT_EQ(le16(bytes(header) + 4), 45);
  EXPECT_EQ(le32(bytes(header) + 14), huge.crc);
  EXPECT_EQ(le32(bytes(header) + 18), 0xffffffffu);
  EXPECT_EQ(le32(bytes(header) + 22), 0xffffffffu);
  std::string local64 = extra_field(header.substr(30 + 8), 0x0001);
  ASSERT_EQ(local64.size(), 16u);
  EXPECT_EQ(le64(bytes(local64)), kHugeSize);
  EXPECT_EQ(le64(bytes(local64) + 8), huge.compressed_size);
  // Central: only the size needs it.
  std::vector<Central> central = central_headers(archive());
  EXPECT_EQ(central[0].made_by, 3 << 8 | 45);
  EXPECT_EQ(central[0].needed, 45);
  EXPECT_EQ(central[0].size32, 0xffffffffu);
  EXPECT_EQ(central[0].csize32, huge.compressed_size);
  EXPECT_EQ(extra_field(central[0].extra, 0x0001).size(), 8u);
  EXPECT_EQ(central[1].needed, 20);
  EXPECT_EQ(extra_field(central[1].extra, 0x0001), "");
  EXPECT_FALSE(has_zip64_end(archive()));
}

// A raw deflate stream of stored blocks holding `size` zeros, produced a
// piece at a time.
class StoredZeros {
 public:
  explicit StoredZeros(uint64_t size) : left_(size) {
    // The most a stored block can hold, as its length field has 16 bits.
    const size_t kBlock = 65535;
    for (int i = 0; i < 64; ++i) {
      // The header of a stored block that is not the last: a zero byte, the length 0xffff, and its
      // complement 0.
      const unsigned char h[5] = {0, 0xff, 0xff, 0, 0};
      piece_.append(reinterpret_cast<const char*>(h), 5);
      piece_.append(kBlock, '\0');
    }
    // Counts the zeros a piece stands for, 64 * 65535 = 4194240, and not the piece's own length,
    // which is 320 bytes more for the 64 headers.
    piece_size_ = 64 * kBlock;
  }
  static uint64_t compressed_size(uint64_t size) {
    // Five bytes for each block, the division rounding up for a short one, and five for the empty
    // final block. 4362076160 zeros take 66562 blocks, so the stream is 5 * 66562 + 5 = 332815
    // bytes longer than the data.
    return size + (size + 65534) / 65535 * 5 + 5;
  }
  // The next piece, "" at the end.
  std::string next() {
    // Whole pieces are handed out from the copy built in the constructor; the blocks of what
    // remains are made below. For kHugeSize that is 1040 pieces and then 66560 zeros, in blocks of
    // 65535 and 1025.
    if (left_ >= piece_size_) {
      left_ -= piece_size_;
      return piece_;
    }
    std::string tail;
    while (left_ > 0) {
      uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(left_, 65535));
      unsigned char h[5] = {0, 0, 0, 0, 0};
      put_le(h + 1, n, 2);
      // The format wants the complement of the length after it: for 1025 (0x0401) that is 0xfbfe.
      // The cast drops the upper bits that ~ sets after promotion to int.
      put_le(h + 3, static_cast<uint16_t>(~n), 2);
      tail.append(reinterpret_cast<const char*>(h), 5);
      tail.append(n, '\0');
      left_ -= n;
    }
    // The final block is sent once, even when no zeros are left for the tail. The call after that
    // returns "", which ends the caller's loop.
    if (!done_) {
      const unsigned char last[5] = {1, 0, 0, 0xff, 0xff};  // final, empty
      tail.append(reinterpret_cast<const char*>(last), 5);
      done_ = true;
    }
    return tail;
  }

 private:
  uint64_t left_;
  std::string piece_;
  uint64_t piece_size_ = 0;
  bool done_ = false;
};

// Takes the CRC of 1 MiB of zeros once and joins it to itself, which spares a pass over gigabytes.
// kHugeSize is 4160 such blocks with nothing over, and the closing crc32 call, given a length of
// 0, leaves the value as it is.
uint32_t crc_of_zeros(uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  uint32_t block = crc_of(zeros);
  uLong crc = 0;
  for (; size >= zeros.size(); size -= zeros.size())
    crc = crc32_combine(crc, block, static_cast<z_off_t>(zeros.size()));
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(size)));
}

// Writes as the platform does, but leaves the 4 KiB pages of zeros that lie
// past all that was written as holes, which read as zeros: an archive of
// several GiB then costs little disk and time.
uint64_t sparse_end = 0;

fs::Result sparse_write_at(const fs::File& file, const void* data, size_t size,
                           uint64_t offset) {
  static const char kZeros[4096] = {};
  const char* p = static_cast<const char*>(data);
  size_t run_at = 0;  // the start of the pages to write
  for (size_t at = 0; at < size;) {
    size_t n = std::min(sizeof kZeros, size - at);
    // Zeros below sparse_end must really be written, since other bytes may already be there, as
    // when a header is written back. Past it the file has nothing yet, and a skipped stretch reads
    // as zeros once something is written beyond it.
    bool hole = offset + at >= sparse_end && std::memcmp(p + at, kZeros, n) == 0;
    // Writes out the bytes gathered so far before the hole is skipped. With data, zeros, data in
    // three pages, this writes bytes 0 to 4095, and the write after the loop takes 8192 to 12287.
    if (hole && at > run_at) {
      fs::Result r = fs::kPlatformCalls.write_at(file, p + run_at, at - run_at, offset + run_at);
      if (!r.ok()) return r;
    }
    at += n;
    if (hole) run_at = at;
  }
  if (size > run_at) {
    fs::Result r = fs::kPlatformCalls.write_at(file, p + run_at, size - run_at, offset + run_at);
    if (!r.ok()) return r;
  }
  // Counts skipped zeros as written, so that a later write over them is no longer taken for new
  // ground. It moves only after the loop, so all pages of one call are judged against the same
  // end.
  sparse_end = std::max(sparse_end, offset + size);
  return fs::Result{};
}

// Zip64: an entry whose sizes both pass 4 GiB (raw data, stored blocks),
// so that the next entry and the directory lie beyond 4 GiB.  7-Zip tests
// every entry; the others read the small ones, found through Zip64 fields.
TEST_F(ZipWriterTest, OffsetsBeyond4GiBUseZip64) {
  const uint64_t kCompressed = StoredZeros::compressed_size(kHugeSize);
  {
    // Left over from an earlier file, the value would make zeros in this new one count as already
    // covered.
    sparse_end = 0;
    fs::calls.write_at = sparse_write_at;
    // Restores the table when the block is left, also when a failing ASSERT returns from the test
    // early.
    struct Restore {
      ~Restore() { fs::calls = fs::kPlatformCalls; }
    } restore;
    fs::File f;
    ASSERT_TRUE(fs::create(archive(), 0644, &f).ok());
    FileZipWriter w(f, ZipWriterOptions{});
    ASSERT_TRUE(add_items(&w, {{"before.log", "first\n", 6}}).ok());
    EntryMeta m;
    m.name = "huge.bin";
    m.size = kHugeSize;
    m.mtime = kMarch5;
    ASSERT_TRUE(w.begin_entry(m).ok());
    StoredZeros source(kHugeSize);
    // Pieces of about 4 MiB are larger than the writer's buffer and go directly to
    // sparse_write_at, which then skips most of their pages.
    for (std::string piece = source.next(); !piece.empty(); piece = source.next())
      ASSERT_TRUE(w.write(piece.data(), piece.size()).ok());
    ASSERT_TRUE(w.end_entry(crc_of_zeros(kHugeSize), kHugeSize).ok());
    ASSERT_TRUE(add_items(&w, {{"tul0305.log", "after the big one\n", 6}}).ok());
    ASSERT_TRUE(w.finish().ok());
  }
  ZipIndex index = index_of(archive());
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entries[1].size, kHugeSize);
  EXPECT_EQ(index.entries[1].compressed_size, kCompressed);
  EXPECT_GT(index.entries[2].local_offset, 0xffffffffu);
  EXPECT_GT(index.cd_offset, 0xffffffffu);
  // Three entries would fit the plain end record; it is the directory's offset that calls for the
  // Zip64 one.
  EXPECT_TRUE(has_zip64_end(archive()));

  std::vector<Central> central = central_headers(archive());
  ASSERT_EQ(central.size(), 3u);
  EXPECT_EQ(central[0].needed, 20);
  EXPECT_EQ(extra_field(central[0].extra, 0x0001), "");
  // Size and compressed size, not the offset.
  EXPECT_EQ(central[1].needed, 45);
  // Two values of 8 bytes. The header starts right after the small first entry, so its offset fits
  // the 32-bit field.
  EXPECT_EQ(extra_field(central[1].extra, 0x0001).size(), 16u);
  EXPECT_EQ(central[1].offset32, index.entries[1].local_offset);
  // Only the offset.
  EXPECT_EQ(central[2].needed, 45);
  EXPECT_EQ(central[2].made_by, 3 << 8 | 45);
  // Only fields that overflow get 0xffffffff; the size, the 18 bytes of text, is still read from
  // here.
  EXPECT_EQ(central[2].size32, 18u);
  EXPECT_EQ(central[2].offset32, 0xffffffffu);
  std::string offset64 = extra_field(central[2].extra, 0x0001);
  ASSERT_EQ(offset64.size(), 8u);
  // With just the offset stored, it is the first value in the field: values that fit are left out,
  // with no gap for them.
  EXPECT_EQ(le64(bytes(offset64)), index.entries[2].local_offset);

  RunResult r = run({"unzip", "-tq", archive(), "before.log", "tul0305.log"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  r = run({"unzip", "-p", archive(), "tul0305.log"});
  EXPECT_EQ(r.out, "after the big one\n") << r.err;
  r = run({"7z", "t", archive()});
  EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Files: 3"), std::string::npos) << r.out;
  r = run({"python3", "-c",
           "import sys, zipfile\n"
           "z = zipfile.ZipFile(sys.argv[1])\n"
           "i = z.getinfo('huge.bin')\n"
           "print(i.file_size, i.compress_size, z.read('before.log'), z.read('tul0305.log'))\n",
           archive()});
  EXPECT_EQ(r.out, std::to_string(kHugeSize) + " " + std::to_string(kCompressed) +
                       " b'first\\n' b'after the big one\\n'\n")
      << r.err;
  r = run({"bsdtar", "-xOf", archive(), "tul0305.log"});
  EXPECT_EQ(r.out, "after the big one\n") << r.err;
}

}  // namespace
}  // namespace zipnt
