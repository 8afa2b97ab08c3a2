#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvar::linuxbackend::m4a {

// What the file says about its one AAC track.
struct M4aTrackFormat {
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  // Frames one packet decodes to, and the encoder's delay at the start that
  // the edit list skips.
  std::uint32_t frameSize = 0;
  std::uint32_t primingFrames = 0;
  std::uint32_t bitRate = 0;
  // The decoder configuration (AudioSpecificConfig) of the encoder.
  std::vector<std::uint8_t> decoderConfig;
};

// A run of packets stored one after the other from `offset` in the file.
struct M4aChunk {
  std::uint64_t offset = 0;
  std::uint32_t packets = 0;
};

// The sample tables of a finished track: every packet's size, where they
// lie, and the frames presented once the priming is skipped.
struct M4aIndex {
  std::vector<std::uint32_t> packetSizes;
  std::vector<M4aChunk> chunks;
  std::uint64_t frames = 0;
};

// The boxes of an M4A file with one AAC track, in two shapes: while
// recording, a movie box without samples followed by fragments that each
// index their own packets; once finished, one movie box indexing every packet
// where the fragments left it. Time is counted in frames of the track's rate
// throughout, so the edit list trims to the sample.
class M4aBoxes {
 public:
  // A header of the 16-byte form, big enough for any file size.
  static constexpr std::size_t kLargeHeaderSize = 16;

  explicit M4aBoxes(M4aTrackFormat format);

  const M4aTrackFormat& format() const { return format_; }

  // The file type box followed by the movie box for fragments. The movie box
  // starts at `movieOffset()` with a 16-byte header, so that the header can
  // later be overwritten by that of a free box of any size.
  std::vector<std::uint8_t> fileHeader() const;
  std::size_t movieOffset() const;
  // The movie fragment box and the media data box header of a fragment whose
  // packets have `sizes` and whose first packet is the track's `firstPacket`;
  // its payload, the packets themselves, follows directly.
  std::vector<std::uint8_t> fragmentHeader(std::uint32_t sequence, std::uint64_t firstPacket,
                                           std::span<const std::uint32_t> sizes) const;
  // The movie box of the finished file.
  std::vector<std::uint8_t> finishedMovie(const M4aIndex& index) const;

  static std::array<std::uint8_t, kLargeHeaderSize> freeHeader(std::uint64_t size);
  // Types of boxes, to be written 4 bytes after a box's start.
  static constexpr std::array<std::uint8_t, 4> kFreeType{'f', 'r', 'e', 'e'};
  static constexpr std::array<std::uint8_t, 4> kMovieFragmentType{'m', 'o', 'o', 'f'};

 private:
  M4aTrackFormat format_;
};

}  // namespace tolvar::linuxbackend::m4a
