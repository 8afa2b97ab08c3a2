#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCaptureService/AudioCaptureService.h"
#include "fakes/FakeCapturePlatform.h"
#include "fakes/FileContents.h"
#include "fakes/TemporaryDirectory.h"
#include "fakes/TestLoop.h"

namespace tolvar::testing {

// A capture service on fakes that records only the microphone, into
// `micPath` inside a directory of its own.
class MicrophoneServiceFixture : public ::testing::Test {
 protected:
  ~MicrophoneServiceFixture() override {
    service.reset();
    loop.joinBackground();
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

  // The message of the CaptureError that the stop fails with.
  std::string stopFailureMessage() {
    try {
      loop.run(service->stop());
    } catch (const CaptureError& error) {
      return error.message();
    }
    ADD_FAILURE() << "the stop did not fail with a CaptureError";
    return {};
  }

  void writeExistingFile(const std::string& contents) { fakes::writeFile(micPath, contents); }
  std::optional<std::string> fileContents() const { return fakes::readFile(micPath); }

  std::vector<std::string> calls() const { return fakes.log.calls(); }
  bool called(const std::string& call) const {
    const auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

  fakes::TemporaryDirectory directory;
  std::string micPath = (directory / "meeting-mic.wav").string();
  fakes::TestLoop loop;
  fakes::FakeCapturePlatform fakes;
  std::unique_ptr<AudioCaptureService> service =
      std::make_unique<AudioCaptureService>(fakes.platform(loop.background()));
};

// Interleaved float samples as a buffer in desk_mic's format; the buffer
// points into `samples`.
inline platform::AudioPCMBuffer floatBuffer(const std::vector<float>& samples) {
  return platform::AudioPCMBuffer{platform::AudioFormat{48000, 1, platform::SampleFormat::float32},
                                  static_cast<std::uint32_t>(samples.size()), std::as_bytes(std::span(samples))};
}

}  // namespace tolvar::testing
