#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

#include "platform/MediaFormats.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar::linuxbackend::wav {

// A WAV file at one format (16, 24 or 32-bit integer or 32-bit float PCM):
// libsndfile writes the header, the samples are written here directly, so
// every failure is seen with its reason (libsndfile hides a write cut short
// by a file-size limit and counts half-written frames).
//
// Nothing recorded is lost to a crash, a full disk or a size limit: the
// header is brought up to date after every write; a write that fails is cut
// back to the last whole frame with the header to match, and later writes go
// on from there; and a file that outgrows 4 GiB becomes RF64 when it is
// finished, while every smaller one stays a plain WAV file.
//
// Threads: one call at a time (the writer's queue writes and finishes, the
// last owner closes).
class SndfileAudioFile : public platform::AudioFile {
 public:
  // Creates `path`, which must end in ".wav". Throws PlatformError naming
  // the path and the reason when it cannot.
  SndfileAudioFile(std::string path, const platform::AudioFormat& format);
  // Finishes the file if finish() was not called, without reporting.
  ~SndfileAudioFile() override;
  SndfileAudioFile(const SndfileAudioFile&) = delete;
  SndfileAudioFile& operator=(const SndfileAudioFile&) = delete;

  // Appends the buffer's frames as they are, with no conversion; the buffer
  // must be in the file's format. Throws PlatformError naming the path and
  // the system's reason when not everything was written.
  void write(const platform::AudioPCMBuffer& buffer) override;
  // Writes the final header and syncs the file and its directory to the
  // disk. Throws PlatformError naming the path and the reason when that
  // fails.
  void finish() override;

 private:
  void updateHeader();
  void close() noexcept;

  std::string path_;
  platform::AudioFormat format_;
  int descriptor_ = -1;
  SNDFILE* file_ = nullptr;
  // Where the samples start, and how many bytes of them are on disk.
  std::uint64_t dataOffset_ = 0;
  std::uint64_t dataBytes_ = 0;
};

}  // namespace tolvar::linuxbackend::wav
