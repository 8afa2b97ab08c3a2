#pragma once

#include <string_view>

#include "platform/LogLevel.h"

namespace tolvar::platform {

// The system log. Safe to call from any thread; a log that cannot be reached
// drops the entry silently.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

}  // namespace tolvar::platform
