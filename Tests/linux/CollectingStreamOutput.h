#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioSamples.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar::testing {

// A stream's output and delegate that keeps what it is given, for a test to
// read from its own thread.
class CollectingStreamOutput : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void streamDidOutputSampleBuffer(std::shared_ptr<const platform::SampleBuffer> buffer,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(const platform::PlatformError& error) override;
  void streamDidReportNotice(const std::string& notice) override;

  std::vector<std::shared_ptr<const platform::SampleBuffer>> buffers() const;
  std::vector<std::string> errors() const;
  std::vector<std::string> notices() const;
  // Seconds of the timeline the buffers cover, from the first buffer's time
  // to the end of the last.
  double coveredSeconds() const;
  // The buffers laid out by their presentation times (first channel only),
  // with zeros wherever no buffer covers the timeline.
  AudioSamples timeline() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const platform::SampleBuffer>> buffers_;
  std::vector<std::string> errors_;
  std::vector<std::string> notices_;
};

}  // namespace tolvar::testing
