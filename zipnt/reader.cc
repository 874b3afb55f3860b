// Reading entries: listing, testing and printing them.  The index is read
// and checked by zip_index.h (an entry's sizes and offset from its Zip64
// field where it has one), and the data inflated by the build's inflater
// (inflater.h).
#include "reader.h"

#include <cerrno>
#include <memory>

#include "inflater.h"
#include "locked_archive.h"
#include "name_pattern.h"
#include "name_rules.h"
#include "ordered_checks.h"
#include "parallel_deflate.h"
#include "printable.h"
#include "run_command.h"
#include "std_streams.h"
#include "zip_format.h"
#include "zip_index.h"

namespace zipnt {

namespace {

// Whether `pattern` picks the entry `name`: a name picks itself even when
// it holds a pattern's characters ("tul[1].log").
bool picks(const std::string& pattern, const std::string& name) {
  return same_entry_name(pattern, name) || matches(pattern, name);
}

// A pattern, or a plain name, that no entry answers to.
Status no_match(const std::string& archive, const std::string& pattern) {
  return Status::failure(kEntryMissing, archive,
                         pattern + (is_pattern(pattern) ? ": no entry matches" : ": no such entry"));
}

// The archive open under its lock with its index read and checked.
Status open_archive(const std::string& path, int64_t wait_ms, LockedArchive* archive,
                    ZipIndex* index) {
  Status status = open_locked(path, true, wait_ms, archive);
  if (status.ok()) status = read_index(archive->file, path, index);
  return status;
}

// Streams the data of `e` to `out` (nowhere when null), checking its size
// and CRC, through `decoder`'s buffers: memory stays at two chunks whatever
// the entry's size.
Status read_entry(const fs::File& file, const std::string& path, const ZipIndex& index,
                  const ZipEntry& e, EntryDecoder* decoder, std::FILE* out) {
  auto damaged = [&](const std::string& what) {
    return Status::failure(kBadArchive, path, e.name + ": " + what);
  };
  if (e.flags & 1) return damaged("encrypted entries are not supported");
  if (e.method != kStored && e.method != kDeflated)
    return damaged("compression method " + std::to_string(e.method) + " is not supported");
  uint64_t at = 0;
  Status header = check_local_header(file, path, e, index.cd_offset, &at);
  if (!header.ok()) return header;
  if (!decoder->ok()) return damaged("out of memory");
  auto read = [&](unsigned char* data, size_t n) {
    fs::Result r = fs::read_exact(file, data, n, at);
    at += n;
    return r;
  };
  int write_error = 0;
  auto take = [&](const unsigned char* data, size_t n) {
    if (out == nullptr || std::fwrite(data, 1, n, out) == n) return true;
    write_error = std_streams::stdout_write_error();
    return false;
  };
  switch (decoder->decode({e.method, e.compressed_size, e.size, e.crc}, read, take)) {
    case DataVerdict::kOk: return Status::success();
    case DataVerdict::kDamaged: return damaged("data damaged");
    case DataVerdict::kCrcMismatch: return damaged("CRC mismatch");
    case DataVerdict::kReadFailed: {
      const fs::Result& r = decoder->read_failure();
      return Status::from_fs(exit_code_for(r, kBadArchive), path, e.name + ": cannot read", r);
    }
    case DataVerdict::kStopped: break;
  }
  return Status::from_errno(kWriteFailed, "standard output", "cannot write", write_error);
}

// The entries that `patterns` pick (all when there are none), in archive
// order.  Each pattern that matches nothing is a failure: the first is
// returned in *missing, the others reported here.
std::vector<const ZipEntry*> select_entries(const ZipIndex& index, const std::string& archive,
                                            const std::vector<std::string>& patterns,
                                            Status* missing) {
  std::vector<const ZipEntry*> picked;
  std::vector<bool> used(patterns.size(), false);
  for (const ZipEntry& e : index.entries) {
    bool any = patterns.empty();
    for (size_t i = 0; i < patterns.size(); ++i)
      if (picks(patterns[i], e.name)) any = used[i] = true;
    if (any) picked.push_back(&e);
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (used[i]) continue;
    Status status = no_match(archive, patterns[i]);
    if (missing->ok())
      *missing = status;
    else
      report(status);
  }
  return picked;
}

}  // namespace

Status list_archive(const std::string& archive, const std::vector<std::string>& patterns,
                    int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  Status missing;
  const std::vector<const ZipEntry*> entries = select_entries(index, archive, patterns, &missing);
  std::fprintf(out, "%12s %12s  %-16s  %s\n", "Size", "Stored", "Date", "Name");
  uint64_t size = 0, stored = 0;
  for (const ZipEntry* entry : entries) {
    const ZipEntry& e = *entry;
    std::fprintf(out, "%12llu %12llu  %04u-%02u-%02u %02u:%02u  %s\n",
                 static_cast<unsigned long long>(e.size),
                 static_cast<unsigned long long>(e.compressed_size), 1980u + (e.dos_date >> 9),
                 (e.dos_date >> 5) & 15u, e.dos_date & 31u, e.dos_time >> 11u,
                 (e.dos_time >> 5) & 63u, common::printable(e.name).c_str());
    size += e.size;
    stored += e.compressed_size;
  }
  std::fprintf(out, "%12llu %12llu  %zu %s\n", static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(stored), entries.size(),
               entries.size() == 1 ? "entry" : "entries");
  return missing;
}

Status test_archive(const std::string& archive, const std::vector<std::string>& patterns,
                    bool quiet, unsigned threads, int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  Status missing;
  const std::vector<const ZipEntry*> entries = select_entries(index, archive, patterns, &missing);
  OrderedChecks checks;
  checks.count = entries.size();
  checks.threads = threads == 0 ? available_cores() : threads;
  checks.make_checker = [&]() -> CheckItem {
    auto decoder = std::make_shared<EntryDecoder>();
    return [&, decoder](size_t i) {
      return read_entry(locked.file, archive, index, *entries[i], decoder.get(), nullptr);
    };
  };
  checks.on_ok = [&](size_t i) {
    if (!quiet) std::fprintf(out, "ok %s\n", common::printable(entries[i]->name).c_str());
  };
  // Small entries go to the threads by the hundred.
  checks.cost = [&](size_t i) { return entries[i]->compressed_size + 4096; };
  checks.batch_cost = 1 << 20;
  status = run_ordered_checks(checks);
  if (!status.ok()) {
    if (!missing.ok()) report(missing);
    return status;
  }
  if (!quiet)
    std::fprintf(out, "zipnt: %s: %zu %s, no errors\n", common::printable(archive).c_str(),
                 entries.size(), entries.size() == 1 ? "entry" : "entries");
  return missing;
}

Status print_entries(const std::string& archive, const std::vector<std::string>& patterns,
                     int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipIndex index;
  Status status = open_archive(archive, wait_ms, &locked, &index);
  if (!status.ok()) return status;
  EntryDecoder decoder;
  Status first;
  auto fail = [&](const Status& failed) {
    if (first.ok())
      first = failed;  // reported by the caller
    else
      report(failed);
  };
  for (const std::string& pattern : patterns) {
    bool found = false;
    for (const ZipEntry& e : index.entries) {
      if (!picks(pattern, e.name)) continue;
      found = true;
      status = read_entry(locked.file, archive, index, e, &decoder, out);
      if (!status.ok()) fail(status);
    }
    if (!found) fail(no_match(archive, pattern));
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
