/*
 * Turns an FFmpeg code into an error that keeps the number and adds FFmpeg's text, under the
 * domain "ffmpeg".
 */
#include "platform/linux/FfmpegError.h"

extern "C" {
#include <libavutil/error.h>
}

namespace tolvar::linuxbackend {

platform::PlatformError ffmpegError(const std::string& what, int code) {
  char reason[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, reason, sizeof reason);
  return platform::PlatformError("ffmpeg", code, what + ": " + reason);
}

}  // namespace tolvar::linuxbackend
