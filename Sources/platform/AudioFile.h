#pragma once

#include "platform/AudioPCMBuffer.h"

namespace tolvar::platform {

// A file open for writing; it is closed and complete once the last owner lets it go.
class AudioFile {
 public:
  virtual ~AudioFile() = default;
  // Appends the buffer; throws PlatformError when it cannot. What is on disk
  // then still reads as a valid file holding the buffers written before.
  virtual void write(const AudioPCMBuffer& buffer) = 0;
  // Completes the file and flushes it to the disk, so it survives a power
  // cut; throws PlatformError when that fails. Nothing is written afterwards.
  virtual void finish() = 0;
};

}  // namespace tolvar::platform
