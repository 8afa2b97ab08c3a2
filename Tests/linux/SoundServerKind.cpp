/*
 * One environment variable, read afresh on each call, decides which source formats and names the
 * tests expect.
 */
#include "SoundServerKind.h"

#include <cstdlib>
#include <string_view>

namespace tolvar::testing {

namespace {
constexpr double kPipeWireGraphRate = 48000;
}

SoundServerKind soundServerKind() {
  const char* kind = std::getenv("TOLVAR_SOUND_SERVER");
  // The null check has to come first, because a string_view cannot be built from a null pointer.
  return kind && std::string_view(kind) == "pipewire" ? SoundServerKind::pipewire : SoundServerKind::pulseaudio;
}

platform::AudioFormat reportedSourceFormat(const platform::AudioFormat& asked) {
  if (soundServerKind() == SoundServerKind::pulseaudio) return asked;
  return {kPipeWireGraphRate, asked.channelCount, platform::SampleFormat::float32};
}

std::string sineMicName() {
  return soundServerKind() == SoundServerKind::pipewire ? "Sine source at 440 Hz" : "Sine source at 1000 Hz";
}

}  // namespace tolvar::testing
