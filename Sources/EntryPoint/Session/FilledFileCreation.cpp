#include "EntryPoint/Session/FilledFileCreation.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "EntryPoint/Session/FileDescriptor.h"

namespace tolvar {

namespace {

// NFS and many FUSE filesystems have no unnamed files. The process id keeps
// two recorders apart; a name left by a killed process only makes the
// creation fall back (notLinked).
std::string hiddenNameFor(const std::filesystem::path& path) {
  return (path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".new"))
      .string();
}

FileCreation filledAndLinked(const FileDescriptor& file, const std::string& path, std::string_view bytes) {
  if (!file.writeAt(0, bytes)) return FileCreation::noRoom;
  return file.linkAs(path) ? FileCreation::created : FileCreation::notLinked;
}

}  // namespace

FileCreation createFilledFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path name(path);
  const auto directory = name.parent_path().empty() ? std::filesystem::path(".") : name.parent_path();
  if (const auto unnamed = FileDescriptor::createUnnamed(directory.string())) {
    return filledAndLinked(*unnamed, path, bytes);
  }
  const std::string hidden = hiddenNameFor(name);
  const auto file = FileDescriptor::openRegularFile(hidden, O_WRONLY | O_CREAT | O_EXCL);
  if (!file) return FileCreation::notLinked;
  const FileCreation outcome = filledAndLinked(*file, path, bytes);
  ::unlink(hidden.c_str());
  return outcome;
}

}  // namespace tolvar
