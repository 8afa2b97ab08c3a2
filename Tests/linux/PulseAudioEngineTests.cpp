/*
 * Drives the PulseAudio microphone engine against a server started for the test and judges it by
 * what reaches a tap. The usual path is to open an engine, bind its unit to a source if the
 * default is not wanted, read the input node's format, install a tap in that format, then start,
 * wait for frames and stop. Binding comes before reading the format, because the format follows
 * the bound source. Recorded audio is checked by the frequency of its tone, so no test depends on
 * exact samples. The remaining tests cover sources and servers that are missing.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "CollectedAudio.h"
#include "PactlSources.h"
#include "PulseServerProcess.h"
#include "ScopedEnvironmentVariable.h"
#include "SoundServerConnection.h"
#include "SoundServerKind.h"
#include "ToneFrequency.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/tracks/PulseAudioEngine.h"

namespace tolvar::testing {
namespace {

using platform::AudioFormat;
using platform::SampleFormat;

constexpr double kDeskMicTone = 880;
// Formats are compared whole, so rate, channel count and sample type must all match. It also
// serves as the tap format where the server has no source to take one from.
constexpr AudioFormat kDeskMic{48000, 1, SampleFormat::float32};
// 44.1 kHz stereo 16-bit where the server keeps a source's own format.
const AudioFormat kCafeMic = reportedSourceFormat({44100, 2, SampleFormat::int16});

// Records `seconds` of the engine's input through a tap at `format`.
void record(linuxbackend::tracks::PulseAudioEngine& engine, CollectedAudio& audio, const AudioFormat& format,
            double seconds) {
  // The tap goes in before the start, so the frames counted below include the first ones
  // delivered.
  engine.inputNode().installTap(0, 1024, format, audio.tap());
  engine.prepare();
  engine.start();
  // The frame target scales with the format: 0.5 s at 44100 Hz is 22050 frames per channel.
  ASSERT_TRUE(audio.waitForFrames(static_cast<std::uint64_t>(seconds * format.sampleRate)));
  engine.stop();
}

class PulseMicrophone : public ::testing::Test {
 protected:
  // As a fixture member the server is up before the test body runs and outlives the engines
  // declared in it.
  PulseServerProcess server{"normal"};
};

TEST_F(PulseMicrophone, RecordsTheDefaultSourceInItsOwnFormatOnTheServersThread) {
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  ASSERT_NE(engine.inputNode().audioUnit(), nullptr);
  const auto format = engine.inputNode().outputFormat(0);
  ASSERT_EQ(format, kDeskMic);
  CollectedAudio audio(format);

  record(engine, audio, format, 1.0);

  EXPECT_NEAR(toneFrequency(audio.channel(0), format.sampleRate), kDeskMicTone, 1.0);
  EXPECT_FALSE(audio.threads().contains(std::this_thread::get_id()));
  // At 48000 Hz a 250 ms piece is 12000 frames; the bound of 9600 is 200 ms, which leaves slack
  // for shorter pieces but is far above 1024.
  EXPECT_GE(audio.largestBuffer(), 9600u) << "pieces of about 250 ms, not the tap's 1024 frames";
  const auto callsAtStop = audio.calls();
  // Waiting longer than one piece of about 250 ms gives a late delivery the time to show up as an
  // extra call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(audio.calls(), callsAtStop) << "no tap call after stop()";
}

TEST_F(PulseMicrophone, RecordsTheSourceItsUnitIsBoundTo) {
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  // Must come before outputFormat(), which would otherwise describe the default source, kDeskMic.
  ASSERT_EQ(engine.inputNode().audioUnit()->setCurrentDevice(sourceIndex(server, "cafe_mic")), platform::noErr);
  const auto format = engine.inputNode().outputFormat(0);
  ASSERT_EQ(format, kCafeMic);
  CollectedAudio audio(format);

  record(engine, audio, format, 0.5);

  // Both channels carry the same tone, so checking each one shows up a channel that was left empty
  // or mixed up when the samples were split.
  EXPECT_NEAR(toneFrequency(audio.channel(0), format.sampleRate), kDeskMicTone, 1.0);
  EXPECT_NEAR(toneFrequency(audio.channel(1), format.sampleRate), kDeskMicTone, 1.0);
}

TEST_F(PulseMicrophone, BindingASourceThatDoesNotExistFailsAndKeepsTheDefault) {
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());

  // The status is PulseAudio's own error code negated, which keeps it apart from noErr.
  EXPECT_EQ(engine.inputNode().audioUnit()->setCurrentDevice(9999), -PA_ERR_NOENTITY);

  // A failed bind must leave the previous choice untouched, so the node still describes the
  // default source.
  EXPECT_EQ(engine.inputNode().outputFormat(0), kDeskMic);
}

TEST_F(PulseMicrophone, ABoundSourceThatIsGoneWhenRecordingStartsFailsTheStart) {
  // A source with a module of its own can be removed later without disturbing the rest of the
  // server. pactl prints the new module's index, which is kept for the unload.
  const auto module = server.pactl({"load-module", "module-remap-source", "source_name=brief_mic",
                                    "master=micbus.monitor"});
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  ASSERT_EQ(engine.inputNode().audioUnit()->setCurrentDevice(sourceIndex(server, "brief_mic")), platform::noErr);
  // Read while the source still exists, since the tap below needs a format.
  const auto format = engine.inputNode().outputFormat(0);
  // Cuts pactl's output at the line end, so "23\n" becomes "23"; without a line end find() gives
  // npos and the whole text is kept.
  server.pactl({"unload-module", module.substr(0, module.find('\n'))});
  // The start must not be able to find the source any more, or it could succeed and fail the test
  // for the wrong reason.
  waitForSource(server, "brief_mic", false);
  CollectedAudio audio(format);
  engine.inputNode().installTap(0, 1024, format, audio.tap());

  try {
    engine.start();
    FAIL() << "the start succeeded";
  } catch (const platform::PlatformError& error) {
    EXPECT_STREQ(error.what(), "Cannot record from the microphone: No such entity");
  }
}

TEST_F(PulseMicrophone, ARemovedTapIsNeverCalledAgainAndAnEngineLetGoReleasesItsTap) {
  // The counter is also the probe for the tap's lifetime: the second tap's lambda holds a
  // reference to it, and tapState expires when the last copy of that lambda is destroyed.
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> tapState = calls;
  linuxbackend::BackendExecutors executors;
  auto engine = std::make_unique<linuxbackend::tracks::PulseAudioEngine>(soundServerConnection(), executors.processing());
  const auto format = engine->inputNode().outputFormat(0);
  CollectedAudio audio(format);
  engine->inputNode().installTap(0, 1024, format, audio.tap());
  engine->start();
  // 4800 frames are 0.1 s at 48000 Hz, enough to prove that the first tap was live before it is
  // removed.
  ASSERT_TRUE(audio.waitForFrames(4800));

  engine->inputNode().removeTap(0);
  // Read after removeTap() has returned, so even one call that was still under way at that moment
  // would have to be counted by now.
  const auto callsAtRemoval = audio.calls();
  engine->inputNode().installTap(0, 1024, format, [calls](const auto&) { ++*calls; });
  // From here on only the engine's tap keeps the counter alive. While the tap is installed lock()
  // therefore yields a pointer that can be dereferenced.
  calls.reset();
  // Until the new tap has had audio, and a piece more.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends with the first call, or after five seconds; in the second case the check for a count
  // above zero below reports the failure.
  while (*tapState.lock() == 0 && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(audio.calls(), callsAtRemoval);
  EXPECT_GT(*tapState.lock(), 0) << "the new tap took over";

  // Expiry is checked directly afterwards, so the destructor must have let go of the tap by the
  // time it returns, not some time later on another thread.
  engine.reset();  // while recording, without stop()
  EXPECT_TRUE(tapState.expired());
}

struct SourceFormatCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // differ between cases.
  const char* name;
  // module-remap-source arguments
  const char* format;
  int rate;
  int channels;
  // The format as it would be if the server kept the source's own; reportedSourceFormat() adapts
  // it before the comparison.
  AudioFormat expected;
};

class PulseMicrophoneFormat : public PulseMicrophone, public ::testing::WithParamInterface<SourceFormatCase> {};

TEST_P(PulseMicrophoneFormat, IsTheSourcesOwnOrFloatForAnyOther) {
  const auto& param = GetParam();
  // Two module arguments packed into one string and split again at the single space. With two
  // channels both are fed from the mono master, so each carries the tone.
  const std::string channelMaps = param.channels == 2
                                      ? "channel_map=front-left,front-right master_channel_map=mono,mono"
                                      : "channel_map=mono master_channel_map=mono";
  server.pactl({"load-module", "module-remap-source", "source_name=probe", "master=micbus.monitor",
                std::string("format=") + param.format, "rate=" + std::to_string(param.rate),
                "channels=" + std::to_string(param.channels), channelMaps.substr(0, channelMaps.find(' ')),
                channelMaps.substr(channelMaps.find(' ') + 1)});
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  ASSERT_EQ(engine.inputNode().audioUnit()->setCurrentDevice(sourceIndex(server, "probe")), platform::noErr);

  const auto format = engine.inputNode().outputFormat(0);

  ASSERT_EQ(format, reportedSourceFormat(param.expected));
  CollectedAudio audio(format);
  // One second is recorded because the first half is dropped below, which leaves at least half a
  // second to measure.
  record(engine, audio, format, 1.0);
  // The tone of the last half second: the recording starts with silence until
  // the source's first audio, and a source PipeWire has just made may start
  // with a seam of a few samples as its graph links.
  auto samples = audio.channel(format.channelCount - 1);
  // Drops half a second of frames, 11025 of at least 22050 at 22050 Hz. The last channel is the
  // one measured, so in stereo it is the second that is checked.
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(format.sampleRate / 2));
  EXPECT_NEAR(toneFrequency(samples, format.sampleRate), kDeskMicTone, 2.0);
}

// The first four layouts are expected back unchanged. The last three, u8, 24 bits in 32 and
// big-endian, are expected as float32 at the source's own rate and channel count.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PulseMicrophoneFormat,
    ::testing::Values(SourceFormatCase{"s16", "s16le", 22050, 1, {22050, 1, SampleFormat::int16}},
                      SourceFormatCase{"s24", "s24le", 32000, 2, {32000, 2, SampleFormat::int24}},
                      SourceFormatCase{"s32", "s32le", 96000, 1, {96000, 1, SampleFormat::int32}},
                      SourceFormatCase{"float32", "float32le", 48000, 2, {48000, 2, SampleFormat::float32}},
                      SourceFormatCase{"u8", "u8", 8000, 1, {8000, 1, SampleFormat::float32}},
                      SourceFormatCase{"s24in32", "s24-32le", 44100, 1, {44100, 1, SampleFormat::float32}},
                      SourceFormatCase{"bigEndian", "s16be", 16000, 2, {16000, 2, SampleFormat::float32}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PulseMicrophoneWithoutServer, HasNoUnitAndNoInputAndCannotStart) {
  const auto nowhere = std::filesystem::temp_directory_path() / "tolvar-no-server-here" / "native";
  // Set before the engine exists, so its connection looks for a socket at a path where this test
  // starts no server.
  ScopedEnvironmentVariable noServer("PULSE_SERVER", "unix:" + nowhere.string());
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());

  EXPECT_EQ(engine.inputNode().audioUnit(), nullptr);
  // A channel count of zero is how the node says that there is no input.
  EXPECT_EQ(engine.inputNode().outputFormat(0).channelCount, 0u);
  try {
    engine.start();
    FAIL() << "the start succeeded";
  } catch (const platform::PlatformError& error) {
    EXPECT_STREQ(error.what(), "Cannot connect to the sound server: Connection refused");
  }
}

TEST(PulseMicrophoneWithoutSources, HasAUnitButNoInput) {
  PulseServerProcess server("empty");
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());

  // The unit depends on reaching the server, not on there being a source; compare the test without
  // a server, where it is null.
  EXPECT_NE(engine.inputNode().audioUnit(), nullptr);
  EXPECT_EQ(engine.inputNode().outputFormat(0).channelCount, 0u);
  CollectedAudio audio(kDeskMic);
  engine.inputNode().installTap(0, 1024, kDeskMic, audio.tap());
  EXPECT_THROW(engine.start(), platform::PlatformError);
}

}  // namespace
}  // namespace tolvar::testing
