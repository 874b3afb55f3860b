// The progress line shown on a terminal while a large file is stored.
#ifndef ZIPNT_PROGRESS_H_
#define ZIPNT_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace zipnt {

class Progress {
 public:
  // Shows nothing unless `wanted`, standard error is a terminal and the file
  // is large enough for the wait to be noticed.
  Progress(bool wanted, std::string name, uint64_t total);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` bytes of `total` are stored; redraws a few times a second.
  void update(uint64_t done);
  // Clears the line.
  void finish();

 private:
  bool shown_;
  bool drawn_ = false;
  std::string name_;
  uint64_t total_;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace zipnt

#endif  // ZIPNT_PROGRESS_H_
