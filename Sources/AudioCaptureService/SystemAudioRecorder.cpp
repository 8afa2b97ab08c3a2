#include "AudioCaptureService/SystemAudioRecorder.h"

#include <asio/post.hpp>
#include <cstdio>
#include <exception>

#include "AudioCaptureService/CaptureError.h"
#include "platform/Asynchronous.h"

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

}  // namespace

std::shared_ptr<SystemAudioRecorder> SystemAudioRecorder::make(const std::string& outputPath, platform::Logger logger,
                                                               platform::AssetWriterFactory& writers,
                                                               const asio::any_io_executor& background,
                                                               std::shared_ptr<CaptureIncidents> incidents) {
  auto queue = asio::make_strand(background);
  auto writer = writers.makeWriter(outputPath, platform::AssetFileType::appleM4A);
  auto audioInput = writers.makeAudioInput(kOutputSettings);
  audioInput->setExpectsMediaDataInRealTime(true);
  if (!writer->canAddInput(*audioInput)) throw CaptureError::writeFailed("Cannot add audio input to writer");
  writer->addInput(audioInput);
  auto recorder = std::shared_ptr<SystemAudioRecorder>(new SystemAudioRecorder(
      std::move(queue), std::move(logger), std::move(writer), std::move(audioInput), std::move(incidents)));
  recorder->pieces_ = Queue::make(asio::make_strand(background), kWriterQueueBound, kOutputSettings.sampleRate,
                                  [weak = std::weak_ptr<SystemAudioRecorder>(recorder)](std::span<Queue::Entry> batch) {
                                    const auto self = weak.lock();
                                    if (!self) return;
                                    for (const auto& entry : batch) {
                                      self->handleAudio(*entry.piece, entry.framesDroppedBefore);
                                    }
                                  });
  return recorder;
}

SystemAudioRecorder::SystemAudioRecorder(platform::SerialQueue queue, platform::Logger recorderLogger,
                                         std::shared_ptr<platform::AssetWriter> assetWriter,
                                         std::shared_ptr<platform::AssetWriterInput> input,
                                         std::shared_ptr<CaptureIncidents> incidents)
    : queue_(std::move(queue)),
      incidents_(std::move(incidents)),
      logger(std::move(recorderLogger)),
      writer(std::move(assetWriter)),
      audioInput(std::move(input)) {}

// On the queue. Only filters and hands over: the stream's thread never waits
// on the encoder or the disk.
void SystemAudioRecorder::streamDidOutputSampleBuffer(std::shared_ptr<const platform::SampleBuffer> buffer,
                                                      platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::audio) return;
  if (!buffer->dataReady) return;
  const auto frames = buffer->frameCount();
  pieces_->push(std::move(buffer), frames);
}

void SystemAudioRecorder::postBehindDeliveries(std::function<void()> work) {
  asio::post(queue_, [self = shared_from_this(), work = std::move(work)]() mutable {
    self->pieces_->post(std::move(work));
  });
}

// On the writer's queue. The first handled buffer opens the file and sets
// the time origin.
void SystemAudioRecorder::handleAudio(const platform::SampleBuffer& buffer, std::uint64_t framesDroppedBefore) {
  reportDroppedFrames(framesDroppedBefore);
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
  reportWriterFailure();
}

// The writer's first failure is told at once; the recording goes on, and
// the run fails at its end.
void SystemAudioRecorder::reportWriterFailure() {
  if (writerFailureReported) return;
  const auto error = writer->error();
  if (!error) return;
  writerFailureReported = true;
  incidents_->fileFailed("System audio write error: " + error->localizedDescription(), error->localizedDescription());
}

// The writer places every buffer by its time, so the dropped ones become silence.
void SystemAudioRecorder::reportDroppedFrames(std::uint64_t frames) const {
  if (frames == 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(frames) / kOutputSettings.sampleRate);
  logger.error(std::string("System audio writer queue full: ") + seconds + " s of audio replaced by silence");
}

// Any thread. Handled behind the buffers delivered before it, so they are
// kept; the later of two errors is the one finish reports. The session ends:
// the stream delivers nothing more.
void SystemAudioRecorder::streamDidStopWithError(const platform::PlatformError& error) {
  postBehindDeliveries([self = shared_from_this(), error] {
    self->pendingError = error.fullDescription();
    self->logger.error("System audio stream error: " + error.localizedDescription());
    self->incidents_->captureLost(error.localizedDescription());
  });
}

// Any thread: the stream recovered by itself; the user hears of it.
void SystemAudioRecorder::streamDidReportNotice(const std::string& notice) { incidents_->notice(notice); }

void SystemAudioRecorder::streamDidReportMeasurement(const std::string& line) { incidents_->measurement(line); }

// The decision runs on the writer's queue behind all earlier work, so every
// buffer delivered before the call is appended or dropped before the input
// closes; the writer, which may be busy with the disk meanwhile, is told
// now. A stream error does not cost the audio recorded before it: the file
// is still finalised, and finish then fails with the stream's error.
asio::awaitable<void> SystemAudioRecorder::finish() {
  const auto self = shared_from_this();
  writer->prepareToFinish();
  co_await platform::awaitCompletion<>([&self](platform::Completion<> done) {
    self->postBehindDeliveries([self, done = std::move(done)] {
      self->reportDroppedFrames(self->pieces_->takeDroppedFrames());
      if (self->started && self->sawAudio && !self->didFinish) {
        self->didFinish = true;
        return finalise(*self->audioInput, self->writer, self->pendingError, done);
      }
      done(self->pendingError ? writeFailed(*self->pendingError) : nullptr);
    });
  });
}

}  // namespace tolvar
