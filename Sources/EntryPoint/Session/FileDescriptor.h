#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// An open POSIX file descriptor of a regular file, closed when the last owner
// lets go. Opening never blocks: FIFOs and devices are refused, not waited on.
class FileDescriptor {
 public:
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  // `path` opened with `flags` (O_RDONLY or O_WRONLY | O_CREAT, ...), or
  // nothing when it cannot be opened or is not a regular file.
  static std::optional<FileDescriptor> openRegularFile(const std::string& path, int flags);

  // At most `limit` bytes from the current position; nothing on a read error
  // or when more than `limit` bytes remain.
  std::optional<std::string> readAll(std::size_t limit) const;
  // Replaces the whole content with `bytes`; when there is no room for them
  // (a full disk, a file-size limit) the old content stays as it was. False
  // on any failure.
  bool replaceContent(std::string_view bytes) const;

 private:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}

  int descriptor_;
};

}  // namespace tolvar
