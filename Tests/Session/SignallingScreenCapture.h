#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "platform/SystemAudioCapture.h"

namespace tolvar::sessiontests {

// Raises a real signal in this process when the capture service asks for the
// shareable content, that is, in the middle of its start; then passes every
// call on to the screen capture behind it, the content request `answerAfter`
// later (from a thread of its own) as a slow sound server would answer it.
class SignallingScreenCapture : public platform::ScreenCapture {
 public:
  SignallingScreenCapture(std::shared_ptr<platform::ScreenCapture> inner, int signalNumber,
                          std::chrono::milliseconds answerAfter = std::chrono::milliseconds(0))
      : inner_(std::move(inner)), signalNumber_(signalNumber), answerAfter_(answerAfter) {}
  ~SignallingScreenCapture() override {
    if (answering_.joinable()) answering_.join();
  }

  void getShareableContent(platform::Completion<platform::ShareableContent> completion) override {
    std::raise(signalNumber_);
    if (answerAfter_.count() == 0) return inner_->getShareableContent(std::move(completion));
    answering_ = std::thread([this, completion = std::move(completion)]() mutable {
      std::this_thread::sleep_for(answerAfter_);
      inner_->getShareableContent(std::move(completion));
    });
  }
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                               const platform::StreamConfiguration& configuration,
                                               std::weak_ptr<platform::StreamDelegate> delegate) override {
    return inner_->makeStream(filter, configuration, std::move(delegate));
  }

 private:
  std::shared_ptr<platform::ScreenCapture> inner_;
  int signalNumber_;
  std::chrono::milliseconds answerAfter_;
  std::thread answering_;
};

}  // namespace tolvar::sessiontests
