#include "AudioCaptureService/MicrophoneWriter.h"

#include <algorithm>
#include <asio/strand.hpp>
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/Asynchronous.h"

namespace tolvar {

namespace {

// How much audio may wait for a slow disk before pieces are dropped.
constexpr double kQueueSeconds = 5;
// Silence is written in pieces of at most this length.
constexpr double kSilenceSeconds = 1;

std::uint64_t framesIn(double seconds, const platform::AudioFormat& format) {
  return static_cast<std::uint64_t>(std::ceil(seconds * format.sampleRate));
}

std::string secondsText(std::uint64_t frames, const platform::AudioFormat& format) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(frames) / format.sampleRate);
  return text;
}

}  // namespace

std::shared_ptr<MicrophoneWriter> MicrophoneWriter::make(std::shared_ptr<platform::AudioFile> file,
                                                         const platform::AudioFormat& format, platform::Logger logger,
                                                         std::shared_ptr<CaptureIncidents> incidents,
                                                         const asio::any_io_executor& background) {
  auto writer = std::shared_ptr<MicrophoneWriter>(
      new MicrophoneWriter(std::move(file), format, std::move(logger), std::move(incidents)));
  writer->queue_ = WriterQueue<Piece>::make(
      asio::make_strand(background), framesIn(kQueueSeconds, format),
      [weak = std::weak_ptr<MicrophoneWriter>(writer)](Piece& piece, std::uint64_t dropped) {
        if (const auto self = weak.lock()) self->write(piece, dropped);
      });
  return writer;
}

MicrophoneWriter::MicrophoneWriter(std::shared_ptr<platform::AudioFile> file, const platform::AudioFormat& format,
                                   platform::Logger logger, std::shared_ptr<CaptureIncidents> incidents)
    : file_(std::move(file)), format_(format), logger_(std::move(logger)), incidents_(std::move(incidents)) {}

platform::AudioTap MicrophoneWriter::tap(std::weak_ptr<const platform::Logger> owner) {
  return [owner = std::move(owner), self = shared_from_this()](const platform::AudioPCMBuffer& buffer) {
    if (owner.expired()) return;
    const auto length = std::min(buffer.data.size(), std::size_t{buffer.frameLength} * self->format_.bytesPerFrame());
    Piece piece{std::vector<std::byte>(buffer.data.begin(), buffer.data.begin() + static_cast<std::ptrdiff_t>(length)),
                buffer.frameLength};
    self->queue_->push(std::move(piece), buffer.frameLength);
  };
}

asio::awaitable<void> MicrophoneWriter::finish() {
  auto finished = platform::awaitCompletion<>([weak = weak_from_this(), queue = queue_](platform::Completion<> done) {
    queue->post([weak, done = std::move(done)] {
      // Held only while finishing, so the caller's release is the last one.
      if (const auto self = weak.lock()) {
        self->writeSilence(self->queue_->takeDroppedFrames());
        self->finishFile();
      }
      done(nullptr);
    });
  });
  co_await std::move(finished);
}

void MicrophoneWriter::write(const Piece& piece, std::uint64_t framesDroppedBefore) {
  writeSilence(framesDroppedBefore);
  writeBuffer(platform::AudioPCMBuffer{format_, piece.frames, piece.bytes});
}

// Stands in for pieces the queue had no room for, so what follows keeps its
// place in time.
void MicrophoneWriter::writeSilence(std::uint64_t frames) {
  if (frames == 0) return;
  logger_.error("Mic writer queue full: " + secondsText(frames, format_) + " s of audio replaced by silence");
  const std::uint64_t most = framesIn(kSilenceSeconds, format_);
  const std::vector<std::byte> zeros(std::min(frames, most) * format_.bytesPerFrame());
  while (frames > 0) {
    const auto length = static_cast<std::uint32_t>(std::min(frames, most));
    writeBuffer(platform::AudioPCMBuffer{format_, length, std::span(zeros).first(length * format_.bytesPerFrame())});
    frames -= length;
  }
}

void MicrophoneWriter::writeBuffer(const platform::AudioPCMBuffer& buffer) {
  try {
    file_->write(buffer);
  } catch (const std::exception& error) {
    // The piece is lost; the next one is tried all the same.
    reportFailure(error);
  }
}

void MicrophoneWriter::finishFile() {
  try {
    file_->finish();
  } catch (const std::exception& error) {
    reportFailure(error);
  }
}

void MicrophoneWriter::reportFailure(const std::exception& error) {
  if (std::exchange(failed_, true)) return;
  incidents_->fileFailed(std::string("Mic write error: ") + error.what(), error.what());
}

}  // namespace tolvar
