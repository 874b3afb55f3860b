// Helpers for tests that run real programs on real files.
#ifndef TULSTORE_TESTS_SUPPORT_H_
#define TULSTORE_TESTS_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder, removed with all it holds when the object goes.
class TempDir {
 public:
  // Made under `base` (a folder on the filesystem wanted), else $TMPDIR or /tmp.
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                // empty: the test's own
  std::vector<std::string> env;   // "NAME=value" set, "NAME" removed
  std::string input;              // standard input
};

// Runs argv[0] (looked up on PATH when it holds no slash; argv[0] is passed
// on as given) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// `options` with the C.UTF-8 locale (which every Debian has) set for the
// program, whatever the caller's, for the other archivers given or showing
// non-ASCII entry names: they convert names through the locale's character
// set (in the C locale bsdtar skips them and unzip matches none; in a Latin-1
// one unzip and Python's zipfile see other names), and say what the tests
// look for untranslated.
RunOptions in_utf8_locale(RunOptions options = {});

// The commands with which each other reader (Info-ZIP unzip, 7-Zip, bsdtar,
// Python's zipfile) writes entry `name` of `zip` to standard output.
std::vector<std::vector<std::string>> peer_extractors(const std::string& zip,
                                                      const std::string& name);

// Starts argv[0] like run(), with its output sent to /dev/null, and returns
// at once.  wait_for() reaps it and returns what run() would.
pid_t start(const std::vector<std::string>& argv, const RunOptions& options = {});
int wait_for(pid_t pid);

// Runs argv like run(), in a private mount namespace where a tmpfs of `kib`
// KiB is mounted on the folder `mount_point` (which must exist): a second
// filesystem, or a small one to fill.  What the folder holds is copied into
// the tmpfs before argv starts and back out after it ends (cp -a: modes,
// owners, times, links and FIFOs kept), so a test prepares and inspects it
// as an ordinary folder.  Other processes never see the tmpfs.  As root the
// namespace is `unshare -m`, or in a chroot whose root is no mount point
// `unshare -m --propagation unchanged` (the tmpfs then goes inside a
// private bind of the folder holding `mount_point`); otherwise, or where
// that is refused, `unshare -rm` (which needs user namespaces).  Throws
// std::runtime_error, failing the test, when no way works or the tmpfs
// cannot be set up.
RunResult run_with_tmpfs(const std::string& mount_point, size_t kib,
                         const std::vector<std::string>& argv, const RunOptions& options = {});

// Where a program's standard output goes when it cannot be written: a full
// disk (/dev/full), or a pipe whose reader is gone (every write fails with
// EPIPE, and SIGPIPE is at its default, as a shell leaves it).
enum class DeadOutput { kFullDisk, kClosedPipe };
// `argv` wrapped so that its standard output goes to `dead`.
std::vector<std::string> with_dead_output(DeadOutput dead, const std::vector<std::string>& argv);

void write_file(const std::string& path, const std::string& contents, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// Everything under the folder `dir`, by its path from there: a file with its
// contents, a folder (its name ending in '/') with "".  A link is read as
// the file it points to.
std::map<std::string, std::string> folder_contents(const std::string& dir);
void make_dir(const std::string& path);
// Sets the access and modification times of `path` (a link itself, never
// what it points to) to `seconds` since the epoch.
void set_mtime(const std::string& path, int64_t seconds);
// The environment that makes a program see the universal time `when`
// ("YYYY-MM-DD HH:MM:SS", the clock running on from there) in time zone `tz`,
// through libfaketime; file times stay real.
std::vector<std::string> faked_clock(const std::string& when, const std::string& tz);

// `size` bytes of log-like text that differs from seed to seed.
std::string sample_log(size_t size, unsigned seed = 1);
// `size` random bytes from `seed`: data that deflate cannot shrink.
std::string random_bytes(size_t size, unsigned seed);
// zlib's raw deflate of `data` at `level` in one call (window 15, memory
// level 8, default strategy): what zipnt writes on one thread.
std::string raw_deflate(const std::string& data, int level);
// What one whole raw deflate stream inflates to; throws unless it is one.
std::string raw_inflate(const std::string& stream);
// The CRC-32 of `data`.
uint32_t crc_of(const std::string& data);

// The lines of the first block indented by four spaces after the first
// occurrence of `marker` in `text` (a Markdown file's commands), without
// their indentation; none when the marker is not there.
std::vector<std::string> indented_block_after(const std::string& text, const std::string& marker);

}  // namespace testing_support

#endif  // TULSTORE_TESTS_SUPPORT_H_
