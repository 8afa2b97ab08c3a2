#pragma once

#include <sndfile.h>

#include <string>

#include "platform/AudioFile.h"
#include "platform/AudioFormat.h"

namespace tolvar::linuxbackend {

// A WAV file written through libsndfile at one format (16, 24 or 32-bit
// integer or 32-bit float PCM), closed by the destructor.
//
// Nothing recorded is lost to a crash or a size limit: the header is brought
// up to date after every write, so a file whose writer was killed plays all
// it was given; and a file that outgrows 4 GiB becomes RF64 when it is
// closed, while every smaller one stays a plain WAV file.
//
// Threads: one call at a time (the tap's thread writes, the last owner closes).
class SndfileAudioFile : public platform::AudioFile {
 public:
  // Creates `path`, which must end in ".wav". Throws PlatformError naming
  // the path and the reason when it cannot.
  SndfileAudioFile(std::string path, const platform::AudioFormat& format);
  ~SndfileAudioFile() override;
  SndfileAudioFile(const SndfileAudioFile&) = delete;
  SndfileAudioFile& operator=(const SndfileAudioFile&) = delete;

  // Appends the buffer's frames as they are, with no conversion; the buffer
  // must be in the file's format. Throws PlatformError naming the path and
  // the reason when not everything was written.
  void write(const platform::AudioPCMBuffer& buffer) override;

 private:
  std::string path_;
  platform::AudioFormat format_;
  SNDFILE* file_ = nullptr;
};

}  // namespace tolvar::linuxbackend
