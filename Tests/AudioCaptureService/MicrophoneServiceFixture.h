#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCaptureService/AudioCaptureService.h"
#include "fakes/FakeCapturePlatform.h"
#include "fakes/TestLoop.h"

namespace tolvar::testing {

// A capture service on fakes that records only the microphone, into
// `micPath` inside a directory of its own.
class MicrophoneServiceFixture : public ::testing::Test {
 protected:
  MicrophoneServiceFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-mic-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    micPath = (directory / "meeting-mic.wav").string();
  }
  ~MicrophoneServiceFixture() override {
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  void startMicrophone(const std::optional<std::string>& deviceUID = std::nullopt) {
    loop.run(service->start(false, true, std::nullopt, micPath, deviceUID));
  }

  // The message of the CaptureError that the start fails with; fails the
  // test when it succeeds or fails otherwise.
  std::string startFailureMessage(const std::optional<std::string>& deviceUID) {
    try {
      startMicrophone(deviceUID);
    } catch (const CaptureError& error) {
      return error.message();
    }
    ADD_FAILURE() << "the start did not fail with a CaptureError";
    return {};
  }

  void writeExistingFile(const std::string& contents) { std::ofstream(micPath, std::ios::binary) << contents; }
  std::optional<std::string> fileContents() const {
    std::ifstream in(micPath, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  std::vector<std::string> calls() const { return fakes.log.calls(); }
  bool called(const std::string& call) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

  fakes::TestLoop loop;
  fakes::FakeCapturePlatform fakes;
  std::unique_ptr<AudioCaptureService> service =
      std::make_unique<AudioCaptureService>(fakes.platform(loop.background()));
  std::filesystem::path directory;
  std::string micPath;
};

// Interleaved float samples as a buffer in desk_mic's format; the buffer
// points into `samples`.
inline platform::AudioPCMBuffer floatBuffer(const std::vector<float>& samples) {
  return platform::AudioPCMBuffer{platform::AudioFormat{48000, 1, platform::SampleFormat::float32},
                                  static_cast<std::uint32_t>(samples.size()), std::as_bytes(std::span(samples))};
}

}  // namespace tolvar::testing
