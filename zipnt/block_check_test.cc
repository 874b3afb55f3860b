// check_blocks, the -t of one large entry on several cores: a sound table
// proves its entry; a table's lengths come from the file, so a lying one
// is not used past the blocks' bound (readable_by_blocks).
#include "block_check.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "archive.h"
#include "little_endian.h"
#include "parallel_deflate.h"
#include "support.h"
#include "zip_index.h"

namespace zipnt {
namespace {

using namespace testing_support;

struct Opened {
  fs::File file;
  ZipIndex index;
  uint64_t data_at = 0;
};

void open_first(const std::string& path, Opened* o) {
  ASSERT_TRUE(fs::open(path, fs::Access::kRead, &o->file).ok());
  ASSERT_TRUE(read_index(o->file, &o->index).ok());
  ASSERT_FALSE(o->index.entries.empty());
  ASSERT_TRUE(check_local_header(o->file, o->index.entries[0], o->index.cd_offset, &o->data_at).ok());
}

TEST(BlockCheck, ASoundTableProvesItsEntryOnOneThreadAsOnMany) {
  if (!whole_buffer_level(6)) GTEST_SKIP() << "built without libdeflate";
  TempDir dir;
  write_file(dir / "tul0310.log", sample_log(9 << 20, 31));
  AddOptions a;
  a.archive = dir / "tul1996.zip";
  a.files = {dir / "tul0310.log"};
  a.quiet = true;
  ASSERT_TRUE(add_files(a, stdout).ok());
  Opened o;
  open_first(a.archive, &o);
  const ZipEntry& e = o.index.entries[0];
  ASSERT_GE(e.blocks.size(), 2u) << "no block table";
  for (unsigned threads : {1u, 4u}) EXPECT_EQ(check_blocks(o.file, o.data_at, e, threads), BlockCheck::kSound);
  ZipEntry other_crc = e;
  other_crc.crc ^= 1;
  EXPECT_EQ(check_blocks(o.file, o.data_at, other_crc, 4), BlockCheck::kNotSound);
}

// An entry of 1 GiB of holes (a sparse file: a few KiB on disk) whose
// table claims four blocks of 256 MiB: the table is read whole, and not
// used (each block would be held whole in memory); the one stream decides.
TEST(BlockCheck, ATableOfHugeBlocksIsNotHeldInMemory) {
  TempDir dir;
  const uint32_t kBlock = 256u << 20, kBlocks = 4;
  const uint64_t compressed = uint64_t{kBlock} * kBlocks, size = uint64_t{kBlocks} << 20;
  const std::string name = "big.log";
  std::string local, table, central, end;
  append_le(&local, 0x04034b50, 4), append_le(&local, 20, 2), append_le(&local, 0, 2);
  append_le(&local, 8, 2), append_le(&local, 0, 2), append_le(&local, 0x21, 2);
  append_le(&local, 0, 4), append_le(&local, compressed, 4), append_le(&local, size, 4);
  append_le(&local, name.size(), 2), append_le(&local, 0, 2);
  local += name;
  append_le(&table, 0x6e7a, 2), append_le(&table, 1 + 8 * kBlocks, 2);
  table.push_back(1);
  for (uint32_t i = 0; i < kBlocks; ++i) append_le(&table, kBlock, 4), append_le(&table, 1u << 20, 4);
  append_le(&central, 0x02014b50, 4), append_le(&central, 0x031e, 2), append_le(&central, 20, 2);
  append_le(&central, 0, 2), append_le(&central, 8, 2), append_le(&central, 0, 2);
  append_le(&central, 0x21, 2), append_le(&central, 0, 4), append_le(&central, compressed, 4);
  append_le(&central, size, 4), append_le(&central, name.size(), 2), append_le(&central, table.size(), 2);
  for (int i = 0; i < 3; ++i) append_le(&central, 0, 2);
  append_le(&central, uint64_t{0100644} << 16, 4), append_le(&central, 0, 4);
  central += name + table;
  const uint64_t cd_offset = local.size() + compressed;
  append_le(&end, 0x06054b50, 4), append_le(&end, 0, 4), append_le(&end, 1, 2), append_le(&end, 1, 2);
  append_le(&end, central.size(), 4), append_le(&end, cd_offset, 4), append_le(&end, 0, 2);
  const std::string path = dir / "sparse.zip";
  write_file(path, local);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cd_offset)), 0);
  {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const std::string tail = central + end;
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    std::fclose(f);
  }
  Opened o;
  open_first(path, &o);
  ASSERT_EQ(o.index.entries[0].blocks.size(), kBlocks);
  EXPECT_FALSE(readable_by_blocks(o.index.entries[0]));
}

}  // namespace
}  // namespace zipnt
