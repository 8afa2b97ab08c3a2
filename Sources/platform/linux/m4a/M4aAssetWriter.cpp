#include "platform/linux/m4a/M4aAssetWriter.h"

#include <asio/post.hpp>
#include <cerrno>


namespace tolvar::linuxbackend::m4a {

namespace {

bool writes(platform::AssetFileType fileType) {
  switch (fileType) {
    case platform::AssetFileType::appleM4A:
      return true;
  }
  return false;
}

platform::PlatformError invalid(const std::string& text) {
  return platform::PlatformError(platform::PlatformError::kPosixDomain, EINVAL, text);
}

// The same failure, its text naming the file.
platform::PlatformError naming(const std::string& path, const platform::PlatformError& error) {
  return platform::PlatformError(error.domain(), error.code(), path + ": " + error.what());
}

// A time on the track's sample clock, to the nearest frame (halves away from
// zero); timescale must be positive. Split so that no product overflows.
std::int64_t framesAt(platform::MediaTime time, std::uint32_t rate) {
  const std::int64_t whole = time.value / time.timescale;
  const std::int64_t part = time.value % time.timescale * rate;
  const std::int64_t half = time.timescale / 2;
  return whole * rate + (part >= 0 ? part + half : part - half) / time.timescale;
}

}  // namespace

M4aAssetWriter::M4aAssetWriter(std::string path, platform::AssetFileType fileType, asio::any_io_executor finishing)
    : path_(std::move(path)), finishing_(std::move(finishing)) {
  if (!writes(fileType)) throw invalid("Cannot create a writer for " + path_ + ": Unsupported file type");
}

template <typename Step>
bool M4aAssetWriter::attempt(Step step) {
  try {
    step();
    return true;
  } catch (const platform::PlatformError& error) {
    keep(naming(path_, error));
  } catch (const std::exception& error) {
    // Out of memory, say: kept as a full disk's failure would be, and the
    // process goes on to finish what it has.
    keep(platform::PlatformError(platform::PlatformError::kPosixDomain, ENOMEM, path_ + ": " + error.what()));
  }
  return false;
}

M4aAssetWriter::~M4aAssetWriter() {
  std::lock_guard lock(mutex_);
  if (file_) finalize();
}

bool M4aAssetWriter::canAddInput(const platform::AssetWriterInput& input) {
  std::lock_guard lock(mutex_);
  const auto* audioInput = dynamic_cast<const M4aAssetWriterInput*>(&input);
  return status_ == Status::unknown && !input_ && audioInput && AacEncoder::supports(audioInput->settings());
}

void M4aAssetWriter::addInput(std::shared_ptr<platform::AssetWriterInput> input) {
  if (!canAddInput(*input)) throw invalid(path_ + ": Cannot add this input to the writer");
  std::lock_guard lock(mutex_);
  input_ = std::static_pointer_cast<M4aAssetWriterInput>(std::move(input));
  input_->attach(weak_from_this());
  openFile();
}

bool M4aAssetWriter::startWriting() {
  std::lock_guard lock(mutex_);
  if (status_ == Status::unknown) {
    status_ = file_ ? Status::writing : Status::failed;
    if (!file_) keep(invalid(path_ + ": The writer has no input"));
  }
  return status_ == Status::writing;
}

// A packet that the disk does not take is the file's loss, not the
// encoder's: the timeline goes on, and the file makes silence of it.
void M4aAssetWriter::openFile() {
  try {
    encoder_ = std::make_unique<AacEncoder>(input_->settings(), [this](std::span<const std::uint8_t> packet) {
      if (!attempt([&] { file_->append(packet); })) packetLost_ = true;
    });
  } catch (const platform::PlatformError& error) {
    throw naming(path_, error);
  }
  file_ = std::make_unique<M4aFile>(path_, encoder_->trackFormat(), finishComing_);
}

std::optional<platform::PlatformError> M4aAssetWriter::error() {
  std::lock_guard lock(errorMutex_);
  return error_;
}

void M4aAssetWriter::startSession(platform::MediaTime sourceTime) {
  std::lock_guard lock(mutex_);
  sessionStart_ = sourceTime;
}

bool M4aAssetWriter::isWriting() {
  std::lock_guard lock(mutex_);
  return status_ == Status::writing;
}

bool M4aAssetWriter::append(const platform::SampleBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (status_ != Status::writing) return false;
  packetLost_ = false;
  return attempt([&] { appendLocked(buffer); }) && !packetLost_;
}

void M4aAssetWriter::appendLocked(const platform::SampleBuffer& buffer) {
  const auto& settings = input_->settings();
  if (!sessionStart_) throw invalid("A buffer arrived before the writing session started");
  if (buffer.sampleRate != settings.sampleRate || buffer.channelCount != settings.numberOfChannels) {
    throw invalid("A buffer of " + std::to_string(buffer.sampleRate) + " Hz with " +
                  std::to_string(buffer.channelCount) + " channels does not match the track's " +
                  std::to_string(settings.sampleRate) + " Hz with " + std::to_string(settings.numberOfChannels));
  }
  if (buffer.presentationTime.timescale <= 0 || sessionStart_->timescale <= 0) {
    throw invalid("A buffer has no valid presentation time");
  }
  const std::int64_t position =
      framesAt(buffer.presentationTime, settings.sampleRate) - framesAt(*sessionStart_, settings.sampleRate);
  encoder_->write(buffer.samples.data(), buffer.frameCount(), position);
}

// Never waits for the mutex, which a write to a slow disk may hold.
void M4aAssetWriter::prepareToFinish() { finishComing_ = true; }

void M4aAssetWriter::finishWriting(std::function<void()> completion) {
  // The writer is let go before the completion, so nothing of it outlives
  // the completion on this thread.
  asio::post(finishing_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
    {
      std::lock_guard lock(self->mutex_);
      self->finalize();
    }
    self.reset();
    completion();
  });
}

// With the mutex held. Runs once in effect: a finished file is left alone.
// Whatever failed while writing, the file is finished when it can be, so
// the audio written stays playable; the first error is kept. A file never
// started is finished empty.
void M4aAssetWriter::finalize() {
  if (status_ == Status::unknown) {
    keep(invalid(path_ + ": Cannot finish a file that was never started"));
    status_ = Status::failed;
  }
  if (!file_) return;
  attempt([this] { encoder_->flush(); });
  attempt([this] { file_->finish(static_cast<std::uint64_t>(encoder_->frames())); });
  file_.reset();
  if (status_ == Status::writing) status_ = Status::completed;
}

void M4aAssetWriter::keep(platform::PlatformError error) {
  std::lock_guard lock(errorMutex_);
  if (!error_) error_ = std::move(error);
}

M4aAssetWriterInput::M4aAssetWriterInput(const platform::AudioOutputSettings& settings)
    : settings_(settings) {}

void M4aAssetWriterInput::attach(std::weak_ptr<M4aAssetWriter> writer) { writer_ = std::move(writer); }

// Encoding never waits for anything, so a real-time source is served the same
// way as any other: every buffer is taken at once.
void M4aAssetWriterInput::setExpectsMediaDataInRealTime(bool) {}

bool M4aAssetWriterInput::isReadyForMoreMediaData() {
  const auto writer = writer_.lock();
  return !finished_ && writer && writer->isWriting();
}

bool M4aAssetWriterInput::append(const platform::SampleBuffer& buffer) {
  const auto writer = writer_.lock();
  return !finished_ && writer && writer->append(buffer);
}

void M4aAssetWriterInput::markAsFinished() { finished_ = true; }

std::shared_ptr<platform::AssetWriter> M4aAssetWriterFactory::makeWriter(const std::string& path,
                                                                             platform::AssetFileType fileType) {
  return std::make_shared<M4aAssetWriter>(path, fileType, finishing_);
}

std::shared_ptr<platform::AssetWriterInput> M4aAssetWriterFactory::makeAudioInput(
    const platform::AudioOutputSettings& settings) {
  return std::make_shared<M4aAssetWriterInput>(settings);
}

}  // namespace tolvar::linuxbackend::m4a
