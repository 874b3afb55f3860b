// File system steps shared by the POSIX layer and the archiving tool.
#ifndef TULSTORE_FS_POSIX_H_
#define TULSTORE_FS_POSIX_H_

#include <sys/stat.h>

#include <string>

namespace fs_posix {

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
  // Closes now and reports the result, which for a written file may carry
  // the last write error.
  int close();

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

// Renames `from` to `to` only if no file named `to` exists, atomically: no
// moment exists at which a file of that name is replaced or checked for and
// then created.  Uses renameat2(RENAME_NOREPLACE); on a filesystem without it,
// a hard link (which refuses an existing name) followed by removal of the old
// name.  Returns 0, or -1 with errno set (EEXIST when `to` exists, EXDEV when
// the two lie on different filesystems).
int rename_noreplace(const char* from, const char* to);

// The folder part of `path` ("." when it has none).
std::string parent_dir(const std::string& path);

// The last part of `path`, trailing separators ignored ("" for "/").
std::string base_name(const std::string& path);

// Flushes the folder holding `path` to disk, so that a name created or
// removed there survives a power loss.  Returns 0, or -1 with errno set.
int sync_parent_dir(const std::string& path);

// True when both describe the same file (device and inode) with the same size
// and modification time: a file that nobody changed in between.
bool same_file_unchanged(const struct stat& a, const struct stat& b);

}  // namespace fs_posix

#endif  // TULSTORE_FS_POSIX_H_
