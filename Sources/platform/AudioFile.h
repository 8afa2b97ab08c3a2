#pragma once

#include "platform/AudioPCMBuffer.h"

namespace tolvar::platform {

// A file open for writing; it is closed and complete once the last owner lets it go.
class AudioFile {
 public:
  virtual ~AudioFile() = default;
  // Appends the buffer; throws PlatformError when it cannot.
  virtual void write(const AudioPCMBuffer& buffer) = 0;
};

}  // namespace tolvar::platform
