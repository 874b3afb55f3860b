/*
 * Redraws one line on standard error in place, with the percentage and the average speed since
 * construction, until finish() erases it.
 */
#include "progress.h"

#include <cstdio>

#include "printable.h"
#include "std_streams.h"

namespace zipnt {

namespace {

const uint64_t kLargeFile = 16u << 20;
const auto kRedrawEvery = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(bool wanted, std::string name, uint64_t total)
    : shown_(wanted && total >= kLargeFile && process::stderr_is_terminal()),
      name_(text::printable(name)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void Progress::update(uint64_t done) {
  if (!shown_) return;
  auto now = std::chrono::steady_clock::now();
  // As last_ starts equal to start_, work done within 200 ms draws nothing.
  if (now - last_ < kRedrawEvery) return;
  last_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  double rate = seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0;
  // total_ cannot be zero here: shown_ required at least kLargeFile.
  std::fprintf(stderr, "\rzipnt: %s %3u%% %.1f MB/s ", name_.c_str(),
               static_cast<unsigned>(done * 100 / total_), rate);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish() {
  // The destructor calls this again, so a cleared or never drawn line writes no escape codes.
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace zipnt
