#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/AudioOutputSettings.h"
#include "platform/linux/M4aBoxes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
}

namespace tolvar::linuxbackend {

// One AAC-LC track: takes interleaved float32 PCM at the track's rate and
// channel count, re-frames it to the encoder's frame size and hands each
// packet to its sink, in order.
//
// It keeps the timeline: every write names where its first frame belongs
// (frames from the session start), so lost time becomes silence and overlaps
// are dropped, and the track always lasts as long as the recording.
// Not thread-safe: its writer serialises every call.
class FfmpegAudioEncoder {
 public:
  // Whether `settings` name a track this encoder can produce.
  static bool supports(const platform::AudioOutputSettings& settings);

  // Receives each packet; what it throws comes out of write and flush.
  using PacketSink = std::function<void(std::span<const std::uint8_t>)>;

  // Throws PlatformError when the encoder cannot be opened.
  FfmpegAudioEncoder(const platform::AudioOutputSettings& settings, PacketSink sink);

  // The track as a container describes it.
  M4aTrackFormat trackFormat() const;
  // `samples` holds `frames` interleaved frames whose first belongs at
  // `position`. Throws PlatformError when encoding fails.
  void write(const float* samples, std::int64_t frames, std::int64_t position);
  // Ends the track on the encoder frame nearest to the audio placed: a rest
  // shorter than half a frame is dropped (unless it is all there is), a
  // longer one completed with silence. Some decoders play whole frames
  // whatever the container says, so this way every decoder plays exactly the
  // track's length. Drains the encoder; nothing can be written after it.
  void flush();
  // Frames of audio in the track so far, the encoder's priming not counted.
  std::int64_t frames() const { return encoded_; }

 private:
  void writeSilence(std::int64_t frames);
  void push(const float* samples, int frames);
  void encodeWholeFrames();
  void encodeFrame();
  void encode(const AVFrame* frame);

  struct CodecFree {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
  };
  struct FifoFree {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
  };
  struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
  };
  struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
  };

  PacketSink sink_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVAudioFifo, FifoFree> fifo_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  int channels_;
  // Frames placed on the timeline so far (into the fifo), and frames handed
  // to the encoder, which is also the next frame's pts.
  std::int64_t placed_ = 0;
  std::int64_t encoded_ = 0;
  // One plane a channel, reused for de-interleaving.
  std::vector<std::vector<float>> planes_;
};

}  // namespace tolvar::linuxbackend
