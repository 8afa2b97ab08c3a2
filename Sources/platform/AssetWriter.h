#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/AssetWriterInput.h"
#include "platform/MediaTime.h"
#include "platform/PlatformError.h"

namespace tolvar::platform {

// Writes one encoded media file. Called only from the recorder's queue, except
// error(), which the finishing completion may read from any thread.
class AssetWriter {
 public:
  virtual ~AssetWriter() = default;
  virtual bool canAddInput(const AssetWriterInput& input) = 0;
  virtual void addInput(std::shared_ptr<AssetWriterInput> input) = 0;
  // Opens the file; false with error() set when it cannot.
  virtual bool startWriting() = 0;
  virtual std::optional<PlatformError> error() = 0;
  // Buffers are placed on the file's timeline relative to this time.
  virtual void startSession(MediaTime sourceTime) = 0;
  // Flushes and finalises the file; the completion runs exactly once, on any
  // thread, after which error() tells whether the file was finalised.
  virtual void finishWriting(std::function<void()> completion) = 0;
};

}  // namespace tolvar::platform
