#include "EntryPoint/Session/ControlFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "EntryPoint/Session/FileDescriptor.h"
#include "EntryPoint/Session/StopRequestScanner.h"

namespace tolvar {

namespace {

// A supervisor's stop request is a few bytes; anything larger is not one.
constexpr std::size_t kLargestStopRequest = 1 << 20;

// ISO 8601 internet date-time in UTC with whole seconds, e.g. 2025-03-01T14:05:09Z.
std::string internetDateTimeNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::string controlDocument(std::string_view status, std::int64_t durationSec,
                            const std::optional<std::string>& systemPath,
                            const std::optional<std::string>& micPath) {
  // nlohmann's objects keep their keys sorted.
  nlohmann::json document = {
      {"pid", static_cast<std::int32_t>(::getpid())},
      {"startedAt", internetDateTimeNow()},
      {"durationSec", durationSec},
      {"status", status},
  };
  if (systemPath) document["systemAudioPath"] = *systemPath;
  if (micPath) document["micPath"] = *micPath;
  // A path that is not valid UTF-8 is written with U+FFFD in place of its bad
  // bytes rather than leaving the supervisor without a status.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

void writeControlFile(const std::optional<std::string>& controlPath, std::string_view status,
                      std::int64_t durationSec, const std::optional<std::string>& systemPath,
                      const std::optional<std::string>& micPath) {
  if (!controlPath) return;
  const std::string document = controlDocument(status, durationSec, systemPath, micPath);
  if (const auto file = FileDescriptor::openRegularFile(*controlPath, O_WRONLY | O_CREAT)) {
    file->replaceContent(document);
  }
}

bool controlFileRequestsStop(const std::optional<std::string>& controlPath) {
  if (!controlPath) return false;
  const auto file = FileDescriptor::openRegularFile(*controlPath, O_RDONLY);
  if (!file) return false;
  const auto document = file->readAll(kLargestStopRequest);
  return document && isStopRequest(*document);
}

}  // namespace tolvar
