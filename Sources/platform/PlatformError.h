#pragma once

#include <stdexcept>
#include <string>

namespace tolvar::platform {

// An error reported by a platform service. The core passes it on unchanged;
// what() is the user-facing (localised) description.
//
// The domain names the table the code comes from, so that a caller can read
// the code: "posix" for errno values, whoever noticed the failure, and the
// library's own name for its numbers (e.g. "pulse.stream", "sndfile").
class PlatformError : public std::runtime_error {
 public:
  static constexpr const char* kPosixDomain = "posix";

  PlatformError(std::string domain, long code, const std::string& description);

  // A failed system call: errno `code` in the posix domain, described as
  // "<what>: <the system's text for code>".
  static PlatformError posix(int code, const std::string& what);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  std::string localizedDescription() const { return what(); }
  // The generic rendering with domain and code, e.g.
  // Error Domain=pulse.stream Code=6 "Connection terminated"
  std::string fullDescription() const;

 private:
  std::string domain_;
  long code_;
};

}  // namespace tolvar::platform
