/*
 * Makes engines and files from the scripts as they stand at the call, keeping only weak pointers
 * to them.
 */
#include "fakes/FakeAudioEngineFactory.h"

#include <filesystem>

namespace tolvar::fakes {

std::shared_ptr<platform::AudioEngine> FakeAudioEngineFactory::makeEngine() {
  log_.record("engine.make");
  auto engine = std::make_shared<FakeAudioEngine>(log_, engineScript);
  lastEngine_ = engine;
  return engine;
}

std::shared_ptr<platform::AudioFile> FakeAudioEngineFactory::openFileForWriting(const std::string& path,
                                                                                const platform::AudioFormat& settings) {
  log_.record("file.open " + path);
  // A failed lookup counts as no file instead of throwing. It comes before openError, so the
  // answer is noted for a failing open too.
  std::error_code ignored;
  pathExistedAtOpen_ = std::filesystem::exists(path, ignored);
  if (openError) throw *openError;
  auto file = std::make_shared<FakeAudioFile>(log_, path, settings, fileScript);
  lastFile_ = file;
  return file;
}

}  // namespace tolvar::fakes
