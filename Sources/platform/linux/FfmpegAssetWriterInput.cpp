#include "platform/linux/FfmpegAssetWriterInput.h"

#include "platform/linux/FfmpegAssetWriter.h"

namespace tolvar::linuxbackend {

FfmpegAssetWriterInput::FfmpegAssetWriterInput(const platform::AudioOutputSettings& settings)
    : settings_(settings) {}

void FfmpegAssetWriterInput::attach(std::weak_ptr<FfmpegAssetWriter> writer) { writer_ = std::move(writer); }

// Encoding never waits for anything, so a real-time source is served the same
// way as any other: every buffer is taken at once.
void FfmpegAssetWriterInput::setExpectsMediaDataInRealTime(bool) {}

bool FfmpegAssetWriterInput::isReadyForMoreMediaData() {
  const auto writer = writer_.lock();
  return !finished_ && writer && writer->isWriting();
}

bool FfmpegAssetWriterInput::append(const platform::SampleBuffer& buffer) {
  const auto writer = writer_.lock();
  return !finished_ && writer && writer->append(buffer);
}

void FfmpegAssetWriterInput::markAsFinished() { finished_ = true; }

}  // namespace tolvar::linuxbackend
