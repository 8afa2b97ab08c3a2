/*
 * Runs ffprobe and ffmpeg through the shell and parses what they print. Construction probes the
 * file first, then decodes it into samples labelled with the probed rate. A tool that can't be
 * started or exits with an error becomes an exception carrying the command.
 */
#include "DecodedAudio.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tolvar::testing {

namespace {

std::string quoted(const std::filesystem::path& path) {
  std::string result = "'";
  // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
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
  // The exit status is known only once the output has been read to its end, so partial output of a
  // failed command is discarded here.
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

std::vector<float> decode(const std::filesystem::path& path) {
  // Raw 32-bit little-endian floats on standard output, copied below without conversion, so the
  // host must store floats the same way.
  const std::string raw = run("ffmpeg -v error -i " + quoted(path) + " -ac 1 -f f32le -");
  std::vector<float> samples(raw.size() / sizeof(float));
  // An empty file's vector has no storage to copy into.
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace

std::string probedEntries(const std::filesystem::path& path, const std::string& entries) {
  // Joins standard error to the output so that complaints made on a successful run are returned
  // too.
  return run("ffprobe -v error -of default=nw=1 -show_entries " + entries + " " + quoted(path) + " 2>&1");
}

// number() reads fields_, so fields_ must stay declared before audio_: members are initialised in
// declaration order.
DecodedAudio::DecodedAudio(const std::filesystem::path& path)
    : fields_(probe(path)), audio_(static_cast<std::uint32_t>(number("sample_rate")), decode(path)) {}

std::map<std::string, std::string> DecodedAudio::probe(const std::filesystem::path& path) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(run("ffprobe -v error -select_streams a:0 -show_entries "
                               "stream=codec_name,profile,sample_rate,channels,bit_rate:format=duration "
                               "-of default=noprint_wrappers=1 " + quoted(path)));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain more of them; lines without one are
    // skipped.
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

const std::string& DecodedAudio::field(const std::string& name) const {
  const auto found = fields_.find(name);
  if (found == fields_.end()) throw std::runtime_error("ffprobe reported no " + name);
  return found->second;
}

}  // namespace tolvar::testing
