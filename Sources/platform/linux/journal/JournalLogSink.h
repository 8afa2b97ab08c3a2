#pragma once

#include "platform/Logging.h"

namespace tolvar::linuxbackend::journal {

// The systemd journal: each entry carries SYSLOG_IDENTIFIER
// "tolvar-audio-capture", PRIORITY info (6) or err (3), and the logger's
// subsystem and category as the fields SUBSYSTEM and CATEGORY. Safe on any
// thread; when no journal is reachable the entry is dropped silently.
class JournalLogSink final : public platform::LogSink {
 public:
  void write(platform::LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;
};

}  // namespace tolvar::linuxbackend::journal
