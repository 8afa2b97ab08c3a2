#include "platform/linux/m4a/M4aFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/DirectorySync.h"

namespace tolvar::linuxbackend::m4a {

namespace {

constexpr const char* kWriteFailure = "Cannot write audio";
constexpr const char* kFinishFailure = "Cannot finalise the file";

platform::PlatformError finishError(int code) { return platform::PlatformError::posix(code, kFinishFailure); }

iovec piece(std::span<const std::uint8_t> bytes) {
  return {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

M4aFile::M4aFile(std::string path, M4aTrackFormat format) : path_(std::move(path)), boxes_(std::move(format)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw platform::PlatformError::posix(errno, "Cannot open " + path_ + " for writing");
  const auto header = boxes_.fileHeader();
  try {
    writeAt(0, {piece(header)}, "Cannot write " + path_);
  } catch (const platform::PlatformError&) {
    ::close(fd_);
    throw;
  }
  end_ = header.size();
  movieSize_ = header.size() - boxes_.movieOffset();
}

M4aFile::~M4aFile() {
  if (fd_ >= 0) ::close(fd_);
}

void M4aFile::append(std::span<const std::uint8_t> packet) {
  if (!writable_) return;
  payload_.insert(payload_.end(), packet.begin(), packet.end());
  payloadSizes_.push_back(static_cast<std::uint32_t>(packet.size()));
  const auto& format = boxes_.format();
  if (payloadSizes_.size() >= std::max<std::uint32_t>(1, format.sampleRate / format.frameSize)) writeFragment();
}

void M4aFile::flush() {
  if (!payloadSizes_.empty()) writeFragment();
}

// The fragment reaches the file as a free box, named a movie fragment only
// once all of it is there: a write cut short (by a kill, say) leaves a box
// that readers skip.
void M4aFile::writeFragment() {
  auto header =
      boxes_.fragmentHeader(static_cast<std::uint32_t>(fragments_.size() + 1), packetsOnDisk_, payloadSizes_);
  std::copy(M4aBoxes::kFreeType.begin(), M4aBoxes::kFreeType.end(), header.begin() + 4);
  try {
    writeAt(end_, {piece(header), piece(payload_)}, kWriteFailure);
    writeAt(end_ + 4, {piece(M4aBoxes::kMovieFragmentType)}, kWriteFailure);
  } catch (const platform::PlatformError&) {
    writable_ = false;
    // What part of the fragment reached the disk goes again; should even
    // that fail, readers skip it as a free box.
    [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(end_));
    throw;
  }
  fragments_.push_back({end_, {end_ + header.size(), static_cast<std::uint32_t>(payloadSizes_.size())}});
  packetsOnDisk_ += payloadSizes_.size();
  end_ += header.size() + payload_.size();
  payload_.clear();
  payloadSizes_.clear();
}

void M4aFile::finish(std::uint64_t frames) {
  if (fd_ < 0) return;
  payload_.clear();
  payloadSizes_.clear();
  prefetchFragments();
  const std::uint64_t indexOffset = end_;
  appendIndex(frames);
  sync();
  const std::uint64_t movieOffset = boxes_.movieOffset();
  writeAt(movieOffset, {piece(M4aBoxes::freeHeader(indexOffset - movieOffset))}, kFinishFailure);
  sync();
  for (const auto& fragment : fragments_) writeAt(fragment.offset + 4, {piece(M4aBoxes::kFreeType)}, kFinishFailure);
  sync();
  writeAt(movieOffset, {piece(M4aBoxes::freeHeader(movieSize_))}, kFinishFailure);
  if (::fsync(fd_) != 0) throw finishError(errno);
  syncDirectoryOf(path_, kFinishFailure);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw finishError(errno);
}

// Each fragment's box type is rewritten in place, which needs the page around
// it in the cache; asking for all of them at once lets the disk fetch them
// together while the index is written, instead of one read per fragment.
void M4aFile::prefetchFragments() {
  for (const auto& fragment : fragments_) {
    ::posix_fadvise(fd_, static_cast<off_t>(fragment.offset), 8, POSIX_FADV_WILLNEED);
  }
}

void M4aFile::appendIndex(std::uint64_t frames) {
  const auto& format = boxes_.format();
  const std::uint64_t mediaFrames = packetsOnDisk_ * format.frameSize;
  const std::uint64_t framesOnDisk = mediaFrames - std::min<std::uint64_t>(mediaFrames, format.primingFrames);
  M4aIndex index{readPacketSizes(), {}, std::min(frames, framesOnDisk)};
  for (const auto& fragment : fragments_) index.chunks.push_back(fragment.chunk);
  const auto movie = boxes_.finishedMovie(index);
  try {
    writeAt(end_, {piece(movie)}, kFinishFailure);
  } catch (const platform::PlatformError&) {
    [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(end_));
    throw;
  }
  end_ += movie.size();
}

// Each fragment's run box ends with its packets' sizes, big-endian, just
// before the 8-byte header of the media data box that holds them.
std::vector<std::uint32_t> M4aFile::readPacketSizes() {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(packetsOnDisk_);
  std::vector<std::uint8_t> bytes;
  for (const auto& fragment : fragments_) {
    bytes.resize(std::size_t{fragment.chunk.packets} * 4);
    const auto at = fragment.chunk.offset - 8 - bytes.size();
    readAt(at, bytes, kFinishFailure);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      sizes.push_back(std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
                      std::uint32_t{bytes[i + 2]} << 8 | bytes[i + 3]);
    }
  }
  return sizes;
}

void M4aFile::readAt(std::uint64_t offset, std::span<std::uint8_t> bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t read = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) throw platform::PlatformError::posix(read < 0 ? errno : EIO, what);
    offset += static_cast<std::uint64_t>(read);
    bytes = bytes.subspan(static_cast<std::size_t>(read));
  }
}

void M4aFile::writeAt(std::uint64_t offset, std::vector<iovec> pieces, const std::string& what) {
  auto next = pieces.begin();
  while (next != pieces.end()) {
    const ssize_t written =
        ::pwritev(fd_, &*next, static_cast<int>(pieces.end() - next), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw platform::PlatformError::posix(written < 0 ? errno : EIO, what);
    offset += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    for (; next != pieces.end() && left >= next->iov_len; ++next) left -= next->iov_len;
    if (next != pieces.end()) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

void M4aFile::sync() {
  if (::fdatasync(fd_) != 0) throw finishError(errno);
}

}  // namespace tolvar::linuxbackend::m4a
