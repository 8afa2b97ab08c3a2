/*
 * Runs `DeviceReport` on fake capture devices, a manual clock and, except in one test, fake
 * semaphores, then checks the printed JSON together with the log of platform calls. The fixture
 * builds the platform, prints into a temporary file and parses what came out. A test therefore
 * sets up `devices` first, calls `print`, and only then looks at the document, the call log or the
 * clock. A weak pointer to the last semaphore shows who still keeps it alive after the report is
 * gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "EntryPoint/DeviceReport/DeviceReport.h"
#include "fakes/CallLog.h"
#include "fakes/FakeCaptureDevices.h"
#include "fakes/FakeSemaphore.h"
#include "fakes/ManualClock.h"
#include "platform/Clock.h"

namespace tolvar {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// What one printMicDevicesJson call wrote.
struct Printed {
  std::string text;
  nlohmann::json document;
};

// The tests change the fakes through `devices` and `clock`, which are shared with the platform
// handed to the report, so a setting made before `print` is what the report sees.
class DeviceReportTest : public ::testing::Test {
 protected:
  DeviceReportTest() { clock->set(std::chrono::steady_clock::time_point(100s)); }

  DeviceReportPlatform platform(bool realSemaphores = false) {
    // The report gets a factory instead of a semaphore. The lambda refers to the fixture through
    // `this`, so it must not be called after the fixture is gone.
    return DeviceReportPlatform{devices, clock, [this, realSemaphores]() -> std::shared_ptr<platform::Semaphore> {
                                  std::shared_ptr<platform::Semaphore> semaphore;
                                  if (realSemaphores) {
                                    semaphore = std::make_shared<platform::CountingSemaphore>();
                                  } else {
                                    semaphore = std::make_shared<fakes::FakeSemaphore>(log, *clock);
                                  }
                                  // Held weakly, so that the fixture itself does not extend the
                                  // semaphore's life and `expired()` tells whether anyone else
                                  // still owns it.
                                  lastSemaphore = semaphore;
                                  return semaphore;
                                }};
  }

  // Runs printMicDevicesJson into a temporary file and reads back the bytes.
  Printed print(bool requestPermissions, bool realSemaphores = false) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), std::fclose);
    // The `DeviceReport` is a temporary and is destroyed at the end of this statement, before the
    // text is read back.
    DeviceReport(platform(realSemaphores)).printMicDevicesJson(requestPermissions, out.get());
    std::rewind(out.get());
    std::string text;
    // `c` is an `int` because `EOF` has to stay distinct from the byte 0xFF, which a `char` could
    // not guarantee.
    for (int c = std::fgetc(out.get()); c != EOF; c = std::fgetc(out.get())) text += static_cast<char>(c);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line with exactly one line feed: " << text;
    return Printed{text, nlohmann::json::parse(text)};
  }

  std::vector<std::string> calls() const { return log.calls(); }

  // Must stay ahead of `devices`, whose initialiser uses it: members are initialised in the order
  // of their declaration.
  fakes::CallLog log;
  std::shared_ptr<fakes::FakeCaptureDevices> devices = std::make_shared<fakes::FakeCaptureDevices>(log);
  std::shared_ptr<fakes::ManualClock> clock = std::make_shared<fakes::ManualClock>();
  std::weak_ptr<platform::Semaphore> lastSemaphore;
};

TEST_F(DeviceReportTest, AsksThenReadsThePlatformInItsOrder) {
  devices->defaultDevice = devices->device("desk", "Desk");
  devices->microphones = {devices->defaultDevice, devices->device("usb", "USB")};

  const auto printed = print(true);

  // The signal comes before the wait because the fake answers while the request is still running.
  // Each listed device is asked for its id, its name and its id again, and the default's name is
  // read last, after both permission states.
  EXPECT_THAT(calls(), ElementsAre("mic.status", "mic.request", "semaphore.signal", "semaphore.wait",
                                   "screen.preflight", "screen.request",  //
                                   "devices.default", "device.uniqueID desk", "devices.discover",
                                   "device.uniqueID desk", "device.localizedName desk", "device.uniqueID desk",
                                   "device.uniqueID usb", "device.localizedName usb", "device.uniqueID usb",
                                   "mic.status", "screen.preflight", "device.localizedName desk"));
  // The state is read after the request was answered.
  EXPECT_EQ(printed.document.at("microphonePermission"), "authorized");
}

TEST_F(DeviceReportTest, WithoutTheRequestFlagNothingIsAskedOrChecked) {
  const auto printed = print(false);

  EXPECT_THAT(calls(), ElementsAre("devices.default", "devices.discover", "mic.status", "screen.preflight"));
  EXPECT_EQ(printed.document.at("microphonePermission"), "not_determined");
  // Also true when no semaphore was ever made, since a weak pointer that was never assigned counts
  // as expired.
  EXPECT_TRUE(lastSemaphore.expired());
}

// The first two members are the state the fakes start in. The next two say which requests must
// follow from it, and `word` is the microphone state printed after those requests.
struct RequestCase {
  long microphoneStatus;
  bool screenCaptureAccess;
  bool asksForMicrophone;
  bool asksForScreen;
  std::string word;
};

void PrintTo(const RequestCase& requestCase, std::ostream* out) {
  *out << "microphone " << requestCase.microphoneStatus << ", screen " << requestCase.screenCaptureAccess;
}

class DeviceReportRequestTest : public DeviceReportTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DeviceReportRequestTest, AsksOnlyForWhatIsMissing) {
  const auto& param = GetParam();
  devices->microphoneStatus = param.microphoneStatus;
  devices->screenCaptureAccess = param.screenCaptureAccess;
  const auto start = clock->now();

  const auto printed = print(true);

  const auto made = calls();
  EXPECT_EQ(std::count(made.begin(), made.end(), "mic.request"), param.asksForMicrophone ? 1 : 0);
  EXPECT_EQ(std::count(made.begin(), made.end(), "semaphore.wait"), param.asksForMicrophone ? 1 : 0);
  EXPECT_EQ(std::count(made.begin(), made.end(), "screen.request"), param.asksForScreen ? 1 : 0);
  // The manual clock moves only when something advances it, so an unchanged time shows that no
  // waiting took place.
  if (!param.asksForMicrophone) {
    EXPECT_EQ(clock->now(), start) << "no wait without a request";
  }
  EXPECT_EQ(printed.document.at("microphonePermission"), param.word);
  // Compared with the starting state even where access was requested: the request alone does not
  // turn the printed value to true.
  EXPECT_EQ(printed.document.at("screenCapturePermission"), param.screenCaptureAccess);
}

// Only status 0 leads to a microphone request, and the fake's answer then makes the word
// "authorized". The screen is asked for exactly when access is missing, whatever the microphone
// status. With status 1 and no screen access, for example, the microphone is left alone, the
// screen is requested and the word stays "restricted". The values -1 and 4 lie just outside the
// known range.
INSTANTIATE_TEST_SUITE_P(States, DeviceReportRequestTest,
                         ::testing::Values(RequestCase{0, false, true, true, "authorized"},
                                           RequestCase{0, true, true, false, "authorized"},
                                           RequestCase{1, false, false, true, "restricted"},
                                           RequestCase{2, true, false, false, "denied"},
                                           RequestCase{3, false, false, true, "authorized"},
                                           RequestCase{-1, false, false, true, "unknown"},
                                           RequestCase{4, true, false, false, "unknown"}));

TEST_F(DeviceReportTest, AnUnansweredRequestIsGivenUpEightSecondsAfterItReturned) {
  devices->answerMicrophoneAtOnce = false;
  std::chrono::steady_clock::time_point requestReturned;
  // Moving the clock inside the request tells the two possible starting points apart: a deadline
  // counted from before the request would end the wait earlier than `requestReturned + 8s`.
  devices->duringMicrophoneRequest = [&] {
    clock->advance(3);  // the request itself takes a while
    requestReturned = clock->now();
  };

  const auto printed = print(true);

  EXPECT_EQ(clock->now(), requestReturned + 8s);
  EXPECT_EQ(printed.document.at("microphonePermission"), "not_determined");
}

TEST_F(DeviceReportTest, AnAnswerAfterTheWaitGaveUpIsHarmless) {
  devices->answerMicrophoneAtOnce = false;
  print(true);  // the report, and everything it made, is gone

  // At this point the completion still held by the fake devices is what owns the semaphore. If it
  // referred to the semaphore without owning it, the late answer below would signal a destroyed
  // object.
  ASSERT_FALSE(lastSemaphore.expired()) << "the pending completion must keep its semaphore";
  devices->answerMicrophone(true);

  EXPECT_THAT(calls(), Contains("semaphore.signal"));
  EXPECT_TRUE(lastSemaphore.expired()) << "released with the completion";
}

TEST_F(DeviceReportTest, AnAnswerFromAnotherThreadEndsTheWait) {
  clock->set(std::chrono::steady_clock::now());  // real semaphores wait on the real clock
  devices->answerMicrophoneAtOnce = false;
  std::thread answerer;
  // The thread starts inside the request, so its answer cannot come before the request was made.
  // The 50 ms pause gives the report time to reach its wait.
  devices->duringMicrophoneRequest = [&] {
    answerer = std::thread([this] {
      std::this_thread::sleep_for(50ms);
      devices->answerMicrophone(true);
    });
  };

  const auto started = std::chrono::steady_clock::now();
  const auto printed = print(true, true);
  const auto waited = std::chrono::steady_clock::now() - started;
  answerer.join();

  // A wait that ran to its deadline would take at least this long, so a shorter one was ended by
  // the signal.
  EXPECT_LT(waited, DeviceReport::kMicrophoneAnswerWait);
  EXPECT_EQ(printed.document.at("microphonePermission"), "authorized");
}

struct DefaultCase {
  const char* what;
  std::vector<std::string> listed;  // ids; each device is named "<id> name"
  std::optional<std::string> defaultId;
  // Runs parallel to `listed`, with one flag for each id, and must have the same length.
  std::vector<bool> isDefault;
};

void PrintTo(const DefaultCase& defaultCase, std::ostream* out) { *out << defaultCase.what; }

class DeviceReportDefaultTest : public DeviceReportTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DeviceReportDefaultTest, MarksTheDefaultWhereItIsListed) {
  const auto& param = GetParam();
  // The listed devices and the default come from separate `device` calls, so the flag has to
  // follow from equal ids.
  for (const auto& id : param.listed) devices->microphones.push_back(devices->device(id, id + " name"));
  if (param.defaultId) devices->defaultDevice = devices->device(*param.defaultId, *param.defaultId + " name");

  const auto document = print(false).document;

  const auto& listed = document.at("micDevices");
  ASSERT_EQ(listed.size(), param.listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].at("id"), param.listed[i]);
    EXPECT_EQ(listed[i].at("name"), param.listed[i] + " name");
    EXPECT_EQ(listed[i].at("isDefault"), param.isDefault[i]) << "entry " << i;
  }
  if (param.defaultId) {
    EXPECT_EQ(document.at("defaultMicDeviceId"), *param.defaultId);
    EXPECT_EQ(document.at("defaultMicDeviceName"), *param.defaultId + " name");
  } else {
    EXPECT_FALSE(document.contains("defaultMicDeviceId"));
    EXPECT_FALSE(document.contains("defaultMicDeviceName"));
  }
  EXPECT_EQ(document.at("ok"), true);
}

// A default that is not listed still fills the two default members, while no entry is marked:
// "speakers.monitor" beside "usb" and "built-in" gives false twice. When an id is listed twice,
// each copy is marked, so "a", "b", "a" with default "a" gives true, false, true. The comparison
// respects case, so "Mic" is not "mic".
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceReportDefaultTest,
    ::testing::Values(DefaultCase{"nothing", {}, std::nullopt, {}},
                      DefaultCase{"one default microphone", {"built-in"}, "built-in", {true}},
                      DefaultCase{"default among others", {"usb", "built-in", "hdmi"}, "built-in", {false, true, false}},
                      DefaultCase{"default not listed", {"usb", "built-in"}, "speakers.monitor", {false, false}},
                      DefaultCase{"no default", {"usb", "built-in"}, std::nullopt, {false, false}},
                      DefaultCase{"ids compared exactly", {"Mic", "mic"}, "mic", {false, true}},
                      DefaultCase{"duplicates kept in order", {"a", "b", "a"}, "a", {true, false, true}}),
    [](const auto& testCase) {
      // Test names may not hold spaces. Only those are replaced, so `what` has to consist of
      // letters, digits, underscores and spaces.
      std::string name = testCase.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(DeviceReportTest, AnUnwritableOutputIsAnErrorNotASilentSuccess) {
  // On Linux each write to this device fails with "no space left". Because stdio buffers a short
  // report, the failure may not show until the stream is flushed, so the report cannot rely on the
  // result of the buffered write alone.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> full(std::fopen("/dev/full", "w"), std::fclose);
  ASSERT_NE(full, nullptr);

  // Caught by hand because both the error code and the start of the message are checked.
  try {
    DeviceReport(platform()).printMicDevicesJson(false, full.get());
    FAIL() << "no error for a report that was not written";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    EXPECT_THAT(error.what(), ::testing::StartsWith("Cannot write the device report"));
  }
}

TEST_F(DeviceReportTest, ANameThatIsNotValidTextStillGivesAReport) {
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it. Only the first
  // byte is replaced by U+FFFD, and the parenthesis stays.
  devices->microphones = {devices->device("usb", "Mic \xC3\x28 USB")};

  const auto document = print(false).document;

  EXPECT_EQ(document.at("micDevices").at(0).at("name"), "Mic \xEF\xBF\xBD( USB");
}

}  // namespace
}  // namespace tolvar
