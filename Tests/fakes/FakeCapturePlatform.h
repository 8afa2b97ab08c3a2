#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "AudioCaptureService/CapturePlatform.h"
#include "fakes/CallLog.h"
#include "fakes/FakeAssetWriterFactory.h"
#include "fakes/FakeAudioEngineFactory.h"
#include "fakes/FakeAudioHardware.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/ManualClock.h"
#include "fakes/RecordingLogSink.h"

namespace tolvar::fakes {

// Every platform fake the capture engine needs, sharing one call log. By
// default everything succeeds: one display, a stream that delivers nothing
// unless a test hands it buffers, a writer that takes every buffer.
struct FakeCapturePlatform {
  FakeCapturePlatform() = default;
  FakeCapturePlatform(const FakeCapturePlatform&) = delete;
  FakeCapturePlatform& operator=(const FakeCapturePlatform&) = delete;

  // The fakes below record into it, so it is declared first.
  CallLog log;
  std::shared_ptr<FakeScreenCapture> screenCapture = std::make_shared<FakeScreenCapture>(log);
  std::shared_ptr<FakeAssetWriterFactory> assetWriters = std::make_shared<FakeAssetWriterFactory>(log);
  std::shared_ptr<FakeAudioEngineFactory> audioEngines = std::make_shared<FakeAudioEngineFactory>(log);
  std::shared_ptr<FakeAudioHardware> audioHardware = std::make_shared<FakeAudioHardware>(log);
  std::shared_ptr<RecordingLogSink> systemLog = std::make_shared<RecordingLogSink>(log);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // The services for an AudioCaptureService; each writer's queue runs on
  // `background`. Warnings are recorded as "warning <line>".
  CapturePlatform platform(asio::any_io_executor background);
};

}  // namespace tolvar::fakes
