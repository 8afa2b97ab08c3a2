#pragma once

#include <pulse/introspect.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Asynchronous.h"
#include "platform/MicrophoneEngine.h"
#include "platform/linux/soundserver/PulseAudioUnit.h"
#include "platform/linux/tracks/ClockPlacedTrack.h"

namespace tolvar::linuxbackend::tracks {

// A microphone engine's input: a track on one source of the sound server,
// bound by name (the unit's, or the server's default source at the start),
// delivering that source's own format to the tap in pieces of about 250 ms
// (the tap's buffer size is only a hint). It has one bus, 0.
//
// The tool, not the server, decides what happens when the source goes away:
// the server's default input stands in if it is a real microphone (never a
// monitor, which would copy the system audio), else silence; when the source
// comes back the input returns to it. The server converts a stand-in's audio
// to the bound format. Each change is told to the delegate as one notice;
// a server that does not come back, as an error. The timing, the drift
// correction and the shared start and stop are the track's (ClockPlacedTrack).
//
// Threads: the public calls run on the caller's threads (never the main
// thread's: start and stop block, boundedly); the tap runs on the
// processing queue. Once removeTap() or stopRecording() returns no tap call
// is running or will run.
class PulseAudioInputNode : public platform::AudioInputNode, private ClockPlacedTrack {
 public:
  PulseAudioInputNode(std::shared_ptr<soundserver::PulseConnection> connection,
                      TrackProcessing::Executor processing);
  ~PulseAudioInputNode() override;

  // Null when no sound server can be reached.
  platform::AudioUnit* audioUnit() override;
  // The bound source's rate, channels and sample format (s16, s24, s32 or
  // float32; float32 stands in for any other); 0 channels when the source
  // does not exist or the server does not answer.
  platform::AudioFormat outputFormat(std::uint32_t bus) override;
  void removeTap(std::uint32_t bus) override;
  // Made before startRecording(); the stream delivers `format`.
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::AudioFormat& format,
                  platform::AudioTap tap) override;
  void setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate);

  // The engine's start: records the bound source (at the tap's format) and
  // waits (boundedly) until it runs. Throws PlatformError when it cannot, or
  // when stopRecording() is called meanwhile.
  void startRecording();
  // The engine's stop: delivers what was recorded up to now, then
  // disconnects; no tap call follows.
  void stopRecording() { stop(); }

 private:
  // The tap and its format, shared with the sink on the processing queue.
  struct TapSlot {
    std::mutex mutex;
    platform::AudioTap tap;
    std::optional<platform::AudioFormat> format;
  };

  Format prepare() override;
  void chooseDevice() override;
  void serverCameBackNotice() override;
  std::string driftSubject() const override;

  std::optional<soundserver::PulseSourceInfo> boundSource();
  void choose(const std::vector<soundserver::PulseSourceInfo>& sources, const std::string& defaultName);
  void switchTo(const std::string& name);
  std::string describe(const std::string& name) const;
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);

  soundserver::PulseAudioUnit unit_;
  const std::shared_ptr<TapSlot> tap_ = std::make_shared<TapSlot>();
  // The format the tap gets, settled by the start.
  const std::shared_ptr<platform::AudioFormat> delivered_ = std::make_shared<platform::AudioFormat>();
  std::mutex delegateMutex_;
  std::weak_ptr<platform::AudioEngineDelegate> delegate_;

  // Loop lock held once started.
  soundserver::PulseSourceInfo bound_;
  // The source chosen (bound or stand-in), empty for silence; it is not
  // recorded while it is away.
  std::string chosen_;
  std::string queriedDefault_;
  std::vector<soundserver::PulseSourceInfo> queriedSources_;
  std::vector<soundserver::PulseSourceInfo> knownSources_;
};

}  // namespace tolvar::linuxbackend::tracks
