#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "AudioCaptureService/CaptureIncidents.h"
#include "AudioCaptureService/WriterQueue.h"
#include "platform/Asynchronous.h"
#include "platform/Logging.h"
#include "platform/MediaFormats.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar {

// Writes the microphone's file off the engine's thread. The tap only copies
// each piece into a queue bounded by time; the file is created and written
// on a serial queue of the background executor, every piece waiting there
// in one write, and a piece lost to a full queue becomes silence of its
// length, so the file keeps spanning the recording. The first failure of the
// file is told at once (as a warning and in the log) and kept for the end of
// the run; later pieces are still tried.
class MicrophoneWriter : public std::enable_shared_from_this<MicrophoneWriter> {
 public:
  using FileOpener = std::function<std::shared_ptr<platform::AudioFile>()>;

  static std::shared_ptr<MicrophoneWriter> make(const platform::AudioFormat& format, platform::Logger logger,
                                                std::shared_ptr<CaptureIncidents> incidents,
                                                const asio::any_io_executor& background);

  // Called before the tap is installed: creates the file with `open` on the
  // writer's queue, ahead of every piece, which wait for it meanwhile, and
  // hands `done` the file or the error (any thread). Without a file the
  // pieces are dropped.
  void openFile(FileOpener open, platform::Completion<std::shared_ptr<platform::AudioFile>> done);

  // The engine's tap: runs on the engine's own thread, copies and hands
  // over. A piece that arrives once `owner` (the service's logger) is gone
  // is dropped.
  platform::AudioTap tap(std::weak_ptr<const platform::Logger> owner);

  // Behind every piece already tapped: writes the silence still owed,
  // finishes the file and syncs it to the disk. Resumes its caller once, on
  // the caller's executor; a failure is told and kept like a write's.
  asio::awaitable<void> finish();

  // How much audio waits for the disk; any thread.
  std::chrono::duration<double> queuedTime() const { return queue_->heldTime(); }

 private:
  using Queue = WriterQueue<std::vector<std::byte>>;

  MicrophoneWriter(const platform::AudioFormat& format, platform::Logger logger,
                   std::shared_ptr<CaptureIncidents> incidents);
  // On the writer's queue.
  void write(std::span<Queue::Entry> batch);
  void addSilence(std::vector<platform::AudioPCMBuffer>& buffers, std::uint64_t frames);
  void writeBuffers(std::span<const platform::AudioPCMBuffer> buffers);
  void finishFile();
  void reportFailure(const std::exception& error);

  const platform::AudioFormat format_;
  platform::Logger logger_;
  std::shared_ptr<CaptureIncidents> incidents_;
  std::shared_ptr<Queue> queue_;
  // On the writer's queue only.
  std::shared_ptr<platform::AudioFile> file_;
  // A second of zeros, made the first time silence is owed.
  std::vector<std::byte> silence_;
  bool failed_ = false;
};

}  // namespace tolvar
