#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tolvar::testing {

// Sends everything written to a standard stream (through stdio or straight to
// its descriptor) into a temporary file until finish(), which restores the
// stream and returns what was written.
class CapturedStream {
 public:
  explicit CapturedStream(std::FILE* stream)
      : stream_(stream), descriptor_(fileno(stream)), file_(std::tmpfile()) {
    std::fflush(stream_);
    saved_ = dup(descriptor_);
    dup2(fileno(file_), descriptor_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    restore();
    std::fclose(file_);
  }

  std::string finish() {
    restore();
    std::string written;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) written.append(buffer, n);
    return written;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stream_);
    dup2(saved_, descriptor_);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* stream_;
  int descriptor_;
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace tolvar::testing
