#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fakes/CallLog.h"
#include "platform/PlatformError.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar::fakes {

// A capture stream that delivers only what a test hands it. Records
// "stream.addOutput audio", "stream.start" and "stream.stop".
class FakeStream : public platform::Stream {
 public:
  struct Script {
    std::optional<platform::PlatformError> addOutputError;
    std::optional<platform::PlatformError> startError;
    std::optional<platform::PlatformError> stopError;
    // Holds the stop completion until completeStop().
    bool deferStop = false;
    // The start never completes by itself; a stop ends it with kStartStopped.
    bool deferStart = false;
  };
  static constexpr const char* kStartStopped = "Stream stopped while starting";

  FakeStream(CallLog& log, Script script, platform::ContentFilter filter,
             platform::StreamConfiguration configuration, std::weak_ptr<platform::StreamDelegate> delegate);

  void addStreamOutput(std::weak_ptr<platform::StreamOutput> output, platform::StreamOutputType type,
                       platform::SerialQueue queue) override;
  void startCapture(platform::Completion<> completion) override;
  void stopCapture(platform::Completion<> completion) override;

  // 10 ms of a mono 44100 Hz buffer presented at value/44100 s.
  static platform::SampleBuffer audioBuffer(std::int64_t value, bool dataReady = true);

  const platform::ContentFilter& filter() const { return filter_; }
  const platform::StreamConfiguration& configuration() const { return configuration_; }
  // The registered output's queue; absent before registration.
  const std::optional<platform::SerialQueue>& outputQueue() const { return outputQueue_; }

  // Hands the buffer to the registered output on its queue, as `type`.
  void deliver(platform::SampleBuffer buffer, platform::StreamOutputType type = platform::StreamOutputType::audio);
  // Tells the delegate, on the calling thread, that the stream stopped.
  void failWith(const platform::PlatformError& error);
  // Runs the stop completion held back by Script::deferStop.
  void completeStop();
  // Tells the delegate, on the calling thread, of a recovery.
  void reportNotice(const std::string& notice);
  // Tells the delegate, on the calling thread, of a line for the log.
  void reportMeasurement(const std::string& line);

 private:
  CallLog& log_;
  Script script_;
  platform::ContentFilter filter_;
  platform::StreamConfiguration configuration_;
  std::weak_ptr<platform::StreamDelegate> delegate_;
  std::weak_ptr<platform::StreamOutput> output_;
  std::optional<platform::SerialQueue> outputQueue_;
  platform::Completion<> pendingStop_;
  platform::Completion<> pendingStart_;
};

}  // namespace tolvar::fakes
