/*
 * Tells picture buffers from sound buffers by fixed integer values.
 */
#pragma once

namespace tolvar::platform {

enum class StreamOutputType : int { screen = 0, audio = 1 };

}  // namespace tolvar::platform
