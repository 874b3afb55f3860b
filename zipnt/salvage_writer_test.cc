// The salvage writer: the records of entries kept as found, judged by
// Python's zipfile, Info-ZIP's zipinfo and our own reader, where Zip64 is
// needed and where it is not.
#include "salvage_writer.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace zipnt {
namespace {

using namespace testing_support;

// An entry stored as found: its data, stored (method 0), with a UT extra field.
FoundEntry stored(const std::string& name, const std::string& data) {
  FoundEntry e;
  e.name = name;
  e.version_needed = 10;
  e.dos_date = 0x2065;  // 1996-03-05
  e.dos_time = 0x234d;
  e.crc = crc_of(data);
  e.size = e.compressed_size = data.size();
  e.local_extra = std::string("UT\x05\x00\x01\x80\xc2\x3b\x31", 9);
  return e;
}

// Writes `data` where the writer puts the data of `e`, and keeps it.
void keep(SalvageWriter* w, const fs::File& file, const FoundEntry& e, const std::string& data) {
  ASSERT_TRUE(fs::write_at(file, data.data(), data.size(), w->data_offset(e)).ok());
  ASSERT_TRUE(w->keep(e).ok());
}

const char kListing[] =
    "import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "for i in z.infolist(): print(i.filename, i.header_offset, i.file_size, i.compress_type, "
    "oct(i.external_attr >> 16), i.create_system, i.extra[:9].hex())\n";

TEST(SalvageWriter, WritesTheEntriesAsFoundWithWhatTheirDirectorySaid) {
  TempDir dir;
  const std::string path = dir / "salvaged.zip";
  fs::File file;
  ASSERT_TRUE(fs::create(path, 0644, &file).ok());
  SalvageWriter w(file);
  keep(&w, file, stored("a.log", "first\n"), "first\n");
  FoundEntry b = stored("b.log", "second\n");
  keep(&w, file, b, "second\n");
  // A central header found after the entries completes the second.
  w.kept()[1].has_central = true;
  w.kept()[1].made_by = 3 << 8 | 30;
  w.kept()[1].external = 0100640u << 16;
  w.kept()[1].central_extra = std::string("UT\x05\x00\x01\x80\xc2\x3b\x31", 9);
  ASSERT_TRUE(w.finish().ok());
  file.close();

  RunResult r = run({"python3", "-c", kListing, path});
  EXPECT_EQ(r.out,
            "a.log 0 6 0 0o0 0 555405000180c23b31\n"
            "b.log 50 7 0 0o100640 3 555405000180c23b31\n")
      << r.err;
  for (const std::vector<std::string>& judge :
       {std::vector<std::string>{"unzip", "-tq", path}, {"7z", "t", path}}) {
    RunResult j = run(judge);
    EXPECT_EQ(j.exit_code, 0) << judge[0] << ": " << j.out << j.err;
  }
}

// An entry past 4 GiB (its data left a hole of a sparse file) gives the
// next one a Zip64 offset; the first a Zip64 size in both headers.
TEST(SalvageWriter, Zip64WhereASizeOrAnOffsetNeedsIt) {
  TempDir dir;
  const std::string path = dir / "salvaged.zip";
  fs::File file;
  ASSERT_TRUE(fs::create(path, 0644, &file).ok());
  SalvageWriter w(file);
  const uint64_t huge = (uint64_t{4} << 30) + 12345;
  const std::string mib(1 << 20, '\0');
  uLong crc = ::crc32(0, nullptr, 0);
  const uLong crc_mib = ::crc32(crc, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  for (uint64_t left = huge; left > 0;) {
    const uint64_t n = left < mib.size() ? left : mib.size();
    crc = n == mib.size() ? ::crc32_combine(crc, crc_mib, static_cast<z_off_t>(n))
                          : ::crc32(crc, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(n));
    left -= n;
  }
  FoundEntry zeros = stored("zeros.log", "");
  zeros.crc = static_cast<uint32_t>(crc);
  zeros.size = zeros.compressed_size = huge;
  zeros.local_zip64 = true;
  keep(&w, file, zeros, "");  // its data: the hole
  FoundEntry late = stored("late.log", "after the hole\n");
  keep(&w, file, late, "after the hole\n");
  // Without a Zip64 field in its local header, a size that needs one is refused.
  FoundEntry wrong = stored("wrong.log", "");
  wrong.size = wrong.compressed_size = huge;
  EXPECT_FALSE(w.keep(wrong).ok());
  ASSERT_TRUE(w.finish().ok());
  file.close();

  RunResult r = run({"python3", "-c", kListing, path});
  EXPECT_EQ(r.out, "zeros.log 0 " + std::to_string(huge) + " 0 0o0 0 555405000180c23b31\n" +
                       "late.log " + std::to_string(huge + 30 + 9 + 9 + 20) +
                       " 15 0 0o0 0 555405000180c23b31\n")
      << r.err;
  r = run({"zipinfo", path});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::to_string(huge)), std::string::npos) << r.out;
  r = run({"unzip", "-p", path, "late.log"});
  EXPECT_EQ(r.out, "after the hole\n") << r.err;
}

// More than 65,535 entries need the Zip64 end records.
TEST(SalvageWriter, Zip64EndRecordsForManyEntries) {
  TempDir dir;
  const std::string path = dir / "salvaged.zip";
  fs::File file;
  ASSERT_TRUE(fs::create(path, 0644, &file).ok());
  SalvageWriter w(file);
  const size_t count = 65537;
  for (size_t i = 0; i < count; ++i) {
    const std::string data = std::to_string(i) + "\n";
    keep(&w, file, stored("e" + std::to_string(i) + ".log", data), data);
  }
  ASSERT_TRUE(w.finish().ok());
  file.close();
  RunResult r = run({"python3", "-c",
                     "import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "print(len(z.infolist()), z.testzip(), z.read('e65536.log'))\n",
                     path});
  EXPECT_EQ(r.out, "65537 None b'65536\\n'\n") << r.err;
  r = run({"unzip", "-tq", path});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace zipnt
