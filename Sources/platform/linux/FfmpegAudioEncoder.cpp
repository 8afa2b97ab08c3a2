/*
 * Encodes interleaved float samples to AAC and hands each packet to a sink. write places a buffer
 * on a timeline whose end is placed_, filling gaps with silence and skipping what is already
 * covered. push splits the samples into one plane per channel and queues them in a fifo, from
 * which frames of the codec's fixed size are encoded. flush settles the partial last frame and
 * drains the codec, so no audio can be written after it.
 */
#include "platform/linux/FfmpegAudioEncoder.h"

#include <algorithm>

#include "platform/linux/FfmpegError.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace tolvar::linuxbackend {

namespace {

const AVCodec* aacEncoder() { return avcodec_find_encoder_by_name("aac"); }

// The list ends with a zero; a codec that gives no list counts as supporting no rate.
bool supportsRate(const AVCodec& codec, std::uint32_t rate) {
  for (const int* supported = codec.supported_samplerates; supported && *supported; ++supported) {
    if (static_cast<std::uint32_t>(*supported) == rate) return true;
  }
  return false;
}

void check(int result, const char* what) {
  if (result < 0) throw ffmpegError(what, result);
}

}  // namespace

bool FfmpegAudioEncoder::supports(const platform::AudioOutputSettings& settings) {
  const AVCodec* codec = aacEncoder();
  return codec && settings.formatID == platform::kAudioFormatMPEG4AAC && settings.numberOfChannels >= 1 &&
         settings.numberOfChannels <= 8 && settings.encoderBitRate > 0 && supportsRate(*codec, settings.sampleRate);
}

// Every allocation or setup failure throws, and the members free what was already made.
FfmpegAudioEncoder::FfmpegAudioEncoder(const platform::AudioOutputSettings& settings, PacketSink sink)
    : sink_(std::move(sink)), channels_(static_cast<int>(settings.numberOfChannels)) {
  const AVCodec* codec = aacEncoder();
  if (!codec) throw ffmpegError("Cannot find the AAC encoder", AVERROR_ENCODER_NOT_FOUND);
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) throw ffmpegError("Cannot create the AAC encoder", AVERROR(ENOMEM));
  codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec_->sample_rate = static_cast<int>(settings.sampleRate);
  av_channel_layout_default(&codec_->ch_layout, channels_);
  codec_->bit_rate = settings.encoderBitRate;
  codec_->profile = FF_PROFILE_AAC_LOW;
  // One tick per sample, so a frame's pts is simply a sample count.
  codec_->time_base = AVRational{1, codec_->sample_rate};
  // The container carries the decoder configuration, not each packet.
  codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(codec_.get(), codec, nullptr), "Cannot open the AAC encoder");

  // Room for four encoder frames; av_audio_fifo_write enlarges the fifo when more is needed.
  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, codec_->frame_size * 4));
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!fifo_ || !frame_ || !packet_) throw ffmpegError("Cannot prepare the AAC encoder", AVERROR(ENOMEM));
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = codec_->sample_rate;
  frame_->nb_samples = codec_->frame_size;
  check(av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout), "Cannot prepare the AAC encoder");
  // Allocates by the format, sample count and channel layout, so these must be set before it.
  check(av_frame_get_buffer(frame_.get(), 0), "Cannot prepare the AAC encoder");
  planes_.resize(static_cast<std::size_t>(channels_));
}

// The extradata is the decoder configuration that avcodec_open2 produced; the result holds its own
// copy.
M4aTrackFormat FfmpegAudioEncoder::trackFormat() const {
  return {static_cast<std::uint32_t>(codec_->sample_rate),
          static_cast<std::uint32_t>(channels_),
          static_cast<std::uint32_t>(codec_->frame_size),
          static_cast<std::uint32_t>(codec_->initial_padding),
          static_cast<std::uint32_t>(codec_->bit_rate),
          std::vector<std::uint8_t>(codec_->extradata, codec_->extradata + codec_->extradata_size)};
}

void FfmpegAudioEncoder::write(const float* samples, std::int64_t frames, std::int64_t position) {
  // With placed_ at 1000 and a buffer at 1480, 480 silent frames go in first, and placed_ then
  // equals the position.
  if (position > placed_) writeSilence(position - placed_);
  // What starts before the end of the timeline has been written already.
  const std::int64_t overlap = std::min(frames, std::max<std::int64_t>(0, placed_ - position));
  // With placed_ at 1500, a buffer of 1024 frames at 1000 overlaps by 500, so its last 524 are
  // written. A buffer that is covered entirely writes nothing.
  samples += overlap * channels_;
  for (std::int64_t left = frames - overlap; left > 0;) {
    const int chunk = static_cast<int>(std::min<std::int64_t>(left, codec_->frame_size));
    push(samples, chunk);
    samples += static_cast<std::ptrdiff_t>(chunk) * channels_;
    left -= chunk;
  }
}

void FfmpegAudioEncoder::writeSilence(std::int64_t frames) {
  const std::vector<float> silence(static_cast<std::size_t>(codec_->frame_size * channels_), 0.0f);
  for (std::int64_t left = frames; left > 0;) {
    const int chunk = static_cast<int>(std::min<std::int64_t>(left, codec_->frame_size));
    push(silence.data(), chunk);
    left -= chunk;
  }
}

// At most one encoder frame at a time, so the fifo stays small whatever the
// size of the buffer or the gap.
void FfmpegAudioEncoder::push(const float* samples, int frames) {
  std::vector<void*> pointers(planes_.size());
  for (std::size_t channel = 0; channel < planes_.size(); ++channel) {
    auto& plane = planes_[channel];
    plane.resize(static_cast<std::size_t>(frames));
    for (std::size_t frame = 0; frame < plane.size(); ++frame) {
      // In stereo, frame 3 of channel 1 is read from index 3 * 2 + 1 = 7.
      plane[frame] = samples[frame * planes_.size() + channel];
    }
    pointers[channel] = plane.data();
  }
  const int written = av_audio_fifo_write(fifo_.get(), pointers.data(), frames);
  if (written < frames) throw ffmpegError("Cannot buffer audio for the encoder", written < 0 ? written : AVERROR(ENOMEM));
  // Counts silence too, and only once the fifo has taken the frames, so it stays the end of the
  // timeline.
  placed_ += frames;
  encodeWholeFrames();
}

void FfmpegAudioEncoder::encodeWholeFrames() {
  while (av_audio_fifo_size(fifo_.get()) >= codec_->frame_size) encodeFrame();
}

// A rest of at least half a frame is padded with silence, a shorter one is dropped. With a frame
// size of 1024, 512 is padded and 511 dropped. If nothing has been encoded yet, any rest is
// padded, so a very short recording still yields a frame.
void FfmpegAudioEncoder::flush() {
  const int rest = av_audio_fifo_size(fifo_.get());
  if (rest > 0 && (2 * rest >= codec_->frame_size || encoded_ == 0)) {
    writeSilence(codec_->frame_size - rest);
  } else {
    av_audio_fifo_drain(fifo_.get(), rest);
    // Takes the dropped frames back off the timeline.
    placed_ -= rest;
  }
  encode(nullptr);
}

void FfmpegAudioEncoder::encodeFrame() {
  // The codec may still hold a reference to the last frame's data; this gives the frame a buffer
  // of its own before it is overwritten.
  check(av_frame_make_writable(frame_.get()), "Cannot prepare an audio frame");
  const int size = codec_->frame_size;
  if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), size) < size) {
    throw ffmpegError("Cannot read buffered audio", AVERROR_BUG);
  }
  // Each frame starts where the one before it ended.
  frame_->pts = encoded_;
  encoded_ += size;
  encode(frame_.get());
}

// A null frame drains the encoder.
void FfmpegAudioEncoder::encode(const AVFrame* frame) {
  check(avcodec_send_frame(codec_.get(), frame), "Cannot encode audio");
  while (true) {
    const int received = avcodec_receive_packet(codec_.get(), packet_.get());
    // EAGAIN means the codec wants more input, EOF that it is fully drained; neither is a failure.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    check(received, "Cannot encode audio");
    // The span points into packet_, which the next receive call overwrites, so the sink must use
    // or copy the bytes before returning.
    sink_(std::span<const std::uint8_t>(packet_->data, static_cast<std::size_t>(packet_->size)));
  }
}

}  // namespace tolvar::linuxbackend
