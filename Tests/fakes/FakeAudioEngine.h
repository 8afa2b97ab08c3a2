#pragma once

#include <optional>

#include "fakes/CallLog.h"
#include "fakes/FakeAudioInputNode.h"
#include "platform/AudioEngine.h"
#include "platform/PlatformError.h"

namespace tolvar::fakes {

// An engine whose start succeeds or fails as scripted. Records
// "engine.prepare", "engine.start", "engine.stop" and, when it is destroyed,
// "engine.release".
class FakeAudioEngine : public platform::AudioEngine {
 public:
  struct Script {
    FakeAudioInputNode::Script node;
    std::optional<platform::PlatformError> startError;
  };

  FakeAudioEngine(CallLog& log, const Script& script);
  ~FakeAudioEngine() override;

  FakeAudioInputNode& inputNode() override { return node_; }
  void setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate) override { delegate_ = std::move(delegate); }
  void prepare() override;
  void start() override;
  void stop() override;

 private:
  CallLog& log_;
  std::optional<platform::PlatformError> startError_;
  FakeAudioInputNode node_;
  std::weak_ptr<platform::AudioEngineDelegate> delegate_;
};

}  // namespace tolvar::fakes
