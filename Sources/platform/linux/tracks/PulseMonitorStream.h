#pragma once

#include <pulse/introspect.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Asynchronous.h"
#include "platform/SystemAudioCapture.h"
#include "platform/linux/tracks/ClockPlacedTrack.h"

namespace tolvar::linuxbackend::tracks {

// The computer's audio output as a capture stream: a float32 track, at the
// configured rate and channel count, on the monitor of the sound server's
// default sink. It follows the user's output: when the default sink
// changes, or the recorded sink goes away, it records the new default
// sink's monitor instead, and while no sink is left it delivers silence. It
// never records a microphone: the record stream may not be moved by the
// server. A server that restarts within the connection's recovery window is
// recorded again (on its default output) after silence for the gap, with a
// notice; one that does not come back stops the stream with an error.
//
// Every buffer carries its place on the recording's timeline (frames since
// the track's origin, timescale = rate); the timing, the drift correction
// and the shared start and stop are the track's (ClockPlacedTrack).
//
// Threads: start and stop block (boundedly), so they run on the blocking
// executor and report through their completion. The buffers are posted to
// the outputs' queues from the processing thread; the delegate hears of a
// failure or a recovery from the sound server's thread, and of work that
// failed from the processing thread.
class PulseMonitorStream : public platform::Stream,
                           public std::enable_shared_from_this<PulseMonitorStream>,
                           private ClockPlacedTrack {
 public:
  PulseMonitorStream(std::shared_ptr<soundserver::PulseConnection> connection,
                     const platform::StreamConfiguration& configuration,
                     std::weak_ptr<platform::StreamDelegate> delegate, asio::any_io_executor blocking,
                     TrackProcessing::Executor processing);
  ~PulseMonitorStream() override;

  // Only before capture starts. Screen outputs are accepted and never called:
  // there is no picture.
  void addStreamOutput(std::weak_ptr<platform::StreamOutput> output, platform::StreamOutputType type,
                       platform::SerialQueue queue) override;
  // Completes once the first monitor is being recorded, or with the
  // connection's or the stream's error; a stop meanwhile ends it at once.
  void startCapture(platform::Completion<> completion) override;
  // Completes once the audio up to now has reached the outputs and the
  // stream is disconnected; no buffer or error follows.
  void stopCapture(platform::Completion<> completion) override;

 private:
  using Output = std::pair<std::weak_ptr<platform::StreamOutput>, platform::SerialQueue>;

  Format prepare() override;
  void chooseDevice() override;
  void serverCameBackNotice() override { resumed_ = true; }
  void deviceIsRecording() override;
  std::string driftSubject() const override;

  void onBlockingThread(platform::Completion<> completion, void (*work)(PulseMonitorStream&));
  std::vector<Output> outputs();
  static void completeBehind(const std::vector<Output>& outputs, platform::Completion<> completion,
                             std::exception_ptr error);
  Sink sink();
  void onDefaultSink(const char* sinkName);
  void onSink(const pa_sink_info* sink);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);

  const platform::StreamConfiguration configuration_;
  const std::weak_ptr<platform::StreamDelegate> delegate_;
  const asio::any_io_executor blocking_;
  std::mutex outputsMutex_;
  std::vector<Output> outputs_;
  bool started_ = false;

  // Loop lock held.
  std::string recordedSink_;
  // The server came back: say so once the output is recorded again.
  bool resumed_ = false;
};

}  // namespace tolvar::linuxbackend::tracks
