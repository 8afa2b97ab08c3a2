#pragma once

#include <cstddef>
#include <string>

namespace tolvar {

// The help screen for a screen `width` columns wide: the overview, the usage
// line and one entry per option, ending with a line feed after the last entry.
std::string helpScreen(std::size_t width);

}  // namespace tolvar
