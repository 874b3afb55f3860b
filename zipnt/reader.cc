// Reading entries: listing, testing and printing them.  The index is read
// and checked by zip_index.h (an entry's sizes and offset from its Zip64
// field where it has one), and the data inflated by the build's inflater
// (inflater.h).
#include "reader.h"

#include <cerrno>
#include <functional>
#include <memory>

#include "block_check.h"
#include "inflater.h"
#include "locked_archive.h"
#include "name_pattern.h"
#include "name_rules.h"
#include "ordered_checks.h"
#include "available_cores.h"
#include "printable.h"
#include "run_command.h"
#include "std_streams.h"
#include "zip_format.h"
#include "zip_index.h"

namespace zipnt {

namespace {

// The path reported for a failed write of entries to standard output.
const char kStandardOutput[] = "standard output";

// A pattern, or a plain name, that no entry answers to.
Status no_match(const std::string& archive, const std::string& pattern) {
  return Status::failure(kEntryMissing, archive,
                         pattern + (is_pattern(pattern) ? ": no entry matches" : ": no such entry"));
}

// The archive open under its lock with its index read and checked;
// `visit` sees each entry as scan_index walks the directory.
Status open_archive(const std::string& path, int64_t wait_ms, LockedArchive* archive,
                    ZipDirectory* dir,
                    const std::function<void(uint64_t at, const ZipEntry& entry)>& visit) {
  Status status = open_locked(path, true, wait_ms, archive);
  if (status.ok()) status = from_zip_error(scan_index(archive->file, dir, visit));
  return status;
}

// Streams the data of `e` to `out` (nowhere when null), checking its size
// and CRC, through `decoder`'s buffers: memory stays at two chunks whatever
// the entry's size.
Status read_entry(const fs::File& file, const ZipDirectory& dir, const ZipEntry& e,
                  EntryDecoder* decoder, std::FILE* out) {
  auto damaged = [&](const std::string& what) {
    return Status::failure(kBadArchive, file.path(), e.name + ": " + what);
  };
  if (e.flags & 1) return damaged("encrypted entries are not supported");
  if (e.method != kStored && e.method != kDeflated)
    return damaged("compression method " + std::to_string(e.method) + " is not supported");
  uint64_t at = 0;
  Status header = from_zip_error(check_local_header(file, e, dir.cd_offset, &at));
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
    write_error = process::stdout_write_error();
    return false;
  };
  switch (decoder->decode({e.method, e.compressed_size, e.size, e.crc}, read, take)) {
    case DataVerdict::kOk: return Status::success();
    case DataVerdict::kDamaged: return damaged("data damaged");
    case DataVerdict::kCrcMismatch: return damaged("CRC mismatch");
    case DataVerdict::kReadFailed: {
      const fs::Result& r = decoder->read_failure();
      return Status::from_fs(exit_code_for(r, kBadArchive), file.path(), e.name + ": cannot read", r);
    }
    case DataVerdict::kStopped: break;
  }
  return Status::from_errno(kWriteFailed, kStandardOutput, "cannot write", write_error);
}

// Writes the data of `e`, which has a block table, to `out`, its blocks
// inflated on `threads` threads (print_blocks): the same bytes and verdict
// as read_entry.
Status print_by_blocks(const fs::File& file, const ZipDirectory& dir, const ZipEntry& e,
                       unsigned threads, std::FILE* out) {
  auto damaged = [&](const std::string& what) {
    return Status::failure(kBadArchive, file.path(), e.name + ": " + what);
  };
  uint64_t at = 0;
  Status header = from_zip_error(check_local_header(file, e, dir.cd_offset, &at));
  if (!header.ok()) return header;
  int write_error = 0;
  auto take = [&](const unsigned char* data, size_t n) {
    if (std::fwrite(data, 1, n, out) == n) return true;
    write_error = process::stdout_write_error();
    return false;
  };
  fs::Result read_failure;
  switch (print_blocks(file, at, e, threads, take, &read_failure)) {
    case BlockPrint::kOk: return Status::success();
    case BlockPrint::kDamaged: return damaged("data damaged");
    case BlockPrint::kCrcMismatch: return damaged("CRC mismatch");
    case BlockPrint::kReadFailed:
      return Status::from_fs(exit_code_for(read_failure, kBadArchive), file.path(),
                             e.name + ": cannot read", read_failure);
    case BlockPrint::kStopped: break;
  }
  return Status::from_errno(kWriteFailed, kStandardOutput, "cannot write", write_error);
}

// Which entries `patterns` pick (all when there are none), and which
// patterns picked any.  Each pattern is decoded once, as every entry's
// name is matched against it.
class Picker {
 public:
  explicit Picker(const std::vector<std::string>& patterns)
      : patterns_(patterns), used_(patterns.size(), false) {
    for (const std::string& pattern : patterns) {
      keys_.push_back(entry_key(pattern));
      compiled_.emplace_back(pattern);
    }
  }

  // Whether pattern `i` picks the entry `name`: a name picks itself even
  // when it holds a pattern's characters ("tul[1].log").
  bool picks(size_t i, const std::string& name) {
    return has_entry_key(keys_[i], name) || compiled_[i].matches(name);
  }

  // Whether `name` is picked; marks the patterns that pick it.
  bool pick(const std::string& name) {
    bool any = patterns_.empty();
    for (size_t i = 0; i < patterns_.size(); ++i)
      if (picks(i, name)) any = used_[i] = true;
    return any;
  }

  // Each pattern that picked nothing is a failure: the first is returned,
  // the others reported here.
  Status missing(const std::string& archive) const {
    Status first;
    for (size_t i = 0; i < patterns_.size(); ++i) {
      if (used_[i]) continue;
      Status status = no_match(archive, patterns_[i]);
      if (first.ok())
        first = status;
      else
        report(status);
    }
    return first;
  }

 private:
  const std::vector<std::string>& patterns_;
  std::vector<bool> used_;
  std::vector<std::string> keys_;  // each pattern's entry_key
  std::vector<NamePattern> compiled_;
};

// Entries are tested in runs of at most this many, or of names this long,
// so that what is held stays flat in the number of entries.
const size_t kRunEntries = 8192;
const size_t kRunNames = 1 << 20;

}  // namespace

Status list_archive(const std::string& archive, const std::vector<std::string>& patterns,
                    int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipDirectory dir;
  Picker picker(patterns);
  Status status = open_archive(archive, wait_ms, &locked, &dir,
                               [&](uint64_t, const ZipEntry& e) { picker.pick(e.name); });
  if (!status.ok()) return status;
  const Status missing = picker.missing(archive);
  std::fprintf(out, "%12s %12s  %-16s  %s\n", "Size", "Stored", "Date", "Name");
  uint64_t size = 0, stored = 0;
  size_t listed = 0;
  status = from_zip_error(walk_directory(locked.file, dir, [&](uint64_t, const ZipEntry& e) {
    if (!picker.pick(e.name)) return true;
    std::fprintf(out, "%12llu %12llu  %04u-%02u-%02u %02u:%02u  %s\n",
                 static_cast<unsigned long long>(e.size),
                 static_cast<unsigned long long>(e.compressed_size), 1980u + (e.dos_date >> 9),
                 (e.dos_date >> 5) & 15u, e.dos_date & 31u, e.dos_time >> 11u,
                 (e.dos_time >> 5) & 63u, text::printable(e.name).c_str());
    size += e.size;
    stored += e.compressed_size;
    ++listed;
    return true;
  }));
  if (!status.ok()) return status;
  std::fprintf(out, "%12llu %12llu  %zu %s\n", static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(stored), listed, listed == 1 ? "entry" : "entries");
  return missing;
}

Status test_archive(const std::string& archive, const std::vector<std::string>& patterns,
                    bool quiet, unsigned threads, int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipDirectory dir;
  Picker picker(patterns);
  Status status = open_archive(archive, wait_ms, &locked, &dir,
                               [&](uint64_t, const ZipEntry& e) { picker.pick(e.name); });
  if (!status.ok()) return status;
  const Status missing = picker.missing(archive);
  // The run at hand: its first `held` slots, reused from run to run.
  std::vector<ZipEntry> run;
  size_t held = 0, names = 0, tested = 0;
  OrderedChecks checks;
  checks.threads = threads == 0 ? available_cores() : threads;
  checks.make_checker = [&]() -> CheckItem {
    auto decoder = std::make_shared<EntryDecoder>();
    return [&, decoder](size_t i) {
      return read_entry(locked.file, dir, run[i], decoder.get(), nullptr);
    };
  };
  checks.on_ok = [&](size_t i) {
    if (!quiet) std::fprintf(out, "ok %s\n", text::printable(run[i].name).c_str());
  };
  // Small entries go to the threads by the hundred.
  checks.cost = [&](size_t i) { return run[i].compressed_size + 4096; };
  checks.batch_cost = 1 << 20;
  Status failed;
  auto check_run = [&]() {
    checks.count = held;
    failed = run_ordered_checks(checks);
    tested += held;
    held = names = 0;
    return failed.ok();
  };
  // An entry with a block table is checked alone on every thread, after
  // the run before it; when its blocks do not check out, as one stream.
  EntryDecoder decoder;
  auto check_alone = [&](const ZipEntry& e) {
    if (!check_run()) return false;
    uint64_t data_at = 0;
    failed = from_zip_error(check_local_header(locked.file, e, dir.cd_offset, &data_at));
    if (failed.ok() && check_blocks(locked.file, data_at, e, checks.threads) != BlockCheck::kSound)
      failed = read_entry(locked.file, dir, e, &decoder, nullptr);
    if (!failed.ok()) return false;
    if (!quiet) std::fprintf(out, "ok %s\n", text::printable(e.name).c_str());
    ++tested;
    return true;
  };
  status = from_zip_error(walk_directory(locked.file, dir, [&](uint64_t, const ZipEntry& e) {
    if (!picker.pick(e.name)) return true;
    if (checks.threads > 1 && readable_by_blocks(e)) return check_alone(e);
    if (held == run.size()) run.emplace_back();
    run[held++] = e;
    names += e.name.size();
    return (held < kRunEntries && names < kRunNames) || check_run();
  }));
  if (status.ok() && failed.ok() && held > 0) check_run();
  if (!status.ok()) return status;
  if (!failed.ok()) {
    if (!missing.ok()) report(missing);
    return failed;
  }
  if (!quiet)
    std::fprintf(out, "zipnt: %s: %zu %s, no errors\n", text::printable(archive).c_str(),
                 tested, tested == 1 ? "entry" : "entries");
  return missing;
}

Status print_entries(const std::string& archive, const std::vector<std::string>& patterns,
                     int64_t wait_ms, std::FILE* out) {
  LockedArchive locked;
  ZipDirectory dir;
  // For each pattern, where the central headers of the entries it picks lie,
  // and of those whose names are the pattern byte for byte.
  std::vector<std::vector<uint64_t>> picked(patterns.size()), exact(patterns.size());
  std::vector<std::string> names(patterns.size());  // a plain name's case-blind matches
  Picker picker(patterns);
  Status status = open_archive(archive, wait_ms, &locked, &dir, [&](uint64_t at, const ZipEntry& e) {
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!picker.picks(i, e.name)) continue;
      picked[i].push_back(at);
      if (e.name == patterns[i]) exact[i].push_back(at);
      if (!is_pattern(patterns[i]) && names[i].size() < 200)
        names[i] += (names[i].empty() ? "" : ", ") + text::printable(e.name);
    }
  });
  if (!status.ok()) return status;
  // A plain name picks the entry of exactly that name where there is one
  // (an archive made where case matters may hold "A.log" and "a.log"); case
  // is ignored only when none is, and then it must pick one entry alone.
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (is_pattern(patterns[i])) continue;
    if (!exact[i].empty()) {
      picked[i].swap(exact[i]);
    } else if (picked[i].size() > 1) {
      return Status::failure(kEntryMissing, archive,
                             patterns[i] + ": names " + std::to_string(picked[i].size()) +
                                 " entries that differ only in case (" + names[i] +
                                 "); give one of them exactly");
    }
  }
  EntryDecoder decoder;
  ZipEntry e;
  Status first;
  const unsigned cores = available_cores();
  auto fail = [&](const Status& failed) {
    if (first.ok())
      first = failed;  // reported by the caller
    else
      report(failed);
  };
  for (size_t i = 0; i < patterns.size(); ++i) {
    for (uint64_t at : picked[i]) {
      status = from_zip_error(read_central_entry(locked.file, dir, at, &e));
      if (status.ok() && cores > 1 && readable_by_blocks(e))
        status = print_by_blocks(locked.file, dir, e, cores, out);
      else if (status.ok())
        status = read_entry(locked.file, dir, e, &decoder, out);
      if (!status.ok()) fail(status);
      // Output that cannot be written (a reader gone, a full disk) takes
      // no more entries: the first failure is the one reported.
      if (status.code == kWriteFailed && status.path == kStandardOutput) return first;
    }
    if (picked[i].empty()) fail(no_match(archive, patterns[i]));
  }
  return first;
}

Status run_holding(const std::string& archive, const std::vector<std::string>& command,
                   int64_t wait_ms, int* command_status) {
  LockedArchive locked;
  ZipDirectory dir;
  Status status = open_archive(archive, wait_ms, &locked, &dir, [](uint64_t, const ZipEntry&) {});
  if (!status.ok()) return status;
  // A reader's descriptor is read-only (open_locked): the command inherits
  // it, and with it the lock, but cannot write through it.
  if (locked.writable) return Status::failure(kOtherFailure, archive, "held open for writing");
  // Its own readers of this archive go beside us, not behind a writer
  // that waits for us (locked_archive.h).
  const CommandOutcome outcome =
      run_command(command, locked.file, kHeldArchiveVariable, held_archive_id(locked.info));
  *command_status = outcome.status;
  if (!outcome.report.empty()) report(Status::failure(kOtherFailure, command[0], outcome.report));
  return Status::success();
}

}  // namespace zipnt
