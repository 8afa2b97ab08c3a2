#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/MediaFormats.h"
#include "platform/linux/m4a/M4aBoxes.h"

namespace tolvar::linuxbackend::m4a {

// One AAC-LC track through the fixed-point VisualOn encoder: takes
// interleaved float32 PCM at the track's rate and channel count, re-frames it
// to 1024-frame encoder frames and hands each raw packet to its sink, in order.
//
// It keeps the timeline: every write names where its first frame belongs
// (frames from the session start), so lost time becomes silence and overlaps
// are dropped, and the track always lasts as long as the recording.
// Not thread-safe: its writer serialises every call.
class AacEncoder {
 public:
  // Frames one packet decodes to.
  static constexpr std::int64_t kFrameSize = 1024;
  // Frames the encoder delays its input by; a click fed at frame n decodes
  // at frame n + kPrimingFrames.
  static constexpr std::int64_t kPrimingFrames = 1600;

  // Whether `settings` name a track this encoder can produce.
  static bool supports(const platform::AudioOutputSettings& settings);

  // Receives each packet; what it throws comes out of write and flush.
  using PacketSink = std::function<void(std::span<const std::uint8_t>)>;

  // Throws PlatformError when the encoder cannot be opened.
  AacEncoder(const platform::AudioOutputSettings& settings, PacketSink sink);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // The track as a container describes it.
  M4aTrackFormat trackFormat() const;
  // `samples` holds `frames` interleaved frames whose first belongs at
  // `position`. Throws PlatformError when encoding fails.
  void write(const float* samples, std::int64_t frames, std::int64_t position);
  // Ends the track where priming plus audio fill whole packets, at the point
  // of that kind nearest to the audio placed (rest dropped or completed with
  // silence; a shorter track is completed to 1472 frames). Some
  // decoders play whole packets whatever the container says, so this way
  // every decoder plays exactly the track's length. Pushes the encoder's
  // delay out; nothing can be written after it.
  void flush();
  // Frames of audio in the track so far, the encoder's priming not counted.
  std::int64_t frames() const { return placed_; }

 private:
  struct Codec;

  void writeSilence(std::int64_t frames);
  void place(const float* samples, std::int64_t frames);
  void encodeWholeFrames();
  void encodeFrame();

  PacketSink sink_;
  std::unique_ptr<Codec> codec_;
  std::uint32_t sampleRate_;
  std::uint32_t bitRate_;
  std::size_t channels_;
  // Frames placed on the timeline so far.
  std::int64_t placed_ = 0;
  // Interleaved 16-bit samples not yet encoded: less than one encoder frame
  // between calls, so it stays small whatever the size of a buffer or gap.
  std::vector<std::int16_t> pending_;
  std::vector<std::uint8_t> packet_;
};

}  // namespace tolvar::linuxbackend::m4a
