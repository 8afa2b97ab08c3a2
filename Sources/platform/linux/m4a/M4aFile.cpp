#include "platform/linux/m4a/M4aFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/DirectorySync.h"
#include "platform/linux/GatheredWrite.h"

namespace tolvar::linuxbackend::m4a {

namespace {

constexpr const char* kWriteFailure = "Cannot write audio";
constexpr const char* kFinishFailure = "Cannot finalise the file";

// The room made when the index moves, beyond what is needed at once: an
// eighth of the audio so far, so the index moves ever more rarely, and the
// file never reaches much past its audio (as a file-size limit sees it).
constexpr std::uint64_t kMostRoom = std::uint64_t{1} << 30;
// On a slow disk, where each move costs seconds, the room also holds this
// many more fragments like the one that made it move.
constexpr std::uint64_t kSlowDiskFragmentsAhead = 8;
// Movie fragment boxes in the index at most: a move joins them into one,
// so that readers that count the file's boxes (AtomicParsley stops at 2048)
// read a killed file of any length.
constexpr std::size_t kMostIndexEntries = 255;
// A disk on which one fragment's writes take this long holds up the stop
// with every write it is asked for; far longer than a busy machine keeps a
// writer from running.
constexpr std::chrono::milliseconds kSlowFragmentWrite{250};

platform::PlatformError finishError(int code) { return platform::PlatformError::posix(code, kFinishFailure); }

iovec piece(std::span<const std::uint8_t> bytes) {
  return {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

M4aFile::M4aFile(std::string path, M4aTrackFormat format, const std::atomic<bool>& finishComing)
    : path_(std::move(path)),
      boxes_(std::move(format)),
      fragmentedMovie_(boxes_.fragmentedMovie()),
      finishComing_(finishComing) {
  const auto header = boxes_.fileHeader();
  fd_ = createNamedOnceWritten(header);
  if (fd_ < 0) create(header);
  mediaDataOffset_ = boxes_.mediaDataOffset();
  dataEnd_ = indexStart_ = dataStart();
  end_ = header.size();
}

// Where the filesystem makes files without a name, the file takes its name
// only with its header in it, so a kill in between leaves no file rather
// than an empty one. It is then opened again by that name, which tools that
// look at the process's files show. -1 where it cannot; create() then says why.
int M4aFile::createNamedOnceWritten(std::span<const std::uint8_t> header) const {
  const int nameless = ::open(directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (nameless < 0) return -1;
  const std::string name = "/proc/self/fd/" + std::to_string(nameless);
  int fd = -1;
  if (::pwrite(nameless, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
      ::linkat(AT_FDCWD, name.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ::close(nameless);
  return fd;
}

void M4aFile::create(std::span<const std::uint8_t> header) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw platform::PlatformError::posix(errno, "Cannot open " + path_ + " for writing");
  try {
    writeAt(0, {piece(header)}, "Cannot write " + path_);
  } catch (const platform::PlatformError&) {
    // A file without its header is no M4A: none is left (a device stays).
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path_.c_str());
    ::close(std::exchange(fd_, -1));
    throw;
  }
}

std::filesystem::path M4aFile::directory() const {
  const auto directory = std::filesystem::path(path_).parent_path();
  return directory.empty() ? "." : directory;
}

M4aFile::~M4aFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t M4aFile::packetsPerFragment() const {
  const auto& format = boxes_.format();
  return std::max<std::uint32_t>(1, format.sampleRate / format.frameSize);
}

void M4aFile::append(std::span<const std::uint8_t> packet) {
  payload_.insert(payload_.end(), packet.begin(), packet.end());
  payloadSizes_.push_back(static_cast<std::uint32_t>(packet.size()));
  if (fragmentDue()) writeGathered();
}

// A fragment costs a few writes whatever its length, so on a disk slow
// enough that writing one takes long, fragments hold at least twice that
// long: the writer then waits for the disk at most half the time and keeps
// up with the audio, and a kill loses a longer last fragment.
bool M4aFile::fragmentDue() const {
  if (payloadSizes_.size() < packetsPerFragment() || leavesToFinish()) return false;
  const auto& format = boxes_.format();
  const std::chrono::duration<double> gathered(static_cast<double>(payloadSizes_.size()) * format.frameSize /
                                               format.sampleRate);
  return gathered >= 2 * lastFragmentWrite_;
}

bool M4aFile::diskIsSlow() const { return lastFragmentWrite_ >= kSlowFragmentWrite; }

bool M4aFile::leavesToFinish() const { return finishComing_ && diskIsSlow(); }

// With a second of audio to spare for what comes while the stop drains.
bool M4aFile::roomHoldsFinish() const {
  const std::uint64_t spare = boxes_.format().bitRate / 8;
  const std::uint64_t packets = packetsOnDisk_ + payloadSizes_.size() + packetsPerFragment();
  const std::uint64_t movie = boxes_.finishedMovieSizeAtMost(packets, chunks_.size() + 1);
  return indexStart_ - dataEnd_ >= payload_.size() + spare + movie + M4aBoxes::kLargeHeaderSize;
}

void M4aFile::flush() {
  if (!payloadSizes_.empty() || packetsLost_ > 0) writeGathered();
}

// Packets that cannot be written are let go, and counted, so that memory
// stays bounded however long the disk stays full. Packets left to the
// finish stay gathered.
void M4aFile::writeGathered() {
  const auto began = std::chrono::steady_clock::now();
  try {
    writeSilenceOwed();
    if (!payloadSizes_.empty() && !writeFragment(payload_, payloadSizes_, true)) return;
    lastFragmentWrite_ = std::chrono::steady_clock::now() - began;
  } catch (const platform::PlatformError&) {
    packetsLost_ += payloadSizes_.size();
    payload_.clear();
    payloadSizes_.clear();
    throw;
  }
  payload_.clear();
  payloadSizes_.clear();
}

void M4aFile::writeSilenceOwed() {
  const auto& silent = boxes_.format().silentPacket;
  while (packetsLost_ > 0) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(packetsLost_, packetsPerFragment()));
    std::vector<std::uint8_t> payload;
    payload.reserve(std::size_t{count} * silent.size());
    for (std::uint32_t packet = 0; packet < count; ++packet) payload.insert(payload.end(), silent.begin(), silent.end());
    const std::vector<std::uint32_t> sizes(count, static_cast<std::uint32_t>(silent.size()));
    writeFragment(payload, sizes, false);
    packetsLost_ -= count;
  }
}

// The packets go into the room, inside the media data box but named by no
// index, so a write cut short leaves nothing a reader sees; the movie
// fragment box that names them follows. On a slow disk the room left after
// them still takes another such fragment and the finish, so that neither
// needs a move, which costs three writes more. Where `mayLeave`, a stop that
// comes before a step leaves the rest to the finish.
bool M4aFile::writeFragment(std::span<const std::uint8_t> payload, std::span<const std::uint32_t> sizes,
                            bool mayLeave) {
  const auto count = static_cast<std::uint32_t>(sizes.size());
  const std::uint64_t reserve =
      diskIsSlow() ? payload.size() + boxes_.finishedMovieSizeAtMost(packetsOnDisk_ + 2 * count, chunks_.size() + 2) +
                         M4aBoxes::kLargeHeaderSize
                   : 0;
  const auto left = [&] { return mayLeave && leavesToFinish(); };
  if (left()) return false;
  if (indexEntries_.size() >= kMostIndexEntries) moveIndex(payload.size() + reserve, mayLeave);
  makeRoom(payload.size() + reserve, mayLeave);
  if (left()) return false;
  writeAt(dataEnd_, {piece(payload)}, kWriteFailure);
  if (left()) return false;
  appendBox(boxes_.movieFragment(static_cast<std::uint32_t>(chunks_.size() + 1), packetsOnDisk_, dataEnd_, sizes));
  chunks_.push_back({dataEnd_, count});
  indexEntries_.push_back(count);
  packetsOnDisk_ += count;
  dataEnd_ += payload.size();
  return true;
}

// The box reaches the file as a free box, named what it is only once all of
// it is there: a write cut short (by a kill, say) leaves a box that readers
// skip. What part of it reached the disk goes again on a failure.
void M4aFile::appendBox(std::vector<std::uint8_t> box) {
  const std::array<std::uint8_t, 4> type{box[4], box[5], box[6], box[7]};
  std::copy(M4aBoxes::kFreeType.begin(), M4aBoxes::kFreeType.end(), box.begin() + 4);
  try {
    writeAt(end_, {piece(box)}, kWriteFailure);
    writeAt(end_ + 4, {piece(type)}, kWriteFailure);
  } catch (const platform::PlatformError&) {
    [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(end_));
    throw;
  }
  end_ += box.size();
}

void M4aFile::makeRoom(std::uint64_t bytes, bool mayGiveUp) {
  if (indexStart_ - dataEnd_ < bytes) moveIndex(bytes, mayGiveUp);
}

// The movie box and the index are written anew past the end of the file,
// the index as one movie fragment box for every packet (they lie one after
// the other), behind a free box of their own, unseen; the media data box
// then grows over the room and the old movie box and index up to them in
// one write, and all it covers past the packets becomes room. Given up,
// what it wrote is cut off again.
void M4aFile::moveIndex(std::uint64_t room, bool mayGiveUp) {
  const std::uint64_t audio = dataEnd_ - dataStart();
  const std::uint64_t ahead = diskIsSlow() ? kSlowDiskFragmentsAhead * room : 0;
  const std::uint64_t gap = std::max(std::min(audio / 8, kMostRoom), ahead) + room;
  const std::uint64_t to = std::max(end_ + M4aBoxes::kLargeHeaderSize, dataEnd_ + gap);
  const auto sizes = readPacketSizes(kWriteFailure);
  auto index = fragmentedMovie_;
  if (!sizes.empty()) {
    const auto fragment = boxes_.movieFragment(static_cast<std::uint32_t>(chunks_.size()), 0, dataStart(), sizes);
    index.insert(index.end(), fragment.begin(), fragment.end());
  }
  const auto givenUp = [&] {
    if (!mayGiveUp || !leavesToFinish() || !roomHoldsFinish()) return false;
    truncate(end_, kWriteFailure);
    return true;
  };
  try {
    writeAt(end_, {piece(M4aBoxes::freeHeader(to + index.size() - end_))}, kWriteFailure);
    if (givenUp()) return;
    writeAt(to, {piece(index)}, kWriteFailure);
    if (givenUp()) return;
    writeAt(mediaDataOffset_, {piece(M4aBoxes::mediaDataHeader(to - dataStart()))}, kWriteFailure);
  } catch (const platform::PlatformError&) {
    [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(end_));
    throw;
  }
  indexStart_ = to;
  end_ = to + index.size();
  indexEntries_.assign(sizes.empty() ? 0 : 1, static_cast<std::uint32_t>(sizes.size()));
}

// On a disk where every write holds up the stop, the packets gathered since
// the last fragment go with the finish instead of costing three writes of
// their own before it. A fragment that fails here loses its packets, and
// the file is finished all the same with what it holds.
void M4aFile::finish(std::uint64_t frames) {
  if (fd_ < 0) return;
  std::exception_ptr lastFragmentFailure;
  if (packetsLost_ > 0 || !diskIsSlow()) {
    try {
      flush();
    } catch (const platform::PlatformError&) {
      lastFragmentFailure = std::current_exception();
    }
  }
  const auto payload = std::exchange(payload_, {});
  const auto sizes = std::exchange(payloadSizes_, {});
  finishWith(payload, sizes, frames);
  if (lastFragmentFailure) std::rethrow_exception(lastFragmentFailure);
}

// The last packets, the finished movie box and a free box over everything
// after it go into the room, unseen, in one write; once they are on disk, the
// media data box shrinks to end at the last packet, which puts the finished
// movie box where the room was and hides the fragments' movie box and index
// in the free box, in one write of the header. The file is then cut after
// the finished movie box.
void M4aFile::finishWith(std::span<const std::uint8_t> payload, std::span<const std::uint32_t> sizes,
                         std::uint64_t frames) {
  const auto movie = boxes_.finishedMovie(readIndex(sizes, frames));
  makeRoom(payload.size() + movie.size() + M4aBoxes::kLargeHeaderSize, false);
  const std::uint64_t packetsEnd = dataEnd_ + payload.size();
  const std::uint64_t tail = packetsEnd + movie.size();
  writeAt(dataEnd_, {piece(payload), piece(movie), piece(M4aBoxes::freeHeader(end_ - tail))}, kFinishFailure);
  sync();
  writeAt(mediaDataOffset_, {piece(M4aBoxes::mediaDataHeader(packetsEnd - dataStart()))}, kFinishFailure);
  truncate(tail, kFinishFailure);
  if (::fsync(fd_) != 0) throw finishError(errno);
  syncDirectoryOf(path_, kFinishFailure);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw finishError(errno);
}

// The packets on disk and `lastSizes` after them, which lie from the end of
// the packets on.
M4aIndex M4aFile::readIndex(std::span<const std::uint32_t> lastSizes, std::uint64_t frames) {
  const auto& format = boxes_.format();
  M4aIndex index{readPacketSizes(kFinishFailure), chunks_, 0};
  if (!lastSizes.empty()) {
    index.packetSizes.insert(index.packetSizes.end(), lastSizes.begin(), lastSizes.end());
    index.chunks.push_back({dataEnd_, static_cast<std::uint32_t>(lastSizes.size())});
  }
  const std::uint64_t mediaFrames = index.packetSizes.size() * std::uint64_t{format.frameSize};
  const std::uint64_t framesOnDisk = mediaFrames - std::min<std::uint64_t>(mediaFrames, format.primingFrames);
  index.frames = std::min(frames, framesOnDisk);
  return index;
}

// Each movie fragment box ends with its packets' sizes; the index is read in
// one piece, a hundredth of the audio, past the movie box before it.
std::vector<std::uint32_t> M4aFile::readPacketSizes(const std::string& what) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(packetsOnDisk_);
  std::vector<std::uint8_t> bytes(end_ - indexStart_);
  readAt(indexStart_, bytes, what);
  std::size_t at = fragmentedMovie_.size();
  for (const auto packets : indexEntries_) {
    at += M4aBoxes::movieFragmentSize(packets);
    for (std::size_t size = at - 4 * std::size_t{packets}; size < at; size += 4) {
      sizes.push_back(bigEndian32(&bytes[size]));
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
  const auto written = writeAllAt(fd_, offset, std::move(pieces));
  if (written.error != 0) throw platform::PlatformError::posix(written.error, what);
}

void M4aFile::truncate(std::uint64_t length, const std::string& what) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw platform::PlatformError::posix(errno, what);
}

void M4aFile::sync() {
  if (::fdatasync(fd_) != 0) throw finishError(errno);
}

}  // namespace tolvar::linuxbackend::m4a
