// What fault_calls.cc needs of Win32.  TerminateProcess ends the process
// where it stands, as SIGKILL does; its status is 137, what a shell shows
// for a process killed by SIGKILL.
//
// And what wine cannot make: a junction or symbolic link on a folder's way
// (wine 8 makes none, and shows a Unix link as the folder it leads to).
//   ZIPNT_FAULT_LINK=NAME|OWNER|TARGET
// makes every folder of the walk whose name is NAME be seen as a link
// owned by OWNER (FileInfo::owner: 0 for SYSTEM, Administrators or us, any
// other number for another user) that leads to TARGET.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "fs.h"

[[noreturn]] void die_at_once() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::abort();
}

fs::File::Handle duplicate(const fs::File& file) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file.handle()),
                         ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fs::File::kNone;
  return reinterpret_cast<fs::File::Handle>(copy);
}

namespace {

fs::Calls inner;
std::string link_name, link_target;
uint32_t link_owner = 0;
std::mutex planted_lock;
std::set<fs::File::Handle> planted;  // handles of folders seen as the link, under planted_lock

bool is_planted(const fs::File& f) {
  std::lock_guard<std::mutex> hold(planted_lock);
  return planted.count(f.handle()) != 0;
}

fs::Result p_open_name_in(const fs::Folder& at, const std::string& name, fs::Folder* out) {
  fs::Result r = inner.open_name_in(at, name, out);
  if (r.ok() && fs::base_name(out->path()) == link_name) {
    std::lock_guard<std::mutex> hold(planted_lock);
    planted.insert(out->file().handle());
  }
  return r;
}

fs::Result p_info(const fs::File& f, fs::FileInfo* i) {
  fs::Result r = inner.info(f, i);
  if (r.ok() && is_planted(f)) {
    i->symlink = true;
    i->directory = i->regular = false;
    i->owner = link_owner;
  }
  return r;
}

fs::Result p_read_link(const fs::Folder& link, std::string* target) {
  if (!is_planted(link.file())) return inner.read_link(link, target);
  *target = link_target;
  return fs::Result{};
}

fs::Result p_close(fs::File::Handle h) {
  {
    std::lock_guard<std::mutex> hold(planted_lock);
    planted.erase(h);
  }
  return inner.close(h);
}

}  // namespace

void plant_links(fs::Calls* calls) {
  const char* setting = std::getenv("ZIPNT_FAULT_LINK");
  if (setting == nullptr) return;
  const std::string s = setting;
  const size_t a = s.find('|'), b = a == std::string::npos ? a : s.find('|', a + 1);
  if (b == std::string::npos) return;
  link_name = s.substr(0, a);
  link_owner = static_cast<uint32_t>(std::strtoul(s.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
  link_target = s.substr(b + 1);
  inner = *calls;
  calls->open_name_in = p_open_name_in;
  calls->info = p_info;
  calls->read_link = p_read_link;
  calls->close = p_close;
}
