/*
 * Builds an archive under a temporary name and moves it into place with one rename. create makes
 * and locks the file and records it in created_; narrow and publish rely on that record, so create
 * must succeed first.
 */
#include "temporary_archive.h"

namespace zipnt {

const char kTemporaryInfix[] = ".zipnt-";

Status TemporaryArchive::create(const ArchivePlace& archive, uint32_t mode) {
  fs::Result r =
      fs::create_beside_in(archive.folder, archive.name, kTemporaryInfix, mode, &file_, &name_);
  if (!r.ok())
    return Status::from_fs(exit_code_for(r, kWriteFailed), archive.path, "cannot create", r);
  // name_ starts with the archive's own name, so cutting that off leaves the suffix to put on the
  // full path.
  const std::string path = archive.path_with(name_.substr(archive.name.size()));
  file_.set_path(path);
  removed_when_gone_ = std::make_unique<fs::CreatedFile>(archive.folder, name_);
  r = fs::lock(file_, fs::LockKind::kExclusive, 0, 0, nullptr);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path, "cannot lock", r);
  r = fs::info(file_, &created_);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path, "cannot stat", r);
  return Status::success();
}

fs::Reach folder_reach(const std::string& path) {
  fs::Folder folder;
  std::string name;
  fs::Reach reach;
  // The list is emptied after a failure, so that a half-filled one is not used.
  if (!fs::open_parent(path, &folder, &name).ok() || !fs::reach_of(folder, name, false, &reach).ok())
    reach.folders.clear();
  return reach;
}

Status TemporaryArchive::narrow(uint32_t allowed) {
  // With mode 0664 and `allowed` 0040, `taken` is 0024 and the file becomes 0640.
  const uint32_t taken = created_.mode & 0066 & ~allowed;
  if (taken == 0) return Status::success();
  const fs::Result r = fs::set_mode(file_, created_.mode & 0777 & ~taken);
  if (!r.ok()) return Status::from_fs(kWriteFailed, path(), "cannot set its permissions", r);
  // Kept in step with the file, so that a second call starts from the bits still set.
  created_.mode &= ~taken;
  return Status::success();
}

Status TemporaryArchive::publish(const ArchivePlace& place, bool replace, const std::string& what,
                                 bool* taken) {
  const std::string& archive = place.path;
  const fs::Folder& folder = place.folder;
  fs::Result r = replace ? fs::rename_replace_in(folder, name_, folder, place.name)
                         : fs::rename_in(folder, name_, folder, place.name);
  if (r.error == fs::Error::kExists) {
    if (taken != nullptr) *taken = true;
    return Status::failure(kEntryExists, archive, "appeared meanwhile; nothing was written");
  }
  if (!r.ok()) return Status::from_fs(exit_code_for(r, kWriteFailed), archive, "cannot " + what, r);
  // Released only once the rename has succeeded: each return above leaves the temporary file to be
  // removed.
  removed_when_gone_->release();
  fs::FileInfo named;
  if (!fs::info_in(folder, place.name, &named).ok() || !fs::same_file(named, created_))
    return Status::failure(kUntrusted, archive,
                           "is not the file written: another process renamed files in its folder "
                           "meanwhile; not taken as written (keep others from writing there)");
  return Status::success();
}

}  // namespace zipnt
