// Reading entries.  The data is inflated here with zlib rather than through
// minizip's reader, which takes the 32-bit placeholder for the size of an
// entry over 4 GiB (Zip64) as its real size.
#include "reader.h"

#include <zlib.h>

#include <cerrno>
#include <memory>

#include "locked_archive.h"
#include "name_rules.h"
#include "run_command.h"
#include "std_streams.h"
#include "zip_index.h"

namespace zipnt {

namespace {

const size_t kChunk = 256 << 10;
const uint16_t kStored = 0;
const uint16_t kDeflated = 8;

// The archive open under its lock with its index read and checked.
Status open_archive(const std::string& path, int64_t wait_ms, LockedArchive* archive,
                    ZipIndex* index) {
  Status status = open_locked(path, true, wait_ms, archive);
  if (status.ok()) status = read_index(archive->file, path, index);
  return status;
}

// The entry named `name`: that very name, or else one that is the same name
// on this platform (name_rules.h).
const ZipEntry* find_entry(const ZipIndex& index, const std::string& name) {
  if (const ZipEntry* exact = index.find(name)) return exact;
  const std::string key = entry_key(name);
  for (const ZipEntry& e : index.entries)
    if (entry_key(e.name) == key) return &e;
  return nullptr;
}

// Passes `size` bytes of `data` to `out` (nowhere when null) and into the
// running CRC and count.
Status emit(const unsigned char* data, size_t size, std::FILE* out, uLong* crc, uint64_t* count) {
  *crc = ::crc32(*crc, data, static_cast<uInt>(size));
  *count += size;
  if (out != nullptr && size > 0 && std::fwrite(data, 1, size, out) != size)
    return Status::from_errno(kWriteFailed, "standard output", "cannot write",
                              std_streams::stdout_write_error());
  return Status::success();
}

// Streams the data of `e` to `out`, checking its size and CRC.  Memory stays
// at two chunks whatever the entry's size.
Status read_entry(const fs::File& file, const std::string& path, const ZipIndex& index,
                  const ZipEntry& e, std::FILE* out) {
  auto damaged = [&](const std::string& what) {
    return Status::failure(kBadArchive, path, e.name + ": " + what);
  };
  if (e.flags & 1) return damaged("encrypted entries are not supported");
  if (e.method != kStored && e.method != kDeflated)
    return damaged("compression method " + std::to_string(e.method) + " is not supported");
  uint64_t at = 0;
  Status header = check_local_header(file, path, e, index.cd_offset, &at);
  if (!header.ok()) return header;
  uint64_t left = e.compressed_size;

  std::unique_ptr<unsigned char[]> in(new unsigned char[kChunk]), inflated(new unsigned char[kChunk]);
  z_stream z = {};
  if (e.method == kDeflated && ::inflateInit2(&z, -MAX_WBITS) != Z_OK) return damaged("out of memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end_inflate(e.method == kDeflated ? &z : nullptr,
                                                            ::inflateEnd);
  uLong crc = ::crc32(0, nullptr, 0);
  uint64_t count = 0;
  int rc = Z_OK;
  while (left > 0 && rc != Z_STREAM_END) {
    size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
    fs::Result r = fs::read_exact(file, in.get(), n, at);
    if (!r.ok())
      return Status::from_fs(exit_code_for(r, kBadArchive), path, e.name + ": cannot read", r);
    at += n;
    left -= n;
    if (e.method == kStored) {
      Status status = emit(in.get(), n, out, &crc, &count);
      if (!status.ok()) return status;
      continue;
    }
    z.next_in = in.get();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = inflated.get();
      z.avail_out = static_cast<uInt>(kChunk);
      rc = ::inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return damaged("data damaged");
      Status status = emit(inflated.get(), kChunk - z.avail_out, out, &crc, &count);
      if (!status.ok()) return status;
    } while (z.avail_out == 0 && rc != Z_STREAM_END);
  }
  if ((e.method == kDeflated && rc != Z_STREAM_END) || count != e.size)
    return damaged("data damaged");
  if (crc != e.crc) return damaged("CRC mismatch");
  return Status::success();
}

}  // namespace

Status list_archive(const std::string& archive, int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  std::fprintf(out, "%12s %12s  %-16s  %s\n", "Size", "Stored", "Date", "Name");
  uint64_t size = 0, stored = 0;
  for (const ZipEntry& e : index.entries) {
    std::fprintf(out, "%12llu %12llu  %04u-%02u-%02u %02u:%02u  %s\n",
                 static_cast<unsigned long long>(e.size),
                 static_cast<unsigned long long>(e.compressed_size), 1980u + (e.dos_date >> 9),
                 (e.dos_date >> 5) & 15u, e.dos_date & 31u, e.dos_time >> 11u,
                 (e.dos_time >> 5) & 63u, e.name.c_str());
    size += e.size;
    stored += e.compressed_size;
  }
  std::fprintf(out, "%12llu %12llu  %zu %s\n", static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(stored), index.entries.size(),
               index.entries.size() == 1 ? "entry" : "entries");
  return Status::success();
}

Status test_archive(const std::string& archive, bool quiet, int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  for (const ZipEntry& e : index.entries) {
    status = read_entry(locked.file, archive, index, e, nullptr);
    if (!status.ok()) return status;
    if (!quiet) std::fprintf(out, "ok %s\n", e.name.c_str());
  }
  if (!quiet)
    std::fprintf(out, "zipnt: %s: %zu %s, no errors\n", archive.c_str(), index.entries.size(),
                 index.entries.size() == 1 ? "entry" : "entries");
  return Status::success();
}

Status print_entries(const std::string& archive, const std::vector<std::string>& entries,
                     int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  Status first;
  for (const std::string& name : entries) {
    const ZipEntry* e = find_entry(index, name);
    status = e == nullptr ? Status::failure(kEntryMissing, archive, name + ": no such entry")
                          : read_entry(locked.file, archive, index, *e, out);
    if (status.ok()) continue;
    if (first.ok())
      first = status;  // reported by the caller
    else
      report(status);
  }
  return first;
}

Status run_holding(const std::string& archive, const std::vector<std::string>& command,
                   int64_t wait_ms, int* command_status) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  const CommandOutcome outcome = run_command(command);
  *command_status = outcome.status;
  if (!outcome.report.empty()) report(Status::failure(kOtherFailure, command[0], outcome.report));
  return Status::success();
}

}  // namespace zipnt
