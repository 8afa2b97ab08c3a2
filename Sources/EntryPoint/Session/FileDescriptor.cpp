/*
 * Wraps one descriptor under a single owner. Both factories pass the result of open through
 * regularFile, which takes ownership before checking the file type, so a refused descriptor is
 * closed on return. Reading advances the descriptor's own position, while writeAt names its offset
 * and leaves that position alone.
 */
#include "EntryPoint/Session/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvar {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.descriptor_) {
  // Marks the source as empty, so its destructor won't close the descriptor now held here.
  other.descriptor_ = -1;
}

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<FileDescriptor> FileDescriptor::openRegularFile(const std::string& path, int flags) {
  // Without O_NONBLOCK, opening a FIFO would wait for its other end before fstat could refuse it.
  return regularFile(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
}

std::optional<FileDescriptor> FileDescriptor::createUnnamed(const std::string& directory) {
  return regularFile(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
}

std::optional<FileDescriptor> FileDescriptor::regularFile(int descriptor) {
  if (descriptor < 0) return std::nullopt;
  FileDescriptor file(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return file;
}

std::optional<std::string> FileDescriptor::readAll(std::size_t limit) const {
  std::string bytes;
  char chunk[65536];
  while (bytes.size() <= limit) {
    // Allows one byte past the limit to tell a full file from a longer one. With limit 10, a
    // 10-byte file then reads 0 and is returned, while an 11-byte file ends the loop and gives
    // nothing.
    const std::size_t wanted = std::min(sizeof chunk, limit + 1 - bytes.size());
    const ssize_t count = ::read(descriptor_, chunk, wanted);
    if (count == 0) return bytes;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> FileDescriptor::size() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool FileDescriptor::writeAt(std::uint64_t offset, std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t count = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    // A count of zero also fails, since retrying without progress could loop forever.
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return true;
}

bool FileDescriptor::truncate(std::uint64_t length) const {
  return ::ftruncate(descriptor_, static_cast<off_t>(length)) == 0;
}

// Through the descriptor's /proc entry, which an unnamed file has too (its
// other way, AT_EMPTY_PATH, needs CAP_DAC_READ_SEARCH).
bool FileDescriptor::linkAs(const std::string& path) const {
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
  // AT_SYMLINK_FOLLOW links the open file itself, not the symbolic link in /proc.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace tolvar
