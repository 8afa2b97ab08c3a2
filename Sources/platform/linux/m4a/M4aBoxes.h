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
  // A packet that decodes to silence: it stands in for packets that never
  // reached the disk, so the audio after them keeps its place in time.
  std::vector<std::uint8_t> silentPacket;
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
// recording, one media data box holding every packet in order, then a movie
// box without samples and movie fragments that each index their own packets
// by where they lie in the file; once finished, one movie box indexing every
// packet. Time is counted in frames of the track's rate throughout, so the
// edit list trims to the sample. A box header takes the 16-byte (large) form
// only when its size needs more than 32 bits.
class M4aBoxes {
 public:
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kLargeHeaderSize = 16;
  // The media data box's header and the free box before it, which make room
  // for the large form of the header once the packets pass 4 GiB.
  static constexpr std::size_t kMediaDataHeaderSize = 16;

  explicit M4aBoxes(M4aTrackFormat format);

  const M4aTrackFormat& format() const { return format_; }

  // The file type box, an empty media data box (at `mediaDataOffset()`) and
  // the movie box for fragments: a valid file without audio.
  std::vector<std::uint8_t> fileHeader() const;
  std::size_t mediaDataOffset() const;
  std::vector<std::uint8_t> fragmentedMovie() const;
  // The media data box's header for `payload` bytes, to be written where
  // fileHeader() put it, kMediaDataHeaderSize before them.
  static std::array<std::uint8_t, kMediaDataHeaderSize> mediaDataHeader(std::uint64_t payload);
  // The movie fragment box of packets that have `sizes`, lie one after the
  // other from `dataOffset` in the file, and start with the track's
  // `firstPacket`. It ends with the packets' sizes, 4 bytes each.
  std::vector<std::uint8_t> movieFragment(std::uint32_t sequence, std::uint64_t firstPacket,
                                          std::uint64_t dataOffset, std::span<const std::uint32_t> sizes) const;
  static std::size_t movieFragmentSize(std::size_t packets);
  // The movie box of the finished file, and a size it never exceeds for
  // `packets` in `chunks`.
  std::vector<std::uint8_t> finishedMovie(const M4aIndex& index) const;
  std::size_t finishedMovieSizeAtMost(std::uint64_t packets, std::uint64_t chunks) const;

  // The header of a free box of `size` bytes.
  static std::vector<std::uint8_t> freeHeader(std::uint64_t size);
  // Types of boxes, to be written 4 bytes after a box's start.
  static constexpr std::array<std::uint8_t, 4> kFreeType{'f', 'r', 'e', 'e'};
  static constexpr std::array<std::uint8_t, 4> kMovieFragmentType{'m', 'o', 'o', 'f'};

 private:
  M4aTrackFormat format_;
  // The finished movie box without packets, its times in their wide form.
  std::size_t emptyWideMovieSize_ = 0;
};

}  // namespace tolvar::linuxbackend::m4a
