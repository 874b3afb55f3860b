// Crash points of the Linux build (crash_points.h): kill, failure and power
// loss at every call of an append, a creation and a recovery, with small
// logs on one thread and with large ones on three.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crash_points.h"
#include "support.h"

namespace {

using namespace testing_support;
using crash_points::CrashPoints;

class CrashTest : public CrashPoints {
 protected:
  // The logs of the day: small ones, or (`large`) ones that are compressed
  // on several threads, whose reads then come in no fixed order.
  explicit CrashTest(bool large = false)
      : CrashPoints(large ? std::vector<std::string>{sample_log(4 << 20, 6),
                                                     sample_log((4 << 20) + (300 << 10), 7)}
                          : std::vector<std::string>{sample_log(40 << 10, 6),
                                                     sample_log(70 << 10, 7)}),
        large_(large) {}

  RunResult zipnt(bool faulty, const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::string>& env) override {
    std::vector<std::string> argv = {faulty ? ZIPNT_FAULTY_BIN : ZIPNT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {dir, env, ""});
  }

  std::vector<std::string> store_options() override { return {"-j", large_ ? "3" : "1"}; }

  const bool large_;
};

class ParallelCrashTest : public CrashTest {
 protected:
  ParallelCrashTest() : CrashTest(true) {}
};

TEST_F(CrashTest, KillAtEveryCall) { kill_at_every_call(); }

TEST_F(CrashTest, FailureAtEveryCall) { failure_at_every_call(); }

TEST_F(CrashTest, PowerLossAtEverySync) {
  power_loss_at_every_sync({":0", ":1", ":2", ":3", ":4", ":5"});
}

// Compressed on three threads, the logs are read in no fixed order, so a
// kill at call N stops at another point from run to run; every one of them
// must still leave the old archive or the new one.
TEST_F(ParallelCrashTest, KillOrFailureAtEveryCall) {
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "creation" : "append");
    const long calls = count(fresh).first;
    every_point(fresh, calls, "kill:");
    every_point(fresh, calls, "fail:");
  }
}

// Logs more private than the archive: the archive is written anew beside
// it and renamed over it (no journal); a kill, a failure or a power loss at
// any call leaves the old archive or the new one.
class NarrowingCrashTest : public CrashTest {
 protected:
  NarrowingCrashTest() { log_mode_ = 0600; }
};

TEST_F(NarrowingCrashTest, KillFailureOrPowerLossAtEveryCall) {
  const std::pair<long, long> calls = count(false);
  every_point(false, calls.first, "kill:");
  every_point(false, calls.first, "fail:");
  for (const char* seed : {":0", ":1", ":2"}) every_point(false, calls.second, "power:", seed);
  TempDir dir;
  lay_out(dir, false);
  RunResult r = store(dir, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("written anew with permissions 0600"), std::string::npos) << r.err;
}

// `archive` (a plain end record, no comment) with a Zip64 end record and
// locator before its end record, the Zip64 record carrying `extensible`
// bytes of extensible data.
std::string with_extensible_data(const std::string& archive, size_t extensible) {
  auto le = [](uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
    return s;
  };
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(archive[at + i]);
    return v;
  };
  const size_t end = archive.size() - 22;
  const uint64_t count = get(end + 10, 2), size = get(end + 12, 4), offset = get(end + 16, 4);
  const std::string record = le(0x06064b50, 4) + le(44 + extensible, 8) + le(0x031e, 2) +
                             le(45, 2) + le(0, 4) + le(0, 4) + le(count, 8) + le(count, 8) +
                             le(size, 8) + le(offset, 8) + std::string(extensible, 'x');
  const std::string locator = le(0x07064b50, 4) + le(0, 4) + le(offset + size, 8) + le(1, 4);
  return archive.substr(0, end) + record + locator + archive.substr(end);
}

// An archive whose Zip64 end record carries more extensible data than the
// append adds: the append cuts the file at its new end, within the
// journalled range.  A kill, a failure or a power loss at any call leaves
// the old archive, its length too, or the new one.
class ExtensibleDataCrashTest : public CrashTest {
 protected:
  void SetUp() override {
    CrashTest::SetUp();
    archive_ = with_extensible_data(archive_, 300 << 10);
  }
};

TEST_F(ExtensibleDataCrashTest, KillFailureOrPowerLossAtEveryCall) {
  const std::pair<long, long> calls = count(false);
  every_point(false, calls.first, "kill:");
  every_point(false, calls.first, "fail:");
  for (const char* seed : {":0", ":1", ":2"}) every_point(false, calls.second, "power:", seed);
}

// A recovery killed at any call leaves a journal that the next run still
// rolls back.
TEST_F(CrashTest, KillDuringRecovery) {
  // An append killed once its journal is whole and the archive is being
  // written: the first kill that leaves a journal behind and the archive changed.
  const long calls = count(false).first;
  long hot = 0;
  for (long n = 1; n <= calls && hot == 0; ++n) {
    TempDir dir;
    lay_out(dir, false);
    store(dir, "kill:" + std::to_string(n));
    if (exists(dir / "tul1996.zip-journal") && read_file(dir / "tul1996.zip") != archive_) hot = n;
  }
  ASSERT_GT(hot, 0);
  const std::vector<std::string> test = {"-t", "-q", "tul1996"};
  long recovery_calls = 0;
  {
    TempDir dir;
    lay_out(dir, false);
    store(dir, "kill:" + std::to_string(hot));
    ASSERT_EQ(zipnt(true, test, dir.path(),
                    {"ZIPNT_FAULT=count", "ZIPNT_FAULT_COUNT=" + (dir / "count")})
                  .exit_code,
              0);
    std::sscanf(read_file(dir / "count").c_str(), "%ld", &recovery_calls);
  }
  ASSERT_GT(recovery_calls, 0);
  for (long m = 1; m <= recovery_calls; ++m) {
    SCOPED_TRACE("recovery killed at " + std::to_string(m));
    TempDir dir;
    lay_out(dir, false);
    store(dir, "kill:" + std::to_string(hot));
    zipnt(true, test, dir.path(), {"ZIPNT_FAULT=kill:" + std::to_string(m)});
    EXPECT_FALSE(check_after(dir, false, m));
    if (HasFailure()) return;
  }
}

}  // namespace
