#include "platform/linux/m4a/AacEncoder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <string>

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include "platform/PlatformError.h"

namespace tolvar::linuxbackend::m4a {

namespace {

// The sampling frequency indices of the decoder configuration.
constexpr std::array<std::uint32_t, 12> kRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                  24000, 22050, 16000, 12000, 11025, 8000};
constexpr std::uint8_t kObjectTypeLowComplexity = 2;
// The largest packet one channel can make.
constexpr std::size_t kMaxPacketBytesPerChannel = 6144 / 8;

std::uint8_t rateIndex(std::uint32_t rate) {
  return static_cast<std::uint8_t>(std::find(kRates.begin(), kRates.end(), rate) - kRates.begin());
}

// The encoder's status, in its own domain.
platform::PlatformError aacError(const std::string& what, unsigned long code) {
  return platform::PlatformError("aac", static_cast<long>(code), what + ": encoder error " + std::to_string(code));
}

std::int16_t toSample(float value) {
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

// Bits written most significant first, the last byte completed with zeros.
class BitWriter {
 public:
  void put(unsigned value, int count) {
    for (int bit = count - 1; bit >= 0; --bit, ++used_) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if (value >> bit & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_ % 8);
    }
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

// One channel's stream with no scale factor bands, so no spectral data.
void silentChannel(BitWriter& bits) {
  bits.put(0, 8);   // global gain
  bits.put(0, 11);  // reserved bit, a long window, its shape, no bands, no prediction
  bits.put(0, 3);   // no pulse, noise shaping or gain control data
}

// A raw data block that decodes to silence: a single channel element (or a
// channel pair element) of silent channels, then the end element.
std::vector<std::uint8_t> silentPacket(std::size_t channels) {
  BitWriter bits;
  bits.put(channels == 1 ? 0 : 1, 3);
  bits.put(0, 4);  // element instance tag
  if (channels == 2) bits.put(0, 1);  // no common window
  for (std::size_t channel = 0; channel < channels; ++channel) silentChannel(bits);
  bits.put(7, 3);
  return bits.take();
}

// Frames after the last whole packet of audio at which the track ends, so
// that priming plus audio fill whole packets.
constexpr std::int64_t kEndInPacket =
    (AacEncoder::kFrameSize - AacEncoder::kPrimingFrames % AacEncoder::kFrameSize) % AacEncoder::kFrameSize;
// The shortest track: the packet that ends the priming does not end the
// audio too. FFmpeg plays nothing of a packet cut at both ends.
constexpr std::int64_t kShortestTrack = kEndInPacket + AacEncoder::kFrameSize;

}  // namespace

struct AacEncoder::Codec {
  VO_AUDIO_CODECAPI api{};
  VO_MEM_OPERATOR memory{cmnMemAlloc, cmnMemFree, cmnMemSet, cmnMemCopy, cmnMemCheck, cmnMemCompare, cmnMemMove};
  VO_CODEC_INIT_USERDATA user{VO_IMF_USERMEMOPERATOR, &memory, 0, 0};
  VO_HANDLE handle = nullptr;

  ~Codec() {
    if (handle) api.Uninit(handle);
  }
};

bool AacEncoder::supports(const platform::AudioOutputSettings& settings) {
  return settings.formatID == platform::kAudioFormatMPEG4AAC && settings.numberOfChannels >= 1 &&
         settings.numberOfChannels <= 2 && settings.encoderBitRate > 0 && rateIndex(settings.sampleRate) < kRates.size();
}

AacEncoder::AacEncoder(const platform::AudioOutputSettings& settings, PacketSink sink)
    : sink_(std::move(sink)),
      codec_(std::make_unique<Codec>()),
      sampleRate_(settings.sampleRate),
      bitRate_(static_cast<std::uint32_t>(settings.encoderBitRate)),
      channels_(settings.numberOfChannels),
      packet_(kMaxPacketBytesPerChannel * channels_) {
  if (!supports(settings)) {
    throw platform::PlatformError(platform::PlatformError::kPosixDomain, EINVAL, "Cannot encode this AAC track");
  }
  if (const auto result = voGetAACEncAPI(&codec_->api); result != VO_ERR_NONE) {
    throw aacError("Cannot find the AAC encoder", static_cast<unsigned long>(result));
  }
  if (const auto result = codec_->api.Init(&codec_->handle, VO_AUDIO_CodingAAC, &codec_->user); result != VO_ERR_NONE) {
    codec_->handle = nullptr;
    throw aacError("Cannot open the AAC encoder", result);
  }
  AACENC_PARAM parameters{static_cast<int>(sampleRate_), static_cast<int>(bitRate_), static_cast<short>(channels_),
                          0};
  if (const auto result = codec_->api.SetParam(codec_->handle, VO_PID_AAC_ENCPARAM, &parameters);
      result != VO_ERR_NONE) {
    throw aacError("Cannot set up the AAC encoder", result);
  }
  pending_.reserve(static_cast<std::size_t>(kFrameSize) * channels_);
}

AacEncoder::~AacEncoder() = default;

M4aTrackFormat AacEncoder::trackFormat() const {
  // AudioSpecificConfig: 5 bits object type, 4 bits rate index, 4 bits
  // channel configuration, 3 bits of zero flags.
  const unsigned config = kObjectTypeLowComplexity << 11 | rateIndex(sampleRate_) << 7 | static_cast<unsigned>(channels_) << 3;
  return {sampleRate_,
          static_cast<std::uint32_t>(channels_),
          static_cast<std::uint32_t>(kFrameSize),
          static_cast<std::uint32_t>(kPrimingFrames),
          bitRate_,
          {static_cast<std::uint8_t>(config >> 8), static_cast<std::uint8_t>(config & 0xff)},
          silentPacket(channels_)};
}

void AacEncoder::write(const float* samples, std::int64_t frames, std::int64_t position) {
  if (position > placed_) writeSilence(position - placed_);
  // What starts before the end of the timeline has been written already.
  const std::int64_t overlap = std::min(frames, std::max<std::int64_t>(0, placed_ - position));
  place(samples + overlap * static_cast<std::int64_t>(channels_), frames - overlap);
}

void AacEncoder::writeSilence(std::int64_t frames) {
  const std::vector<float> silence(static_cast<std::size_t>(kFrameSize) * channels_, 0.0f);
  for (std::int64_t left = frames; left > 0;) {
    const std::int64_t chunk = std::min(left, kFrameSize);
    place(silence.data(), chunk);
    left -= chunk;
  }
}

// Converts at most what completes the pending frame at a time, so the pending
// samples never exceed one encoder frame.
void AacEncoder::place(const float* samples, std::int64_t frames) {
  const std::size_t frameSamples = static_cast<std::size_t>(kFrameSize) * channels_;
  for (std::size_t left = static_cast<std::size_t>(frames) * channels_; left > 0;) {
    const std::size_t chunk = std::min(left, frameSamples - pending_.size());
    std::transform(samples, samples + chunk, std::back_inserter(pending_), toSample);
    samples += chunk;
    left -= chunk;
    encodeWholeFrames();
  }
  placed_ += frames;
}

void AacEncoder::encodeWholeFrames() {
  if (pending_.size() == static_cast<std::size_t>(kFrameSize) * channels_) encodeFrame();
}

void AacEncoder::flush() {
  if (placed_ == 0) return;
  const auto rest = static_cast<std::int64_t>(pending_.size() / channels_);
  const std::int64_t encoded = placed_ - rest;
  const std::int64_t nearest = encoded + kEndInPacket + (2 * (rest - kEndInPacket) > kFrameSize ? kFrameSize : 0);
  const std::int64_t end = std::max(nearest, kShortestTrack);
  if (end >= placed_) {
    writeSilence(end - placed_);
  } else {
    pending_.resize(static_cast<std::size_t>(end - encoded) * channels_);
    placed_ = end;
  }
  // The encoder's delay, pushed out with silence that is not part of the track.
  for (std::int64_t left = kPrimingFrames; left > 0;) {
    const std::size_t room = static_cast<std::size_t>(kFrameSize) * channels_ - pending_.size();
    const std::size_t chunk = std::min(room, static_cast<std::size_t>(left) * channels_);
    pending_.resize(pending_.size() + chunk, 0);
    left -= static_cast<std::int64_t>(chunk / channels_);
    encodeWholeFrames();
  }
}

void AacEncoder::encodeFrame() {
  VO_CODECBUFFER input{reinterpret_cast<VO_PBYTE>(pending_.data()),
                       static_cast<VO_U32>(pending_.size() * sizeof(std::int16_t)), 0};
  if (const auto result = codec_->api.SetInputData(codec_->handle, &input); result != VO_ERR_NONE) {
    throw aacError("Cannot encode audio", result);
  }
  VO_CODECBUFFER output{packet_.data(), static_cast<VO_U32>(packet_.size()), 0};
  VO_AUDIO_OUTPUTINFO info{};
  const auto result = codec_->api.GetOutputData(codec_->handle, &output, &info);
  if (result != VO_ERR_NONE) throw aacError("Cannot encode audio", result);
  pending_.clear();
  sink_(std::span<const std::uint8_t>(packet_.data(), output.Length));
}

}  // namespace tolvar::linuxbackend::m4a
