/*
 * Answers the capture service's two requests from one shared sound-server connection. A content
 * query runs on the blocking executor and reports through its completion; a stream is built
 * directly on the caller's thread and given the same connection and both executors.
 */
#include "platform/linux/tracks/PulseScreenCapture.h"

#include <asio/post.hpp>

#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/tracks/PulseMonitorStream.h"

namespace tolvar::linuxbackend::tracks {

namespace {

constexpr std::uint32_t kDefaultOutputDisplay = 1;

// Three sinks still give one display; no sinks give an empty list, not an error.
platform::ShareableContent queryContent(soundserver::PulseConnection& connection) {
  platform::ShareableContent content;
  if (!connection.sinks().empty()) content.displays.push_back(platform::Display{kDefaultOutputDisplay});
  return content;
}

}  // namespace

void PulseScreenCapture::getShareableContent(platform::Completion<platform::ShareableContent> completion) {
  asio::post(blocking_, [connection = connection_, completion = std::move(completion)] {
    platform::ShareableContent content;
    std::exception_ptr error;
    try {
      content = queryContent(*connection);
    } catch (...) {
      error = std::current_exception();
    }
    // Called outside the try block, so an exception from the completion itself is not taken for a
    // failed query and reported a second time.
    completion(std::move(error), std::move(content));
  });
}

std::shared_ptr<platform::Stream> PulseScreenCapture::makeStream(const platform::ContentFilter&,
                                                                 const platform::StreamConfiguration& configuration,
                                                                 std::weak_ptr<platform::StreamDelegate> delegate) {
  return std::make_shared<PulseMonitorStream>(connection_, configuration, std::move(delegate), blocking_, processing_);
}

}  // namespace tolvar::linuxbackend::tracks
