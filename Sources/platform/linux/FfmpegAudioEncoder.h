#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/AudioOutputSettings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
}

namespace tolvar::linuxbackend {

// One AAC-LC track of a file being muxed: takes interleaved float32 PCM at the
// track's rate and channel count, re-frames it to the encoder's frame size
// and writes the packets into the container.
//
// It keeps the timeline: every write names where its first frame belongs
// (frames from the session start), so lost time becomes silence and overlaps
// are dropped, and the track always lasts as long as the recording.
// Not thread-safe: its writer serialises every call.
class FfmpegAudioEncoder {
 public:
  // Whether `settings` name a track this encoder can produce.
  static bool supports(const platform::AudioOutputSettings& settings);

  // Adds the track to `format`, before its header is written. Throws
  // PlatformError when the encoder cannot be opened.
  FfmpegAudioEncoder(AVFormatContext* format, const platform::AudioOutputSettings& settings);

  // `samples` holds `frames` interleaved frames whose first belongs at
  // `position`. Throws PlatformError when encoding or writing fails.
  void write(const float* samples, std::int64_t frames, std::int64_t position);
  // Encodes what is left, a short last frame included, and drains the encoder.
  void flush();

 private:
  void writeSilence(std::int64_t frames);
  void push(const float* samples, int frames);
  void encodeWholeFrames();
  void encodeFromFifo(int frames);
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

  AVFormatContext* format_;
  AVStream* stream_ = nullptr;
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
