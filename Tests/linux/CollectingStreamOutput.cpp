/*
 * Stores a stream's buffers, errors and notices under one mutex as callbacks deliver them, and
 * derives timing from them on request. The derived views work on a snapshot of the buffer list, so
 * the lock is not held while they compute and deliveries can go on.
 */
#include "CollectingStreamOutput.h"

#include <stdexcept>

namespace tolvar::testing {

void CollectingStreamOutput::streamDidOutputSampleBuffer(std::shared_ptr<const platform::SampleBuffer> buffer,
                                                         platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::audio) throw std::logic_error("a stream delivered a non-audio buffer");
  std::lock_guard lock(mutex_);
  buffers_.push_back(std::move(buffer));
}

void CollectingStreamOutput::streamDidStopWithError(const platform::PlatformError& error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(error.what());
}

std::vector<std::shared_ptr<const platform::SampleBuffer>> CollectingStreamOutput::buffers() const {
  std::lock_guard lock(mutex_);
  return buffers_;
}

void CollectingStreamOutput::streamDidReportNotice(const std::string& notice) {
  std::lock_guard lock(mutex_);
  notices_.push_back(notice);
}

std::vector<std::string> CollectingStreamOutput::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<std::string> CollectingStreamOutput::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

double CollectingStreamOutput::coveredSeconds() const {
  // The copied shared pointers keep the buffers alive after the lock is released.
  const auto all = buffers();
  if (all.empty()) return 0;
  const auto& last = *all.back();
  // The last start time lacks the last buffer's own length, so that is added: starts at 0 s and 1
  // s with 480 frames at 48000 Hz cover 1.01 s.
  return (last.presentationTime.seconds() - all.front()->presentationTime.seconds()) +
         static_cast<double>(last.frameCount()) / last.sampleRate;
}

AudioSamples CollectingStreamOutput::timeline() const {
  const auto all = buffers();
  if (all.empty()) return AudioSamples(0, {});
  const std::int64_t origin = all.front()->presentationTime.value;
  std::vector<float> samples;
  for (const auto& buffer : all) {
    // Uses time values directly as frame offsets, so they must count frames, and no buffer may
    // start before the first one.
    const auto at = static_cast<std::size_t>(buffer->presentationTime.value - origin);
    const std::size_t frames = buffer->frameCount();
    // Growing with zeros leaves gaps silent: 480 frames at 1000 followed by a buffer at 1960 leave
    // frames 480 to 959 zero. Where buffers overlap, the later one overwrites.
    if (samples.size() < at + frames) samples.resize(at + frames, 0.0f);
    for (std::size_t frame = 0; frame < frames; ++frame) samples[at + frame] = buffer->samples[frame * buffer->channelCount];
  }
  return AudioSamples(all.front()->sampleRate, std::move(samples));
}

}  // namespace tolvar::testing
