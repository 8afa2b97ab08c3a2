#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/MediaFormats.h"

struct SpeexResamplerState_;

namespace tolvar::linuxbackend::timing {

// Resamples a stream from its device's real rate to its nominal rate on the
// monotonic clock, so a file holds exactly nominal rate x wall time however
// far the device's crystal is off.
//
// Each piece is converted at the ratio nominal / real rate, plus a small
// correction that steers the frames put out towards where the clock says
// they belong: the position error closes over about ten seconds, and the
// correction never exceeds a few hundred ppm (well under a cent of pitch).
// The converter (libspeexdsp) keeps its phase when the ratio changes from
// one piece to the next, so the waveform never jumps; the pitch moves by
// parts per million, far below hearing.
// Not thread-safe: one track's processing uses it.
class DriftResampler {
 public:
  // The largest correction, as a fraction of the ratio.
  static constexpr double kMaxCorrection = 300e-6;
  // The position error is closed over this many seconds.
  static constexpr double kCorrectionSeconds = 10.0;

  // Interleaved pieces of `channels` channels in `format` at nominally
  // `nominalRate`. This and every call below throw PlatformError with the
  // converter's error number when it fails.
  DriftResampler(platform::SampleFormat format, std::uint32_t channels, std::uint32_t nominalRate);
  ~DriftResampler();
  DriftResampler(const DriftResampler&) = delete;
  DriftResampler& operator=(const DriftResampler&) = delete;

  // Converts a piece (whole frames, in the format above) and returns the
  // frames it yields, in the same format. `deviceRate` is the device's real
  // rate in frames per second of the clock; `targetFrames` is where the end of
  // this piece belongs: nominal rate x the clock time from the stream's origin
  // to the piece's last frame.
  std::vector<std::byte> process(std::span<const std::byte> piece, double deviceRate, double targetFrames);
  // The frames still in the converter's filter (a few milliseconds), for the
  // end of a recording or before a gap; the next piece starts the filter afresh.
  std::vector<std::byte> drain();
  // The stream filled a gap with `frames` frames of silence: they count as
  // put out, so lost time is never made up by squeezing or stretching audio.
  void skip(std::int64_t frames) { framesOut_ += frames; }

  // Output frames per input frame used for the last piece.
  double ratio() const { return ratio_; }
  // Frames put out since construction, gaps included.
  std::int64_t framesOut() const { return framesOut_; }

 private:
  std::vector<float> convert(std::span<const float> input);

  platform::SampleFormat format_;
  std::uint32_t channels_;
  double nominalRate_;
  std::unique_ptr<SpeexResamplerState_, void (*)(SpeexResamplerState_*)> converter_;
  // The last input frames (as many as the filter's delay), to continue the
  // signal past its end when the filter is flushed.
  std::vector<float> recent_;
  double ratio_ = 1.0;
  std::int64_t framesOut_ = 0;
};

}  // namespace tolvar::linuxbackend::timing
