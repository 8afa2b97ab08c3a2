#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "platform/linux/m4a/M4aBoxes.h"

namespace tolvar::linuxbackend::m4a {

// One M4A file on disk that is playable at every moment of its life, and
// whose packets lie one after the other in one media data box, as the
// simplest readers need them.
//
// The file is laid out as
//   file type | free | media data: packets, room | movie for fragments | index
// where the index is the packets' movie fragment boxes, and the room is
// space in the media data box that no index names. Packets are gathered
// into fragments of about a second (longer on a disk so slow that writing
// one takes half that); each complete fragment's packets go into the room
// after the ones before, unseen, and then its movie fragment box to the end
// of the index, which makes them part of the track: three writes, and a
// process that dies loses at most the fragment it was gathering. When the
// room runs short (each time the audio has grown by an eighth, and on a
// slow disk seldom at all) or the index holds many boxes, the movie box and
// the index are written anew further out, and the media data box grows over
// their old place. A fragment that cannot be written is lost; once writes
// succeed again, silent packets stand in for it.
//
// The finish keeps every packet where it is and writes, into the room, the
// last packets, the finished movie box after them and a free box reaching
// over the rest of the file, all unseen; once that is on disk, the media
// data box shrinks to the packets, which makes the finished movie box the
// file's one index, and the file is cut after it. On a disk slow enough
// that each write holds up the stop, the last packets wait for the finish
// this way; on any other disk they go first as a fragment of their own, so
// a kill during the finish loses nothing. The file is synced before the
// media data box shrinks, so the steps reach the disk in order, and at the
// end with its directory.
//
// Once the stop has begun, on such a disk, no fragment or move is begun that
// the finish does not need: the gathered packets wait for it, and a move
// under way is given up when the room already holds the finish.
//
// Not thread-safe: its writer serialises every call.
class M4aFile {
 public:
  // Creates the file, replacing any at `path`, and writes its header.
  // `finishComing` turns true, on any thread, once the stop has begun.
  // Throws PlatformError naming the path and the system's reason; no file is
  // left then.
  M4aFile(std::string path, M4aTrackFormat format, const std::atomic<bool>& finishComing);
  ~M4aFile();
  M4aFile(const M4aFile&) = delete;
  M4aFile& operator=(const M4aFile&) = delete;

  // Takes the track's next packet. Throws PlatformError with the system's
  // reason when a fragment cannot be written.
  void append(std::span<const std::uint8_t> packet);
  // Writes the packets gathered so far as a (shorter) fragment, after the
  // silence still owed for lost ones.
  void flush();
  // Finishes the file in place with `frames` of audio, at most what its
  // packets hold, the ones gathered since the last fragment included; the
  // file is on disk when this returns. Throws PlatformError with the
  // system's reason; the file then stays playable.
  void finish(std::uint64_t frames);

 private:
  int createNamedOnceWritten(std::span<const std::uint8_t> header) const;
  void create(std::span<const std::uint8_t> header);
  std::filesystem::path directory() const;
  bool fragmentDue() const;
  bool diskIsSlow() const;
  bool leavesToFinish() const;
  bool roomHoldsFinish() const;
  void writeGathered();
  void writeSilenceOwed();
  // False when the stop came first and the packets were left to the finish.
  bool writeFragment(std::span<const std::uint8_t> payload, std::span<const std::uint32_t> sizes, bool mayLeave);
  void appendBox(std::vector<std::uint8_t> box);
  // Makes the room after the packets at least `bytes` long; where
  // `mayGiveUp`, a stop that comes meanwhile gives the move up when the room
  // already holds the finish.
  void makeRoom(std::uint64_t bytes, bool mayGiveUp);
  void moveIndex(std::uint64_t room, bool mayGiveUp);
  void finishWith(std::span<const std::uint8_t> payload, std::span<const std::uint32_t> sizes, std::uint64_t frames);
  M4aIndex readIndex(std::span<const std::uint32_t> lastSizes, std::uint64_t frames);
  std::vector<std::uint32_t> readPacketSizes(const std::string& what);
  std::uint64_t dataStart() const { return mediaDataOffset_ + M4aBoxes::kMediaDataHeaderSize; }
  std::uint32_t packetsPerFragment() const;
  // Both throw PlatformError "<what>: <reason>" with the errno of the failed
  // call (EIO when the file ends first or takes nothing).
  void writeAt(std::uint64_t offset, std::vector<iovec> pieces, const std::string& what);
  void readAt(std::uint64_t offset, std::span<std::uint8_t> bytes, const std::string& what);
  void truncate(std::uint64_t length, const std::string& what);
  void sync();

  const std::string path_;
  const M4aBoxes boxes_;
  const std::vector<std::uint8_t> fragmentedMovie_;
  const std::atomic<bool>& finishComing_;
  int fd_ = -1;
  // Where the media data box's header lies, the end of the packets (where
  // the room starts), the start of the movie box and index after the room,
  // and the end of the file.
  std::uint64_t mediaDataOffset_ = 0;
  std::uint64_t dataEnd_ = 0;
  std::uint64_t indexStart_ = 0;
  std::uint64_t end_ = 0;
  // Where each fragment's packets lie, and how many packets each movie
  // fragment box of the index holds. Packet sizes are read back from the
  // index, not kept, so that memory grows little with the recording's length.
  std::vector<M4aChunk> chunks_;
  std::vector<std::uint32_t> indexEntries_;
  std::uint64_t packetsOnDisk_ = 0;
  std::uint64_t packetsLost_ = 0;
  // The fragment being gathered, and how long the writes of the last one
  // took.
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint32_t> payloadSizes_;
  std::chrono::steady_clock::duration lastFragmentWrite_{};
};

}  // namespace tolvar::linuxbackend::m4a
