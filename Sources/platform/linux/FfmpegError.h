#pragma once

#include <string>

#include "platform/PlatformError.h"

namespace tolvar::linuxbackend {

// An FFmpeg error code as a platform error whose text is `what`, a colon and
// FFmpeg's own wording, e.g. "Cannot open /x.m4a for writing: Permission denied".
platform::PlatformError ffmpegError(const std::string& what, int code);

}  // namespace tolvar::linuxbackend
