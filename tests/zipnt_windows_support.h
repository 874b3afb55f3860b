// What the tests that run the Windows programs under wine share: one wine
// prefix and server per test program, the DOS names wine gives Unix paths,
// and a reader of an archive's entries to compare what two builds stored.
#ifndef TULSTORE_TESTS_ZIPNT_WINDOWS_SUPPORT_H_
#define TULSTORE_TESTS_ZIPNT_WINDOWS_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace windows_support {

using testing_support::RunOptions;
using testing_support::RunResult;

// A wine prefix with its server kept running until stop(): every run of a
// test program shares it, so that each costs a process start, not a wine
// start-up.  The locale is UTF-8, so that wine hands non-ASCII arguments
// over intact.
class Wine {
 public:
  // Makes the prefix if needed and starts its server; an empty string when
  // it did, else what went wrong.
  static std::string start(const std::string& prefix);
  static void stop();
  // WINEPREFIX and the rest, for a process that is to run under wine.
  static std::vector<std::string> env();
  // Runs (or starts) `exe`, a Windows program given by its Unix path, with
  // `args` under wine; options.env is added to env().
  static RunResult run(const std::string& exe, const std::vector<std::string>& args,
                       RunOptions options = {});
  static pid_t start_program(const std::string& exe, const std::vector<std::string>& args,
                             RunOptions options = {});

 private:
  static std::string prefix_;
};

// A test program's setting up: the Windows programs it runs must have been
// built, and the wine server is started once for all of its tests.
class WineEnvironment : public ::testing::Environment {
 public:
  WineEnvironment(std::string prefix, std::vector<std::string> programs)
      : prefix_(std::move(prefix)), programs_(std::move(programs)) {}
  void SetUp() override;
  void TearDown() override { Wine::stop(); }

 private:
  std::string prefix_;
  std::vector<std::string> programs_;
};

// "Z:\tmp\x" for "/tmp/x": the name wine gives a Unix path.
std::string dos_path(const std::string& unix_path);
// `s` without its carriage returns (Windows' text mode ends lines "\r\n").
std::string without_cr(std::string s);

// An entry as an archive's central directory and local header give it.
struct Entry {
  std::string name;
  uint16_t made_by = 0;     // host << 8 | version
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0, dos_date = 0;
  uint32_t crc = 0;
  uint64_t size = 0, compressed_size = 0;
  uint32_t external = 0;    // external attributes
  std::string extra;        // the central header's extra fields
  std::string data;         // the compressed bytes
};

// The entries of the archive `bytes` (no archive comment, no Zip64
// records); false when it is not such an archive.
bool read_entries(const std::string& bytes, std::vector<Entry>* entries);

}  // namespace windows_support

#endif  // TULSTORE_TESTS_ZIPNT_WINDOWS_SUPPORT_H_
