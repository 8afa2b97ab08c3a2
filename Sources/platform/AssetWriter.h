#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MediaFormats.h"
#include "platform/PlatformError.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar::platform {

// The audio input of an asset writer. Called only from the recorder's queue.
class AssetWriterInput {
 public:
  virtual ~AssetWriterInput() = default;
  virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
  virtual bool isReadyForMoreMediaData() = 0;
  // False when the buffer was refused; the writer's error then tells why.
  virtual bool append(const SampleBuffer& buffer) = 0;
  virtual void markAsFinished() = 0;
};

// Writes one encoded media file. Called only from the recorder's queue, except
// error(), which the finishing completion may read from any thread, and
// prepareToFinish().
class AssetWriter {
 public:
  virtual ~AssetWriter() = default;
  virtual bool canAddInput(const AssetWriterInput& input) = 0;
  // May create the file, once its format is known; throws PlatformError
  // when it cannot.
  virtual void addInput(std::shared_ptr<AssetWriterInput> input) = 0;
  // Opens the file for writing; false with error() set when it cannot.
  virtual bool startWriting() = 0;
  // The first failure. A writer may go on after it (a full disk that frees
  // again), so a failure does not mean the writing has stopped.
  virtual std::optional<PlatformError> error() = 0;
  // Buffers are placed on the file's timeline relative to this time.
  virtual void startSession(MediaTime sourceTime) = 0;
  // Any thread, as soon as the recording stops: finishWriting follows once
  // the buffers already delivered are appended. A writer held up by a slow
  // disk may then leave to the finish what would only keep the file safe
  // until it, so that the stop waits for fewer writes.
  virtual void prepareToFinish() = 0;
  // Flushes and finalises the file; the completion runs exactly once, on any
  // thread, after which error() tells whether the file was finalised.
  virtual void finishWriting(std::function<void()> completion) = 0;
};

class AssetWriterFactory {
 public:
  virtual ~AssetWriterFactory() = default;
  // A writer for `path` that has not started; throws PlatformError when it
  // cannot be created.
  virtual std::shared_ptr<AssetWriter> makeWriter(const std::string& path, AssetFileType fileType) = 0;
  virtual std::shared_ptr<AssetWriterInput> makeAudioInput(const AudioOutputSettings& settings) = 0;
};

}  // namespace tolvar::platform
