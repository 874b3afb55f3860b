// Running a command on Windows: CreateProcessW with a command line quoted
// so that the C runtime's parser (CommandLineToArgvW's rules) gives the
// program back exactly our arguments.  The program is found on PATH by us,
// not by CreateProcessW, which would look in the current folder first.  It
// runs in a job that is killed when our handle to it closes, so that it dies
// with us.  Handles we open are not inheritable; the standard ones are.
#include <windows.h>

#include "fs.h"
#include "run_command.h"
#include "text_win32.h"

namespace zipnt {

namespace {

// `arg` quoted for the command line: backslashes are literal except before a
// quote (or the closing one), where each is doubled and the quote escaped.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

bool is_file(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program `name` names: as given when it holds a folder part, else the
// first match in the folders of PATH; ".exe" is tried after a name without
// an extension.  Empty when there is none.
std::wstring find_program(const std::wstring& name) {
  const bool has_extension = name.find(L'.', name.find_last_of(L"\\/:") + 1) != std::wstring::npos;
  auto existing = [&](const std::wstring& path) -> std::wstring {
    if (is_file(path)) return path;
    if (!has_extension && is_file(path + L".exe")) return path + L".exe";
    return L"";
  };
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return existing(name);
  std::wstring path(32767, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", &path[0], static_cast<DWORD>(path.size())));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    std::wstring found = existing(folder + name);
    if (!found.empty()) return found;
  }
  return L"";
}

std::string system_text(DWORD code) {
  return fs::describe(fs::Result{fs::Error::kOther, static_cast<int>(code)});
}

// A job whose processes are killed when its last handle closes.
HANDLE kill_on_close_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

// `held` is not handed on: a Windows lock belongs to the handle and the
// process that took it, so an inherited handle would not keep it, and the
// job already ends the command with us.
CommandOutcome run_command(const std::vector<std::string>& argv, const fs::File& /*held*/,
                           const std::string& variable_name, const std::string& held_id) {
  std::wstring wide_name, line;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::wstring w;
    if (!text::widen(argv[i], &w))
      return {kCommandNotRun, "cannot run: " + system_text(::GetLastError())};
    if (i == 0)
      wide_name = w;
    else
      line += L' ';
    line += quoted(w);
  }
  // Ours too from now on, which changes nothing: we only wait for the
  // command, which inherits our environment.
  std::wstring name, value;
  if (!text::widen(variable_name, &name) || !text::widen(held_id, &value) ||
      !::SetEnvironmentVariableW(name.c_str(), value.c_str()))
    return {kCommandNotRun, "cannot run: " + system_text(::GetLastError())};
  const std::wstring program = find_program(wide_name);
  if (program.empty())
    return {kCommandNotFound, "cannot run: " + system_text(ERROR_FILE_NOT_FOUND)};
  HANDLE job = kill_on_close_job();
  if (job == nullptr) return {kCommandNotRun, "cannot run: " + system_text(::GetLastError())};
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                        nullptr, nullptr, &startup, &process)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(job);
    return {err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? kCommandNotFound
                                                                       : kCommandNotRun,
            "cannot run: " + system_text(err)};
  }
  CommandOutcome outcome;
  if (!::AssignProcessToJobObject(job, process.hProcess)) {
    outcome = {kCommandNotRun, "cannot run: " + system_text(::GetLastError())};
    ::TerminateProcess(process.hProcess, static_cast<UINT>(kCommandNotRun));
  } else {
    ::ResumeThread(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    outcome.status = static_cast<int>(code);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(job);
  return outcome;
}

void let_go_of_inherited_hold(const std::string& /*name*/,
                              const std::function<std::string(const fs::FileInfo&)>& /*held_id*/) {}

}  // namespace zipnt
