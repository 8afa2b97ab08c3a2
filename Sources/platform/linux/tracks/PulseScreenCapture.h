#pragma once

#include <memory>

#include "platform/SystemAudioCapture.h"
#include "platform/linux/soundserver/PulseConnection.h"

namespace tolvar::linuxbackend::tracks {

// The screen-capture service on the sound server. There is no picture: the
// one display (id 1) stands for the default output, and exists while the
// server has at least one sink. Streams record that output's monitor, on the
// shared connection.
class PulseScreenCapture : public platform::ScreenCapture {
 public:
  explicit PulseScreenCapture(std::shared_ptr<soundserver::PulseConnection> connection) : connection_(std::move(connection)) {}

  // Asks on a background thread; an unreachable server completes with the
  // connection's error ("Cannot connect to the sound server: ...").
  void getShareableContent(platform::Completion<platform::ShareableContent> completion) override;
  // The filter's display is always the default output, so only the
  // configuration's rate and channel count matter.
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                               const platform::StreamConfiguration& configuration,
                                               std::weak_ptr<platform::StreamDelegate> delegate) override;

 private:
  std::shared_ptr<soundserver::PulseConnection> connection_;
};

}  // namespace tolvar::linuxbackend::tracks
