#include "EntryPoint/Session/ControlFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "EntryPoint/Session/FileDescriptor.h"
#include "EntryPoint/Session/FilledFileCreation.h"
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

// The supervisor may read the file at any moment, so it always holds one
// whole document followed by nothing but white space, which JSON allows:
//  1. room for a longer document is made by appending white space to the
//     old one (no fallocate: many filesystems lack it), so on a full disk
//     the old document stays;
//  2. the new document goes to the start in one write, padded with white
//     space to the file's length, so no tail of the old one shows;
//  3. the file is cut to the document: the padding goes, and so does
//     whatever the supervisor may have written past it meanwhile.
// Content longer than any document of either side is not padded over: it
// was no document before the rewrite either.
void rewriteInPlace(const FileDescriptor& file, std::string document) {
  const auto onDisk = file.size();
  if (!onDisk) return;
  const std::size_t length = document.size();
  if (*onDisk < length && !file.writeAt(*onDisk, std::string(length - *onDisk, ' '))) return;
  if (*onDisk > length && *onDisk <= kLargestStopRequest) document.append(*onDisk - length, ' ');
  if (file.writeAt(0, document)) file.truncate(length);
}

}  // namespace

void writeControlFile(const std::optional<std::string>& controlPath, std::string_view status,
                      std::int64_t durationSec, const std::optional<std::string>& systemPath,
                      const std::optional<std::string>& micPath) {
  if (!controlPath) return;
  const std::string document = controlDocument(status, durationSec, systemPath, micPath);
  if (const auto file = FileDescriptor::openRegularFile(*controlPath, O_WRONLY)) {
    rewriteInPlace(*file, document);
    return;
  }
  if (createFilledFile(*controlPath, document) != FileCreation::notLinked) return;
  // Made meanwhile by the supervisor, a symbolic link to a file still to be
  // made, or a filesystem without links.
  if (const auto file = FileDescriptor::openRegularFile(*controlPath, O_WRONLY | O_CREAT)) {
    rewriteInPlace(*file, document);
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
