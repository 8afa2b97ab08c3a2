#pragma once

#include <string>
#include <vector>

#include "EntryPoint/CommandLine/ArgumentToken.h"

namespace tolvar {

// Classifies each argument, one token per argument, in order.
std::vector<ArgumentToken> splitArguments(const std::vector<std::string>& arguments);

}  // namespace tolvar
