#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "AudioCaptureService/AudioCaptureService.h"
#include "fakes/FakeCapturePlatform.h"
#include "fakes/FakeStream.h"
#include "fakes/FileContents.h"
#include "fakes/TemporaryDirectory.h"
#include "fakes/TestLoop.h"

namespace tolvar {

// A capture service on fakes, its own temporary directory for output paths,
// and the loop that stands for the main thread. Each test starts from an empty
// call log.
class CaptureServiceFixture : public testing::Test {
 protected:
  ~CaptureServiceFixture() override { loop.joinBackground(); }

  void startSystemAudio() { loop.run(service.start(true, false, systemPath, std::nullopt, std::nullopt)); }
  void startBoth() { loop.run(service.start(true, true, systemPath, micPath, std::nullopt)); }
  void stop() { loop.run(service.stop()); }

  // The error text of a start that must fail.
  std::string failedStart(bool systemAudio, bool mic) {
    try {
      loop.run(service.start(systemAudio, mic, systemPath, micPath, std::nullopt));
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "start succeeded";
    return {};
  }

  // Hands the running stream one buffer and waits until it is written.
  void deliverAudio(std::int64_t value) {
    const auto stream = fakes.screenCapture->lastStream();
    ASSERT_NE(stream, nullptr) << "no stream is running";
    stream->deliver(fakes::FakeStream::audioBuffer(value));
    const auto written = "input.append " + std::to_string(value) + "/44100";
    loop.serveUntil([&] { return recorded(written); });
  }

  // The recorder owns the writer. Its queue may hold it a moment after
  // finish has resumed the service, so a release is waited for.
  void waitForRecorderRelease() {
    loop.serveUntil([&] { return fakes.assetWriters->lastWriter() == nullptr; });
  }

  bool recorded(const std::string& call) const {
    const auto calls = fakes.log.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // Declared first: recorders made by the service must not outlive it.
  fakes::TemporaryDirectory dir;
  std::string systemPath = (dir / "meeting-system.m4a").string();
  std::string micPath = (dir / "meeting-mic.wav").string();
  fakes::TestLoop loop;
  fakes::FakeCapturePlatform fakes;
  AudioCaptureService service{fakes.platform(loop.background())};
};

}  // namespace tolvar
