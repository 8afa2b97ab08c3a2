#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Asynchronous.h"
#include "platform/MediaFormats.h"
#include "platform/PlatformError.h"

namespace tolvar::platform {

// A capturable display; on Linux the one display stands for the default output.
struct Display {
  std::uint32_t displayID = 0;
};

// A window that a content filter may exclude. Nothing is ever excluded, so it carries nothing.
struct Window {};

struct ContentFilter {
  Display display;
  std::vector<Window> excludedWindows;
};

struct ShareableContent {
  std::vector<Display> displays;
};

// Picture size and frame interval are kept for fidelity but have no effect on
// Linux (there is no video); sample rate and channel count are honoured.
struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MediaTime minimumFrameInterval{};
  bool capturesAudio = false;
  std::uint32_t sampleRate = 48000;
  std::uint32_t channelCount = 2;
};

// One buffer delivered by a capture stream: interleaved float32 PCM at the
// stream's configured rate and channel count, with its presentation time.
struct SampleBuffer {
  bool dataReady = true;
  MediaTime presentationTime{};
  std::uint32_t sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::vector<float> samples;

  std::uint32_t frameCount() const {
    return channelCount == 0 ? 0 : static_cast<std::uint32_t>(samples.size() / channelCount);
  }
};

enum class StreamOutputType : int { screen = 0, audio = 1 };

// Receives a stream's buffers, on the queue it was registered with, one at a
// time and in capture order.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSampleBuffer(std::shared_ptr<const SampleBuffer> buffer,
                                           StreamOutputType type) = 0;
};

// Told, on any thread, when a stream stops because of an error, or when it
// recovers by itself from a change worth a line in the log.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(const PlatformError& error) = 0;
  // The stream goes on after a change (the sound server restarted, ...).
  virtual void streamDidReportNotice(const std::string& notice) { (void)notice; }
  // A line for the log only, not a warning (the output's measured clock drift).
  virtual void streamDidReportMeasurement(const std::string& line) { (void)line; }
};

// A capture stream of the computer's audio output. It holds its output and
// delegate weakly: a released recorder is simply no longer called.
class Stream {
 public:
  virtual ~Stream() = default;
  // Throws PlatformError when the output cannot be registered.
  virtual void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                               SerialQueue queue) = 0;
  // Each completion runs exactly once, on any thread.
  virtual void startCapture(Completion<> completion) = 0;
  virtual void stopCapture(Completion<> completion) = 0;
};

// The screen-capture service: what can be captured, and streams on it.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The completion runs exactly once, on any thread, with the content or an error.
  virtual void getShareableContent(Completion<ShareableContent> completion) = 0;
  // A stream that is not yet running.
  virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                             const StreamConfiguration& configuration,
                                             std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace tolvar::platform
