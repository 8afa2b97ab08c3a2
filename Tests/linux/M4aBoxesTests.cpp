/*
 * Checks the boxes that M4aBoxes builds, first as bytes and then inside whole files given to a
 * reader. The byte tests take boxes apart with number() and body(), which parse on their own
 * rather than through the builder. Sizes, times and offsets sit close to 2^32, where a field or
 * header has to change width. The index tests fill an M4aIndex with invented entries, so no long
 * recording is needed. The reader tests let writeFile() place the boxes and packets in a file,
 * then probe or decode it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DecodedAudio.h"
#include "fakes/TemporaryDirectory.h"
#include "platform/linux/m4a/AacEncoder.h"
#include "platform/linux/m4a/M4aBoxes.h"

namespace tolvar::linuxbackend::m4a {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kPast32Bits = std::uint64_t{1} << 32;
const platform::AudioOutputSettings kAac{platform::kAudioFormatMPEG4AAC, 1, 44100, 128000};

// Reads `count` bytes from `at` as one big-endian number, the byte order of MP4 fields: 0, 0, 4, 0
// gives 1024. There is no range check, so the caller must keep `at + count` within `bytes`, and
// more than 8 bytes would push the first ones out of the value.
std::uint64_t number(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// The body of the first box at `path` ("moov/trak/mdia/mdhd"), after its header.
std::span<const std::uint8_t> body(std::span<const std::uint8_t> bytes, std::string_view path) {
  // Each call resolves one path segment among sibling boxes and recurses into the match for the
  // rest. Only the first box of a type is entered, so a path missing there throws even if a later
  // sibling has it.
  const auto slash = path.find('/');
  const auto type = path.substr(0, slash);
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint64_t size = number(bytes, at, 4);
    std::size_t header = 8;
    // A 32-bit size of 1 marks the large form, whose real size is in the 8 bytes after the type.
    // Both sizes count the header itself.
    if (size == 1) {
      size = number(bytes, at + 8, 8);
      header = 16;
    }
    // A size below the header's would make the walk stand still or the subtraction below wrap.
    // This also rejects size 0, which MP4 uses for a box reaching to the end of the file.
    if (size < header || at + size > bytes.size()) throw std::runtime_error("a box runs past its end");
    if (std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4) == type) {
      const auto inside = bytes.subspan(at + header, size - header);
      return slash == std::string_view::npos ? inside : body(inside, path.substr(slash + 1));
    }
    at += size;
  }
  throw std::runtime_error("no box " + std::string(path));
}

// The format is read from an encoder that is given no audio, so its packet callback can do
// nothing.
M4aTrackFormat trackFormat() {
  return AacEncoder(kAac, [](std::span<const std::uint8_t>) {}).trackFormat();
}

// A box header of each size takes the 16-byte form only when 32 bits cannot
// hold the size.
TEST(M4aBoxesTest, HeadersTakeTheLargeFormOnlyForSizesPast32Bits) {
  const struct {
    std::uint64_t size;
    Bytes free;
  } cases[] = {
      {8, {0, 0, 0, 8, 'f', 'r', 'e', 'e'}},
      {kPast32Bits - 1, {0xff, 0xff, 0xff, 0xff, 'f', 'r', 'e', 'e'}},
      {kPast32Bits, {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& [size, free] : cases) EXPECT_EQ(M4aBoxes::freeHeader(size), free) << size;

  // The media data box keeps 16 bytes for its header: a free box and the
  // short form, or the large form alone.
  const struct {
    std::uint64_t payload;
    Bytes header;
  } media[] = {
      {0, {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'}},
      {kPast32Bits - 9, {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0xff, 0xff, 0xff, 0xff, 'm', 'd', 'a', 't'}},
      {kPast32Bits - 8, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 8}},
  };
  for (const auto& [payload, header] : media) {
    const auto written = M4aBoxes::mediaDataHeader(payload);
    EXPECT_EQ(Bytes(written.begin(), written.end()), header) << payload;
  }
}

TEST(M4aBoxesTest, AFileHeaderIsAFileTypeAnEmptyMediaDataBoxAndAMovieForFragmentsAllInShortHeaders) {
  const M4aBoxes boxes(trackFormat());
  const auto header = boxes.fileHeader();
  EXPECT_EQ(std::string(header.begin() + 4, header.begin() + 8), "ftyp");
  // The file type box is first and its size equals the media data offset, so the media data header
  // follows it directly. With the movie matched against the end and the total checked below, no
  // byte is left unaccounted for.
  EXPECT_EQ(number(header, 0, 4), boxes.mediaDataOffset());
  const auto media = M4aBoxes::mediaDataHeader(0);
  const auto mediaAt = header.begin() + static_cast<std::ptrdiff_t>(boxes.mediaDataOffset());
  EXPECT_TRUE(std::equal(media.begin(), media.end(), mediaAt));
  const auto movie = boxes.fragmentedMovie();
  EXPECT_TRUE(std::equal(movie.begin(), movie.end(), header.end() - static_cast<std::ptrdiff_t>(movie.size())));
  EXPECT_EQ(header.size(), boxes.mediaDataOffset() + M4aBoxes::kMediaDataHeaderSize + movie.size());
  EXPECT_NO_THROW(body(movie, "moov/mvex/trex"));
}

TEST(M4aBoxesTest, AMovieFragmentNamesItsPacketsByTheirPlaceInTheFileAndEndsWithTheirSizes) {
  const M4aBoxes boxes(trackFormat());
  const std::vector<std::uint32_t> sizes{300, 301, 302};
  // Just past 2^32, so an offset cut to 32 bits would read back as 12.
  const std::uint64_t dataOffset = kPast32Bits + 12;
  const auto fragment = boxes.movieFragment(7, 86, dataOffset, sizes);
  EXPECT_EQ(fragment.size(), M4aBoxes::movieFragmentSize(sizes.size()));
  EXPECT_EQ(number(fragment, 0, 4), fragment.size());
  EXPECT_EQ(number(body(fragment, "moof/mfhd"), 4, 4), 7u);
  const auto tfhd = body(fragment, "moof/traf/tfhd");
  EXPECT_EQ(number(tfhd, 0, 4), 0x000009u) << "an explicit base, not default-base-is-moof";
  EXPECT_EQ(number(tfhd, 8, 8), dataOffset);
  // The start time is counted in frames, not packets: 86 packets of 1024 frames come before this
  // fragment, which gives 88064.
  EXPECT_EQ(number(body(fragment, "moof/traf/tfdt"), 4, 8), 86u * 1024);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The sizes are the last 4-byte fields of the fragment, so they are found from its end: with
    // three packets, the first is 12 bytes before the end and the last 4.
    EXPECT_EQ(number(fragment, fragment.size() - 4 * (sizes.size() - i), 4), sizes[i]);
  }
}

// The index's times take version 1 of their boxes past 2^32 frames (about
// 27 hours), and chunk offsets the 64-bit table past 4 GiB (about 74 hours):
// a synthetic index stands in for such a recording.
struct IndexCase {
  const char* name;
  std::uint64_t packets;
  std::uint64_t frames;
  std::uint64_t lastOffset;
  int version;
  const char* offsets;
};

void PrintTo(const IndexCase& scenario, std::ostream* out) { *out << scenario.name; }

class M4aBoxesIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(M4aBoxesIndexTest, TheFinishedMovieHoldsEachTimeAndOffsetInFullInTheSmallestFormThatHoldsIt) {
  const auto& scenario = GetParam();
  const M4aBoxes boxes(trackFormat());
  M4aIndex index{std::vector<std::uint32_t>(scenario.packets, 4), {{1000, 1}, {}}, scenario.frames};
  // Two chunks are enough: the first stays at 1000 with one packet, the second takes the remaining
  // packets at the offset under test. The counts have to add up to `packets`.
  index.chunks.back() = {scenario.lastOffset, static_cast<std::uint32_t>(scenario.packets - 1)};
  const auto movie = boxes.finishedMovie(index);

  const std::uint64_t mediaFrames = scenario.packets * 1024;
  // Version 1 widens the creation and modification times as well as the duration, so the duration
  // moves by 8 bytes and each box needs two positions.
  const auto wide = [&](std::span<const std::uint8_t> box, std::size_t at32, std::size_t at64) {
    EXPECT_EQ(box[0], scenario.version);
    return scenario.version == 1 ? number(box, at64, 8) : number(box, at32, 4);
  };
  EXPECT_EQ(wide(body(movie, "moov/mvhd"), 16, 24), scenario.frames);
  EXPECT_EQ(wide(body(movie, "moov/trak/tkhd"), 20, 28), scenario.frames);
  const auto mdhd = body(movie, "moov/trak/mdia/mdhd");
  // This box is checked apart because its length counts whole packets, not the frames to be
  // played. It can therefore need version 1 while the others still fit version 0, so its version
  // is derived from its own value.
  EXPECT_EQ(mdhd[0] == 1 ? number(mdhd, 24, 8) : number(mdhd, 16, 4), mediaFrames);
  EXPECT_EQ(mdhd[0], mediaFrames >= kPast32Bits ? 1 : 0);
  const auto elst = body(movie, "moov/trak/edts/elst");
  EXPECT_EQ(elst[0], scenario.version);
  EXPECT_EQ(scenario.version == 1 ? number(elst, 8, 8) : number(elst, 8, 4), scenario.frames);

  const auto table = body(movie, std::string("moov/trak/mdia/minf/stbl/") + scenario.offsets);
  EXPECT_EQ(number(table, 4, 4), 2u);
  // One wide offset widens the whole table: in the co64 case even the first chunk's 1000 takes 8
  // bytes.
  const std::size_t width = std::string_view(scenario.offsets) == "co64" ? 8 : 4;
  EXPECT_EQ(number(table, 8, width), 1000u);
  EXPECT_EQ(number(table, 8 + width, width), scenario.lastOffset);
  EXPECT_EQ(number(body(movie, "moov/trak/mdia/minf/stbl/stsz"), 8, 4), scenario.packets);
}

// The cases vary time and offset width separately. 2^32 / 1024 + 2 packets hold 2^32 + 2048
// frames, and 1600 fewer leaves the 2^32 + 448 to be played; the offsets case has only 100 packets
// but a chunk beyond 4 GiB.
INSTANTIATE_TEST_SUITE_P(
    Indexes, M4aBoxesIndexTest,
    ::testing::Values(IndexCase{"AnHourNearTheStart", 155040, 155040 * 1024 - 1600, 60'000'000, 0, "stco"},
                      IndexCase{"TimesPast32Bits", kPast32Bits / 1024 + 2, kPast32Bits + 448, 20'000'000, 1, "stco"},
                      IndexCase{"OffsetsPast4GiB", 100, 100 * 1024 - 1600, kPast32Bits + 16, 0, "co64"}),
    [](const auto& test) { return std::string(test.param.name); });

// The room kept for the finish relies on this bound; the worst shapes for it:
// every chunk of a length other than the one before (a run each), times and
// offsets in their wide forms.
TEST(M4aBoxesTest, TheFinishedMovieNeverExceedsTheSizeBoundForItsPacketsAndChunks) {
  const M4aBoxes boxes(trackFormat());
  const struct {
    const char* name;
    std::uint32_t chunks;
    std::uint64_t frames;
    std::uint64_t firstOffset;
  } cases[] = {
      {"noPackets", 0, 0, 0},
      {"oneChunk", 1, 40 * 1024, 1000},
      {"runsOfAlternatingLengths", 300, 400 * 1024, 1000},
      {"wideTimesAndOffsets", 50, kPast32Bits + 448, kPast32Bits + 16},
  };
  for (const auto& scenario : cases) {
    M4aIndex index{{}, {}, scenario.frames};
    for (std::uint32_t chunk = 0; chunk < scenario.chunks; ++chunk) {
      // Lengths go 40, 41, 40, 41, so no two neighbouring chunks can share a run.
      const std::uint32_t packets = 40 + chunk % 2;
      index.chunks.push_back({scenario.firstOffset + chunk * 20000u, packets});
      index.packetSizes.insert(index.packetSizes.end(), packets, 300);
    }
    // The media length follows from the packet count, so `frames` alone would leave that time
    // narrow. The added packets belong to no chunk; only the size of the result matters here.
    if (scenario.frames >= kPast32Bits) index.packetSizes.resize(kPast32Bits / 1024 + 2, 6);
    EXPECT_LE(boxes.finishedMovie(index).size(),
              boxes.finishedMovieSizeAtMost(index.packetSizes.size(), index.chunks.size()))
        << scenario.name;
  }
}

// A file laid out by hand from the boxes: file type, media data with
// `packets` starting `gap` bytes into it (a hole, where the filesystem
// allows), and the finished movie.
std::uint64_t writeFile(const std::filesystem::path& path, const M4aBoxes& boxes,
                        const std::vector<Bytes>& packets, std::uint64_t gap, std::uint64_t frames) {
  const auto header = boxes.fileHeader();
  const Bytes fileType(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(boxes.mediaDataOffset()));
  M4aIndex index{{}, {}, frames};
  Bytes payload;
  for (const auto& packet : packets) {
    index.packetSizes.push_back(static_cast<std::uint32_t>(packet.size()));
    payload.insert(payload.end(), packet.begin(), packet.end());
  }
  // The gap counts as media data, so it is part of both the chunk's offset and the payload size
  // given to the header. Leaving it out of either would make the boxes disagree about where the
  // packets and the movie lie.
  const std::uint64_t dataOffset = fileType.size() + M4aBoxes::kMediaDataHeaderSize + gap;
  index.chunks.push_back({dataOffset, static_cast<std::uint32_t>(packets.size())});
  const auto media = M4aBoxes::mediaDataHeader(gap + payload.size());
  const auto movie = boxes.finishedMovie(index);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  const auto put = [&](const auto& bytes, std::uint64_t at) {
    // Each part is written at an absolute position, so the gap is skipped rather than filled. A
    // short write counts as a failure.
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot write " + path.string());
    }
  };
  put(fileType, 0);
  put(media, fileType.size());
  put(payload, dataOffset);
  put(movie, dataOffset + payload.size());
  ::close(fd);
  return dataOffset;
}

TEST(M4aBoxesReaderTest, AFileOfMoreThan2To32FramesIsReadWithAllItsPacketsAndItsFullLength) {
  const fakes::TemporaryDirectory directory;
  const auto path = directory / "long.m4a";
  const M4aBoxes boxes(trackFormat());
  const std::uint64_t packets = kPast32Bits / 1024 + 2;
  const std::uint64_t frames = packets * 1024 - 1600;
  // Repeating one silent packet about 4.2 million times gives some 27 hours of audio without
  // encoding them.
  writeFile(path, boxes, std::vector<Bytes>(packets, boxes.format().silentPacket), 0, frames);
  const auto seconds = std::to_string(static_cast<double>(frames) / 44100);
  EXPECT_EQ(testing::probedEntries(path, "stream=nb_frames"), "nb_frames=" + std::to_string(packets) + "\n");
  const auto reported = testing::probedEntries(path, "format=duration");
  ASSERT_EQ(reported.rfind("duration=", 0), 0u) << reported;
  // A length that wrapped at 2^32 frames would be about 97391 seconds short, and one that included
  // the 1600 extra frames about 0.036 too long; both miss the tolerance.
  EXPECT_NEAR(std::stod(reported.substr(9)), static_cast<double>(frames) / 44100, 0.001);
}

TEST(M4aBoxesReaderTest, PacketsPast4GiBAreFoundAndDecoded) {
  const fakes::TemporaryDirectory directory;
  const auto path = directory / "far.m4a";
  std::vector<Bytes> packets;
  AacEncoder encoder(kAac, [&](std::span<const std::uint8_t> packet) { packets.emplace_back(packet.begin(), packet.end()); });
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 44100.0));
  encoder.write(tone.data(), static_cast<std::int64_t>(tone.size()), 0);
  encoder.flush();
  const M4aBoxes boxes(encoder.trackFormat());
  const auto dataOffset = writeFile(path, boxes, packets, kPast32Bits, static_cast<std::uint64_t>(encoder.frames()));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // st_blocks counts 512-byte units really allocated. More than 64 MiB for one second of audio
  // means the 4 GiB gap was stored in full, so the file is removed before the test is skipped.
  if (status.st_blocks * 512 > 64 * 1024 * 1024) {
    std::filesystem::remove(path);
    GTEST_SKIP() << "the filesystem under " << directory.path() << " keeps no holes";
  }
  ASSERT_GT(dataOffset, kPast32Bits);
  const testing::DecodedAudio file(path);
  EXPECT_NEAR(file.audio().seconds(), static_cast<double>(encoder.frames()) / 44100, 0.001);
  // The length can come from the index alone; the pitch shows that the packets themselves were
  // found. An offset cut to 32 bits would point into the empty gap instead of the tone.
  EXPECT_NEAR(file.audio().frequency(0.1, 0.9), 440, 1.0);
}

}  // namespace
}  // namespace tolvar::linuxbackend::m4a
