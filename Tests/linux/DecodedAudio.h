#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "AudioSamples.h"

namespace tolvar::testing {

// An audio file as a listener meets it: what ffprobe says about its first
// audio stream, and its audio decoded by ffmpeg (mixed to mono, at the
// stream's own rate, encoder priming already removed). Throws
// std::runtime_error when the tools cannot read the file.
class DecodedAudio {
 public:
  explicit DecodedAudio(const std::filesystem::path& path);

  // ffprobe's fields: codec_name, profile, sample_rate, channels, bit_rate, duration.
  const std::string& field(const std::string& name) const;
  double number(const std::string& name) const { return std::stod(field(name)); }
  const AudioSamples& audio() const { return audio_; }

 private:
  static std::map<std::string, std::string> probe(const std::filesystem::path& path);

  std::map<std::string, std::string> fields_;
  AudioSamples audio_;
};

// What ffprobe says of `entries` (e.g. "format=duration"), one "key=value"
// line each, and any complaint it makes. Throws std::runtime_error when it fails.
std::string probedEntries(const std::filesystem::path& path, const std::string& entries);

}  // namespace tolvar::testing
