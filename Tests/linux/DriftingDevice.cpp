/*
 * Simulates a capture whose frame count and wall time drift apart. Each call to next() draws a
 * piece length, converts it to wall time at the drifting rate and adds a random delivery delay;
 * captureTone() then samples a sine at the times that piece carries. Running totals of seconds and
 * frames link one piece to the next, and pause() moves only the seconds.
 */
#include "DriftingDevice.h"

#include <cmath>

namespace tolvar::testing {

namespace {

// Every this many pieces one is held up by a busy machine.
constexpr int kLongDelayEvery = 47;
constexpr auto kLongDelay = std::chrono::milliseconds(15);

}  // namespace

DriftingDevice::DriftingDevice(std::uint32_t nominalRate, std::function<double(double)> driftPpmAt,
                               std::uint32_t seed, Clock::duration maxDelay)
    : nominalRate_(nominalRate),
      driftPpmAt_(std::move(driftPpmAt)),
      random_(seed),
      maxDelay_(maxDelay),
      start_(Clock::time_point{} + std::chrono::hours(1)) {}

DriftingDevice::Clock::time_point DriftingDevice::at(double seconds) const {
  return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

DriftingDevice::Piece DriftingDevice::next() {
  // Servers hand over what they have, so pieces vary around 250 ms.
  const std::int64_t frames = std::uniform_int_distribution<std::int64_t>(nominalRate_ / 5, nominalRate_ * 3 / 10)(random_);
  // Drift is read once, at the piece's start, and holds for the whole piece. At 48000 Hz and 500
  // ppm the rate is 48024, so 12000 frames take about 0.249875 s.
  const double rate = nominalRate_ * (1 + driftPpmAt_(seconds_) * 1e-6);
  Piece piece{};
  piece.firstFrame = frames_;
  piece.frames = frames;
  piece.startSeconds = seconds_;
  seconds_ += static_cast<double>(frames) / rate;
  frames_ += frames;
  piece.endSeconds = seconds_;
  // The last frame was captured one frame before the piece's end.
  piece.captured = at(seconds_ - 1 / rate);
  const auto delayTicks = std::uniform_int_distribution<Clock::rep>(0, maxDelay_.count())(random_);
  // The counter is raised first, so piece 47 is the first to get the extra 15 ms.
  piece.delay = Clock::duration(delayTicks) + (++pieces_ % kLongDelayEvery == 0 ? kLongDelay : Clock::duration{});
  piece.arrival = piece.captured + piece.delay;
  return piece;
}

std::vector<float> captureTone(const DriftingDevice::Piece& piece, std::uint32_t channels, double tone,
                               double rightTone) {
  constexpr double kAmplitude = 0.5;
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(piece.frames) * channels);
  // Spacing follows the piece's own times, which puts the drift into the samples and lets
  // consecutive pieces join in phase.
  const double perFrame = (piece.endSeconds - piece.startSeconds) / static_cast<double>(piece.frames);
  for (std::int64_t i = 0; i < piece.frames; ++i) {
    const double t = piece.startSeconds + perFrame * static_cast<double>(i);
    samples.push_back(static_cast<float>(kAmplitude * std::sin(2 * M_PI * tone * t)));
    if (channels == 2) samples.push_back(static_cast<float>(kAmplitude * std::sin(2 * M_PI * rightTone * t)));
  }
  return samples;
}

}  // namespace tolvar::testing
