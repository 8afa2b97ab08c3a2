/*
 * Writes one audio track to a file through FFmpeg, moving from unknown to writing and then to
 * completed or failed. An input is added first, startWriting opens the file and writes the header,
 * and startSession sets the time that buffer positions count from. Buffers then reach the encoder
 * through append, and finishWriting flushes, writes the trailer and closes on a background thread.
 * One mutex guards the state, because the finishing thread and the callers share it.
 * PlatformErrors caught while opening, appending or finishing are kept for error() instead of
 * being thrown to the caller.
 */
#include "platform/linux/FfmpegAssetWriter.h"

#include "platform/linux/BackgroundThread.h"
#include "platform/linux/FfmpegAssetWriterInput.h"
#include "platform/linux/FfmpegError.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace tolvar::linuxbackend {

namespace {

// "ipod" is FFmpeg's name for its M4A muxer.
const char* muxerName(platform::AssetFileType fileType) {
  switch (fileType) {
    case platform::AssetFileType::appleM4A:
      return "ipod";
  }
  return nullptr;
}

platform::PlatformError invalid(const std::string& text) {
  return platform::PlatformError("ffmpeg", AVERROR(EINVAL), text);
}

// A time on the track's sample clock; timescale must be positive.
std::int64_t framesAt(platform::MediaTime time, std::uint32_t rate) {
  return av_rescale(time.value, rate, time.timescale);
}

}  // namespace

// avformat_free_context does not close the file, so that comes first; avio_closep accepts a null
// pb.
void FfmpegAssetWriter::FormatFree::operator()(AVFormatContext* format) const {
  avio_closep(&format->pb);
  avformat_free_context(format);
}

FfmpegAssetWriter::FfmpegAssetWriter(std::string path, platform::AssetFileType fileType) : path_(std::move(path)) {
  AVFormatContext* format = nullptr;
  const int result = avformat_alloc_output_context2(&format, nullptr, muxerName(fileType), path_.c_str());
  if (result < 0) throw ffmpegError("Cannot create a writer for " + path_, result);
  format_.reset(format);
}

// Finishes a file that was started but not closed. A writer still in the unknown state has no open
// file, and finalize would only record an error for it.
FfmpegAssetWriter::~FfmpegAssetWriter() {
  std::lock_guard lock(mutex_);
  if (status_ != Status::unknown) finalize();
}

// The cast refuses inputs made by another backend, whose settings this writer could not read.
bool FfmpegAssetWriter::canAddInput(const platform::AssetWriterInput& input) {
  std::lock_guard lock(mutex_);
  const auto* audioInput = dynamic_cast<const FfmpegAssetWriterInput*>(&input);
  return status_ == Status::unknown && !input_ && audioInput && FfmpegAudioEncoder::supports(audioInput->settings());
}

// canAddInput takes the mutex itself, so it must run before the lock here. Its type check is what
// makes the static cast below valid. The input gets only a weak pointer back, which avoids an
// ownership cycle.
void FfmpegAssetWriter::addInput(std::shared_ptr<platform::AssetWriterInput> input) {
  if (!canAddInput(*input)) throw invalid(path_ + ": Cannot add this input to the writer");
  std::lock_guard lock(mutex_);
  input_ = std::static_pointer_cast<FfmpegAssetWriterInput>(std::move(input));
  input_->attach(weak_from_this());
}

// A repeated call does not reopen the file; it only tells whether the writer is still writing.
bool FfmpegAssetWriter::startWriting() {
  std::lock_guard lock(mutex_);
  if (status_ != Status::unknown) return status_ == Status::writing;
  try {
    openFile();
    status_ = Status::writing;
  } catch (const platform::PlatformError& error) {
    fail(error);
  }
  return status_ == Status::writing;
}

// A failure after avio_open leaves the file open with status failed; finalize closes it later.
void FfmpegAssetWriter::openFile() {
  if (!input_) throw invalid(path_ + ": The writer has no input");
  const int opened = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (opened < 0) throw ffmpegError("Cannot open " + path_ + " for writing", opened);
  try {
    encoder_ = std::make_unique<FfmpegAudioEncoder>(format_.get(), input_->settings());
  } catch (const platform::PlatformError& error) {
    throw platform::PlatformError(error.domain(), error.code(), path_ + ": " + error.what());
  }
  const int written = avformat_write_header(format_.get(), nullptr);
  if (written < 0) throw ffmpegError("Cannot write " + path_, written);
  // Set only after the header succeeded, since finalize must not write a trailer without one.
  headerWritten_ = true;
}

std::optional<platform::PlatformError> FfmpegAssetWriter::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void FfmpegAssetWriter::startSession(platform::MediaTime sourceTime) {
  std::lock_guard lock(mutex_);
  sessionStart_ = sourceTime;
}

bool FfmpegAssetWriter::isWriting() {
  std::lock_guard lock(mutex_);
  return status_ == Status::writing;
}

// A failed buffer ends the writing: the status becomes failed, so later buffers are refused at
// once.
bool FfmpegAssetWriter::append(const platform::SampleBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (status_ != Status::writing) return false;
  try {
    appendLocked(buffer);
    return true;
  } catch (const platform::PlatformError& error) {
    fail(platform::PlatformError(error.domain(), error.code(), path_ + ": " + error.what()));
    return false;
  }
}

void FfmpegAssetWriter::appendLocked(const platform::SampleBuffer& buffer) {
  const auto& settings = input_->settings();
  if (!sessionStart_) throw invalid("A buffer arrived before the writing session started");
  if (buffer.sampleRate != settings.sampleRate || buffer.channelCount != settings.numberOfChannels) {
    throw invalid("A buffer of " + std::to_string(buffer.sampleRate) + " Hz with " +
                  std::to_string(buffer.channelCount) + " channels does not match the track's " +
                  std::to_string(settings.sampleRate) + " Hz with " + std::to_string(settings.numberOfChannels));
  }
  // av_rescale needs a positive divisor.
  if (buffer.presentationTime.timescale <= 0 || sessionStart_->timescale <= 0) {
    throw invalid("A buffer has no valid presentation time");
  }
  // Both times are turned into frames before subtracting, so their timescales may differ. At 48000
  // Hz, a buffer at 1500/1000 s in a session started at 1/1 s gets 72000 - 48000 = 24000. A buffer
  // from before the start gets a negative position.
  const std::int64_t position =
      framesAt(buffer.presentationTime, settings.sampleRate) - framesAt(*sessionStart_, settings.sampleRate);
  encoder_->write(buffer.samples.data(), buffer.frameCount(), position);
}

// The shared pointer keeps the writer alive until the work has run. The completion also follows a
// failure that finalize recorded, so the outcome has to be read from the status or error().
void FfmpegAssetWriter::finishWriting(std::function<void()> completion) {
  // The writer is let go before the completion, so nothing of it outlives
  // the completion on this thread.
  runOnBackgroundThread([self = shared_from_this(), completion = std::move(completion)]() mutable {
    {
      // The lock must end before self.reset(), which may destroy the writer along with its mutex.
      std::lock_guard lock(self->mutex_);
      self->finalize();
    }
    self.reset();
    completion();
  });
}

// With the mutex held. Runs once in effect: a closed file is left alone. A
// writer that failed while writing still gets its trailer when it can, so the
// audio before the failure stays playable; the first error is kept.
void FfmpegAssetWriter::finalize() {
  if (status_ == Status::unknown) {
    fail(invalid(path_ + ": Cannot finish a file that was never started"));
    return;
  }
  // Null when the file was never opened or has been closed already.
  if (!format_->pb) return;
  if (headerWritten_) {
    try {
      encoder_->flush();
      const int trailer = av_write_trailer(format_.get());
      if (trailer < 0) throw ffmpegError("Cannot finalise the file", trailer);
    } catch (const platform::PlatformError& error) {
      fail(platform::PlatformError(error.domain(), error.code(), path_ + ": " + error.what()));
    }
  }
  closeFile();
  // A writer that failed earlier stays failed, even when its trailer was written.
  if (status_ == Status::writing) status_ = Status::completed;
}

// Closing writes out buffered bytes, so it can fail as well. avio_closep also nulls pb, which
// turns a second finalize into a no-op.
void FfmpegAssetWriter::closeFile() {
  const int closed = avio_closep(&format_->pb);
  if (closed < 0) fail(ffmpegError("Cannot close " + path_, closed));
}

void FfmpegAssetWriter::fail(platform::PlatformError error) {
  if (!error_) error_ = std::move(error);
  status_ = Status::failed;
}

}  // namespace tolvar::linuxbackend
