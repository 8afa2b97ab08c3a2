#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/CallLog.h"
#include "platform/Logging.h"

namespace tolvar::fakes {

// A system log that records each entry as "log.info <message>" or
// "log.error <message>" in the shared call log, and keeps the whole entry.
// Safe from any thread.
class RecordingLogSink : public platform::LogSink {
 public:
  struct Entry {
    platform::LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
  };

  explicit RecordingLogSink(CallLog& log) : log_(log) {}

  void write(platform::LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;
  std::vector<Entry> entries() const;

 private:
  CallLog& log_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tolvar::fakes
