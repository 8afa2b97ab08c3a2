/*
 * Creates a WAV file and appends raw PCM to it. The constructor checks the path, opens the handle
 * and sets up the header before any audio goes in. Writing then passes the buffer's bytes straight
 * through, and destruction closes the handle. Failures are thrown with a libsndfile code and a
 * shortened reason.
 */
#include "platform/linux/SndfileAudioFile.h"

#include <cctype>
#include <cmath>
#include <filesystem>

#include "platform/PlatformError.h"

namespace tolvar::linuxbackend {

namespace {

constexpr const char* kDomain = "sndfile";

int subtypeOf(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::int16: return SF_FORMAT_PCM_16;
    case platform::SampleFormat::int24: return SF_FORMAT_PCM_24;
    case platform::SampleFormat::int32: return SF_FORMAT_PCM_32;
    case platform::SampleFormat::float32: return SF_FORMAT_FLOAT;
  }
  // A value outside the enum adds no subtype, so sf_open rejects the format and the constructor
  // throws.
  return 0;
}

bool isWav(const std::string& path) {
  auto extension = std::filesystem::path(path).extension().string();
  // The unsigned char cast matters: std::tolower is undefined for negative values other than EOF.
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".wav";
}

// libsndfile's texts read "System error : No such file or directory."; the
// user sees the reason alone.
std::string reason(const char* text) {
  std::string message = text ? text : "unknown error";
  if (const auto colon = message.find(" : "); colon != std::string::npos) message.erase(0, colon + 3);
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace

SndfileAudioFile::SndfileAudioFile(std::string path, const platform::AudioFormat& format)
    : path_(std::move(path)), format_(format) {
  const std::string failure = "Cannot create the audio file " + path_ + ": ";
  if (!isWav(path_)) throw platform::PlatformError(kDomain, SF_ERR_UNRECOGNISED_FORMAT, failure + "not a .wav path");
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(format.sampleRate));
  info.channels = static_cast<int>(format.channelCount);
  info.format = SF_FORMAT_RF64 | subtypeOf(format.sampleFormat);
  file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
  // A failed open leaves no handle to ask, so null fetches libsndfile's global error. Throwing
  // here also means the destructor never runs on a null handle.
  if (!file_) throw platform::PlatformError(kDomain, sf_error(nullptr), failure + reason(sf_strerror(nullptr)));
  // RIFF until the data passes 4 GiB, RF64 only then.
  sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  // Until the first write the header holds placeholder sizes; a file left
  // then must read as empty, not as hours of noise.
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

SndfileAudioFile::~SndfileAudioFile() { sf_close(file_); }

void SndfileAudioFile::write(const platform::AudioPCMBuffer& buffer) {
  const std::string failure = "Cannot write to the audio file " + path_ + ": ";
  // Checked before writing because raw bytes are stored unconverted and would be misread under the
  // header's format.
  if (buffer.format != format_) {
    throw platform::PlatformError(kDomain, SF_ERR_UNSUPPORTED_ENCODING, failure + "the buffer is in another format");
  }
  // Counts bytes from whole frames, not from the data's size: 512 frames of 4 bytes give 2048.
  const auto bytes = static_cast<sf_count_t>(std::size_t{buffer.frameLength} * format_.bytesPerFrame());
  if (sf_write_raw(file_, buffer.data.data(), bytes) != bytes) {
    throw platform::PlatformError(kDomain, sf_error(file_), failure + reason(sf_strerror(file_)));
  }
}

}  // namespace tolvar::linuxbackend
