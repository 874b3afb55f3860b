// zipnt: stores files in a zip archive, in place and crash-safely.
//
//   zipnt [-m] [-q] [-1..-9] ARCHIVE FILE...   store each FILE
//   zipnt -l ARCHIVE [PATTERN...]              list the entries
//   zipnt -t [-q] [-j N] ARCHIVE [PATTERN...]  test the entries
//   zipnt -p ARCHIVE PATTERN...                write entries to standard output
//   zipnt -F DAMAGED [NEW]                     salvage a damaged archive
//   zipnt -c ARCHIVE COMMAND [ARG...]          run COMMAND with the archive held
//
// Errors are reported as "zipnt: PATH: reason" on standard error; the exit
// statuses are listed in status.h and in --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive.h"
#include "fs.h"
#include "locked_archive.h"
#include "name_rules.h"
#include "printable.h"
#include "process_start.h"
#include "reader.h"
#include "run_command.h"
#include "salvage.h"
#include "status.h"
#include "std_streams.h"
#include "utf8_args.h"
#include "version.h"

namespace {

const char kVersion[] = "zipnt " TULSTORE_VERSION "\n";

const char kHelp[] =
    "Usage: zipnt [-m] [-q] [-1..-9] [-j THREADS] [-w SECONDS] ARCHIVE FILE...\n"
    "       zipnt -l [-w SECONDS] ARCHIVE [PATTERN...]\n"
    "       zipnt -t [-q] [-j THREADS] [-w SECONDS] ARCHIVE [PATTERN...]\n"
    "       zipnt -p [-w SECONDS] ARCHIVE PATTERN...\n"
    "       zipnt -F [-j THREADS] [-w SECONDS] DAMAGED [NEW]\n"
    "       zipnt -c [-w SECONDS] ARCHIVE COMMAND [ARG...]\n"
    "\n"
    "Stores each FILE in the zip archive ARCHIVE as an entry named after the\n"
    "file's base name (\".zip\" is added to an ARCHIVE without an extension).\n"
    "The archive is appended to in place; an update that is interrupted is\n"
    "rolled back by the next zipnt run on the archive.  A FILE whose name is\n"
    "already an entry is refused: nothing is ever replaced.\n"
    "\n"
    "  -m         remove each FILE once the archive holding it is on disk\n"
    "  -q         quiet: no summary lines\n"
    "  -1 .. -9   deflate level (default 6)\n"
    "  -j THREADS compress a large FILE, or -t and -F: check the entries, on\n"
    "             this many threads (default: one per core this process may\n"
    "             use; -j 1: one thread)\n"
    "  -l         list the entries: size, stored size, date, name\n"
    "  -t         read every entry and check its CRC\n"
    "  -p         write the entries each PATTERN picks to standard output\n"
    "  -F         salvage: copy every whole entry of the damaged archive DAMAGED\n"
    "             into the new archive NEW (default: DAMAGED-salvaged.zip);\n"
    "             DAMAGED is only read\n"
    "  -c         run COMMAND (looked up on PATH) while the archive is held\n"
    "             as for reading: no update can change it meanwhile, and an\n"
    "             interrupted one was rolled back first (to copy it whole)\n"
    "  -w SECONDS wait at most this long for another run's lock on the\n"
    "             archive (default 300)\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "A PATTERN picks the entries whose names it matches, as the shell would\n"
    "(*, ?, [...], [!...]; ignoring case on Windows); a name without those\n"
    "characters picks only itself.  Quote it for the shell.  March's logs:\n"
    "  zipnt -p tul2026 \"tul03*.log\" | grep ERROR\n"
    "\n"
    "Exit status:\n"
    "   0  everything asked was done\n"
    "   2  bad command line\n"
    "   3  the archive is damaged, truncated or not a zip archive, or an entry\n"
    "      failed its CRC check\n"
    "   4  an entry of that name is already in the archive\n"
    "   5  a FILE is missing, unreadable or not a regular file, or its name holds\n"
    "      a backslash\n"
    "   6  a FILE changed while it was being stored, or is open for writing by\n"
    "      another process (it is kept)\n"
    "   7  a write failed (disk full, I/O error, standard output of -l, -t, -p),\n"
    "      or -m: a FILE was stored but cannot be removed (it is kept)\n"
    "   8  -l, -t, -p: no entry of that name, or none that a PATTERN matches\n"
    "   9  the archive cannot be opened\n"
    "  10  any other failure\n"
    "  11  another process held the archive's lock for longer than -w allows\n"
    "  12  the archive is refused: it or its journal is a symbolic link, has a\n"
    "      second name or is another user's, the journal is writable by others,\n"
    "      the archive's (or -F's NEW's) folder is writable by others and not\n"
    "      sticky, the file renamed into place was swapped for another, or its\n"
    "      owner is another user, who could not read a FILE\n"
    "  13  -F: some entries of the damaged archive could not be salvaged\n"
    "      (3: none could; 4: NEW exists)\n"
    " 126  -c: COMMAND cannot be started\n"
    " 127  -c: COMMAND is not found\n"
    "With -c, once COMMAND has run, its exit status (128+N when signal N ended it).\n"
    "A status other than 0 means the update was rolled back and every FILE kept,\n"
    "except with -m after the commit: 6 (a FILE opened for writing or changed\n"
    "after it was stored) and 7 (a FILE that cannot be removed) keep that FILE,\n"
    "and the update stands.\n";

enum class Mode { kAdd, kList, kTest, kPrint, kRun, kSalvage };

struct CommandLine {
  Mode mode = Mode::kAdd;
  zipnt::AddOptions add;
  std::vector<std::string> operands;  // the archive, then files, entries or a command
};

// Parses `text` as a whole decimal number from `low` to `high` into *n.
bool parse_number(const std::string& text, long long low, long long high, long long* n) {
  char* end = nullptr;
  errno = 0;
  *n = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0' && *n >= low && *n <= high;
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "%szipnt: %s\nTry 'zipnt --help' for more information.\n",
               process::journal_prefix(2, false), text::printable(problem).c_str());
  return zipnt::kUsage;
}

// "tul1996" names "tul1996.zip"; a name whose last part has a dot is kept.
// The last part is the platform's: after the last '/' (or '\\' on Windows),
// spelt as the system will open it (on Windows "tul." and "tul " are "tul").
std::string archive_name(const std::string& operand) {
  const std::string name = zipnt::system_file_name(operand);
  return fs::base_name(name).find('.') == std::string::npos ? name + ".zip" : name;
}

// Parses options (before the first operand, or "--") of `args` (args[0]
// is the program); returns an exit status for --help, --version and errors,
// or -1 to go on.
int parse(const std::vector<std::string>& args, CommandLine* cl) {
  const size_t argc = args.size();
  int modes = 0;
  size_t i = 1;
  for (; i < argc && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") return std::fputs(kHelp, stdout), zipnt::kOk;
    if (arg == "--version") return std::fputs(kVersion, stdout), zipnt::kOk;
    if (arg[1] == '-') return usage("unknown option " + arg);
    if (arg == "-w") {
      long long seconds = 0;
      if (i + 1 == argc || !parse_number(args[i + 1], 0, 86400, &seconds))
        return usage("-w needs a number of seconds (0 to 86400)");
      cl->add.wait_ms = static_cast<int64_t>(seconds) * 1000;
      ++i;
      continue;
    }
    if (arg == "-j") {
      long long threads = 0;
      if (i + 1 == argc || !parse_number(args[i + 1], 1, 1024, &threads))
        return usage("-j needs a number of threads (1 to 1024)");
      cl->add.threads = static_cast<unsigned>(threads);
      ++i;
      continue;
    }
    for (char c : arg.substr(1)) {
      if (c >= '1' && c <= '9') cl->add.level = c - '0';
      else if (c == 'm') cl->add.move = true;
      else if (c == 'q') cl->add.quiet = true;
      else if (c == 'l') cl->mode = Mode::kList, ++modes;
      else if (c == 't') cl->mode = Mode::kTest, ++modes;
      else if (c == 'p') cl->mode = Mode::kPrint, ++modes;
      else if (c == 'F') cl->mode = Mode::kSalvage, ++modes;
      else if (c == 'c') cl->mode = Mode::kRun, ++modes;
      else return usage(std::string("unknown option -") + c);
    }
  }
  cl->operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (modes > 1) return usage("-l, -t, -p, -c and -F go alone");
  if (cl->mode != Mode::kAdd && cl->add.move) return usage("-m goes with storing only");
  if (cl->operands.empty()) return usage("no archive given");
  if (cl->mode == Mode::kSalvage && cl->operands.size() > 2) return usage("too many operands");
  if (cl->mode == Mode::kPrint && cl->operands.size() < 2) return usage("no entry given");
  if (cl->mode == Mode::kRun && cl->operands.size() < 2) return usage("no command given");
  if (cl->mode == Mode::kAdd && cl->operands.size() < 2) return usage("no file given");
  return -1;
}

// The one rule for standard output, applied once the job is done.  What
// -l, -t, -p, --help and --version write is the product: when it cannot all
// be written (a full disk, a reader that went away) the run fails with
// status 7.  An update's summary lines only inform, and are written after
// its commit: failing them is a warning on standard error, and the status
// stays the job's (-m has removed its sources).  Nothing else flushes
// standard output: a write that failed on the way leaves its bytes
// buffered, so this first flush fails again and says why.
zipnt::Status settle_stdout(bool product, const zipnt::Status& job) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return job;
  std::string what = product ? "cannot write" : "cannot write the summary";
  // errno, or on Windows what the system says (a closed pipe, a full disk:
  // common/std_streams.h), also when an earlier failed write left the C
  // runtime's fflush nothing to fail on.
  const int reason = process::stdout_write_error();
  if (reason != 0) what += std::string(": ") + std::strerror(reason);
  if (!product) {
    zipnt::warn("standard output", what);
    return job;
  }
  return job.ok() ? zipnt::Status::failure(zipnt::kWriteFailed, "standard output", what) : job;
}

}  // namespace

int main(int argc, char** argv) {
  // No file we open may take the number of a closed standard stream; a file
  // size limit fails a write (and the update is rolled back) instead of
  // killing us half way; no dialog waits for a click (common/process_start.h).
  process::prepare_process();
  // Started by a command of `zipnt -c`: the lock it inherited is not ours.
  zipnt::let_go_of_inherited_hold(zipnt::kHeldArchiveVariable, zipnt::held_archive_id);
  CommandLine cl;
  int exit_code = parse(process::utf8_args(argc, argv), &cl);
  if (exit_code == zipnt::kOk) {  // --help, --version
    zipnt::Status status = settle_stdout(true, zipnt::Status::success());
    if (!status.ok()) zipnt::report(status);
    return status.code;
  }
  if (exit_code >= 0) return exit_code;
  // Entries go out byte for byte, "\n" and all.
  if (cl.mode == Mode::kPrint) process::binary_stdout();

  const std::string archive = archive_name(cl.operands[0]);
  const std::vector<std::string> rest(cl.operands.begin() + 1, cl.operands.end());
  zipnt::Status status;
  int command_status = 0;  // -c: the command's, once it was tried
  try {
    switch (cl.mode) {
      case Mode::kAdd:
        cl.add.archive = archive;
        cl.add.files = rest;
        cl.add.progress = true;
        status = zipnt::add_files(cl.add, stdout);
        break;
      case Mode::kList: status = zipnt::list_archive(archive, rest, cl.add.wait_ms, stdout); break;
      case Mode::kTest:
        status = zipnt::test_archive(archive, rest, cl.add.quiet, cl.add.threads, cl.add.wait_ms, stdout);
        break;
      case Mode::kSalvage:
        status = zipnt::salvage(archive, rest.empty() ? zipnt::salvaged_name(archive) : archive_name(rest[0]),
                                cl.add.wait_ms, stdout, cl.add.threads);
        break;
      case Mode::kPrint: status = zipnt::print_entries(archive, rest, cl.add.wait_ms, stdout); break;
      case Mode::kRun:
        status = zipnt::run_holding(archive, rest, cl.add.wait_ms, &command_status);
        break;
    }
  } catch (const std::bad_alloc&) {
    // An update cut short here has been rolled back by its journal.
    status = zipnt::Status::failure(zipnt::kOtherFailure, archive, "out of memory");
  }
  status = settle_stdout(cl.mode != Mode::kAdd, status);
  if (!status.ok()) zipnt::report(status);
  return status.ok() && cl.mode == Mode::kRun ? command_status : status.code;
}
