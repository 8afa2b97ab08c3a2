#pragma once

#include <string>

namespace tolvar {

// The report's word for a raw microphone authorization state: "not_determined",
// "restricted", "denied", "authorized", or "unknown" for any other value.
std::string microphonePermissionWord(long rawStatus);

}  // namespace tolvar
