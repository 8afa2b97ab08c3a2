#include "platform/linux/wav/SndfileAudioFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/DirectorySync.h"
#include "platform/linux/GatheredWrite.h"

namespace tolvar::linuxbackend::wav {

namespace {

constexpr const char* kDomain = "sndfile";
constexpr const char* kPosixDomain = platform::PlatformError::kPosixDomain;

int subtypeOf(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::int16: return SF_FORMAT_PCM_16;
    case platform::SampleFormat::int24: return SF_FORMAT_PCM_24;
    case platform::SampleFormat::int32: return SF_FORMAT_PCM_32;
    case platform::SampleFormat::float32: return SF_FORMAT_FLOAT;
  }
  return 0;
}

bool isWav(const std::string& path) {
  auto extension = std::filesystem::path(path).extension().string();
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

// libsndfile's error numbers are in kDomain; a refusal of this file's own
// carries the errno that names it.
platform::PlatformError failed(const char* domain, int code, const std::string& failure, const std::string& why) {
  return platform::PlatformError(domain, code, failure + ": " + why);
}

}  // namespace

SndfileAudioFile::SndfileAudioFile(std::string path, const platform::AudioFormat& format)
    : path_(std::move(path)),
      format_(format),
      headerLagBytes_(static_cast<std::uint64_t>(std::lround(format.sampleRate / 2)) * format.bytesPerFrame()) {
  const std::string failure = "Cannot create the audio file " + path_;
  if (!isWav(path_)) throw failed(kDomain, SF_ERR_UNRECOGNISED_FORMAT, failure, "not a .wav path");
  descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor_ < 0) throw platform::PlatformError::posix(errno, failure);
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(format.sampleRate));
  info.channels = static_cast<int>(format.channelCount);
  info.format = SF_FORMAT_RF64 | subtypeOf(format.sampleFormat);
  SF_VIRTUAL_IO made{&SndfileAudioFile::madeLength, &SndfileAudioFile::seekMade, &SndfileAudioFile::readMade,
                     &SndfileAudioFile::writeIntoMade, &SndfileAudioFile::tellMade};
  file_ = sf_open_virtual(&made, SFM_WRITE, &info, this);
  if (!file_) {
    const auto error = failed(kDomain, sf_error(nullptr), failure, reason(sf_strerror(nullptr)));
    ::close(descriptor_);
    throw error;
  }
  // RIFF until the data passes 4 GiB, RF64 only then.
  sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Until the first write the header holds placeholder sizes; a file left
  // then must read as empty, not as hours of noise. The samples start where
  // this header, in the form it keeps (longer than the one made at the open),
  // ends.
  if (const int error = updateHeader(); error != 0) {
    sf_close(std::exchange(file_, nullptr));
    ::close(descriptor_);
    throw platform::PlatformError::posix(error, failure);
  }
  dataOffset_ = header_.size();
}

SndfileAudioFile::~SndfileAudioFile() { close(); }

void SndfileAudioFile::write(std::span<const platform::AudioPCMBuffer> buffers) {
  const std::string failure = "Cannot write to the audio file " + path_;
  if (!file_) throw failed(kPosixDomain, EBADF, failure, "the file is already finished");
  append(piecesOf(buffers, failure), failure);
  // A slow disk should not spend a write on the header for every piece.
  if (dataBytes_ - headerBytes_ >= headerLagBytes_) updateHeader();
}

// Every buffer is checked before anything is written.
std::vector<iovec> SndfileAudioFile::piecesOf(std::span<const platform::AudioPCMBuffer> buffers,
                                              const std::string& failure) const {
  std::vector<iovec> pieces;
  pieces.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    if (buffer.format != format_) {
      throw failed(kDomain, SF_ERR_UNSUPPORTED_ENCODING, failure, "the buffer is in another format");
    }
    const std::size_t length = std::size_t{buffer.frameLength} * format_.bytesPerFrame();
    if (buffer.data.size() < length) {
      throw failed(kPosixDomain, EINVAL, failure, "the buffer holds fewer frames than it says");
    }
    if (length > 0) pieces.push_back({const_cast<std::byte*>(buffer.data.data()), length});
  }
  return pieces;
}

// A full disk or a size limit may take part of a frame: the file is cut
// back to the last whole one, so the header and the samples agree.
void SndfileAudioFile::append(std::vector<iovec> pieces, const std::string& failure) {
  const auto written = writeAllAt(descriptor_, dataOffset_ + dataBytes_, std::move(pieces));
  dataBytes_ += written.bytes;
  if (written.error == 0) return;
  dataBytes_ -= dataBytes_ % format_.bytesPerFrame();
  if (::ftruncate(descriptor_, static_cast<off_t>(dataOffset_ + dataBytes_)) == 0) updateHeader();
  throw platform::PlatformError::posix(written.error, failure);
}

void SndfileAudioFile::finish() {
  if (!file_) return;
  const std::string failure = "Cannot finish the audio file " + path_;
  // libsndfile closes with the length it last measured, so it measures the
  // whole data first; the final header is RF64 when the data outgrew 4 GiB.
  // Both land in memory, and the disk gets the final header once.
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  const int closed = sf_close(std::exchange(file_, nullptr));
  const int written = writeMadeToDisk();
  const int synced = ::fsync(descriptor_) == 0 ? 0 : errno;
  const int released = ::close(std::exchange(descriptor_, -1)) == 0 ? 0 : errno;
  if (closed != 0) throw failed(kDomain, closed, failure, reason(sf_error_number(closed)));
  if (written != 0) throw platform::PlatformError::posix(written, failure);
  if (synced != 0) throw platform::PlatformError::posix(synced, failure);
  if (released != 0) throw platform::PlatformError::posix(released, failure);
  syncDirectoryOf(path_, failure);
}

// libsndfile derives the sizes from the file's length.
int SndfileAudioFile::updateHeader() {
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  const int error = writeMadeToDisk();
  if (error == 0) headerBytes_ = dataBytes_;
  return error;
}

// What follows the data goes first: the header counts it.
int SndfileAudioFile::writeMadeToDisk() {
  if (!trailer_.empty()) {
    const auto written = writeAllAt(descriptor_, dataOffset_ + dataBytes_, {{trailer_.data(), trailer_.size()}});
    if (written.error != 0) return written.error;
  }
  if (header_ != headerOnDisk_) {
    const auto written = writeAllAt(descriptor_, 0, {{header_.data(), header_.size()}});
    if (written.error != 0) return written.error;
    headerOnDisk_ = header_;
  }
  return 0;
}

sf_count_t SndfileAudioFile::madeLength(void* self) {
  const auto& file = *static_cast<SndfileAudioFile*>(self);
  return static_cast<sf_count_t>(
      std::max<std::uint64_t>(file.header_.size(), file.dataOffset_ + file.dataBytes_ + file.trailer_.size()));
}

sf_count_t SndfileAudioFile::seekMade(sf_count_t offset, int whence, void* self) {
  auto& file = *static_cast<SndfileAudioFile*>(self);
  const sf_count_t base = whence == SEEK_CUR   ? static_cast<sf_count_t>(file.position_)
                          : whence == SEEK_END ? madeLength(self)
                                               : 0;
  if (base + offset < 0) return -1;
  file.position_ = static_cast<std::uint64_t>(base + offset);
  return static_cast<sf_count_t>(file.position_);
}

// A file being written is never read back.
sf_count_t SndfileAudioFile::readMade(void*, sf_count_t, void*) { return 0; }

// Bytes before the data go into the header, bytes at its end after it.
sf_count_t SndfileAudioFile::writeIntoMade(const void* bytes, sf_count_t count, void* self) {
  auto& file = *static_cast<SndfileAudioFile*>(self);
  const auto* from = static_cast<const std::byte*>(bytes);
  const bool pastData = file.dataOffset_ > 0 && file.position_ >= file.dataOffset_;
  auto& into = pastData ? file.trailer_ : file.header_;
  const std::uint64_t at = pastData ? file.position_ - file.dataOffset_ - file.dataBytes_ : file.position_;
  if (pastData && file.position_ < file.dataOffset_ + file.dataBytes_) return 0;
  if (into.size() < at + static_cast<std::uint64_t>(count)) into.resize(at + static_cast<std::uint64_t>(count));
  std::copy(from, from + count, into.begin() + static_cast<std::ptrdiff_t>(at));
  file.position_ += static_cast<std::uint64_t>(count);
  return count;
}

sf_count_t SndfileAudioFile::tellMade(void* self) {
  return static_cast<sf_count_t>(static_cast<SndfileAudioFile*>(self)->position_);
}

void SndfileAudioFile::close() noexcept {
  try {
    finish();
  } catch (const platform::PlatformError&) {
    // Only the owner's finish() reports; a destructor cannot.
  }
}

}  // namespace tolvar::linuxbackend::wav
