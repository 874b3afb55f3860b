#include "zipnt_windows_support.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace windows_support {

void WineEnvironment::SetUp() {
  for (const std::string& exe : programs_)
    ASSERT_TRUE(testing_support::exists(exe))
        << exe << " is missing: build it first with "
        << "cmake --preset windows && cmake --build --preset windows";
  ASSERT_EQ(Wine::start(prefix_), "");
}

using testing_support::exists;
using testing_support::make_dir;

std::string Wine::prefix_;

std::vector<std::string> Wine::env() {
  return {"WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
}

std::string Wine::start(const std::string& prefix) {
  prefix_ = prefix;
  if (!exists(prefix)) make_dir(prefix);
  // The server and the prefix's first run get /dev/null for their output:
  // wine's background processes would otherwise hold the pipes of the runs
  // a test captures.
  const RunOptions quiet{"", env(), ""};
  if (testing_support::wait_for(testing_support::start({"wineserver", "-p"}, quiet)) != 0)
    return "wineserver -p failed";
  if (testing_support::wait_for(
          testing_support::start({"setarch", "-R", "wine", "cmd", "/c", "exit"}, quiet)) != 0)
    return "wine cmd /c exit failed in " + prefix;
  return "";
}

void Wine::stop() {
  testing_support::wait_for(testing_support::start({"wineserver", "-k"}, {"", env(), ""}));
}

namespace {

// Wine maps its shared user data at a fixed address; now and then, with
// the address space laid out at random, something else is there first and
// the process ends at once with status 1 ("failed to map the shared user
// data", only said when WINEDEBUG lets errors through).  Without
// randomisation (setarch -R, which the wine processes it starts inherit)
// the layout is the same every time.
std::vector<std::string> wine_argv(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setarch", "-R", "wine", exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunOptions under_wine(RunOptions options) {
  std::vector<std::string> env = Wine::env();
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = env;
  return options;
}

}  // namespace

RunResult Wine::run(const std::string& exe, const std::vector<std::string>& args, RunOptions options) {
  return testing_support::run(wine_argv(exe, args), under_wine(std::move(options)));
}

pid_t Wine::start_program(const std::string& exe, const std::vector<std::string>& args,
                          RunOptions options) {
  return testing_support::start(wine_argv(exe, args), under_wine(std::move(options)));
}

std::string dos_path(const std::string& unix_path) {
  std::string p = unix_path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return "Z:" + p;
}

std::string without_cr(std::string s) {
  std::string::size_type at;
  while ((at = s.find('\r')) != std::string::npos) s.erase(at, 1);
  return s;
}

namespace {

uint64_t le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

bool read_entries(const std::string& bytes, std::vector<Entry>* entries) {
  entries->clear();
  if (bytes.size() < 22 || le(bytes, bytes.size() - 22, 4) != 0x06054b50) return false;
  const size_t end = bytes.size() - 22;
  const uint64_t count = le(bytes, end + 10, 2), cd = le(bytes, end + 16, 4);
  size_t at = static_cast<size_t>(cd);
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > end || le(bytes, at, 4) != 0x02014b50) return false;
    Entry e;
    e.made_by = static_cast<uint16_t>(le(bytes, at + 4, 2));
    e.flags = static_cast<uint16_t>(le(bytes, at + 8, 2));
    e.method = static_cast<uint16_t>(le(bytes, at + 10, 2));
    e.dos_time = static_cast<uint16_t>(le(bytes, at + 12, 2));
    e.dos_date = static_cast<uint16_t>(le(bytes, at + 14, 2));
    e.crc = static_cast<uint32_t>(le(bytes, at + 16, 4));
    e.compressed_size = le(bytes, at + 20, 4);
    e.size = le(bytes, at + 24, 4);
    const size_t name = le(bytes, at + 28, 2), extra = le(bytes, at + 30, 2),
                 comment = le(bytes, at + 32, 2);
    e.external = static_cast<uint32_t>(le(bytes, at + 38, 4));
    const size_t local = static_cast<size_t>(le(bytes, at + 42, 4));
    if (at + 46 + name + extra + comment > end) return false;
    e.name = bytes.substr(at + 46, name);
    e.extra = bytes.substr(at + 46 + name, extra);
    at += 46 + name + extra + comment;
    if (local + 30 > cd || le(bytes, local, 4) != 0x04034b50) return false;
    const size_t data = local + 30 + le(bytes, local + 26, 2) + le(bytes, local + 28, 2);
    if (data + e.compressed_size > cd) return false;
    e.data = bytes.substr(data, static_cast<size_t>(e.compressed_size));
    entries->push_back(std::move(e));
  }
  return true;
}

void set_mtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace windows_support
