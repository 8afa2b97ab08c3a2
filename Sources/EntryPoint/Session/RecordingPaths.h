#pragma once

#include <optional>
#include <string>

#include "EntryPoint/CommandLine/AudioCapture.h"

namespace tolvar {

// The files of one recording session.
struct RecordingPaths {
  // `outputDirectory` + "/" + base name + "-system.m4a", when system audio is captured.
  std::optional<std::string> system;
  // `outputDirectory` + "/" + base name + "-mic.wav", when the microphone is captured.
  std::optional<std::string> mic;
  // --control-file exactly as given.
  std::optional<std::string> control;

  // The separator is always inserted, even after a trailing "/".
  static RecordingPaths derive(const std::string& outputDirectory, const AudioCapture& command);
};

}  // namespace tolvar
