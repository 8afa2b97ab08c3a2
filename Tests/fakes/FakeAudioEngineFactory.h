#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fakes/CallLog.h"
#include "fakes/FakeAudioEngine.h"
#include "fakes/FakeAudioFile.h"
#include "platform/MicrophoneEngine.h"
#include "platform/PlatformError.h"

namespace tolvar::fakes {

// Makes scripted engines and in-memory files. Records "engine.make" and
// "file.open <path>". Keeps none alive itself, so a test can tell whether the
// capture engine (or a tap) still holds them.
class FakeAudioEngineFactory : public platform::AudioEngineFactory {
 public:
  explicit FakeAudioEngineFactory(CallLog& log) : log_(log) {}

  // Scripted before the engine or file is made.
  FakeAudioEngine::Script engineScript;
  std::optional<platform::PlatformError> openError;
  FakeAudioFile::Script fileScript;

  std::shared_ptr<platform::AudioEngine> makeEngine() override;
  // Does not touch the disk; notes whether something stood at `path`.
  std::shared_ptr<platform::AudioFile> openFileForWriting(const std::string& path,
                                                          const platform::AudioFormat& settings) override;

  // The last engine and file made, or null once nobody else holds them.
  std::shared_ptr<FakeAudioEngine> lastEngine() const { return lastEngine_.lock(); }
  std::shared_ptr<FakeAudioFile> lastFile() const { return lastFile_.lock(); }
  // Whether a file existed at the path at the moment of the last open.
  std::optional<bool> pathExistedAtOpen() const { return pathExistedAtOpen_; }

 private:
  CallLog& log_;
  std::weak_ptr<FakeAudioEngine> lastEngine_;
  std::weak_ptr<FakeAudioFile> lastFile_;
  std::optional<bool> pathExistedAtOpen_;
};

}  // namespace tolvar::fakes
