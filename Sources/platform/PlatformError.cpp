/*
 * Builds errors whose what() is the description alone; fullDescription() adds the domain and code.
 */
#include "platform/PlatformError.h"

#include <system_error>

namespace tolvar::platform {

PlatformError::PlatformError(std::string domain, long code, const std::string& description)
    : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

PlatformError PlatformError::posix(int code, const std::string& what) {
  // For example, code 2 (ENOENT) with "open" gives "open: No such file or directory" on Linux.
  return PlatformError(kPosixDomain, code, what + ": " + std::generic_category().message(code));
}

std::string PlatformError::fullDescription() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + what() + "\"";
}

}  // namespace tolvar::platform
