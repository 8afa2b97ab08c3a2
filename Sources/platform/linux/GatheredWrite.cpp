/*
 * Writes a list of buffers at a file offset, resuming after each short write by trimming its own
 * copy of the list until nothing is left or a call fails.
 */
#include "platform/linux/GatheredWrite.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

namespace tolvar::linuxbackend {

GatheredWrite writeAllAt(int fd, std::uint64_t offset, std::vector<iovec> pieces) {
  GatheredWrite result;
  auto next = pieces.begin();
  while (next != pieces.end()) {
    const int count = static_cast<int>(std::min<std::ptrdiff_t>(pieces.end() - next, IOV_MAX));
    const ssize_t written = ::pwritev(fd, &*next, count, static_cast<off_t>(offset + result.bytes));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      result.error = written < 0 ? errno : EIO;
      return result;
    }
    result.bytes += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    // With pieces of 100 and 50 bytes and 120 written, the first is passed over and the second
    // resumes 20 bytes in with 30 left.
    for (; next != pieces.end() && left >= next->iov_len; ++next) left -= next->iov_len;
    if (next != pieces.end()) {
      next->iov_base = static_cast<std::byte*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return result;
}

}  // namespace tolvar::linuxbackend
