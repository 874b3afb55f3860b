/*
 * Gives tests temporary folders, child processes with captured output, a small tmpfs to work in,
 * file helpers, repeatable sample data and raw deflate streams. Command runs meet in spawn: run
 * feeds and drains its pipes through pump and then reaps it with wait_for, while start leaves the
 * reaping to the caller. Other helpers here only build argument lists or environment changes to
 * hand to those runners. Most failures are thrown as std::runtime_error, but a command that cannot
 * be started shows up as an exit status instead.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Callback for nftw in ~TempDir. A nonzero return stops the walk, so the first entry that cannot
// be removed leaves the remaining ones in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::chmod(path, 0700);
  return ::remove(path);
}

// Applies changes in order to a copy of this process's environment, keyed by variable name, so a
// later change to the same name wins. "TZ=UTC" sets TZ, "TZ=" sets it to an empty value, and a
// bare "TZ" removes it.
std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An entry without '=' makes find return npos, and substr then takes the whole entry as the
    // key.
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& change : changes) {
    std::string::size_type eq = change.find('=');
    if (eq == std::string::npos)
      vars.erase(change);
    else
      vars[change.substr(0, eq)] = change;
  }
  std::vector<std::string> result;
  for (const auto& kv : vars) result.push_back(kv.second);
  return result;
}

// Feeds `input` to `in_fd` and collects `out_fd` and `err_fd` until both end.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, RunResult* result) {
  size_t written = 0;
  // Closing at once gives the child end of file on its standard input; otherwise a program that
  // reads to the end would wait forever.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // Each descriptor becomes -1 once closed, and the loop ends when all three are. Output ends only
  // when every process holding the write end has closed it, so a background grandchild that keeps
  // it open also keeps this waiting.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    // poll skips entries with a negative descriptor and sets their revents to 0, so closed streams
    // can stay in the array at fixed positions.
    struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // returning 0 is what marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result->out : result->err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
}

}  // namespace

// An empty base selects TMPDIR, or /tmp when that is unset or empty. A given base must already
// exist, since mkdtemp creates just the last component.
TempDir::TempDir(const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = root + "/tulstore-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable copy ending in a null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) fail("mkdtemp " + pattern);
  path_ = buffer.data();
}

// FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed;
// FTW_PHYS keeps the walk from following symbolic links out of the tree. The result is ignored, so
// a failed cleanup goes unreported.
TempDir::~TempDir() { ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

namespace {

// Forks a child that takes `in`, `out` and `err` as its standard streams,
// moves to options.cwd and runs argv with the merged environment.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int in, int out,
            int err) {
  std::vector<std::string> env = merged_environment(options.env);
  // These arrays point into the strings of argv and env, which must stay unchanged until the exec.
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child can report trouble only by its exit status: 126 when the folder cannot be entered,
    // 127 when the exec fails. A caller cannot tell these from the same codes returned by the
    // program itself.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // execvpe looks argv[0] up on the PATH of the new environment.
    std::string path = "PATH=/usr/bin:/bin";
    // The exec call searches the PATH of the calling process, not the one in c_env, so the child
    // first sets its own to match. If the merged environment has no PATH, the default above is
    // used for the search.
    for (const std::string& e : env)
      if (e.compare(0, 5, "PATH=") == 0) path = e;
    ::setenv("PATH", path.c_str() + 5, 1);
    ::execvpe(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child from inheriting the parent's pipe ends; a child holding the write
  // end of its own input would never see it end. The copies made by dup2 do not carry the flag and
  // survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    fail("pipe");
  // The child's ends are closed here right after the fork, because an open write end in this
  // process would keep pump from ever seeing end of file.
  pid_t pid = spawn(argv, options, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  // The pipes are drained before waiting: a child blocked on a full pipe would never exit. pump
  // also closes the three remaining ends.
  pump(in[1], options.input, out[0], err[0], &result);
  result.exit_code = wait_for(pid);
  return result;
}

// LC_ALL overrides LANG and the other LC_ variables, and the bare "LANGUAGE" removes that
// variable. Both are appended last, so they win over entries already in options.env.
RunOptions in_utf8_locale(RunOptions options) {
  for (const char* change : {"LC_ALL=C.UTF-8", "LANGUAGE"}) options.env.push_back(change);
  return options;
}

// Each command writes the member's bytes to standard output, so the results can be compared
// through RunResult::out. In the Python case, sys.argv[1] is the archive and sys.argv[2] the
// member.
std::vector<std::vector<std::string>> peer_extractors(const std::string& zip,
                                                      const std::string& name) {
  return {
      {"unzip", "-p", zip, name},
      {"7z", "e", "-so", zip, name},
      {"bsdtar", "-xOf", zip, name},
      {"python3", "-c",
       "import sys, zipfile\n"
       "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n",
       zip, name},
  };
}

// Returns without waiting, so the caller must pass the pid to wait_for to reap the child. All
// three streams are /dev/null, and options.input is not used.
pid_t start(const std::vector<std::string>& argv, const RunOptions& options) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) fail("open /dev/null");
  pid_t pid = spawn(argv, options, null, null, null);
  ::close(null);
  return pid;
}

int wait_for(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  // A child killed by a signal gets the shell's style of status: signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Exit status and message of the tmpfs script when it cannot do its part.
const int kTmpfsSetupFailed = 125;
// Both values are repeated as literals in the script's fail function and must change together with
// it.
const char kTmpfsSetupMessage[] = "run_with_tmpfs: ";

// Mounts a tmpfs of $3 KiB on $1, with $2 (an empty folder beside it) bound
// to the folder underneath, copies the folder in, runs the rest of the
// arguments in the working folder the script started in, and copies the
// tmpfs back out.
//
// The folder holding both is first bound onto itself and made private, and
// everything is mounted inside that: a namespace made with the propagation
// of its mounts unchanged (in a chroot whose root is no mount point, which
// unshare cannot make private) may share its mounts with the system's, and
// this way nothing of ours reaches them.  That bind is unmounted on the way out,
// which takes its copy, if one was propagated, out of the system's mounts.
const char kTmpfsScript[] =
    "mp=$1 under=$2 kib=$3; shift 3; here=$(pwd -P); top=$(dirname \"$mp\")\n"
    "fail() { echo \"run_with_tmpfs: $1\" >&2; exit 125; }\n"
    "mount --bind \"$top\" \"$top\" || fail \"cannot bind $top onto itself\"\n"
    "trap 'cd / && umount -R \"$top\"' EXIT\n"
    "mount --make-private \"$top\" || fail \"cannot make $top private\"\n"
    "mount --bind \"$mp\" \"$under\" || fail \"cannot bind $mp\"\n"
    "mount -t tmpfs -o \"size=${kib}k\" tmpfs \"$mp\" || fail \"cannot mount a tmpfs on $mp\"\n"
    "chmod --reference=\"$under\" \"$mp\" && chown --reference=\"$under\" \"$mp\" &&\n"
    "  cp -a \"$under\"/. \"$mp\"/ || fail \"cannot copy $mp into the tmpfs\"\n"
    "cd \"$here\" || fail \"cannot enter $here\"\n"
    "\"$@\"; rc=$?\n"
    "cd / && find \"$under\" -mindepth 1 -delete && cp -a \"$mp\"/. \"$under\"/ ||\n"
    "  fail \"cannot copy the tmpfs back to $mp\"\n"
    "exit $rc\n";

// Runs kTmpfsScript in the namespace made by `way`.
RunResult run_tmpfs_script(const std::vector<std::string>& way, const std::string& mount_point,
                           const std::string& under, size_t kib,
                           const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> command = way;
  // With sh -c, the word after the script becomes $0, so mount_point, under and kib arrive as $1
  // to $3. The script shifts those away, leaving argv as "$@".
  for (const std::string& a : {std::string("sh"), std::string("-c"), std::string(kTmpfsScript),
                               std::string("run_with_tmpfs"), mount_point, under,
                               std::to_string(kib)})
    command.push_back(a);
  command.insert(command.end(), argv.begin(), argv.end());
  return run(command, options);
}

// The command that gives a private mount namespace in which a tmpfs can be
// mounted, found once by trying each way in turn: as root a mount namespace
// of its own, made private by unshare where the root is a mount point and
// left as it is where not (a plain chroot); otherwise one owned by a user
// namespace of our own (which a chroot refuses).
const std::vector<std::string>& mount_namespace() {
  // Only a success is remembered; after a failure the next call probes again.
  static std::vector<std::string> chosen;
  if (!chosen.empty()) return chosen;
  std::vector<std::vector<std::string>> ways = {{"unshare", "-rm"}};
  if (::geteuid() == 0)
    ways.insert(ways.begin(),
                {{"unshare", "-m"}, {"unshare", "-m", "--propagation", "unchanged"}});
  std::string failures;
  for (const auto& way : ways) {
    TempDir probe;
    make_dir(probe / "mp");
    make_dir(probe / "under");
    // The probe runs the whole script with a trivial command, so a way is chosen only if mounting,
    // copying in and copying back all work.
    RunResult r = run_tmpfs_script(way, probe / "mp", probe / "under", 64, {"true"}, {});
    if (r.exit_code == 0) return chosen = way;
    for (const std::string& a : way) failures += (a == way[0] ? "\n  " : " ") + a;
    failures += ": " + r.err;
  }
  throw std::runtime_error("cannot mount a tmpfs in a private mount namespace:" + failures);
}

}  // namespace

RunResult run_with_tmpfs(const std::string& mount_point, size_t kib,
                         const std::vector<std::string>& argv, const RunOptions& options) {
  const std::vector<std::string>& way = mount_namespace();
  // The folder is made beside the mount point because the script makes just their common parent
  // private. Use an absolute mount_point when options.cwd is set, as the script resolves it after
  // changing to that folder.
  TempDir under(mount_point + "/..");
  RunResult r = run_tmpfs_script(way, mount_point, under.path(), kib, argv, options);
  // Both signs are required, since the command under test may itself exit with 125.
  if (r.exit_code == kTmpfsSetupFailed && r.err.find(kTmpfsSetupMessage) != std::string::npos)
    throw std::runtime_error(r.err);
  return r;
}

// For a full disk, output goes to /dev/full, where writes fail with ENOSPC. Otherwise it goes to a
// pipe whose read end is already closed. There subprocess reports death by signal as a negative
// number, which is turned into wait_for's form: -13 becomes 128 + 13 = 141.
std::vector<std::string> with_dead_output(DeadOutput dead, const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped =
      dead == DeadOutput::kFullDisk
          ? std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"}
          : std::vector<std::string>{"python3", "-c",
                                     "import os, subprocess, sys\n"
                                     "r, w = os.pipe()\n"
                                     "os.close(r)\n"
                                     "rc = subprocess.call(sys.argv[1:], stdout=w)\n"
                                     "sys.exit(128 - rc if rc < 0 else rc)\n"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Replaces existing contents. The mode, reduced by the umask, counts only when the file is
// created; an existing file keeps its own.
void write_file(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  // write may accept fewer bytes than asked, so the loop continues from where it stopped.
  for (size_t done = 0; done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) fail("write " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("read " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) fail("opendir " + path);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting makes the result comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Folders get a key ending in "/" with an empty value, so empty ones are recorded too: a folder
// "a" holding "b" gives "a/" and "a/b". A symbolic link to a folder is not descended into, because
// lstat does not report it as a folder.
void add_contents(const std::string& dir, const std::string& prefix,
                  std::map<std::string, std::string>* files) {
  for (const std::string& name : list_dir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (*files)[prefix + name + "/"] = "";
      add_contents(path, prefix + name + "/", files);
    } else {
      (*files)[prefix + name] = read_file(path);
    }
  }
}

}  // namespace

std::map<std::string, std::string> folder_contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  add_contents(dir, "", &files);
  return files;
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) fail("mkdir " + path);
}

// Sets the access time as well as the modification time, and changes a symbolic link itself rather
// than its target.
void set_mtime(const std::string& path, int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    fail("utimensat " + path);
}

// Returns entries suited to RunOptions::env. timegm reads the time as UTC whatever tz says, so
// "1970-01-02 00:00:00" gives FAKETIME=@86400; tz affects only the child's TZ.
std::vector<std::string> faked_clock(const std::string& when, const std::string& tz) {
  struct tm tm = {};
  ::strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return {"LD_PRELOAD=" FAKETIME_LIB, "FAKETIME=@" + std::to_string(::timegm(&tm)),
          "FAKETIME_FMT=%s", "NO_FAKE_STAT=1", "TZ=" + tz};
}

std::string sample_log(size_t size, unsigned seed) {
  static const char* const kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  std::string text;
  text.reserve(size + 128);
  unsigned state = seed * 2654435761u + 1;
  for (unsigned line = 0; text.size() < size; ++line) {
    state = state * 1103515245u + 12345u;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "1996-03-05 %02u:%02u:%02u %s worker-%u request %u took %u ms\n",
                  (line / 3600) % 24, (line / 60) % 60, line % 60, kLevels[(state >> 16) % 4],
                  (state >> 8) % 16, state % 100000, (state >> 4) % 977);
    text += buffer;
  }
  // The loop stops after the line that reaches size, so the cut gives the exact length and may end
  // in the middle of a line.
  text.resize(size);
  return text;
}

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  // Keeps the low eight bits of each output. The sequence of mt19937 is fixed by the C++ standard,
  // so a seed gives the same bytes with any library.
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string raw_deflate(const std::string& data, int level) {
  z_stream z = {};
  // Negative window bits select a bare deflate stream, without the zlib header and checksum;
  // raw_inflate must use the same setting.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives room for the worst case, which lets a single Z_FINISH call complete the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish the stream");
  return out;
}

std::string raw_inflate(const std::string& stream) {
  z_stream z = {};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::string out, piece(256 << 10, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  // Each pass yields up to 256 KiB. Truncated input ends the loop too: once inflate can make no
  // progress it returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(&piece[0]);
    z.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(piece, 0, piece.size() - z.avail_out);
  }
  // Bytes left after the end of the stream are rejected as well, so a test notices a stream with
  // the wrong length.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) throw std::runtime_error("not one whole deflate stream");
  return out;
}

uint32_t crc_of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Skips the rest of the marker's line and any unindented lines, then collects lines indented by
// four spaces until one is not; a blank line also ends the block. Only four spaces are stripped,
// so six leave two. The result is empty if the marker or block is absent.
std::vector<std::string> indented_block_after(const std::string& text, const std::string& marker) {
  std::vector<std::string> lines;
  size_t at = text.find(marker);
  if (at == std::string::npos) return lines;
  at = text.find('\n', at);
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t begin = at + 1, end = text.find('\n', begin);
    const std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    at = end;
    if (line.compare(0, 4, "    ") == 0)
      lines.push_back(line.substr(4));
    else if (!lines.empty())
      break;
  }
  return lines;
}

}  // namespace testing_support
