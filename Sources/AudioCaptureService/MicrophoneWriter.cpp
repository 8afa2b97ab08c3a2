#include "AudioCaptureService/MicrophoneWriter.h"

#include <algorithm>
#include <asio/strand.hpp>
#include <cstdio>
#include <exception>

namespace tolvar {

namespace {

// Three decimals: 72000 frames at 48000 Hz give "1.500".
std::string secondsText(std::uint64_t frames, const platform::AudioFormat& format) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(frames) / format.sampleRate);
  return text;
}

}  // namespace

std::shared_ptr<MicrophoneWriter> MicrophoneWriter::make(const platform::AudioFormat& format, platform::Logger logger,
                                                         std::shared_ptr<CaptureIncidents> incidents,
                                                         const asio::any_io_executor& background) {
  auto writer =
      std::shared_ptr<MicrophoneWriter>(new MicrophoneWriter(format, std::move(logger), std::move(incidents)));
  // Set after construction, because the callback needs a weak pointer to a writer that already
  // exists. A strong one would form a cycle, writer to queue to callback to writer, and neither
  // would be released.
  writer->queue_ = Queue::make(asio::make_strand(background), kWriterQueueBound, format.sampleRate,
                               [weak = std::weak_ptr<MicrophoneWriter>(writer)](std::span<Queue::Entry> batch) {
                                 if (const auto self = weak.lock()) self->write(batch);
                               });
  return writer;
}

MicrophoneWriter::MicrophoneWriter(const platform::AudioFormat& format, platform::Logger logger,
                                   std::shared_ptr<CaptureIncidents> incidents)
    : format_(format), logger_(std::move(logger)), incidents_(std::move(incidents)) {}

void MicrophoneWriter::openFile(FileOpener open, platform::Completion<std::shared_ptr<platform::AudioFile>> done) {
  queue_->post([weak = weak_from_this(), open = std::move(open), done = std::move(done)] {
    std::shared_ptr<platform::AudioFile> file;
    std::exception_ptr error;
    try {
      file = open();
    } catch (...) {
      error = std::current_exception();
    }
    // Stored before `done` runs, so a tap installed from there finds the file in place. After a
    // failed open it stays null, and `done` is called even if the writer is gone.
    if (const auto self = weak.lock()) self->file_ = file;
    done(error, std::move(file));
  });
}

platform::AudioTap MicrophoneWriter::tap(std::weak_ptr<const platform::Logger> owner) {
  // The tap holds the writer strongly, so the writer lives at least as long as the tap does.
  return [owner = std::move(owner), self = shared_from_this()](const platform::AudioPCMBuffer& buffer) {
    if (owner.expired()) return;
    // Copies only the valid frames: 480 frames of 4 bytes take 1920 bytes, even from a larger
    // buffer.
    const auto length = std::min(buffer.data.size(), std::size_t{buffer.frameLength} * self->format_.bytesPerFrame());
    self->queue_->push(std::vector<std::byte>(buffer.data.begin(), buffer.data.begin() + static_cast<std::ptrdiff_t>(length)),
                       buffer.frameLength);
  };
}

asio::awaitable<void> MicrophoneWriter::finish() {
  auto finished = platform::awaitCompletion<>([weak = weak_from_this(), queue = queue_](platform::Completion<> done) {
    queue->post([weak, done = std::move(done)] {
      // Held only while finishing, so the caller's release is the last one.
      if (const auto self = weak.lock()) {
        std::vector<platform::AudioPCMBuffer> silence;
        // Frames dropped after the last accepted piece have no later entry to report them, so they
        // are collected here, before the file is finished.
        self->addSilence(silence, self->queue_->takeDroppedFrames());
        self->writeBuffers(silence);
        self->finishFile();
      }
      // Reached with or without a writer, or the caller would never resume. Write failures go to
      // the incidents, not through here.
      done(nullptr);
    });
  });
  co_await std::move(finished);
}

// Every piece waiting goes to the file in one write, with silence standing
// in for pieces the queue had no room for, so what follows keeps its place
// in time.
void MicrophoneWriter::write(std::span<Queue::Entry> batch) {
  std::vector<platform::AudioPCMBuffer> buffers;
  buffers.reserve(batch.size());
  for (const auto& entry : batch) {
    addSilence(buffers, entry.framesDroppedBefore);
    buffers.push_back(platform::AudioPCMBuffer{format_, static_cast<std::uint32_t>(entry.frames), entry.piece});
  }
  writeBuffers(buffers);
}

void MicrophoneWriter::addSilence(std::vector<platform::AudioPCMBuffer>& buffers, std::uint64_t frames) {
  if (frames == 0) return;
  logger_.error("Mic writer queue full: " + secondsText(frames, format_) + " s of audio replaced by silence");
  const auto second = static_cast<std::uint64_t>(format_.sampleRate);
  // Sized once and not resized afterwards, so the spans taken from it below stay valid until the
  // write.
  if (silence_.empty()) silence_.resize(second * format_.bytesPerFrame());
  while (frames > 0) {
    // At 48000 Hz, 120000 lost frames become buffers of 48000, 48000 and 24000, all viewing the
    // same zeros.
    const auto length = std::min(frames, second);
    buffers.push_back(platform::AudioPCMBuffer{format_, static_cast<std::uint32_t>(length),
                                               std::span(silence_).first(length * format_.bytesPerFrame())});
    frames -= length;
  }
}

void MicrophoneWriter::writeBuffers(std::span<const platform::AudioPCMBuffer> buffers) {
  if (!file_ || buffers.empty()) return;
  try {
    file_->write(buffers);
  } catch (const std::exception& error) {
    // These pieces are lost; the next ones are tried all the same.
    reportFailure(error);
  }
}

void MicrophoneWriter::finishFile() {
  if (!file_) return;
  try {
    file_->finish();
  } catch (const std::exception& error) {
    reportFailure(error);
  }
}

void MicrophoneWriter::reportFailure(const std::exception& error) {
  // Writing and finishing share this flag, so a file that fails on every piece is reported once.
  if (std::exchange(failed_, true)) return;
  incidents_->fileFailed(std::string("Mic write error: ") + error.what(), error.what());
}

}  // namespace tolvar
