#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/CallLog.h"
#include "fakes/FakeAudioInputNode.h"
#include "platform/MicrophoneEngine.h"
#include "platform/PlatformError.h"

namespace tolvar::fakes {

// An engine whose start succeeds, fails or waits as scripted, and which a
// test can make tell its delegate of input changes and of a stop for good.
// Records "engine.prepare", "engine.start", "engine.stop" and, when it is
// destroyed, "engine.release".
class FakeAudioEngine : public platform::AudioEngine {
 public:
  struct Script {
    FakeAudioInputNode::Script node;
    std::optional<platform::PlatformError> startError;
    // start() waits until stop() is called, then fails with kStartStopped,
    // as a start waiting for a sound server that does not answer.
    bool startWaitsUntilStopped = false;
  };
  static constexpr const char* kStartStopped = "Stopped while waiting for the sound server";

  FakeAudioEngine(CallLog& log, const Script& script);
  ~FakeAudioEngine() override;

  FakeAudioInputNode& inputNode() override { return node_; }
  void setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate) override { delegate_ = std::move(delegate); }
  void prepare() override;
  void start() override;
  void stop() override;

  // Tell the delegate, on the calling thread (the sound server's, as it were).
  void reportNotice(const std::string& notice);
  void reportMeasurement(const std::string& line);
  void stopForGood(const platform::PlatformError& error);
  bool hasDelegate() const { return !delegate_.expired(); }

 private:
  CallLog& log_;
  std::optional<platform::PlatformError> startError_;
  FakeAudioInputNode node_;
  std::weak_ptr<platform::AudioEngineDelegate> delegate_;
  bool waitForStop_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopCalled_ = false;
};

}  // namespace tolvar::fakes
