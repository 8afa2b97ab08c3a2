#include "EntryPoint/DeviceReport/CaptureDeviceReportEncoder.h"

#include <nlohmann/json.hpp>

namespace tolvar {

namespace {

using Json = nlohmann::ordered_json;

Json toJson(const MicDevice& device) {
  return Json{{"id", device.id}, {"name", device.name}, {"isDefault", device.isDefault}};
}

Json toJson(const CaptureDeviceReport& report) {
  Json document{{"ok", report.ok},
                {"microphonePermission", report.microphonePermission},
                {"screenCapturePermission", report.screenCapturePermission}};
  if (report.defaultMicDeviceId) document["defaultMicDeviceId"] = *report.defaultMicDeviceId;
  if (report.defaultMicDeviceName) document["defaultMicDeviceName"] = *report.defaultMicDeviceName;
  Json devices = Json::array();
  for (const auto& device : report.micDevices) devices.push_back(toJson(device));
  document["micDevices"] = std::move(devices);
  return document;
}

// The writer never escapes "/" itself, and no escape sequence or UTF-8
// multi-byte sequence contains that byte, so every "/" in its output is a
// literal slash inside a string (key or value) and can be escaped in place.
std::string escapeSlashes(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string encodeCaptureDeviceReport(const CaptureDeviceReport& report) {
  return escapeSlashes(toJson(report).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace tolvar
