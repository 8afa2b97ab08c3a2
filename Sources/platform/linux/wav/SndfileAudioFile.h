#pragma once

#include <sndfile.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/MediaFormats.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar::linuxbackend::wav {

// A WAV file at one format (16, 24 or 32-bit integer or 32-bit float PCM):
// libsndfile makes the header, in memory, and everything reaches the disk
// here, so every failure is seen with its reason (libsndfile hides a write
// cut short by a file-size limit and counts half-written frames).
//
// Each write is one system call for all its buffers (several when the
// system takes less), and the header is written, in one call, only once
// half a second of audio has come since it last was and at the finish, so a
// slow disk is asked for little more than the samples, and a crash loses at
// most that half second of header besides the audio not yet written. A write that fails is cut back to the
// last whole frame with the header to match, and later writes go on from
// there; and a file that outgrows 4 GiB becomes RF64 when it is finished,
// while every smaller one stays a plain WAV file.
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

  // Appends the buffers' frames as they are, with no conversion; every
  // buffer must be in the file's format (else nothing is written). Throws
  // PlatformError naming the path and the system's reason when not
  // everything was written.
  void write(std::span<const platform::AudioPCMBuffer> buffers) override;
  using platform::AudioFile::write;
  // Writes the final header and syncs the file and its directory to the
  // disk. Throws PlatformError naming the path and the reason when that
  // fails.
  void finish() override;

 private:
  std::vector<iovec> piecesOf(std::span<const platform::AudioPCMBuffer> buffers, const std::string& failure) const;
  void append(std::vector<iovec> pieces, const std::string& failure);
  // Has libsndfile make the header for the data on disk, then writes it (and
  // anything libsndfile put after the data) where it changed; the errno of
  // a failed write, else 0.
  int updateHeader();
  int writeMadeToDisk();
  void close() noexcept;

  // libsndfile's file: the header in memory, the data's length from the
  // disk, and what it writes past the data.
  static sf_count_t madeLength(void* self);
  static sf_count_t seekMade(sf_count_t offset, int whence, void* self);
  static sf_count_t readMade(void* bytes, sf_count_t count, void* self);
  static sf_count_t writeIntoMade(const void* bytes, sf_count_t count, void* self);
  static sf_count_t tellMade(void* self);

  std::string path_;
  platform::AudioFormat format_;
  int descriptor_ = -1;
  SNDFILE* file_ = nullptr;
  // The header as libsndfile made it and as the disk has it, bytes
  // libsndfile put past the data (a pad byte), and where it is in its file.
  std::vector<std::byte> header_;
  std::vector<std::byte> headerOnDisk_;
  std::vector<std::byte> trailer_;
  std::uint64_t position_ = 0;
  // Where the samples start, how many bytes of them are on disk, and how
  // many the header claims.
  std::uint64_t dataOffset_ = 0;
  std::uint64_t dataBytes_ = 0;
  std::uint64_t headerBytes_ = 0;
  // Audio the header may leave out.
  const std::uint64_t headerLagBytes_;
};

}  // namespace tolvar::linuxbackend::wav
