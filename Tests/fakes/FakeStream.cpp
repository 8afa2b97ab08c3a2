/*
 * Plays a capture stream from a script: completions run on the caller's thread or are held for a
 * later call, while sample buffers reach the output through its queue. An output must be
 * registered before deliver(). Errors, notices and measurements go straight to the delegate and
 * are dropped once it is gone.
 */
#include "fakes/FakeStream.h"

#include <asio/post.hpp>
#include <exception>
#include <utility>

namespace tolvar::fakes {

namespace {

std::exception_ptr errorOrNull(const std::optional<platform::PlatformError>& error) {
  return error ? std::make_exception_ptr(*error) : nullptr;
}

}  // namespace

FakeStream::FakeStream(CallLog& log, Script script, platform::ContentFilter filter,
                       platform::StreamConfiguration configuration,
                       std::weak_ptr<platform::StreamDelegate> delegate)
    : log_(log),
      script_(std::move(script)),
      filter_(std::move(filter)),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

void FakeStream::addStreamOutput(std::weak_ptr<platform::StreamOutput> output, platform::StreamOutputType type,
                                 platform::SerialQueue queue) {
  log_.record(type == platform::StreamOutputType::audio ? "stream.addOutput audio" : "stream.addOutput screen");
  // Throws before anything is stored, so after a failure outputQueue() is as it was.
  if (script_.addOutputError) throw *script_.addOutputError;
  output_ = std::move(output);
  outputQueue_ = std::move(queue);
}

void FakeStream::startCapture(platform::Completion<> completion) {
  log_.record("stream.start");
  if (script_.deferStart) {
    pendingStart_ = std::move(completion);
    return;
  }
  completion(errorOrNull(script_.startError));
}

void FakeStream::stopCapture(platform::Completion<> completion) {
  log_.record("stream.stop");
  // A held start is failed first, so its caller hears of the end before the stop completes. The
  // slot is emptied before the call, so the start is completed just once.
  if (pendingStart_) {
    std::exchange(pendingStart_, nullptr)(
        std::make_exception_ptr(platform::PlatformError("fake.stream", 125, kStartStopped)));
  }
  if (script_.deferStop) {
    pendingStop_ = std::move(completion);
    return;
  }
  completion(errorOrNull(script_.stopError));
}

// 441 samples at 44100 Hz last 10 ms, so values 0, 441 and 882 give three buffers in a row, at 0,
// 10 and 20 ms.
platform::SampleBuffer FakeStream::audioBuffer(std::int64_t value, bool dataReady) {
  platform::SampleBuffer buffer;
  buffer.dataReady = dataReady;
  buffer.presentationTime = platform::MediaTime{value, 44100};
  buffer.sampleRate = 44100;
  buffer.channelCount = 1;
  buffer.samples.assign(441, 0.25F);
  return buffer;
}

void FakeStream::deliver(platform::SampleBuffer buffer, platform::StreamOutputType type) {
  auto shared = std::make_shared<const platform::SampleBuffer>(std::move(buffer));
  // The output is held weakly and locked only when the task runs, so one that is gone by then gets
  // nothing. value() throws bad_optional_access when no output was registered.
  asio::post(outputQueue_.value(), [output = output_, shared, type] {
    if (auto live = output.lock()) live->streamDidOutputSampleBuffer(shared, type);
  });
}

void FakeStream::failWith(const platform::PlatformError& error) {
  if (auto delegate = delegate_.lock()) delegate->streamDidStopWithError(error);
}

void FakeStream::reportNotice(const std::string& notice) {
  if (auto delegate = delegate_.lock()) delegate->streamDidReportNotice(notice);
}

void FakeStream::reportMeasurement(const std::string& line) {
  if (auto delegate = delegate_.lock()) delegate->streamDidReportMeasurement(line);
}

// Needs a held stop, and empties the slot first so that the completion runs once.
void FakeStream::completeStop() { std::exchange(pendingStop_, nullptr)(errorOrNull(script_.stopError)); }

}  // namespace tolvar::fakes
