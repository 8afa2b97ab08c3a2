#pragma once

#include <pulse/introspect.h>

#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/SystemAudioCapture.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/soundserver/PulseRecordStream.h"
#include "platform/linux/timing/DriftCorrector.h"
#include "platform/linux/timing/MeasuredTimeline.h"

namespace tolvar::linuxbackend::tracks {

// The computer's audio output as a capture stream: a float32 record stream,
// at the configured rate and channel count, on the monitor of the sound
// server's default sink. It follows the user's output: when the default sink
// changes, or the recorded sink goes away, it records the new default sink's
// monitor instead, and while no sink is left it delivers silence. It never
// records a microphone: the record stream may not be moved by the server.
// A server that restarts within the connection's recovery window is
// recorded again (on its default output) after silence for the gap, with a
// notice; one that does not come back stops the stream with an error.
//
// Every buffer carries its place on the recording's timeline (frames since
// the stream's origin, timescale = rate), so time lost to a move or an
// overflow becomes silence in the file rather than shifting what follows.
// The output's clock is measured from the earliest arrivals of the sink's
// render bursts, and its audio resampled to the system clock on the same
// path as the microphone's; the stream starts and stops
// at the moments the microphone shares, so both files span the same time.
//
// Threads: start and stop block (boundedly), so they run on a background
// thread and report through their completion. Everything else runs on the
// sound server's thread, which only copies data and times it, and posts it
// to the stream's processing queue; that resamples it and posts the buffers
// to the outputs' queues. The delegate is told of a failure or a recovery
// from the server's thread.
class PulseMonitorStream : public platform::Stream,
                           public std::enable_shared_from_this<PulseMonitorStream>,
                           private soundserver::PulseConnectionListener,
                           private soundserver::PulseRecordStream::Receiver {
 public:
  PulseMonitorStream(std::shared_ptr<soundserver::PulseConnection> connection, const platform::StreamConfiguration& configuration,
                     std::weak_ptr<platform::StreamDelegate> delegate);
  ~PulseMonitorStream() override;
  PulseMonitorStream(const PulseMonitorStream&) = delete;
  PulseMonitorStream& operator=(const PulseMonitorStream&) = delete;

  // Only before capture starts. Screen outputs are accepted and never called:
  // there is no picture.
  void addStreamOutput(std::weak_ptr<platform::StreamOutput> output, platform::StreamOutputType type,
                       platform::SerialQueue queue) override;
  // Completes once the first monitor is being recorded, or with the
  // connection's or the stream's error; a stop meanwhile ends it at once.
  void startCapture(platform::Completion<> completion) override;
  // Completes once the audio up to now has been delivered and the stream is
  // disconnected; no buffer or error follows.
  void stopCapture(platform::Completion<> completion) override;

 private:
  enum class Phase { idle, starting, running, stopped };
  using Output = std::pair<std::weak_ptr<platform::StreamOutput>, platform::SerialQueue>;

  void start();
  void stop();
  void abandonStart();
  void drainOutputs();

  // The sound server's thread (or a caller holding the loop lock).
  void followDefaultSink();
  void onDefaultSink(const char* sinkName);
  void onSink(const pa_sink_info* sink);
  void record(const std::string& sinkName, const std::string& description, const std::string& monitorName);
  void dropRecording();
  void noSink();
  bool active() const;
  void deliverSilenceUntil(timing::MeasuredTimeline::Clock::time_point until);
  void process(std::function<timing::CorrectedAudio(timing::DriftCorrector&)> work);
  static void deliver(const std::vector<Output>& outputs, std::uint32_t rate, std::uint32_t channels,
                      timing::CorrectedAudio audio);
  void armSilence();
  void fail(const platform::PlatformError& error);
  void hold(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point arrivedBy);
  void placeHeld();
  void place(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point arrivedBy);
  std::size_t frameBytes() const;
  void tellDrift();
  void notice(const std::string& text);

  void serverDidChange(pa_subscription_event_type_t event, std::uint32_t index) override;
  void serverWasLost() override;
  void serverCameBack() override;
  void serverIsGone(const platform::PlatformError& error) override;
  void recordStreamIsReady() override;
  void recordStreamDidRead(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point capturedAt,
                           timing::MeasuredTimeline::Clock::time_point arrivedBy) override;
  void recordStreamDidOverflow() override;
  void recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) override;

  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onSilenceTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time, void* self);

  const std::shared_ptr<soundserver::PulseConnection> connection_;
  const platform::StreamConfiguration configuration_;
  const std::weak_ptr<platform::StreamDelegate> delegate_;
  // Serialises start, stop and output registration.
  std::mutex lifecycle_;
  std::vector<Output> outputs_;

  // Touched only with the loop lock held once started.
  Phase phase_ = Phase::idle;
  soundserver::PulseOperations queries_;
  std::unique_ptr<soundserver::PulseRecordStream> stream_;
  std::string recordedSink_;
  std::string recordedDescription_;
  // The current record stream is connected; it has delivered data.
  bool recording_ = false;
  bool receiving_ = false;
  // The current record stream's first pieces, held until they are placed: when
  // its first piece arrived, and when its first frame did by the earliest
  // of its arrivals.
  struct HeldStart {
    std::vector<std::byte> bytes;
    timing::MeasuredTimeline::Clock::time_point firstArrival;
    timing::MeasuredTimeline::Clock::time_point earliestStart;
  };
  std::optional<HeldStart> held_;
  bool placedAny_ = false;
  bool abandoned_ = false;
  // The server came back: say so once the output is recorded again.
  bool resumed_ = false;
  bool listening_ = false;
  std::optional<timing::MeasuredTimeline> timeline_;
  // Used only on the processing queue, in the order the pieces come.
  platform::SerialQueue processing_;
  std::shared_ptr<timing::DriftCorrector> corrector_;
  std::optional<timing::MeasuredTimeline::Clock::time_point> stopAt_;
  pa_time_event* silenceTimer_ = nullptr;
  std::optional<platform::PlatformError> startError_;
  bool failed_ = false;
};

}  // namespace tolvar::linuxbackend::tracks
