#pragma once

#include <string>

#include "platform/MediaFormats.h"

namespace tolvar::testing {

// Which private sound server the harness starts in this run, from
// TOLVAR_SOUND_SERVER: PulseAudio unless it says "pipewire". Tests state with
// it where the two servers differ.
enum class SoundServerKind { pulseaudio, pipewire };
SoundServerKind soundServerKind();

// The format a test source of `rate`, `channels` and `format` reports: its
// own on PulseAudio; on PipeWire every source is float32, and one remapped
// from another runs at the graph's rate, 48 kHz, whatever it asked for.
platform::AudioFormat reportedSourceFormat(const platform::AudioFormat& asked);

// The description of the harness's tone source `sine_mic`: PulseAudio's sine
// source plays 1000 Hz, PipeWire's test source its fixed 440 Hz.
std::string sineMicName();

}  // namespace tolvar::testing
