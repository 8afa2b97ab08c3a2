#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/MediaFormats.h"
#include "platform/linux/timing/DriftResampler.h"

namespace tolvar::linuxbackend::timing {

// Frames for the file, in the stream's format, from `position` on the
// stream's timeline.
struct CorrectedAudio {
  std::int64_t position = 0;
  std::vector<std::byte> bytes;
};

// A stream's audio brought onto the clock on its way to the file: each
// piece resampled from the device's real rate towards where the timeline
// says it ends, lost time as silence of its own length (the resampler's
// filter is emptied first, and the gap is never squeezed), and an end at
// the stop. What it puts out is contiguous from position 0.
// Not thread-safe: the track's processing uses it, off the sound
// server's thread (resampling is the costly part of a piece's way).
class DriftCorrector {
 public:
  DriftCorrector(platform::SampleFormat format, std::uint32_t channels, std::uint32_t nominalRate);

  // A piece, its end's place by the clock, its device's real rate; after a
  // gap, `start` is where it begins.
  CorrectedAudio audio(std::span<const std::byte> piece, double deviceRate, double targetEnd, bool afterGap,
                       std::int64_t start);
  // Nothing was captured up to `position`.
  CorrectedAudio silenceUntil(std::int64_t position);
  // The end of the recording at `position`: what the filter still holds, cut
  // there, and silence up to it.
  CorrectedAudio finish(std::int64_t position);

 private:
  void drainInto(CorrectedAudio& out, std::int64_t limit);
  void silenceInto(CorrectedAudio& out, std::int64_t until);

  std::size_t frameBytes_;
  DriftResampler resampler_;
  // Frames put out so far; the resampler's count but for a tail cut at the end.
  std::int64_t written_ = 0;
};

}  // namespace tolvar::linuxbackend::timing
