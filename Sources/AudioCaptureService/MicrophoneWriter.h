#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCaptureService/CaptureIncidents.h"
#include "AudioCaptureService/WriterQueue.h"
#include "platform/Logging.h"
#include "platform/MediaFormats.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar {

// Writes the microphone's file off the engine's thread. The tap only
// copies each piece into a bounded queue; the file is written on a serial
// queue of the background executor, where a piece lost to a full queue
// becomes silence of its length, so the file keeps spanning the recording.
// The first failure of the file is told at once (as a warning and in the
// log) and kept for the end of the run; later pieces are still tried.
class MicrophoneWriter : public std::enable_shared_from_this<MicrophoneWriter> {
 public:
  static std::shared_ptr<MicrophoneWriter> make(std::shared_ptr<platform::AudioFile> file,
                                                const platform::AudioFormat& format, platform::Logger logger,
                                                std::shared_ptr<CaptureIncidents> incidents,
                                                const asio::any_io_executor& background);

  // The engine's tap: runs on the engine's own thread, copies and hands
  // over. A piece that arrives once `owner` (the service's logger) is gone
  // is dropped.
  platform::AudioTap tap(std::weak_ptr<const platform::Logger> owner);

  // Behind every piece already tapped: writes the silence still owed,
  // finishes the file and syncs it to the disk. Resumes its caller once, on
  // the caller's executor; a failure is told and kept like a write's.
  asio::awaitable<void> finish();

 private:
  struct Piece {
    std::vector<std::byte> bytes;
    std::uint32_t frames;
  };

  MicrophoneWriter(std::shared_ptr<platform::AudioFile> file, const platform::AudioFormat& format,
                   platform::Logger logger, std::shared_ptr<CaptureIncidents> incidents);
  // On the writer's queue.
  void write(const Piece& piece, std::uint64_t framesDroppedBefore);
  void writeSilence(std::uint64_t frames);
  void writeBuffer(const platform::AudioPCMBuffer& buffer);
  void finishFile();
  void reportFailure(const std::exception& error);

  std::shared_ptr<platform::AudioFile> file_;
  const platform::AudioFormat format_;
  platform::Logger logger_;
  std::shared_ptr<CaptureIncidents> incidents_;
  std::shared_ptr<WriterQueue<Piece>> queue_;
  // On the writer's queue only.
  bool failed_ = false;
};

}  // namespace tolvar
