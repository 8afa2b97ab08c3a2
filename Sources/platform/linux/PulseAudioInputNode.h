#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/AudioInputNode.h"
#include "platform/linux/PulseAudioUnit.h"
#include "platform/linux/PulseConnection.h"

namespace tolvar::linuxbackend {

// A microphone engine's input: a record stream on one source of the sound
// server (the default source until its unit is bound), delivering the
// source's own format to the tap in fragments of about 1024 frames. It has
// one bus, 0.
//
// Threads: the public calls run on the caller's (main) thread and take the
// loop lock; the tap runs only on the sound server's thread, with that lock
// held, so once removeTap() or stopRecording() returns no tap call is running
// or will run.
class PulseAudioInputNode : public platform::AudioInputNode {
 public:
  // `connection` is null when no sound server could be reached: the node has
  // no unit and no input then.
  explicit PulseAudioInputNode(const PulseConnection* connection);
  ~PulseAudioInputNode() override;
  PulseAudioInputNode(const PulseAudioInputNode&) = delete;
  PulseAudioInputNode& operator=(const PulseAudioInputNode&) = delete;

  platform::AudioUnit* audioUnit() override;
  // The bound source's rate, channels and sample format (s16, s24, s32 or
  // float32; float32 stands in for any other); 0 channels when the source
  // does not exist or the server does not answer.
  platform::AudioFormat outputFormat(std::uint32_t bus) override;
  void removeTap(std::uint32_t bus) override;
  // Made before startRecording(); the stream delivers `format`.
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::AudioFormat& format,
                  platform::AudioTap tap) override;

  // The engine's start, only with a connection: connects the record stream
  // (at the tap's format) and waits until it runs. Throws PlatformError when
  // the stream cannot be made or connected.
  void startRecording();
  // The engine's stop: disconnects the stream; no tap call follows.
  void stopRecording();

 private:
  pa_stream* connectedStream(std::uint32_t bufferSize);
  void releaseStream(pa_stream* stream);

  // The sound server's thread, loop lock held.
  static void onStreamState(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
  void deliverReadable(pa_stream* stream);
  void deliver(const void* data, std::size_t bytes);

  const PulseConnection* connection_;
  std::optional<PulseAudioUnit> unit_;
  // Guarded by the loop lock.
  platform::AudioTap tap_;
  std::optional<platform::AudioFormat> tapFormat_;
  // Frames a fragment; a start without a tap reads (and drops) the same.
  std::uint32_t tapBufferSize_ = 1024;
  pa_stream* stream_ = nullptr;
  platform::AudioFormat streamFormat_;
  std::uint64_t framesRead_ = 0;
  std::vector<std::byte> silence_;
};

}  // namespace tolvar::linuxbackend
