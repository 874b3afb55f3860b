#include "zipnt_windows_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "little_endian.h"
#include "zip_format.h"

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
  // A server of the prefix that is still going away (after a stop, or a
  // killed run's) makes "wineserver -p" fail now and then on a loaded
  // machine: it is asked to go and the start tried again, a few times.
  for (int attempt = 1;; ++attempt) {
    if (testing_support::wait_for(testing_support::start({"wineserver", "-p"}, quiet)) == 0) break;
    if (attempt == 5) return "wineserver -p failed 5 times";
    testing_support::wait_for(testing_support::start({"wineserver", "-k"}, quiet));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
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

bool read_entries(const std::string& bytes, std::vector<Entry>* entries) {
  using namespace zipnt;
  entries->clear();
  const unsigned char* z = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < kEndRecordSize || le32(z + bytes.size() - kEndRecordSize) != kEndRecord)
    return false;
  const unsigned char* end = z + bytes.size() - kEndRecordSize;
  const size_t count = le16(end + end_record::kEntries);
  const size_t cd = le32(end + end_record::kDirectoryOffset);
  const size_t end_at = bytes.size() - kEndRecordSize;
  size_t at = cd;
  for (size_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > end_at || le32(z + at) != kCentralHeader) return false;
    const unsigned char* h = z + at;
    Entry e;
    e.made_by = le16(h + central::kMadeBy);
    e.flags = le16(h + central::kFlags);
    e.method = le16(h + central::kMethod);
    e.dos_time = le16(h + central::kTime);
    e.dos_date = le16(h + central::kDate);
    e.crc = le32(h + central::kCrc);
    e.compressed_size = le32(h + central::kCompressedSize);
    e.size = le32(h + central::kSize);
    const size_t name = le16(h + central::kNameLength), extra = le16(h + central::kExtraLength),
                 comment = le16(h + central::kCommentLength);
    e.external = le32(h + central::kExternalAttributes);
    const size_t local_at = le32(h + central::kLocalHeaderOffset);
    if (at + kCentralHeaderSize + name + extra + comment > end_at) return false;
    e.name = bytes.substr(at + kCentralHeaderSize, name);
    e.extra = bytes.substr(at + kCentralHeaderSize + name, extra);
    at += kCentralHeaderSize + name + extra + comment;
    if (local_at + kLocalHeaderSize > cd || le32(z + local_at) != kLocalHeader) return false;
    const unsigned char* l = z + local_at;
    const size_t data =
        local_at + kLocalHeaderSize + le16(l + local::kNameLength) + le16(l + local::kExtraLength);
    if (data + e.compressed_size > cd) return false;
    e.data = bytes.substr(data, static_cast<size_t>(e.compressed_size));
    entries->push_back(std::move(e));
  }
  return true;
}

}  // namespace windows_support
