/*
 * Each write goes first to the shared call log as one line, then whole into a list that readers
 * copy under the lock.
 */
#include "fakes/RecordingLogSink.h"

namespace tolvar::fakes {

void RecordingLogSink::write(platform::LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
  const std::string levelName = level == platform::LogLevel::info ? "info" : "error";
  log_.record("log." + levelName + " " + std::string(message));
  // Taken only after the call log has its line, so this mutex guards just the entries.
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{level, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<RecordingLogSink::Entry> RecordingLogSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace tolvar::fakes
