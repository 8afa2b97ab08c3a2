#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AssetWriter.h"
#include "platform/MediaFormats.h"
#include "platform/linux/m4a/AacEncoder.h"
#include "platform/linux/m4a/M4aFile.h"

namespace tolvar::linuxbackend::m4a {

class M4aAssetWriterInput;

// Writes one M4A file with a single AAC track fed by its input. The file is
// created with its header when the input is added (at the recording's
// start), so an M4A that exists is a valid file; it is playable while it
// grows, and made an ordinary M4A, synced to disk, by finishWriting on a
// thread of its own. Buffers are placed on the file's timeline by their
// presentation time relative to the session start: lost time becomes
// silence, overlapping audio is dropped.
//
// The first failure (a buffer refused, a fragment not written) is kept at
// once for error(), and the writing goes on: a file whose disk frees again
// resumes, with silence for what it lost.
//
// Threads: called from the recorder's queue, except error() and
// prepareToFinish() (any thread) and the finishing thread; one mutex
// serialises the work, and another guards the error alone, so error() never
// waits for the disk.
class M4aAssetWriter : public platform::AssetWriter, public std::enable_shared_from_this<M4aAssetWriter> {
 public:
  // Throws PlatformError when the writer cannot make files of `fileType`.
  // `finishing` runs the finish, which waits for the disk.
  M4aAssetWriter(std::string path, platform::AssetFileType fileType, asio::any_io_executor finishing);
  // A writer released while still writing finalises its file, so what was
  // recorded stays playable even when nobody asked for the finish.
  ~M4aAssetWriter() override;
  M4aAssetWriter(const M4aAssetWriter&) = delete;
  M4aAssetWriter& operator=(const M4aAssetWriter&) = delete;

  bool canAddInput(const platform::AssetWriterInput& input) override;
  // Creates the file with its header. Throws PlatformError naming the path
  // and the reason when it cannot; no file is left then.
  void addInput(std::shared_ptr<platform::AssetWriterInput> input) override;
  bool startWriting() override;
  std::optional<platform::PlatformError> error() override;
  void startSession(platform::MediaTime sourceTime) override;
  void prepareToFinish() override;
  void finishWriting(std::function<void()> completion) override;

  // For its input: whether buffers are taken now, and taking one: false when
  // the buffer was refused or its audio not written, and error() tells the
  // first such failure.
  bool isWriting();
  bool append(const platform::SampleBuffer& buffer);

 private:
  enum class Status { unknown, writing, completed, failed };

  void openFile();
  void appendLocked(const platform::SampleBuffer& buffer);
  void finalize();
  // Runs one step of the writing; false when it failed, its failure kept
  // with the path before its text.
  template <typename Step>
  bool attempt(Step step);
  void keep(platform::PlatformError error);

  std::mutex mutex_;
  const std::string path_;
  const asio::any_io_executor finishing_;
  std::shared_ptr<M4aAssetWriterInput> input_;
  std::unique_ptr<AacEncoder> encoder_;
  std::unique_ptr<M4aFile> file_;
  std::optional<platform::MediaTime> sessionStart_;
  Status status_ = Status::unknown;
  // Set from any thread once the finish is coming; the file reads it.
  std::atomic<bool> finishComing_{false};
  // Set when a packet of the buffer being appended could not be written.
  bool packetLost_ = false;
  std::mutex errorMutex_;
  std::optional<platform::PlatformError> error_;
};

// The audio input of an M4aAssetWriter: what to encode to, and the door
// through which buffers reach the writer once it has been added to one.
// Called only from the recorder's queue.
class M4aAssetWriterInput : public platform::AssetWriterInput {
 public:
  explicit M4aAssetWriterInput(const platform::AudioOutputSettings& settings);

  const platform::AudioOutputSettings& settings() const { return settings_; }
  // Called by the writer that adds this input.
  void attach(std::weak_ptr<M4aAssetWriter> writer);

  void setExpectsMediaDataInRealTime(bool realTime) override;
  // True while the writer is writing and the input has not been marked as finished.
  bool isReadyForMoreMediaData() override;
  bool append(const platform::SampleBuffer& buffer) override;
  void markAsFinished() override;

 private:
  platform::AudioOutputSettings settings_;
  std::weak_ptr<M4aAssetWriter> writer_;
  bool finished_ = false;
};

// Asset writers for M4A files with one AAC track.
class M4aAssetWriterFactory : public platform::AssetWriterFactory {
 public:
  // Writers finish their files on `finishing`.
  explicit M4aAssetWriterFactory(asio::any_io_executor finishing) : finishing_(std::move(finishing)) {}
  std::shared_ptr<platform::AssetWriter> makeWriter(const std::string& path, platform::AssetFileType fileType) override;
  std::shared_ptr<platform::AssetWriterInput> makeAudioInput(const platform::AudioOutputSettings& settings) override;

 private:
  asio::any_io_executor finishing_;
};

}  // namespace tolvar::linuxbackend::m4a
