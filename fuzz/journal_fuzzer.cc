// Fuzz target for the journal reader: the input is the journal of an
// archive in a private folder, and the archive is opened as every zipnt run
// opens it for writing, which rolls a hot journal back and removes one
// written only in part.  Once the archive is open no journal may be left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "journal.h"
#include "scratch.h"

namespace {

// The call into zipnt: opens the archive, running recovery.
bool open_archive(const std::string& path) {
  zipnt::LockedArchive locked;
  return zipnt::open_locked(path, false, 0, &locked).ok();
}

// The archive the seeds were taken from, as a run that appended two files
// left it before it was killed: tul0305.log, then tul0306.log and a.
const char kArchiveHex[] =
    "504b03041400000008004c14955dc2ac829e500000006e0000000b00090074756c303330352e6c6f6755540500013190"
    "286b33b4b434d33530d63530553030b23230b0323054f0f473f357282e492c2ae132c490365208770cf25348c92cce56"
    "b0345455482bcdc9c1a2cc58c13528c83f48a128bf24b12455212d31332735850b00504b03041400000008004c14955d"
    "4efaf83d0d0000000b0000000b00090074756c303330362e6c6f6755540500013190286b2b4e4dcecf4b514849ace402"
    "00504b03041400000008004c14955d000000000200000000000000010009006155540500013190286b0300504b01021e"
    "031400000008004c14955dc2ac829e500000006e0000000b0009000000000001000000a4810000000074756c30333035"
    "2e6c6f6755540500013190286b504b01021e031400000008004c14955d4efaf83d0d0000000b0000000b000900000000"
    "0001000000a4818200000074756c303330362e6c6f6755540500013190286b504b01021e031400000008004c14955d00"
    "0000000200000000000000010009000000000000000000a481c10000006155540500013190286b504b05060000000003"
    "000300bc000000eb0000000000";

std::vector<uint8_t> archive_bytes() {
  std::vector<uint8_t> bytes;
  for (const char* p = kArchiveHex; p[0] != '\0'; p += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> archive = archive_bytes();
  const std::string path = fuzz::scratch_dir() + "/archive.zip";
  fuzz::write_file(path, archive.data(), archive.size());
  fuzz::write_file(zipnt::journal_path(path), data, size);
  if (open_archive(path) && fuzz::exists(zipnt::journal_path(path))) {
    std::fprintf(stderr, "the archive opened with its journal still there\n");
    std::abort();
  }
  return 0;
}
