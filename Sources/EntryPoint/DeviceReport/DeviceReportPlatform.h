#pragma once

#include <functional>
#include <memory>

#include "platform/CaptureDevices.h"
#include "platform/Clock.h"

namespace tolvar {

// The platform services the device report calls. `main` fills it with the
// real ones; tests with fakes.
struct DeviceReportPlatform {
  std::shared_ptr<platform::CaptureDevices> devices;
  // Measures the bounded wait for the microphone answer.
  std::shared_ptr<platform::MonotonicClock> clock;
  // A fresh semaphore, initially unsignalled, for each wait.
  std::function<std::shared_ptr<platform::Semaphore>()> makeSemaphore;
};

}  // namespace tolvar
