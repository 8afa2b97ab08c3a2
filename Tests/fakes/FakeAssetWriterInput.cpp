#include "fakes/FakeAssetWriterInput.h"

#include <string>

namespace tolvar::fakes {

void FakeAssetWriterInput::setExpectsMediaDataInRealTime(bool realTime) {
  log_.record(realTime ? "input.realTime true" : "input.realTime false");
}

bool FakeAssetWriterInput::append(const platform::SampleBuffer& buffer) {
  log_.record("input.append " + std::to_string(buffer.presentationTime.value) + "/" +
              std::to_string(buffer.presentationTime.timescale));
  return true;
}

void FakeAssetWriterInput::markAsFinished() { log_.record("input.markAsFinished"); }

}  // namespace tolvar::fakes
