#pragma once

#include <string_view>

namespace tolvar {

// `text` without Unicode white space and line breaks (tab, line feed, the
// Zs/Zl/Zp characters, next line) at either end. `text` is UTF-8; a byte that
// does not start a well-formed character is kept.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace tolvar
