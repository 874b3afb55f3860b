// Descriptors, created files and whole reads and writes.
#ifndef ZIPNT_FILE_H_
#define ZIPNT_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zipnt {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file we created, removed when it goes out of scope unless released.
class CreatedFile {
 public:
  CreatedFile() = default;
  explicit CreatedFile(std::string path) : path_(std::move(path)) {}
  ~CreatedFile();
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Writes all of `size` bytes at `offset`; false with errno set otherwise
// (ENOSPC for a short write).
bool pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

// Reads exactly `size` bytes at `offset`; false with errno set otherwise
// (0 at end of file).
bool pread_all(int fd, void* data, size_t size, uint64_t offset);

// Syncs a file and reports failure with errno set.
bool sync_file(int fd);

// Syncs the folder holding `path`.
bool sync_dir_of(const std::string& path);

std::string base_name(const std::string& path);

}  // namespace zipnt

#endif  // ZIPNT_FILE_H_
