/*
 * Creates the temporary file, arranges its removal, then locks it.
 */
#include "temporary_archive.h"

namespace zipnt {

const char kTemporaryInfix[] = ".zipnt-";

Status TemporaryArchive::create(const std::string& archive, uint32_t mode) {
  std::string path;
  fs::Result r = fs::create_beside(archive, kTemporaryInfix, mode, &file_, &path);
  if (!r.ok()) return Status::from_fs(exit_code_for(r, kWriteFailed), archive, "cannot create", r);
  // Set before the lock is tried, so that a failed lock still removes the file when this object
  // goes.
  removed_when_gone_ = std::make_unique<fs::CreatedFile>(path);
  r = fs::lock(file_, fs::LockKind::kExclusive, 0, 0, nullptr);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path, "cannot lock", r);
  return Status::success();
}

}  // namespace zipnt
