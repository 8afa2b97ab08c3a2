#pragma once

#include <csignal>
#include <memory>

#include "platform/SystemAudioCapture.h"

namespace tolvar::sessiontests {

// Raises a real signal in this process when the capture service asks for the
// shareable content, that is, in the middle of its start; then passes every
// call on to the screen capture behind it.
class SignallingScreenCapture : public platform::ScreenCapture {
 public:
  SignallingScreenCapture(std::shared_ptr<platform::ScreenCapture> inner, int signalNumber)
      : inner_(std::move(inner)), signalNumber_(signalNumber) {}

  void getShareableContent(platform::Completion<platform::ShareableContent> completion) override {
    std::raise(signalNumber_);
    inner_->getShareableContent(std::move(completion));
  }
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                               const platform::StreamConfiguration& configuration,
                                               std::weak_ptr<platform::StreamDelegate> delegate) override {
    return inner_->makeStream(filter, configuration, std::move(delegate));
  }

 private:
  std::shared_ptr<platform::ScreenCapture> inner_;
  int signalNumber_;
};

}  // namespace tolvar::sessiontests
