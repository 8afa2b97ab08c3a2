/*
 * Answers content requests from the script, at once or when a test releases them, and makes
 * streams it tracks only weakly. Both routes end in answer(), which reads displays and
 * contentError at that moment, so a test may change them while a request is held.
 */
#include "fakes/FakeScreenCapture.h"

#include <exception>
#include <string>
#include <utility>

namespace tolvar::fakes {

void FakeScreenCapture::getShareableContent(platform::Completion<platform::ShareableContent> completion) {
  log_.record("content.get");
  if (deferContent) {
    // There is one slot, so a second deferred request replaces the first.
    pendingContent_ = std::move(completion);
    return;
  }
  answer(completion);
}

std::shared_ptr<platform::Stream> FakeScreenCapture::makeStream(const platform::ContentFilter& filter,
                                                                const platform::StreamConfiguration& configuration,
                                                                std::weak_ptr<platform::StreamDelegate> delegate) {
  log_.record("stream.make display=" + std::to_string(filter.display.displayID));
  auto stream = std::make_shared<FakeStream>(log_, streamScript, filter, configuration, std::move(delegate));
  lastStream_ = stream;
  return stream;
}

// Needs a held request. The slot is emptied before the completion runs, so a new request made
// inside it is kept.
void FakeScreenCapture::completeContent() { answer(std::exchange(pendingContent_, nullptr)); }

void FakeScreenCapture::answer(const platform::Completion<platform::ShareableContent>& completion) const {
  if (contentError) return completion(std::make_exception_ptr(*contentError), {});
  completion(nullptr, platform::ShareableContent{displays});
}

}  // namespace tolvar::fakes
