/*
 * Opens a path's directory and calls fsync on it, throwing with errno on failure.
 */
#include "platform/linux/DirectorySync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/PlatformError.h"

namespace tolvar::linuxbackend {

void syncDirectoryOf(const std::string& path, const std::string& failure) {
  auto directory = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part, so the current directory is synced.
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw platform::PlatformError::posix(errno, failure);
  const int synced = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw platform::PlatformError::posix(error, failure);
}

}  // namespace tolvar::linuxbackend
