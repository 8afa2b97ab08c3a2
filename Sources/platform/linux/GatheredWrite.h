#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace tolvar::linuxbackend {

// What writeAllAt wrote: the bytes that reached the file and, when that is
// not all of them, the errno of the call that failed (EIO when one took
// nothing).
struct GatheredWrite {
  std::uint64_t bytes = 0;
  int error = 0;
};

// Writes `pieces` one after the other from `offset` on with as few pwritev
// calls as the system allows: again for what a call left over, and in
// groups when there are more pieces than one call takes. A call that a
// signal interrupts is made again.
GatheredWrite writeAllAt(int fd, std::uint64_t offset, std::vector<iovec> pieces);

}  // namespace tolvar::linuxbackend
