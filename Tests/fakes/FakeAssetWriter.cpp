/*
 * Plays an asset writer from a fixed script, logging the calls and keeping one current error that
 * starting, finishing or failWith may replace.
 */
#include "fakes/FakeAssetWriter.h"

#include <string>

namespace tolvar::fakes {

bool FakeAssetWriter::canAddInput(const platform::AssetWriterInput&) {
  log_.record("writer.canAddInput");
  return script_.canAddInput;
}

void FakeAssetWriter::addInput(std::shared_ptr<platform::AssetWriterInput> input) {
  log_.record("writer.addInput");
  input_ = std::move(input);
}

bool FakeAssetWriter::startWriting() {
  log_.record("writer.startWriting");
  if (!script_.refuseStart) return true;
  // Set before the refusal is returned, so the caller can ask error() at once.
  setError(script_.startError);
  return false;
}

std::optional<platform::PlatformError> FakeAssetWriter::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void FakeAssetWriter::startSession(platform::MediaTime sourceTime) {
  log_.record("writer.startSession " + std::to_string(sourceTime.value) + "/" +
              std::to_string(sourceTime.timescale));
}

void FakeAssetWriter::finishWriting(std::function<void()> completion) {
  log_.record("writer.finish");
  // Has to precede the completion, which runs inline and may call error(). It also replaces an
  // error from failWith, even with none.
  setError(script_.finishError);
  completion();
}

void FakeAssetWriter::setError(std::optional<platform::PlatformError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace tolvar::fakes
