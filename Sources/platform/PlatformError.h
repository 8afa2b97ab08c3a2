#pragma once

#include <stdexcept>
#include <string>

namespace tolvar::platform {

// An error reported by a platform service. The core passes it on unchanged;
// what() is the user-facing (localised) description.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string domain, long code, const std::string& description);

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
