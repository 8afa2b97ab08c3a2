#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "AudioCaptureService/CaptureIncidents.h"
#include "AudioCaptureService/WriterQueue.h"
#include "platform/AssetWriter.h"
#include "platform/Asynchronous.h"
#include "platform/Logging.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar {

// The system-audio stream's output and delegate: writes its buffers into one
// AAC M4A file. The stream delivers on `queue`, where each buffer is only
// handed to a writer queue bounded by time (a slow disk never holds up
// delivery; a buffer with no room is dropped, and the writer's timeline
// makes silence of it). Every field below the queues is touched only on the
// writer's queue, but for the writer's prepareToFinish, which any thread may call.
// The writer's first failure is told at once; a stream lost for good ends
// the session.
class SystemAudioRecorder : public platform::StreamOutput,
                            public platform::StreamDelegate,
                            public std::enable_shared_from_this<SystemAudioRecorder> {
 public:
  // Throws the writer's creation error, or CaptureError::writeFailed with
  // "Cannot add audio input to writer".
  static std::shared_ptr<SystemAudioRecorder> make(const std::string& outputPath, platform::Logger logger,
                                                   platform::AssetWriterFactory& writers,
                                                   const asio::any_io_executor& background,
                                                   std::shared_ptr<CaptureIncidents> incidents);

  const platform::SerialQueue& queue() const { return queue_; }

  void streamDidOutputSampleBuffer(std::shared_ptr<const platform::SampleBuffer> buffer,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(const platform::PlatformError& error) override;
  void streamDidReportNotice(const std::string& notice) override;
  void streamDidReportMeasurement(const std::string& line) override;

  // Queued behind every buffer already delivered, of which the writer hears
  // at once; fails with CaptureError::writeFailed. Resumes its caller
  // exactly once.
  asio::awaitable<void> finish();

  // How much audio waits for the disk; any thread.
  std::chrono::duration<double> queuedTime() const { return pieces_->heldTime(); }

 private:
  using Queue = WriterQueue<std::shared_ptr<const platform::SampleBuffer>>;

  SystemAudioRecorder(platform::SerialQueue queue, platform::Logger logger,
                      std::shared_ptr<platform::AssetWriter> writer,
                      std::shared_ptr<platform::AssetWriterInput> audioInput,
                      std::shared_ptr<CaptureIncidents> incidents);
  // Runs `work` on the writer's queue behind every buffer delivered so far.
  void postBehindDeliveries(std::function<void()> work);
  // On the writer's queue.
  void handleAudio(const platform::SampleBuffer& buffer, std::uint64_t framesDroppedBefore);
  void reportWriterFailure();
  void reportDroppedFrames(std::uint64_t frames) const;

  platform::SerialQueue queue_;
  std::shared_ptr<Queue> pieces_;
  std::shared_ptr<CaptureIncidents> incidents_;
  platform::Logger logger;
  std::shared_ptr<platform::AssetWriter> writer;
  std::shared_ptr<platform::AssetWriterInput> audioInput;
  bool started = false;
  bool didFinish = false;
  bool sawAudio = false;
  bool writerFailureReported = false;
  std::optional<std::string> pendingError;
};

}  // namespace tolvar
