#pragma once

#include <string_view>

namespace tolvar {

// True only when `document` is one well-formed JSON value: an object whose
// top-level member "status" is the string "stop" (the last one counts when
// the key repeats). Streams through the text without building it, so any
// depth of nesting costs no stack; never throws.
bool isStopRequest(std::string_view document);

}  // namespace tolvar
