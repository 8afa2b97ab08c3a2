#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "AudioCaptureService/CaptureIncidents.h"
#include "platform/AssetWriter.h"
#include "platform/AudioHardware.h"
#include "platform/Clock.h"
#include "platform/Logging.h"
#include "platform/MicrophoneEngine.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar {

// The platform services the capture engine calls. `main` fills it with the
// Linux implementations; tests fill it with fakes.
struct CapturePlatform {
  std::shared_ptr<platform::ScreenCapture> screenCapture;
  std::shared_ptr<platform::AssetWriterFactory> assetWriters;
  std::shared_ptr<platform::AudioEngineFactory> audioEngines;
  std::shared_ptr<platform::AudioHardware> audioHardware;
  std::shared_ptr<platform::LogSink> systemLog;
  std::shared_ptr<platform::MonotonicClock> clock;
  // Where each writer's serial queue runs (a strand on it), and the
  // microphone's calls that wait for the sound server: the device
  // selection, the format, the engine's start and stop.
  asio::any_io_executor background;
  // Warnings the user must see at once (input changes, write failures).
  WarningPrinter printWarning;
};

}  // namespace tolvar
