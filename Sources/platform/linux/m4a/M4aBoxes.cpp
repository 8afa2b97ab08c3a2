#include "platform/linux/m4a/M4aBoxes.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

namespace tolvar::linuxbackend::m4a {

namespace {

constexpr std::uint32_t kTrackId = 1;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Big-endian fields of nested boxes; a box's size is filled in when it closes.
class ByteWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { put(value, 2); }
  void u24(std::uint32_t value) { put(value, 3); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  // A field of 32 bits, or of 64 when `wide`.
  void uint(std::uint64_t value, bool wide) { put(value, wide ? 8 : 4); }
  void zeros(std::size_t count) { bytes_.resize(bytes_.size() + count, 0); }
  void bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void type(std::string_view name) { text(name.substr(0, 4)); }
  // Text with its terminating zero where `terminated`.
  void text(std::string_view value, bool terminated = false) {
    for (const char c : value) u8(static_cast<std::uint8_t>(c));
    if (terminated) u8(0);
  }

  std::size_t size() const { return bytes_.size(); }
  void patch32(std::size_t at, std::uint32_t value) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      bytes_[at + byte] = static_cast<std::uint8_t>(value >> (24 - 8 * byte));
    }
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t value, int count) {
    for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }

  std::vector<std::uint8_t> bytes_;
};

// One box from construction to the end of its scope.
class Box {
 public:
  Box(ByteWriter& out, std::string_view type) : out_(out), start_(out.size()) {
    out_.u32(0);
    out_.type(type);
  }
  // A full box: with a version and flags.
  Box(ByteWriter& out, std::string_view type, int version, std::uint32_t flags) : Box(out, type) {
    out_.u32(static_cast<std::uint32_t>(version) << 24 | flags);
  }
  ~Box() { out_.patch32(start_, static_cast<std::uint32_t>(out_.size() - start_)); }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

 private:
  ByteWriter& out_;
  std::size_t start_;
};

// A box's header for `size` bytes in all, the header included: the large
// form only when 32 bits cannot hold the size.
void header(ByteWriter& out, std::string_view type, std::uint64_t size) {
  if (size <= kMaxU32) {
    out.u32(static_cast<std::uint32_t>(size));
    out.type(type);
  } else {
    out.u32(1);
    out.type(type);
    out.u64(size);
  }
}

// Version 1 of a box whose times need 64 bits.
bool needsWideTimes(std::uint64_t time) { return time > kMaxU32; }

void matrix(ByteWriter& out) {
  for (const std::uint32_t value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) out.u32(value);
}

// An MPEG-4 descriptor, its length in the four-byte form.
void descriptor(ByteWriter& out, std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  out.u8(tag);
  for (int shift = 21; shift > 0; shift -= 7) out.u8(static_cast<std::uint8_t>(0x80 | ((body.size() >> shift) & 0x7f)));
  out.u8(static_cast<std::uint8_t>(body.size() & 0x7f));
  out.bytes(body);
}

// Bits per second: the average over the track, and the peak over its chunks,
// each about a second long.
struct BitRates {
  std::uint32_t average;
  std::uint32_t peak;
};

BitRates measure(const M4aTrackFormat& format, const M4aIndex& index) {
  const auto perSecond = [&](std::uint64_t bytes, std::uint64_t packets) {
    return packets == 0 ? 0u
                        : static_cast<std::uint32_t>(bytes * 8 * format.sampleRate / (packets * format.frameSize));
  };
  const std::uint64_t total = std::accumulate(index.packetSizes.begin(), index.packetSizes.end(), std::uint64_t{0});
  BitRates rates{perSecond(total, index.packetSizes.size()), 0};
  auto size = index.packetSizes.begin();
  for (const auto& chunk : index.chunks) {
    const auto end = size + chunk.packets;
    rates.peak = std::max(rates.peak, perSecond(std::accumulate(size, end, std::uint64_t{0}), chunk.packets));
    size = end;
  }
  return rates;
}

void elementaryStream(ByteWriter& out, const M4aTrackFormat& format, BitRates rates) {
  ByteWriter specific;
  descriptor(specific, 0x05, format.decoderConfig);
  ByteWriter config;
  config.u8(0x40);  // MPEG-4 audio
  config.u8(0x15);  // an audio stream
  config.u24(6144 / 8 * format.channels);
  config.u32(rates.peak);
  config.u32(rates.average);
  config.bytes(specific.take());
  ByteWriter stream;
  stream.u16(static_cast<std::uint16_t>(kTrackId));
  stream.u8(0);
  descriptor(stream, 0x04, config.take());
  descriptor(stream, 0x06, {0x02});
  Box esds(out, "esds", 0, 0);
  descriptor(out, 0x03, stream.take());
}

void sampleDescription(ByteWriter& out, const M4aTrackFormat& format, BitRates rates) {
  Box stsd(out, "stsd", 0, 0);
  out.u32(1);
  Box mp4a(out, "mp4a");
  out.zeros(6);
  out.u16(1);  // data reference
  out.zeros(8);
  out.u16(static_cast<std::uint16_t>(format.channels));
  out.u16(16);
  out.zeros(4);
  out.u32(format.sampleRate << 16);
  elementaryStream(out, format, rates);
}

void sampleTables(ByteWriter& out, const M4aTrackFormat& format, const M4aIndex& index, BitRates rates) {
  Box stbl(out, "stbl");
  sampleDescription(out, format, rates);
  const auto packets = static_cast<std::uint32_t>(index.packetSizes.size());
  {
    Box stts(out, "stts", 0, 0);
    out.u32(packets == 0 ? 0 : 1);
    if (packets != 0) {
      out.u32(packets);
      out.u32(format.frameSize);
    }
  }
  {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first chunk (from 1), packets a chunk
    for (std::uint32_t chunk = 0; chunk < index.chunks.size(); ++chunk) {
      if (runs.empty() || runs.back().second != index.chunks[chunk].packets) {
        runs.emplace_back(chunk + 1, index.chunks[chunk].packets);
      }
    }
    Box stsc(out, "stsc", 0, 0);
    out.u32(static_cast<std::uint32_t>(runs.size()));
    for (const auto& [first, count] : runs) {
      out.u32(first);
      out.u32(count);
      out.u32(1);
    }
  }
  {
    Box stsz(out, "stsz", 0, 0);
    out.u32(0);
    out.u32(packets);
    for (const auto size : index.packetSizes) out.u32(size);
  }
  const bool wide = !index.chunks.empty() && index.chunks.back().offset > kMaxU32;
  Box offsets(out, wide ? "co64" : "stco", 0, 0);
  out.u32(static_cast<std::uint32_t>(index.chunks.size()));
  for (const auto& chunk : index.chunks) out.uint(chunk.offset, wide);
}

// The movie box; `index` is empty and `fragmented` true for the one that
// precedes fragments, whose length is not known yet.
void movie(ByteWriter& out, const M4aTrackFormat& format, const M4aIndex& index, bool fragmented) {
  const std::uint64_t mediaFrames = index.packetSizes.size() * std::uint64_t{format.frameSize};
  const std::uint64_t frames = index.frames;
  const BitRates rates = fragmented ? BitRates{format.bitRate, format.bitRate} : measure(format, index);
  Box moov(out, "moov");
  {
    const bool wide = needsWideTimes(frames);
    Box mvhd(out, "mvhd", wide ? 1 : 0, 0);
    out.uint(0, wide);
    out.uint(0, wide);
    out.u32(format.sampleRate);
    out.uint(frames, wide);
    out.u32(0x00010000);  // rate 1.0
    out.u16(0x0100);      // volume 1.0
    out.zeros(10);
    matrix(out);
    out.zeros(24);
    out.u32(kTrackId + 1);
  }
  {
    Box trak(out, "trak");
    {
      const bool wide = needsWideTimes(frames);
      Box tkhd(out, "tkhd", wide ? 1 : 0, 0x3);  // enabled, in the movie
      out.uint(0, wide);
      out.uint(0, wide);
      out.u32(kTrackId);
      out.u32(0);
      out.uint(frames, wide);
      out.zeros(8);
      out.u32(0);           // layer, alternate group
      out.u16(0x0100);      // volume 1.0
      out.u16(0);
      matrix(out);
      out.u32(0);
      out.u32(0);
    }
    // The encoder's priming is skipped and the presentation ends at the last
    // frame of audio; while fragments follow, its length is left open (0).
    if (fragmented || frames != 0) {
      Box edts(out, "edts");
      const bool wide = needsWideTimes(frames);
      Box elst(out, "elst", wide ? 1 : 0, 0);
      out.u32(1);
      out.uint(frames, wide);
      out.uint(format.primingFrames, wide);
      out.u16(1);
      out.u16(0);
    }
    Box mdia(out, "mdia");
    {
      const bool wide = needsWideTimes(mediaFrames);
      Box mdhd(out, "mdhd", wide ? 1 : 0, 0);
      out.uint(0, wide);
      out.uint(0, wide);
      out.u32(format.sampleRate);
      out.uint(mediaFrames, wide);
      out.u16(0x55c4);  // undetermined language
      out.u16(0);
    }
    {
      Box hdlr(out, "hdlr", 0, 0);
      out.u32(0);
      out.type("soun");
      out.zeros(12);
      out.text("SoundHandler", true);
    }
    Box minf(out, "minf");
    {
      Box smhd(out, "smhd", 0, 0);
      out.u32(0);
    }
    {
      Box dinf(out, "dinf");
      Box dref(out, "dref", 0, 0);
      out.u32(1);
      Box url(out, "url ", 0, 1);  // the media is in this file
    }
    sampleTables(out, format, index, rates);
  }
  if (fragmented) {
    Box mvex(out, "mvex");
    Box trex(out, "trex", 0, 0);
    out.u32(kTrackId);
    out.u32(1);  // sample description
    out.u32(format.frameSize);
    out.u32(0);
    out.u32(0);
  }
}

}  // namespace

M4aBoxes::M4aBoxes(M4aTrackFormat format)
    : format_(std::move(format)),
      emptyWideMovieSize_(finishedMovie(M4aIndex{{}, {}, std::uint64_t{kMaxU32} + 1}).size()) {}

std::vector<std::uint8_t> M4aBoxes::fileHeader() const {
  ByteWriter out;
  {
    Box ftyp(out, "ftyp");
    out.type("M4A ");
    out.u32(0);
    out.type("M4A ");
    out.type("mp42");
    out.type("isom");
  }
  out.bytes(mediaDataHeader(0));
  out.bytes(fragmentedMovie());
  return out.take();
}

std::size_t M4aBoxes::mediaDataOffset() const {
  return 8 + 4 * 5;  // the file type box: its header, brand, version and three compatible brands
}

std::vector<std::uint8_t> M4aBoxes::fragmentedMovie() const {
  ByteWriter out;
  movie(out, format_, M4aIndex{}, true);
  return out.take();
}

std::array<std::uint8_t, M4aBoxes::kMediaDataHeaderSize> M4aBoxes::mediaDataHeader(std::uint64_t payload) {
  ByteWriter out;
  if (payload + kHeaderSize <= kMaxU32) header(out, "free", kHeaderSize);
  header(out, "mdat", payload + kMediaDataHeaderSize - out.size());
  std::array<std::uint8_t, kMediaDataHeaderSize> bytes{};
  const auto written = out.take();
  std::copy(written.begin(), written.end(), bytes.begin());
  return bytes;
}

// The fragment's base is the packets' place in the file, so the box may lie
// anywhere after them, and be moved as it is.
std::vector<std::uint8_t> M4aBoxes::movieFragment(std::uint32_t sequence, std::uint64_t firstPacket,
                                                  std::uint64_t dataOffset,
                                                  std::span<const std::uint32_t> sizes) const {
  ByteWriter out;
  {
    Box moof(out, "moof");
    {
      Box mfhd(out, "mfhd", 0, 0);
      out.u32(sequence);
    }
    Box traf(out, "traf");
    {
      Box tfhd(out, "tfhd", 0, 0x000009);  // a base data offset; a default packet duration
      out.u32(kTrackId);
      out.u64(dataOffset);
      out.u32(format_.frameSize);
    }
    {
      Box tfdt(out, "tfdt", 1, 0);
      out.u64(firstPacket * format_.frameSize);
    }
    Box trun(out, "trun", 0, 0x000201);  // a data offset (0: the packets start at the base); each packet's size
    out.u32(static_cast<std::uint32_t>(sizes.size()));
    out.u32(0);
    for (const auto size : sizes) out.u32(size);
  }
  return out.take();
}

std::size_t M4aBoxes::movieFragmentSize(std::size_t packets) {
  constexpr std::size_t kFixed = 8 + 16 + 8 + 28 + 20 + 20;  // moof, mfhd, traf, tfhd, tfdt, trun up to its sizes
  return kFixed + 4 * packets;
}

std::vector<std::uint8_t> M4aBoxes::finishedMovie(const M4aIndex& index) const {
  ByteWriter out;
  movie(out, format_, index, false);
  return out.take();
}

// Beyond the empty movie: the media header's wide times, one time-to-sample
// entry, each packet's size, and for each chunk a run of its own and a
// 64-bit offset.
std::size_t M4aBoxes::finishedMovieSizeAtMost(std::uint64_t packets, std::uint64_t chunks) const {
  return emptyWideMovieSize_ + 12 + 8 + 4 * packets + (12 + 8) * chunks;
}

std::vector<std::uint8_t> M4aBoxes::freeHeader(std::uint64_t size) {
  ByteWriter out;
  header(out, "free", size);
  return out.take();
}

}  // namespace tolvar::linuxbackend::m4a
