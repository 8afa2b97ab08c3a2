/*
 * Forwards each message to the shared sink, adding the level and the logger's stored subsystem and
 * category.
 */
#include "platform/Logging.h"

namespace tolvar::platform {

// The sink must not be null: both log methods dereference it.
Logger::Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category)
    : sink_(std::move(sink)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::info(std::string_view message) const {
  sink_->write(LogLevel::info, subsystem_, category_, message);
}

void Logger::error(std::string_view message) const {
  sink_->write(LogLevel::error, subsystem_, category_, message);
}

}  // namespace tolvar::platform
