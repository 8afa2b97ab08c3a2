/*
 * Checks what PulseCaptureDevices reports about microphones, the default device, permission and
 * screen capture. A table of server shapes, each with its expected answers, covers the normal
 * cases. Other tests take the server away, make it refuse the client, or ask for access. The state
 * of the connection alone decides the authorization status, so a server without microphones still
 * counts as authorized. Environment variables that redirect the client are set before the devices
 * object is created.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PulseServerProcess.h"
#include "ScopedEnvironmentVariable.h"
#include "SoundServerConnection.h"
#include "SoundServerKind.h"
#include "platform/linux/soundserver/PulseCaptureDevices.h"

namespace tolvar::linuxbackend::soundserver {
namespace {

using platform::CaptureDevices;
using testing::PulseServerProcess;
using testing::ScopedEnvironmentVariable;

// Plain copies of a device's id and name, so that lists can be compared and printed by value. The
// order counts too, since vectors are compared element by element.
struct Listed {
  std::string id;
  std::string name;
};

// The microphones leave out monitors, but the default device may be one. Screen capture is
// expected in the shapes that have the speakers and not in the others.
struct ShapeCase {
  std::string shape;
  std::vector<Listed> microphones;
  std::optional<Listed> defaultDevice;
  bool screenCapture;
};

// GoogleTest finds this by argument-dependent lookup and prints the shape instead of the raw bytes
// of the struct.
void PrintTo(const ShapeCase& shapeCase, std::ostream* out) { *out << shapeCase.shape; }

std::vector<Listed> listed(CaptureDevices& devices) {
  std::vector<Listed> result;
  for (const auto& device : devices.discoverMicrophones()) result.push_back({device->uniqueID(), device->localizedName()});
  return result;
}

bool operator==(const Listed& a, const Listed& b) { return a.id == b.id && a.name == b.name; }

void PrintTo(const Listed& device, std::ostream* out) { *out << device.id << " \"" << device.name << "\""; }

class PulseCaptureDevicesShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(PulseCaptureDevicesShapeTest, ReportsWhatTheServerOffers) {
  const auto& param = GetParam();
  PulseServerProcess server(param.shape);
  PulseCaptureDevices devices(testing::soundServerConnection());

  EXPECT_EQ(devices.microphoneAuthorizationStatus(), CaptureDevices::kAuthorized);
  EXPECT_EQ(listed(devices), param.microphones);
  const auto defaultDevice = devices.defaultMicrophone();
  // Both sides must have a default or both lack one. Stopping here on a mismatch keeps the next
  // block from reading an empty optional.
  ASSERT_EQ(defaultDevice != nullptr, param.defaultDevice.has_value());
  if (defaultDevice) {
    EXPECT_EQ((Listed{defaultDevice->uniqueID(), defaultDevice->localizedName()}), *param.defaultDevice);
  }
  EXPECT_EQ(devices.preflightScreenCaptureAccess(), param.screenCapture);
}

const Listed kSineMic{"sine_mic", testing::sineMicName()};
const std::vector<Listed> kMicrophones{{"desk_mic", "Desk Microphone"}, {"cafe_mic", "Café Mic / USB"}, kSineMic};

// In "monitor-default" the default is a monitor while the microphone list stays the same as in
// "normal"; in "outputs-only" the list is even empty and there is still a default.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PulseCaptureDevicesShapeTest,
    ::testing::Values(ShapeCase{"normal", kMicrophones, Listed{"desk_mic", "Desk Microphone"}, true},
                      ShapeCase{"monitor-default", kMicrophones,
                                Listed{"speakers.monitor", "Monitor of Speakers"}, true},
                      ShapeCase{"no-sink", {kSineMic}, kSineMic, false},
                      ShapeCase{"outputs-only", {}, Listed{"speakers.monitor", "Monitor of Speakers"}, true},
                      ShapeCase{"empty", {}, std::nullopt, false}),
    [](const auto& testCase) {
      std::string name = testCase.param.shape;
      // Test names may not contain a hyphen, so "no-sink" becomes "no_sink".
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

void expectNothingAvailable(CaptureDevices& devices) {
  EXPECT_TRUE(devices.discoverMicrophones().empty());
  EXPECT_EQ(devices.defaultMicrophone(), nullptr);
  EXPECT_FALSE(devices.preflightScreenCaptureAccess());
  // Empty means that the callback has not run, which differs from an answer of false. It is
  // captured by reference, so the answer has to come before this function returns.
  std::optional<bool> granted;
  devices.requestMicrophoneAccess([&](bool answer) { granted = answer; });
  EXPECT_EQ(granted, false) << "answered at once, not granted";
}

TEST(PulseCaptureDevicesTest, WithoutAServerTheMicrophoneIsRestrictedAndNothingIsListed) {
  ScopedEnvironmentVariable server("PULSE_SERVER", "unix:/nonexistent/tolvar-no-server-here");
  PulseCaptureDevices devices(testing::soundServerConnection());

  EXPECT_EQ(devices.microphoneAuthorizationStatus(), CaptureDevices::kRestricted);
  expectNothingAvailable(devices);
}

// A free TCP port on the loopback interface, for a listener the server opens.
int freeLoopbackPort() {
  // The address leaves the port at zero, which makes bind() pick a free one; getsockname() then
  // reads which one it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  // The socket is already closed here, so the server can bind the port itself. The port comes in
  // network byte order and is converted for use as a number.
  return ntohs(address.sin_port);
}

void writeCookie(const std::filesystem::path& path, char fill) {
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // Both cookies have the same length and differ only in content.
  std::ofstream(path, std::ios::binary) << std::string(256, fill);
}

TEST(PulseCaptureDevicesTest, AServerThatRefusesUsMeansTheMicrophoneIsDenied) {
  PulseServerProcess server("normal");
  // Over TCP the server checks the client's cookie; ours does not match.
  const auto serverCookie = server.directory() / "server-cookie";
  const auto clientCookie = server.directory() / "client-cookie";
  writeCookie(serverCookie, 'S');
  writeCookie(clientCookie, 'C');
  const int port = freeLoopbackPort();
  // The module is loaded before PULSE_SERVER points the client at the TCP port. With
  // auth-anonymous=0 a client without the right cookie is not let in.
  server.pactl({"load-module", "module-native-protocol-tcp", "listen=127.0.0.1", "port=" + std::to_string(port),
                "auth-anonymous=0", "auth-cookie=" + serverCookie.string()});
  ScopedEnvironmentVariable address("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(port));
  ScopedEnvironmentVariable cookie("PULSE_COOKIE", clientCookie.string());
  PulseCaptureDevices devices(testing::soundServerConnection());

  if (testing::soundServerKind() == testing::SoundServerKind::pipewire) {
    // PipeWire's pulse server checks no cookie: it lets every local client in
    // and leaves access to each device to its session manager.
    EXPECT_EQ(devices.microphoneAuthorizationStatus(), CaptureDevices::kAuthorized);
    EXPECT_EQ(listed(devices), kMicrophones);
    return;
  }
  // A server that answers but refuses gives kDenied, unlike the absent server above, which gives
  // kRestricted.
  EXPECT_EQ(devices.microphoneAuthorizationStatus(), CaptureDevices::kDenied);
  expectNothingAvailable(devices);
}

TEST(PulseCaptureDevicesTest, AMicrophoneRequestIsGrantedAtOnceWhenTheServerAcceptsUs) {
  // This server has no microphone at all, which shows that the grant depends on being accepted and
  // not on a device being present.
  PulseServerProcess server("empty");
  PulseCaptureDevices devices(testing::soundServerConnection());
  std::optional<bool> granted;

  devices.requestMicrophoneAccess([&](bool answer) { granted = answer; });

  EXPECT_EQ(granted, true);
}

}  // namespace
}  // namespace tolvar::linuxbackend::soundserver
