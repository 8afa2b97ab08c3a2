#include "platform/linux/M4aAssetWriterInput.h"

#include "platform/linux/M4aAssetWriter.h"

namespace tolvar::linuxbackend {

M4aAssetWriterInput::M4aAssetWriterInput(const platform::AudioOutputSettings& settings)
    : settings_(settings) {}

void M4aAssetWriterInput::attach(std::weak_ptr<M4aAssetWriter> writer) { writer_ = std::move(writer); }

// Encoding never waits for anything, so a real-time source is served the same
// way as any other: every buffer is taken at once.
void M4aAssetWriterInput::setExpectsMediaDataInRealTime(bool) {}

bool M4aAssetWriterInput::isReadyForMoreMediaData() {
  const auto writer = writer_.lock();
  return !finished_ && writer && writer->isWriting();
}

bool M4aAssetWriterInput::append(const platform::SampleBuffer& buffer) {
  const auto writer = writer_.lock();
  return !finished_ && writer && writer->append(buffer);
}

void M4aAssetWriterInput::markAsFinished() { finished_ = true; }

}  // namespace tolvar::linuxbackend
