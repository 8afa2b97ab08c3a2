/*
 * Pairs one display with the windows to leave out of its capture.
 */
#pragma once

#include <vector>

#include "platform/Display.h"
#include "platform/Window.h"

namespace tolvar::platform {

struct ContentFilter {
  Display display;
  std::vector<Window> excludedWindows;
};

}  // namespace tolvar::platform
