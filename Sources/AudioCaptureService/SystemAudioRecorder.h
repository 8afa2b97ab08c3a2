#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/AssetWriter.h"
#include "platform/AssetWriterFactory.h"
#include "platform/AssetWriterInput.h"
#include "platform/Logger.h"
#include "platform/SerialQueue.h"
#include "platform/StreamDelegate.h"
#include "platform/StreamOutput.h"

namespace tolvar {

// The system-audio stream's output and delegate: writes its buffers into one
// AAC M4A file. Every field below the queue is touched only on the queue.
class SystemAudioRecorder : public platform::StreamOutput,
                            public platform::StreamDelegate,
                            public std::enable_shared_from_this<SystemAudioRecorder> {
 public:
  // Throws the writer's creation error, or CaptureError::writeFailed with
  // "Cannot add audio input to writer".
  static std::shared_ptr<SystemAudioRecorder> make(const std::string& outputPath, platform::Logger logger,
                                                   platform::AssetWriterFactory& writers,
                                                   const asio::any_io_executor& background);

  const platform::SerialQueue& queue() const { return queue_; }

  void streamDidOutputSampleBuffer(std::shared_ptr<const platform::SampleBuffer> buffer,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(const platform::PlatformError& error) override;

  // Queued behind every buffer already delivered; fails with
  // CaptureError::writeFailed. Resumes its caller exactly once.
  asio::awaitable<void> finish();

 private:
  SystemAudioRecorder(platform::SerialQueue queue, platform::Logger logger,
                      std::shared_ptr<platform::AssetWriter> writer,
                      std::shared_ptr<platform::AssetWriterInput> audioInput);
  void handleAudio(const platform::SampleBuffer& buffer);

  platform::SerialQueue queue_;
  platform::Logger logger;
  std::shared_ptr<platform::AssetWriter> writer;
  std::shared_ptr<platform::AssetWriterInput> audioInput;
  bool started = false;
  bool didFinish = false;
  bool sawAudio = false;
  std::optional<std::string> pendingError;
};

}  // namespace tolvar
