#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

  std::uint32_t sampleRate() const { return sampleRate_; }
  double seconds() const { return static_cast<double>(samples_.size()) / sampleRate_; }
  // The frequency of the tone between two times (seconds), by its rising
  // zero crossings; 0 when there is none.
  double frequency(double from, double to) const;
  // Root mean square level between two times (seconds); 0 is digital silence.
  double rms(double from, double to) const;

 private:
  std::map<std::string, std::string> fields_;
  std::uint32_t sampleRate_ = 0;
  std::vector<float> samples_;
};

}  // namespace tolvar::testing
