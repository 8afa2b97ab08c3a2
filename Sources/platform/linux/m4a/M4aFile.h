#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "platform/linux/m4a/M4aBoxes.h"

namespace tolvar::linuxbackend::m4a {

// One M4A file on disk that is playable at every moment of its life.
//
// While recording, packets are gathered into fragments of about a second;
// each complete fragment goes to the file at once, so a process that dies
// loses at most the fragment it was gathering, and a write that fails is cut
// off again, leaving every earlier fragment playable.
//
// The finish keeps every packet where it is and adds one index for all of
// them, in steps after each of which the file on disk plays in full:
//   1. the finished movie box is appended (readers still take the first
//      movie box, the fragments' one);
//   2. the fragments' movie box becomes a free box reaching over every
//      fragment up to the new movie box (one 16-byte write in the first
//      sector), so readers find only the finished index;
//   3. each fragment's movie fragment box becomes a free box (inside the big
//      free box, so unseen either way);
//   4. the big free box shrinks back to the old movie box's size, so the
//      media data boxes stand at the top level again.
// The file is synced between steps, so they reach the disk in this order,
// and at the end, with its directory.
//
// Not thread-safe: its writer serialises every call.
class M4aFile {
 public:
  // Creates the file, replacing any at `path`, and writes its header. Throws
  // PlatformError naming the path and the system's reason.
  M4aFile(std::string path, M4aTrackFormat format);
  ~M4aFile();
  M4aFile(const M4aFile&) = delete;
  M4aFile& operator=(const M4aFile&) = delete;

  // Takes the track's next packet. Throws PlatformError with the system's
  // reason when a fragment cannot be written; the file then takes no more
  // packets.
  void append(std::span<const std::uint8_t> packet);
  // Writes the packets gathered so far as a (shorter) fragment.
  void flush();
  // Finishes the file in place with `frames` of audio, at most what the
  // fragments on disk hold (packets not flushed are left out); the file is on
  // disk when this returns. Throws PlatformError with the system's reason;
  // the file then stays playable.
  void finish(std::uint64_t frames);
  // False once a fragment could not be written.
  bool writable() const { return writable_; }

 private:
  struct Fragment {
    std::uint64_t offset;  // of its movie fragment box
    M4aChunk chunk;
  };

  void writeFragment();
  void prefetchFragments();
  void appendIndex(std::uint64_t frames);
  // Every packet's size on disk, read back from the fragments' run boxes.
  std::vector<std::uint32_t> readPacketSizes();
  // Both throw PlatformError "<what>: <reason>" with the errno of the failed
  // call (EIO when the file ends first or takes nothing).
  void writeAt(std::uint64_t offset, std::vector<iovec> pieces, const std::string& what);
  void readAt(std::uint64_t offset, std::span<std::uint8_t> bytes, const std::string& what);
  void sync();

  const std::string path_;
  const M4aBoxes boxes_;
  int fd_ = -1;
  bool writable_ = true;
  // The end of what is on disk, and the size of the fragments' movie box.
  std::uint64_t end_ = 0;
  std::uint64_t movieSize_ = 0;
  // Packet sizes are read back at the finish, not kept, so that memory does
  // not grow with the recording's length.
  std::vector<Fragment> fragments_;
  std::uint64_t packetsOnDisk_ = 0;
  // The fragment being gathered.
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint32_t> payloadSizes_;
};

}  // namespace tolvar::linuxbackend::m4a
