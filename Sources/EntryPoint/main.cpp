// The composition root: the only place that picks the Linux implementations
// of the platform services. Everything else happens in runCommand, on this
// thread as the main thread.
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "EntryPoint/CommandLine/CommandLineEnvironment.h"
#include "EntryPoint/DeviceReport/DeviceReport.h"
#include "EntryPoint/Session/RunCommand.h"
#include "platform/Clock.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/journal/JournalLogSink.h"
#include "platform/linux/m4a/M4aAssetWriter.h"
#include "platform/linux/soundserver/PulseAudioHardware.h"
#include "platform/linux/soundserver/PulseCaptureDevices.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/timing/SteadyMonotonicClock.h"
#include "platform/linux/tracks/PulseAudioEngine.h"
#include "platform/linux/tracks/PulseScreenCapture.h"

namespace {

using namespace tolvar;

// One connection to the sound server for the whole run, shared by every
// backend that talks to it. Nothing here connects: the connection does so on
// first use, so help and command-line errors never wait for the server.
SessionPlatform linuxPlatform(linuxbackend::BackendExecutors& executors) {
  auto clock = std::make_shared<linuxbackend::timing::SteadyMonotonicClock>();
  // No icon of its own is installed: the desktop's microphone icon stands in.
  auto soundServer = std::make_shared<linuxbackend::soundserver::PulseConnection>(
      linuxbackend::soundserver::PulseClientIdentity{"tolvar-audio-capture", "org.tolvar.audio-capture",
                                                     "audio-input-microphone"});
  SessionPlatform platform;
  platform.capture.screenCapture = std::make_shared<linuxbackend::tracks::PulseScreenCapture>(
      soundServer, executors.blocking(), executors.processing());
  platform.capture.assetWriters = std::make_shared<linuxbackend::m4a::M4aAssetWriterFactory>(executors.blocking());
  platform.capture.audioEngines = std::make_shared<linuxbackend::tracks::PulseAudioEngineFactory>(soundServer, executors.processing());
  platform.capture.audioHardware = std::make_shared<linuxbackend::soundserver::PulseAudioHardware>(soundServer);
  platform.capture.systemLog = std::make_shared<linuxbackend::journal::JournalLogSink>();
  platform.capture.clock = clock;

  auto report = std::make_shared<DeviceReport>(DeviceReportPlatform{
      std::make_shared<linuxbackend::soundserver::PulseCaptureDevices>(soundServer), clock,
      [] { return std::make_shared<platform::CountingSemaphore>(); }});
  platform.printMicDevicesJson = [report](bool requestPermissions) {
    report->printMicDevicesJson(requestPermissions);
  };
  return platform;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: they allocate little and seldom, and
  // an arena of its own per thread kept about 0.3 MB resident for nothing.
  mallopt(M_ARENA_MAX, 1);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Outlives the platform's services, and joins the work they left queued
  // before main returns.
  linuxbackend::BackendExecutors executors;
  return runCommand(arguments, CommandLineEnvironment::fromProcess(), linuxPlatform(executors));
}
