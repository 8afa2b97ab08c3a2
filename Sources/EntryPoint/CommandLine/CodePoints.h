#pragma once

#include <string>
#include <string_view>

namespace tolvar {

// The characters of a text that may be in any encoding: each well-formed
// UTF-8 sequence is one character, and each byte that is not part of one is a
// character of its own (mapped to U+DC80..U+DCFF, which no decoded sequence
// yields), so every argument can be measured in characters.
std::u32string codePoints(std::string_view text);

}  // namespace tolvar
