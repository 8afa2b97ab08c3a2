// The composition root: the only place that picks the Linux implementations
// of the platform services. Everything else happens in runCommand, on this
// thread as the main thread.
#include <memory>
#include <string>
#include <vector>

#include "EntryPoint/CommandLine/CommandLineEnvironment.h"
#include "EntryPoint/DeviceReport/DeviceReport.h"
#include "EntryPoint/Session/RunCommand.h"
#include "platform/CountingSemaphore.h"
#include "platform/linux/M4aAssetWriterFactory.h"
#include "platform/linux/JournalLogSink.h"
#include "platform/linux/PulseAudioEngineFactory.h"
#include "platform/linux/PulseAudioHardware.h"
#include "platform/linux/PulseCaptureDevices.h"
#include "platform/linux/PulseConnection.h"
#include "platform/linux/PulseScreenCapture.h"
#include "platform/linux/SteadyMonotonicClock.h"

namespace {

using namespace tolvar;

// One connection to the sound server for the whole run, shared by every
// backend that talks to it. Nothing here connects: the connection does so on
// first use, so help and command-line errors never wait for the server.
SessionPlatform linuxPlatform() {
  auto clock = std::make_shared<linuxbackend::SteadyMonotonicClock>();
  auto soundServer = std::make_shared<linuxbackend::PulseConnection>("tolvar-audio-capture");
  SessionPlatform platform;
  platform.capture.screenCapture = std::make_shared<linuxbackend::PulseScreenCapture>(soundServer);
  platform.capture.assetWriters = std::make_shared<linuxbackend::M4aAssetWriterFactory>();
  platform.capture.audioEngines = std::make_shared<linuxbackend::PulseAudioEngineFactory>(soundServer);
  platform.capture.audioHardware = std::make_shared<linuxbackend::PulseAudioHardware>(soundServer);
  platform.capture.systemLog = std::make_shared<linuxbackend::JournalLogSink>();
  platform.capture.clock = clock;

  auto report = std::make_shared<DeviceReport>(DeviceReportPlatform{
      std::make_shared<linuxbackend::PulseCaptureDevices>(soundServer), clock,
      [] { return std::make_shared<platform::CountingSemaphore>(); }});
  platform.printMicDevicesJson = [report](bool requestPermissions) {
    report->printMicDevicesJson(requestPermissions);
  };
  return platform;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return runCommand(arguments, CommandLineEnvironment::fromProcess(), linuxPlatform());
}
