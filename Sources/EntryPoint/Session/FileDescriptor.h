#pragma once

#include <cstdint>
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

  // `path` opened with `flags` (O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT, ...),
  // created 0666 less the umask; nothing when it cannot be opened or is not a
  // regular file.
  static std::optional<FileDescriptor> openRegularFile(const std::string& path, int flags);
  // A new file in `directory` that has no name until linkAs() gives it one
  // (O_TMPFILE); nothing when the filesystem has no such files.
  static std::optional<FileDescriptor> createUnnamed(const std::string& directory);

  // At most `limit` bytes from the current position; nothing on a read error
  // or when more than `limit` bytes remain.
  std::optional<std::string> readAll(std::size_t limit) const;
  std::optional<std::uint64_t> size() const;
  // All of `bytes` at `offset`, in one write unless the system takes fewer
  // (then the rest follows). False on any failure, with what was taken left
  // in place.
  bool writeAt(std::uint64_t offset, std::string_view bytes) const;
  bool truncate(std::uint64_t length) const;
  // Gives the file (also) the name `path`, which an unnamed file needs;
  // never replaces a file that is there. False on any failure.
  bool linkAs(const std::string& path) const;

 private:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  static std::optional<FileDescriptor> regularFile(int descriptor);

  int descriptor_;
};

}  // namespace tolvar
