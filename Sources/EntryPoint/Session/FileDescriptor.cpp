#include "EntryPoint/Session/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvar {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

FileDescriptor::~FileDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<FileDescriptor> FileDescriptor::openRegularFile(const std::string& path, int flags) {
  const int descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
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

bool FileDescriptor::replaceContent(std::string_view bytes) const {
  // The space is reserved first and the old content is overwritten in place,
  // then cut to length: on a full disk or past a file-size limit nothing is
  // touched and the last document stays readable. (Emptying the file first
  // would lose it whenever the write then failed.)
  const auto length = static_cast<off_t>(bytes.size());
  if (length > 0 && ::posix_fallocate(descriptor_, 0, length) != 0) return false;
  off_t offset = 0;
  while (!bytes.empty()) {
    const ssize_t count = ::pwrite(descriptor_, bytes.data(), bytes.size(), offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
    offset += count;
  }
  return ::ftruncate(descriptor_, offset) == 0;
}

}  // namespace tolvar
