#include "AudioCaptureService/SystemAudioRecorder.h"

#include <asio/post.hpp>
#include <exception>

#include "AudioCaptureService/CaptureError.h"
#include "platform/AwaitCompletion.h"

namespace tolvar {

namespace {

// AAC-LC, mono, 44100 Hz, 128 kb/s: the same rate and channel count the stream delivers.
constexpr platform::AudioOutputSettings kOutputSettings{platform::kAudioFormatMPEG4AAC, 1, 44100, 128000};

std::exception_ptr writeFailed(std::string text) {
  return std::make_exception_ptr(CaptureError::writeFailed(std::move(text)));
}

// Marks the input finished and finalises the file. `done` gets `failure` when
// one is already known, else the writer's own verdict. The writer's completion
// runs on a thread of its choosing and only reads the writer's error.
void finalise(platform::AssetWriterInput& input, const std::shared_ptr<platform::AssetWriter>& writer,
              std::optional<std::string> failure, platform::Completion<> done) {
  input.markAsFinished();
  writer->finishWriting([writer, failure = std::move(failure), done = std::move(done)] {
    if (failure) return done(writeFailed(*failure));
    const auto error = writer->error();
    done(error ? writeFailed(error->localizedDescription()) : nullptr);
  });
}

// Runs `work` on `queue` behind everything queued so far, including the
// handling that deliveries already waiting there queue only when they run.
template <typename Work>
void postBehindDeliveries(const platform::SerialQueue& queue, Work work) {
  asio::post(queue, [queue, work = std::move(work)]() mutable { asio::post(queue, std::move(work)); });
}

}  // namespace

std::shared_ptr<SystemAudioRecorder> SystemAudioRecorder::make(const std::string& outputPath, platform::Logger logger,
                                                               platform::AssetWriterFactory& writers,
                                                               const asio::any_io_executor& background) {
  auto queue = asio::make_strand(background);
  auto writer = writers.makeWriter(outputPath, platform::AssetFileType::appleM4A);
  auto audioInput = writers.makeAudioInput(kOutputSettings);
  audioInput->setExpectsMediaDataInRealTime(true);
  if (!writer->canAddInput(*audioInput)) throw CaptureError::writeFailed("Cannot add audio input to writer");
  writer->addInput(audioInput);
  return std::shared_ptr<SystemAudioRecorder>(
      new SystemAudioRecorder(std::move(queue), std::move(logger), std::move(writer), std::move(audioInput)));
}

SystemAudioRecorder::SystemAudioRecorder(platform::SerialQueue queue, platform::Logger recorderLogger,
                                         std::shared_ptr<platform::AssetWriter> assetWriter,
                                         std::shared_ptr<platform::AssetWriterInput> input)
    : queue_(std::move(queue)),
      logger(std::move(recorderLogger)),
      writer(std::move(assetWriter)),
      audioInput(std::move(input)) {}

// On the queue. Only filters: the handling is queued behind it, so the stream's
// thread never waits on the encoder.
void SystemAudioRecorder::streamDidOutputSampleBuffer(std::shared_ptr<const platform::SampleBuffer> buffer,
                                                      platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::audio) return;
  if (!buffer->dataReady) return;
  asio::post(queue_, [self = shared_from_this(), buffer = std::move(buffer)] { self->handleAudio(*buffer); });
}

// On the queue. The first handled buffer opens the file and sets the time origin.
void SystemAudioRecorder::handleAudio(const platform::SampleBuffer& buffer) {
  if (pendingError || didFinish) return;
  if (!started) {
    if (!writer->startWriting()) {
      // Never retried: every later buffer is dropped and finish reports this.
      const auto error = writer->error();
      pendingError = error ? error->localizedDescription() : "Failed to start writer";
      return;
    }
    writer->startSession(buffer.presentationTime);
    started = true;
  }
  sawAudio = true;
  // Real-time input: a buffer the encoder cannot take now is dropped, not held.
  if (audioInput->isReadyForMoreMediaData()) audioInput->append(buffer);
}

// Any thread. Handled behind the buffers delivered before it, so they are
// kept; the later of two errors is the one finish reports.
void SystemAudioRecorder::streamDidStopWithError(const platform::PlatformError& error) {
  postBehindDeliveries(queue_, [self = shared_from_this(), error] {
    self->pendingError = error.fullDescription();
    self->logger.error("System audio stream error: " + error.localizedDescription());
  });
}

// The decision runs on the queue behind all earlier work, so every buffer
// delivered before the call is appended or dropped before the input closes.
// A stream error does not cost the audio recorded before it: the file is
// still finalised, and finish then fails with the stream's error.
asio::awaitable<void> SystemAudioRecorder::finish() {
  const auto self = shared_from_this();
  co_await platform::awaitCompletion<>([&self](platform::Completion<> done) {
    postBehindDeliveries(self->queue_, [self, done = std::move(done)] {
      if (self->started && self->sawAudio && !self->didFinish) {
        self->didFinish = true;
        return finalise(*self->audioInput, self->writer, self->pendingError, done);
      }
      done(self->pendingError ? writeFailed(*self->pendingError) : nullptr);
    });
  });
}

}  // namespace tolvar
