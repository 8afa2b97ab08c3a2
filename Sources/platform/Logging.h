#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tolvar::platform {

enum class LogLevel { info, error };

// The system log. Safe to call from any thread; a log that cannot be reached
// drops the entry silently.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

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
