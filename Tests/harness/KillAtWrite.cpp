// Loaded into the binary under test (LD_PRELOAD): kills the process with
// SIGKILL as its Nth gathered write (pwritev) to one file begins, counted
// over all its threads. strace can inject a kill at the Nth call too, but it counts
// each thread apart, and the writer's queue moves between threads.
//
//   TOLVAR_KILL_PATH  the file, as the process names it
//   TOLVAR_KILL_AT    N, from 1
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> writesSeen{0};

bool isTheFile(int fd) {
  const char* path = std::getenv("TOLVAR_KILL_PATH");
  if (!path) return false;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length >= 0 && std::strncmp(target, path, sizeof target) == 0 &&
         static_cast<std::size_t>(length) == std::strlen(path);
}

void killAtTheChosenWrite(int fd) {
  const char* at = std::getenv("TOLVAR_KILL_AT");
  if (at && isTheFile(fd) && ++writesSeen == std::atol(at)) ::kill(::getpid(), SIGKILL);
}

}  // namespace

extern "C" ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) {
  using Call = ssize_t (*)(int, const iovec*, int, off_t);
  static const auto next = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "pwritev"));
  killAtTheChosenWrite(fd);
  return next(fd, pieces, count, offset);
}
