#include "DecodedAudio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tolvar::testing {

namespace {

std::string quoted(const std::filesystem::path& path) {
  std::string result = "'";
  for (char c : path.string()) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 65536> chunk{};
  for (std::size_t count; (count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    output.append(chunk.data(), count);
  }
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

}  // namespace

DecodedAudio::DecodedAudio(const std::filesystem::path& path) {
  std::istringstream lines(run("ffprobe -v error -select_streams a:0 -show_entries "
                               "stream=codec_name,profile,sample_rate,channels,bit_rate:format=duration "
                               "-of default=noprint_wrappers=1 " + quoted(path)));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields_[line.substr(0, equals)] = line.substr(equals + 1);
  }
  sampleRate_ = static_cast<std::uint32_t>(number("sample_rate"));
  const std::string raw = run("ffmpeg -v error -i " + quoted(path) + " -ac 1 -f f32le -");
  samples_.resize(raw.size() / sizeof(float));
  std::memcpy(samples_.data(), raw.data(), samples_.size() * sizeof(float));
}

const std::string& DecodedAudio::field(const std::string& name) const {
  const auto found = fields_.find(name);
  if (found == fields_.end()) throw std::runtime_error("ffprobe reported no " + name);
  return found->second;
}

double DecodedAudio::frequency(double from, double to) const {
  const auto first = static_cast<std::size_t>(std::max(0.0, from) * sampleRate_);
  const auto last = std::min(samples_.size(), static_cast<std::size_t>(to * sampleRate_));
  double firstCrossing = -1;
  double lastCrossing = -1;
  int crossings = 0;
  for (std::size_t i = first + 1; i < last; ++i) {
    if (samples_[i - 1] < 0 && samples_[i] >= 0) {
      const double at = static_cast<double>(i - 1) + samples_[i - 1] / (samples_[i - 1] - samples_[i]);
      if (crossings++ == 0) firstCrossing = at;
      lastCrossing = at;
    }
  }
  return crossings < 2 ? 0.0 : (crossings - 1) * static_cast<double>(sampleRate_) / (lastCrossing - firstCrossing);
}

double DecodedAudio::rms(double from, double to) const {
  const auto first = static_cast<std::size_t>(std::max(0.0, from) * sampleRate_);
  const auto last = std::min(samples_.size(), static_cast<std::size_t>(to * sampleRate_));
  if (last <= first) return 0.0;
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(samples_[i]) * samples_[i];
  return std::sqrt(sum / static_cast<double>(last - first));
}

}  // namespace tolvar::testing
