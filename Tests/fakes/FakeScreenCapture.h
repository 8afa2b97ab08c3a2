#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "fakes/CallLog.h"
#include "fakes/FakeStream.h"
#include "platform/PlatformError.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar::fakes {

// The screen-capture service with scripted displays. Records "content.get"
// and "stream.make display=<id>". Keeps no stream alive itself, so a test can
// tell whether the capture engine still holds the last one it made.
class FakeScreenCapture : public platform::ScreenCapture {
 public:
  explicit FakeScreenCapture(CallLog& log) : log_(log) {}

  // Scripted before the call they answer.
  std::vector<platform::Display> displays{platform::Display{1}};
  std::optional<platform::PlatformError> contentError;
  // Holds the content completion until completeContent().
  bool deferContent = false;
  // Given to every stream made from now on.
  FakeStream::Script streamScript;

  void getShareableContent(platform::Completion<platform::ShareableContent> completion) override;
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                               const platform::StreamConfiguration& configuration,
                                               std::weak_ptr<platform::StreamDelegate> delegate) override;

  // Answers a deferred content request, on the calling thread.
  void completeContent();
  // The last stream made, or null once nobody else holds it.
  std::shared_ptr<FakeStream> lastStream() const { return lastStream_.lock(); }

 private:
  void answer(const platform::Completion<platform::ShareableContent>& completion) const;

  CallLog& log_;
  platform::Completion<platform::ShareableContent> pendingContent_;
  std::weak_ptr<FakeStream> lastStream_;
};

}  // namespace tolvar::fakes
