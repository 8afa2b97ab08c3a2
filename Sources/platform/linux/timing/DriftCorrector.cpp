/*
 * Joins a stream's resampled pieces, gaps and end into one unbroken run of frames. Each call
 * returns a block that starts at written_, which then advances by the frames added. Where audio
 * breaks off, the filter's tail goes out first and silence fills only what is left up to the
 * wanted position, so the tail takes up part of the gap.
 */
#include "platform/linux/timing/DriftCorrector.h"

#include <algorithm>
#include <limits>

#include "platform/MediaFormats.h"

namespace tolvar::linuxbackend::timing {

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

}  // namespace

DriftCorrector::DriftCorrector(platform::SampleFormat format, std::uint32_t channels, std::uint32_t nominalRate)
    : frameBytes_(platform::AudioFormat{static_cast<double>(nominalRate), channels, format}.bytesPerFrame()),
      resampler_(format, channels, nominalRate) {}

CorrectedAudio DriftCorrector::audio(std::span<const std::byte> piece, double deviceRate, double targetEnd,
                                     bool afterGap, std::int64_t start) {
  CorrectedAudio out{written_, {}};
  if (afterGap) {
    drainInto(out, kNoLimit);
    silenceInto(out, start);
  }
  const auto converted = resampler_.process(piece, deviceRate, targetEnd);
  out.bytes.insert(out.bytes.end(), converted.begin(), converted.end());
  written_ += static_cast<std::int64_t>(converted.size() / frameBytes_);
  return out;
}

CorrectedAudio DriftCorrector::silenceUntil(std::int64_t position) {
  CorrectedAudio out{written_, {}};
  drainInto(out, kNoLimit);
  silenceInto(out, position);
  return out;
}

CorrectedAudio DriftCorrector::finish(std::int64_t position) {
  CorrectedAudio out{written_, {}};
  // With 47900 frames written and an end at 48000, a tail of 240 frames is cut to 100 and no
  // silence follows; a tail of 60 is kept whole and 40 frames of silence follow.
  drainInto(out, position);
  silenceInto(out, position);
  return out;
}

void DriftCorrector::drainInto(CorrectedAudio& out, std::int64_t limit) {
  const auto tail = resampler_.drain();
  // A limit already passed gives 0 frames: what was put out earlier is not taken back.
  const auto frames = std::min(static_cast<std::int64_t>(tail.size() / frameBytes_), std::max<std::int64_t>(0, limit - written_));
  out.bytes.insert(out.bytes.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(frames) * static_cast<std::ptrdiff_t>(frameBytes_));
  written_ += frames;
}

void DriftCorrector::silenceInto(CorrectedAudio& out, std::int64_t until) {
  const auto frames = std::max<std::int64_t>(0, until - written_);
  out.bytes.insert(out.bytes.end(), static_cast<std::size_t>(frames) * frameBytes_, std::byte{0});
  written_ += frames;
  resampler_.skip(frames);
}

}  // namespace tolvar::linuxbackend::timing
