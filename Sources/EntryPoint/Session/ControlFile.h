#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// The JSON document shared with the supervising application: written by the
// driver, possibly rewritten by the supervisor with a stop request. Neither
// side locks it. Both calls run on the driver's thread, never block (FIFOs and
// devices are left alone) and never report a failure.

// Replaces the whole file with the pid, the current UTC time as "startedAt",
// `durationSec`, `status` and the paths that are present, pretty-printed with
// sorted keys. An existing file is rewritten in place (the supervisor may
// hold it open) and a new one appears filled, so a reader finds a whole
// document at every moment, the last one or this one, on any filesystem;
// one with no room for this one keeps the last. Does nothing when
// `controlPath` is absent; a missing directory or a refused write is skipped
// silently.
void writeControlFile(const std::optional<std::string>& controlPath, std::string_view status,
                      std::int64_t durationSec, const std::optional<std::string>& systemPath,
                      const std::optional<std::string>& micPath);

// True when the file at `controlPath` is a regular file of at most 1 MiB
// holding a stop request (see isStopRequest); false for anything else.
bool controlFileRequestsStop(const std::optional<std::string>& controlPath);

}  // namespace tolvar
