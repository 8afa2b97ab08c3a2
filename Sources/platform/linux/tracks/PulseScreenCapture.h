#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "platform/SystemAudioCapture.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/tracks/TrackProcessing.h"

namespace tolvar::linuxbackend::tracks {

// The screen-capture service on the sound server. There is no picture: the
// one display (id 1) stands for the default output, and exists while the
// server has at least one sink. Streams record that output's monitor, on the
// shared connection.
class PulseScreenCapture : public platform::ScreenCapture {
 public:
  // Queries and a stream's start and stop wait on `blocking`; the streams'
  // audio is processed on `processing`.
  PulseScreenCapture(std::shared_ptr<soundserver::PulseConnection> connection, asio::any_io_executor blocking,
                     TrackProcessing::Executor processing)
      : connection_(std::move(connection)), blocking_(std::move(blocking)), processing_(std::move(processing)) {}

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
  asio::any_io_executor blocking_;
  TrackProcessing::Executor processing_;
};

}  // namespace tolvar::linuxbackend::tracks
