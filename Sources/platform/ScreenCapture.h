#pragma once

#include <memory>

#include "platform/Completion.h"
#include "platform/ContentFilter.h"
#include "platform/ShareableContent.h"
#include "platform/Stream.h"
#include "platform/StreamConfiguration.h"
#include "platform/StreamDelegate.h"

namespace tolvar::platform {

// The screen-capture service: what can be captured, and streams on it.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The completion runs exactly once, on any thread, with the content or an error.
  virtual void getShareableContent(Completion<ShareableContent> completion) = 0;
  // A stream that is not yet running.
  virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                             const StreamConfiguration& configuration,
                                             std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace tolvar::platform
