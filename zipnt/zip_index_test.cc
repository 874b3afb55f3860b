// The index reader's verdicts on tiny crafted archives: one row per reason
// an archive is refused, one per reason it is read but never written to
// (other readers could see other entries), and one per oddity it accepts.
// Every archive appended to is judged by Info-ZIP's unzip, 7-Zip, Python's
// zipfile and bsdtar; every one not written to is left byte for byte.
#include "zip_index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "block_check.h"
#include "entry_names.h"
#include "printable.h"
#include "little_endian.h"
#include "records.h"
#include "support.h"
#include "zip_format.h"

namespace zipnt {
namespace {

using namespace testing_support;

std::string le(uint64_t v, int bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  put_le(reinterpret_cast<unsigned char*>(&s[0]), v, bytes);
  return s;
}

// A stored entry as the crafted archives hold it.
struct Entry {
  Entry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  std::string name;
  std::string data;
  std::string local_name;       // the local header's name; the entry's when empty
  uint32_t offset = 0;          // of the local header, set by Crafted::add
  uint16_t disk = 0;            // the central header's disk number
  std::string central_extra;    // the central header's extra field
  uint32_t central_size = 0;    // the 32-bit sizes in the central header; data.size() when 0
  uint16_t local_extra = 0;     // the local header's extra length, no field written
  std::string local_fields;     // the local header's extra field, written (its length added)
  uint16_t flags = 0;           // general-purpose flags, in both headers
  uint16_t made_by = 0x031e;    // Unix, 3.0
};

// An archive built piece by piece: local records, then the directory and
// the end records.
struct Crafted {
  std::string bytes;
  std::vector<Entry> entries;

  Crafted& add(Entry e) {
    e.offset = static_cast<uint32_t>(bytes.size());
    const std::string& local_name = e.local_name.empty() ? e.name : e.local_name;
    bytes += le(kLocalHeader, 4) + le(10, 2) + le(e.flags, 2) + le(0, 2) + le(0x6000, 2) + le(0x5c65, 2) +
             le(crc_of(e.data), 4) + le(e.data.size(), 4) + le(e.data.size(), 4) +
             le(local_name.size(), 2) + le(e.local_extra + e.local_fields.size(), 2) + local_name +
             e.local_fields + e.data;
    entries.push_back(std::move(e));
    return *this;
  }

  std::string directory() const {
    std::string cd;
    for (const Entry& e : entries) {
      const uint32_t size = e.central_size != 0 ? e.central_size : static_cast<uint32_t>(e.data.size());
      cd += le(kCentralHeader, 4) + le(e.made_by, 2) + le(10, 2) + le(e.flags, 2) + le(0, 2) + le(0x6000, 2) +
            le(0x5c65, 2) + le(crc_of(e.data), 4) + le(size, 4) + le(size, 4) +
            le(e.name.size(), 2) + le(e.central_extra.size(), 2) + le(0, 2) + le(e.disk, 2) +
            le(0, 2) + le(0100644u << 16, 4) + le(e.offset, 4) + e.name + e.central_extra;
    }
    return cd;
  }

  // The whole archive with its directory and an end record saying `count`
  // entries (the real number when negative) and `comment`.
  std::string finish(const std::string& comment = "", long count = -1) const {
    const std::string cd = directory();
    const uint64_t n = count < 0 ? entries.size() : static_cast<uint64_t>(count);
    return bytes + cd + end_record(n, cd.size(), bytes.size(), comment);
  }

  // The same with Zip64 end records before the end record, which holds
  // `end_count` (0xffff: see the Zip64 record) and counts `disks`; the
  // Zip64 end record ends in `extensible` data.
  std::string finish_zip64(uint64_t end_count, uint32_t disks = 1,
                           const std::string& extensible = "") const {
    const std::string cd = directory();
    const uint64_t record_at = bytes.size() + cd.size();
    const std::string record = le(kZip64EndRecord, 4) + le(44 + extensible.size(), 8) +
                               le(0x032d, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                               le(entries.size(), 8) + le(entries.size(), 8) + le(cd.size(), 8) +
                               le(bytes.size(), 8) + extensible;
    const std::string locator = le(kZip64Locator, 4) + le(0, 4) + le(record_at, 8) + le(disks, 4);
    return bytes + cd + record + locator + end_record(end_count, cd.size(), bytes.size(), "");
  }

  static std::string end_record(uint64_t count, uint64_t cd_size, uint64_t cd_offset,
                                const std::string& comment) {
    return le(kEndRecord, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
           le(cd_size, 4) + le(cd_offset, 4) + le(comment.size(), 2) + comment;
  }
};

Crafted one_entry() { return Crafted().add({"a.log", "first day\n"}); }
Crafted two_entries() {
  return Crafted().add({"a.log", "first day\n"}).add({"b.log", "second day\n"});
}

// An archive whose comment hides a second directory (of two entries) and
// end record, followed by one stray byte: zipnt's end record is the outer
// one, the other readers' the inner one.
std::string hidden_directory() {
  const Crafted both = two_entries();
  Crafted outer;
  outer.bytes = both.bytes;
  outer.entries = {both.entries[0]};
  const std::string outer_cd = outer.directory(), inner_cd = both.directory();
  const uint64_t inner_cd_at = outer.bytes.size() + outer_cd.size() + 22;
  const std::string hidden =
      inner_cd + Crafted::end_record(2, inner_cd.size(), inner_cd_at, "") + "x";
  return outer.bytes + outer_cd + Crafted::end_record(1, outer_cd.size(), outer.bytes.size(), hidden);
}

// An archive that is 400000 bytes of nothing and an end record claiming a
// one-entry directory of all of them: refused before it is read.
std::string lying_directory() {
  return std::string(400000, '\0') + Crafted::end_record(1, 400000, 0, "");
}

struct Row {
  const char* label;
  std::function<std::string()> make;
  const char* refused;     // the reason read_index gives, or null when it reads it
  const char* unwritable;  // the reason an update is refused, or null when it appends
};

std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.label; }

class ZipIndexTest : public ::testing::TestWithParam<Row> {
 protected:
  Status read(const std::string& bytes, ZipIndex* index) {
    write_file(archive_, bytes);
    fs::File file;
    EXPECT_TRUE(fs::open(archive_, fs::Access::kRead, &file).ok());
    return from_zip_error(read_index(file, index));
  }

  TempDir dir_;
  const std::string archive_ = dir_ / "tul1996.zip";
};

// zipnt's append of the one file `file` to `archive`, quiet.
Status append(const std::string& archive, const std::string& file) {
  AddOptions o;
  o.archive = archive;
  o.files = {file};
  o.quiet = true;
  return add_files(o, stdout);
}

// Appending a new tul0305.log, as `file`, to `archive` (whose bytes are
// `bytes`) is refused with 4: an old entry is read as that name.  The
// archive stays as it was.
void expect_refused_as_existing(const std::string& archive, const std::string& file,
                                const std::string& bytes) {
  write_file(file, "the new log\n");
  Status added = append(archive, file);
  EXPECT_EQ(added.code, kEntryExists) << added.reason;
  EXPECT_NE(added.reason.find("is already in the archive as "), std::string::npos) << added.reason;
  EXPECT_TRUE(read_file(archive) == bytes) << "the archive changed";
}

// The other readers' verdicts on an archive that holds `names`.
void judge_by_every_reader(const std::string& archive, const std::vector<std::string>& names) {
  RunResult r = run({"unzip", "-t", archive}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << "unzip -t: " << r.out << r.err;
  r = run({"7z", "t", archive}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << "7z t: " << r.out << r.err;
  EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos) << r.out;
  r = run({"python3", "-c",
           "import sys, zipfile\n"
           "z = zipfile.ZipFile(sys.argv[1])\n"
           "assert z.testzip() is None\n"
           "print('\\n'.join(z.namelist()))\n",
           archive},
          in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << "zipfile: " << r.err;
  std::string listed;
  for (const std::string& n : names) listed += n + "\n";
  EXPECT_EQ(r.out, listed) << "zipfile";
  r = run({"bsdtar", "-tf", archive}, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << "bsdtar: " << r.err;
  EXPECT_EQ(r.out, listed) << "bsdtar";
  // libzip's ziptool, checking the archive as it opens it, then reading
  // every entry (its CRC checked).
  std::vector<std::string> argv = {"ziptool", "-c", archive};
  for (size_t i = 0; i < names.size(); ++i) {
    for (const char* command : {"stat", "cat"}) {
      argv.push_back(command);
      argv.push_back(std::to_string(i));
    }
  }
  r = run(argv, in_utf8_locale());
  EXPECT_EQ(r.exit_code, 0) << "ziptool: " << r.out << r.err;
  for (const std::string& n : names)
    EXPECT_NE(r.out.find("name: '" + n + "'\n"), std::string::npos) << "ziptool: " << r.out;
}

TEST_P(ZipIndexTest, VerdictAndWhatAnUpdateDoes) {
  const Row& row = GetParam();
  const std::string bytes = row.make();
  ZipIndex index;
  Status status = read(bytes, &index);
  if (row.refused != nullptr) {
    EXPECT_EQ(status.code, kBadArchive) << status.reason;
    EXPECT_NE(status.reason.find(row.refused), std::string::npos) << status.reason;
  } else {
    ASSERT_TRUE(status.ok()) << status.reason;
  }
  if (row.refused == nullptr) {
    Status writable = from_zip_error(check_writable(index, archive_));
    if (row.unwritable != nullptr) {
      EXPECT_EQ(writable.code, kBadArchive);
      EXPECT_NE(writable.reason.find(row.unwritable), std::string::npos) << writable.reason;
    } else {
      EXPECT_TRUE(writable.ok()) << writable.reason;
    }
  }

  write_file(dir_ / "tul0305.log", sample_log(3000));
  Status added = append(archive_, dir_ / "tul0305.log");
  if (row.refused != nullptr || row.unwritable != nullptr) {
    EXPECT_EQ(added.code, kBadArchive) << added.reason;
    EXPECT_TRUE(read_file(archive_) == bytes) << "the archive changed";
    return;
  }
  ASSERT_TRUE(added.ok()) << added.reason;
  std::vector<std::string> names;
  for (const ZipEntry& e : index.entries) names.push_back(e.name);
  names.push_back("tul0305.log");
  judge_by_every_reader(archive_, names);
}

const Row kRows[] = {
    // Refused: not an archive we can read.
    {"Empty", [] { return std::string(); }, "the file is empty", nullptr},
    {"TooShort", [] { return std::string("PK\x05\x06", 4); }, "the file is too short", nullptr},
    {"NoEndRecord", [] { return one_entry().finish() + "trailing"; },
     "no end of central directory record", nullptr},
    {"TwoEndRecordsEndTheFile",
     [] { return one_entry().finish(Crafted::end_record(0, 0, 0, "")); },
     "more than one end of central directory record", nullptr},
    {"SplitOverDisks",
     [] {
       std::string a = one_entry().finish();
       a[a.size() - 22 + 4] = 1;
       return a;
     },
     "split over several disks", nullptr},
    {"Zip64RecordsMissing",
     [] { return Crafted::end_record(0, 0xffffffff, 0xffffffff, ""); },
     "Zip64 end records are missing", nullptr},
    {"Zip64RecordDamaged",
     [] {
       std::string a = one_entry().finish_zip64(0xffff);
       a[a.size() - 22 - 20 - 56] = 'X';
       return a;
     },
     "bad Zip64 end of central directory record", nullptr},
    {"DirectoryNotBeforeEndRecord",
     [] {
       Crafted c = one_entry();
       const std::string cd = c.directory();
       return c.bytes + cd + "gap" + Crafted::end_record(1, cd.size(), c.bytes.size(), "");
     },
     "does not end where the end records begin", nullptr},
    {"CountBeyondDirectory", [] { return one_entry().finish("", 9); },
     "more entries than the directory can hold", nullptr},
    {"DirectoryBeyondCount", lying_directory, "larger than the entries", nullptr},
    {"BadCentralHeader",
     [] {
       Crafted c = one_entry();
       std::string cd = c.directory();
       cd[0] = 'Q';
       return c.bytes + cd + Crafted::end_record(1, cd.size(), c.bytes.size(), "");
     },
     "bad central directory entry", nullptr},
    {"CentralHeaderRunsPastDirectory",
     [] {
       Crafted c = one_entry();
       std::string cd = c.directory();
       cd[30] = 100;  // an extra field longer than what is left
       return c.bytes + cd + Crafted::end_record(1, cd.size(), c.bytes.size(), "");
     },
     "runs past its end", nullptr},
    {"FewerEntriesThanAnnounced",
     [] { return Crafted().add({std::string(60, 'n'), "x"}).finish("", 2); },
     "holds 1 entries, the end record announces 2", nullptr},
    {"MoreEntriesThanAnnounced", [] { return two_entries().finish("", 1); },
     "more entries than the end record announces", nullptr},
    {"EntryPastDirectory",
     [] {
       Crafted c;
       c.add({"a.log", "first day\n"});
       c.entries[0].central_size = 5000;
       return c.finish();
     },
     "does not fit before the central directory", nullptr},
    {"NoLocalHeader",
     [] {
       Crafted c = one_entry();
       c.bytes[0] = 'Q';
       return c.finish();
     },
     "no local header for entry a.log", nullptr},
    {"LocalHeaderNamesAnotherFile",
     [] {
       Entry e{"a.log", "first day\n"};
       e.local_name = "z.log";
       return Crafted().add(e).finish();
     },
     "the local header of entry a.log names another file", nullptr},
    {"Zip64SizeWithoutZip64Field",
     [] {
       Crafted c = one_entry();
       c.entries[0].central_size = 0xffffffff;
       return c.finish();
     },
     "bad Zip64 field in entry a.log", nullptr},

    // Read, listed and tested, but never written to: other readers could
    // see other entries than we do.
    {"EndSignatureInComment",
     [] { return one_entry().finish(std::string("see PK\x05\x06 here", 13)); },
     nullptr, "its comment holds an end of central directory signature"},
    {"CommentHidesAnotherDirectory", hidden_directory, nullptr,
     "its comment holds an end of central directory signature"},
    {"Zip64RecordDisagrees", [] { return two_entries().finish_zip64(1); }, nullptr,
     "its Zip64 end record and its end record disagree"},
    {"LocatorCountsNoDisk", [] { return one_entry().finish_zip64(0xffff, 0); }, nullptr,
     "its Zip64 end locator counts no disk"},
    {"EntryOnAnotherDisk",
     [] {
       Crafted c = two_entries();
       c.entries[0].disk = 1;
       return c.finish();
     },
     nullptr, "entry a.log lies on another disk"},
    {"EntryWithoutName",
     [] { return Crafted().add({"", "nameless\n"}).add({"b.log", "second day\n"}).finish(); },
     nullptr, "an entry has no name"},
    {"NameWithANul",
     // unzip, bsdtar and Python's zipfile read it as a.log (7-Zip refuses
     // the archive): an append of a.log would be a second a.log for them.
     [] {
       return Crafted().add({std::string("a.log\0old", 9), "first day\n"}).add({"b.log", "second day\n"}).finish();
     },
     nullptr, "has a NUL byte in its name"},
    {"ExtraFieldRunsPastItsEnd",
     [] {
       Crafted c = two_entries();
       c.entries[0].central_extra = le(0x0001, 2) + le(16, 2) + le(0, 4);
       return c.finish();
     },
     nullptr, "entry a.log has an extra field that runs past its end"},
    {"LocalExtraTakesDataIntoDirectory",
     [] {
       // a.log's local header says an extra field of 60 bytes, taking its
       // data over b.log's and into the directory, which -t calls damaged
       // and an append would overwrite.
       Crafted c;
       Entry a{"a.log", "first day\n"};
       a.local_extra = 60;
       return c.add(a).add({"b.log", "second day\n"}).finish();
     },
     nullptr, "the local header of entry a.log puts its data past the directory's start"},
    {"EntriesOverlap",
     [] {
       Crafted c = one_entry();
       Entry twin{"b.log", "first day\n"};
       twin.offset = 0;
       c.entries.push_back(twin);  // a second name for the first entry's data
       return c.finish();
     },
     nullptr, "two of its entries overlap"},

    // Accepted, and appended to.
    {"EmptyArchive", [] { return Crafted().finish(); }, nullptr, nullptr},
    {"OneEntry", [] { return one_entry().finish(); }, nullptr, nullptr},
    {"WithComment", [] { return two_entries().finish("archived by hand"); }, nullptr, nullptr},
    {"StubBeforeFirstEntry",
     [] {
       Crafted c;
       c.bytes = "#!/bin/sh\necho a self-extractor's stub\nexit 0\n";
       c.add({"a.log", "first day\n"});
       return c.finish();
     },
     nullptr, nullptr},
    {"Zip64EndRecordsThatAgree", [] { return two_entries().finish_zip64(2); }, nullptr, nullptr},
    // Extensible data longer than what an append adds: the file is cut at
    // its new end, or the old end records would end it.
    {"Zip64EndRecordWithExtensibleData",
     [] { return two_entries().finish_zip64(2, 1, le(0x4242, 2) + le(20000, 4) + std::string(20000, 'x')); },
     nullptr, nullptr},
    {"PaddingAfterExtraField",
     [] {
       Crafted c = one_entry();
       c.entries[0].central_extra = std::string(3, '\0');
       return c.finish();
     },
     nullptr, nullptr},
    // A directory of 2.5 MB, read in pieces of 1 MiB: headers of up to
    // 64 KiB straddle the pieces' ends, each with its sizes in a Zip64
    // field at its very end.
    {"DirectoryOfSeveralPieces",
     [] {
       Crafted c;
       for (int i = 0; i < 40; ++i) {
         Entry e("tul" + std::to_string(1000 + i) + ".log", "day " + std::to_string(i) + "\n");
         const size_t padding = 60000 + 131 * static_cast<size_t>(i);
         e.central_size = 0xffffffff;
         e.central_extra = le(0x4242, 2) + le(padding, 2) + std::string(padding, 'x') + le(1, 2) +
                           le(16, 2) + le(e.data.size(), 8) + le(e.data.size(), 8);
         c.add(e);
       }
       return c.finish();
     },
     nullptr, nullptr},
};

// The readers' index: scan_index refuses what read_index refuses, with the
// same reason, and sees the same entries in the same order, as do a second
// walk and each header read again where the scan saw it.
TEST_P(ZipIndexTest, ReadersScanReachTheSameVerdict) {
  const Row& row = GetParam();
  ZipIndex index;
  const std::string bytes = row.make();
  const Status whole = read(bytes, &index);
  if (whole.ok()) {
    EXPECT_TRUE(index.tail == bytes.substr(index.cd_offset)) << "the tail kept";
  }
  fs::File file;
  ASSERT_TRUE(fs::open(archive_, fs::Access::kRead, &file).ok());
  ZipDirectory dir;
  std::vector<uint64_t> at;
  std::vector<std::string> scanned;
  const Status scanned_status = from_zip_error(scan_index(file, &dir, [&](uint64_t a, const ZipEntry& e) {
    at.push_back(a);
    scanned.push_back(e.name);
  }));
  EXPECT_EQ(scanned_status.code, whole.code);
  EXPECT_EQ(scanned_status.reason, whole.reason);
  if (!whole.ok()) return;
  std::vector<std::string> names;
  for (const ZipEntry& e : index.entries) names.push_back(e.name);
  EXPECT_EQ(scanned, names);
  EXPECT_EQ(dir.cd_offset, index.cd_offset);
  EXPECT_EQ(dir.entries, index.entries.size());
  std::vector<std::string> walked;
  ASSERT_TRUE(walk_directory(file, dir, [&](uint64_t, const ZipEntry& e) {
                walked.push_back(e.name);
                return true;
              }).ok());
  EXPECT_EQ(walked, names);
  for (size_t i = 0; i < at.size(); ++i) {
    ZipEntry e;
    ASSERT_TRUE(read_central_entry(file, dir, at[i], &e).ok());
    EXPECT_EQ(e.name, index.entries[i].name);
    EXPECT_EQ(e.local_offset, index.entries[i].local_offset);
    EXPECT_EQ(e.compressed_size, index.entries[i].compressed_size);
    EXPECT_EQ(e.crc, index.entries[i].crc);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipIndexTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) {
                           return std::string(p.param.label);
                         });

// The duplicate rule compares names as the readers give them back: an
// entry that a reader extracts under the new file's name (or one reading
// of it) refuses the file with 4, the archive left byte for byte.  Each
// row's old entry is shown to be read under that name by at least one of
// unzip, Python's zipfile and bsdtar.
TEST(ZipIndexDuplicates, NamesAsTheReadersGiveThemBack) {
  const auto unicode_path = [](const std::string& raw, const std::string& utf8) {
    return le(0x7075, 2) + le(5 + utf8.size(), 2) + le(1, 1) + le(crc_of(raw), 4) + utf8;
  };
  struct Case {
    const char* label;
    Entry old;
    std::string file;  // the new file's name
  };
  Entry dos{"t\x81l0305.log", "the old log\n"};
  dos.made_by = 0x0014;  // MS-DOS, 2.0: its name is code page 437
  Entry unix_cp437{"t\x81l0305.log", "the old log\n"};
  Entry flagged{"t\xc3\xbcl0305.log", "the old log\n"};
  flagged.flags = kUtf8Flag;
  Entry unicode{"tul0305-old.log", "the old log\n"};
  unicode.central_extra = unicode_path("tul0305-old.log", "tul0305.log");
  const Case cases[] = {
      {"cp437_of_an_msdos_entry", dos, "t\xc3\xbcl0305.log"},
      {"cp437_of_a_unix_entry", unix_cp437, "t\xc3\xbcl0305.log"},
      {"unflagged_file_read_as_cp437", flagged, "t\x81l0305.log"},
      {"unicode_path_field", unicode, "tul0305.log"},
      {"leading_slash", Entry{"/tul0305.log", "the old log\n"}, "tul0305.log"},
      {"leading_slashes", Entry{"//tul0305.log", "the old log\n"}, "tul0305.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string archive = dir / "tul1996.zip";
    const std::string bytes = Crafted().add({"tul0301.log", "first\n"}).add(c.old).finish();
    write_file(archive, bytes);
    // What the readers call the old entry: one of them, the new file's name.
    std::string read_as;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"unzip", "-Z1", archive},
          std::vector<std::string>{"python3", "-c",
                                   "import sys, zipfile\n"
                                   "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                   "    print(i.filename.lstrip('/'))\n",
                                   archive},
          std::vector<std::string>{"bsdtar", "-tf", archive}})
      read_as += run(argv, in_utf8_locale()).out;
    const std::string wanted = text::valid_utf8(c.file) ? c.file : from_cp437(c.file);
    EXPECT_NE(("\n" + read_as).find("\n" + wanted + "\n"), std::string::npos) << read_as;

    expect_refused_as_existing(archive, dir / c.file, bytes);
  }
}

// An old entry whose path holds empty, "." or ".." parts, or a backslash
// as its separator, is written by some extractor as the new file's name,
// replacing one with the other: refused with 4, the archive byte for byte.
// Each row is shown to be extracted as tul0305.log by one of unzip, 7-Zip
// and bsdtar.
TEST(ZipIndexDuplicates, PathsThatExtractorsWriteAsTheNewName) {
  Entry dos_backslash{"\\tul0305.log", "the old log\n"};
  dos_backslash.made_by = 0x0014;  // MS-DOS: unzip takes a backslash as its separator
  const std::pair<const char*, Entry> cases[] = {
      {"dot", Entry{"./tul0305.log", "the old log\n"}},
      {"dot_and_empty", Entry{".//tul0305.log", "the old log\n"}},
      {"dot_dot", Entry{"../tul0305.log", "the old log\n"}},
      {"trailing_dot", Entry{"tul0305.log/.", "the old log\n"}},
      {"backslash", Entry{"\\tul0305.log", "the old log\n"}},
      {"backslash_msdos", dos_backslash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir dir;
    const std::string archive = dir / "tul1996.zip";
    const std::string bytes = Crafted().add({"tul0301.log", "first\n"}).add(c.second).finish();
    write_file(archive, bytes);
    bool written_as_new = false;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"unzip", "-qo", archive, "-d", dir / "x"},
          std::vector<std::string>{"7z", "x", "-y", "-o" + dir / "x", archive},
          std::vector<std::string>{"bsdtar", "-xf", archive, "-C", dir / "x"}}) {
      make_dir(dir / "x");
      run(argv);
      written_as_new = written_as_new || exists(dir / "x/tul0305.log");
      run({"rm", "-rf", dir / "x"});
    }
    EXPECT_TRUE(written_as_new) << "no extractor wrote it as tul0305.log";

    expect_refused_as_existing(archive, dir / "tul0305.log", bytes);
  }
}

// bsdtar names an entry by its local header (its name field, its Unicode
// Path field), the others by the directory: an old entry whose local
// header alone says tul0305.log is a second tul0305.log for bsdtar once
// tul0305.log is appended.  An archive whose local and central names so
// differ is not written to (3, byte for byte); one whose agree is.
TEST(ZipIndexDuplicates, ALocalNameThatTheDirectoryDoesNotSay) {
  const auto unicode_path = [](const std::string& raw, const std::string& utf8) {
    return le(0x7075, 2) + le(5 + utf8.size(), 2) + le(1, 1) + le(crc_of(raw), 4) + utf8;
  };
  const struct {
    const char* label;
    std::string local, central;  // the fields of the old entry x.log
    int status;
    std::string local_name = "";  // the old entry's local name, when not x.log
  } cases[] = {
      {"local name", "", "", kBadArchive, "tul0305.log"},
      {"local alone", unicode_path("x.log", "tul0305.log"), "", kBadArchive},
      {"local names another", unicode_path("x.log", "tul0305.log"), unicode_path("x.log", "y.log"),
       kBadArchive},
      {"both agree", unicode_path("x.log", "y.log"), unicode_path("x.log", "y.log"), 0},
      {"a stale local field", unicode_path("other", "tul0305.log"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string archive = dir / "tul1996.zip";
    Entry old{"x.log", "the old log\n"};
    old.local_fields = c.local;
    old.central_extra = c.central;
    old.local_name = c.local_name;
    // Not the last entry, whose local header an append checks anyway.
    const std::string bytes = Crafted().add(old).add({"tul0301.log", "first\n"}).finish();
    write_file(archive, bytes);
    if (c.status != 0) {
      const std::string listed = run({"bsdtar", "-tf", archive}).out;
      EXPECT_NE(listed.find("tul0305.log\n"), std::string::npos) << listed;
    }
    write_file(dir / "tul0305.log", "the new log\n");
    Status added = append(archive, dir / "tul0305.log");
    EXPECT_EQ(added.code, c.status) << added.reason;
    if (c.status != 0) {
      EXPECT_NE(added.reason.find("gives it another name"), std::string::npos) << added.reason;
      EXPECT_TRUE(read_file(archive) == bytes) << "the archive changed";
    }
  }
}

// What -t and -p read: every entry's local header is checked against the
// directory, not only the last one's.
// zipnt's block table: what is written is read back; neighbours merge
// until the table fits the room; a table that is not whole or does not add
// up to the entry's sizes is not read at all.
TEST(BlockTable, WrittenReadBackMergedToFitAndIgnoredWhenItLies) {
  const std::vector<BlockSpan> spans = {{100, 1000}, {200, 2000}, {300, 3000}, {50, 500}, {7, 70}};
  auto same = [](const std::vector<BlockSpan>& a, const std::vector<BlockSpan>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].compressed != b[i].compressed || a[i].size != b[i].size) return false;
    return true;
  };
  const std::string other = std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9);
  const std::string table = encode_block_table(spans, 0xffff);
  ASSERT_EQ(table.size(), 4u + 1 + 8 * spans.size());
  EXPECT_TRUE(same(decode_block_table(other + table, 657, 6570), spans));
  // Room for three spans: pairs merged, the odd one kept.
  const std::vector<BlockSpan> merged = {{300, 3000}, {350, 3500}, {7, 70}};
  EXPECT_TRUE(same(decode_block_table(encode_block_table(spans, 4 + 1 + 8 * 3), 657, 6570), merged));
  EXPECT_EQ(encode_block_table(spans, 4 + 1 + 8), "");  // one block: no table
  EXPECT_EQ(encode_block_table({{10, 20}}, 0xffff), "");
  EXPECT_EQ(encode_block_table({{0xfffffff0u, 1}, {0x20, 1}}, 4 + 1 + 8), "");  // 32 bits overflow

  const struct {
    const char* label;
    std::string extra;
    uint64_t compressed, size;
  } kIgnored[] = {
      {"sizes that do not add up", table, 658, 6570},
      {"lengths that do not add up", table, 657, 6571},
      {"another version", std::string(table).replace(4, 1, "\x02"), 657, 6570},
      {"a length that is not 1 + 8n", table.substr(0, 2) + std::string("\x28\x00", 2) + table.substr(4, 40), 657, 6570},
      {"cut short", table.substr(0, table.size() - 1), 657, 6570},
      {"an empty block", encode_block_table({{0, 5}, {657, 6565}}, 0xffff), 657, 6570},
      {"none", other, 657, 6570},
  };
  for (const auto& c : kIgnored) EXPECT_TRUE(decode_block_table(c.extra, c.compressed, c.size).empty()) << c.label;
}

// A block table is used to read an entry only for deflated data in blocks
// of at most kLargestBlock: what a table claims bounds no more memory.
TEST(BlockTable, UsedOnlyForDeflatedDataInBlocksOfAFewMiB) {
  ZipEntry e;
  e.method = kDeflated;
  EXPECT_FALSE(readable_by_blocks(e));  // no table
  e.blocks = {{1000, 1 << 20}, {900, kLargestBlock}};
  EXPECT_TRUE(readable_by_blocks(e));
  e.blocks[1].size = kLargestBlock + 1;
  EXPECT_FALSE(readable_by_blocks(e));
  e.blocks[1] = {kLargestBlock + 1, 100};
  EXPECT_FALSE(readable_by_blocks(e));
  e.blocks[1] = {900, 1 << 20};
  e.method = kStored;
  EXPECT_FALSE(readable_by_blocks(e));
}

TEST(ZipIndexLocalHeader, NameMustBeTheDirectorys) {
  TempDir dir;
  Entry first{"a.log", "first day\n"};
  first.local_name = "z.log";
  const std::string bytes = Crafted().add(first).add({"b.log", "second day\n"}).finish();
  write_file(dir / "t.zip", bytes);
  fs::File file;
  ASSERT_TRUE(fs::open(dir / "t.zip", fs::Access::kRead, &file).ok());
  ZipIndex index;
  ASSERT_TRUE(read_index(file, &index).ok());
  uint64_t data_at = 0;
  Status status = from_zip_error(check_local_header(file, index.entries[0], index.cd_offset, &data_at));
  EXPECT_EQ(status.code, kBadArchive);
  EXPECT_NE(status.reason.find("the local header of entry a.log names another file"),
            std::string::npos)
      << status.reason;
  EXPECT_TRUE(check_local_header(file, index.entries[1], index.cd_offset, &data_at).ok());
}

}  // namespace
}  // namespace zipnt
