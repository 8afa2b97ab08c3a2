#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/LogSink.h"

namespace tolvar::platform {

// A subsystem and category bound to the system log. Copies log to the same
// place; safe to use from any thread.
class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category);

  void info(std::string_view message) const;
  void error(std::string_view message) const;

 private:
  std::shared_ptr<LogSink> sink_;
  std::string subsystem_;
  std::string category_;
};

}  // namespace tolvar::platform
