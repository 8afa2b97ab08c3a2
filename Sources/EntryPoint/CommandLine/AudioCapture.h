#pragma once

#include <optional>
#include <string>

namespace tolvar {

// The command record: one field per command-line option, in the order the
// options appear in usage and help. The parser fills it; `run` (the session
// driver) acts on it.
struct AudioCapture {
  std::optional<std::string> outputDir;
  std::string baseName{"recording"};
  bool systemAudio{};
  bool mic{};
  std::optional<std::string> micDeviceId;
  bool listMicDevices{};
  bool requestPermissions{};
  std::optional<std::string> controlFile;
  std::optional<std::string> logFile;
};

}  // namespace tolvar
