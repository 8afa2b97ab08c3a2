#pragma once

#include "platform/PlatformError.h"

namespace tolvar::platform {

// Told, on any thread, when a stream stops because of an error.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(const PlatformError& error) = 0;
};

}  // namespace tolvar::platform
