/*
 * Plain list of the displays a capture service offers for recording.
 */
#pragma once

#include <vector>

#include "platform/Display.h"

namespace tolvar::platform {

struct ShareableContent {
  std::vector<Display> displays;
};

}  // namespace tolvar::platform
