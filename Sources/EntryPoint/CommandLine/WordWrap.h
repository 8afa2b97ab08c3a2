#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// Breaks text into lines for a screen `width` columns wide whose lines will be
// indented by `indent`. Repeatedly takes the next (width - indent) characters:
// line feeds among them end lines; otherwise the text ends there, or breaks at
// the last space (which is dropped), or, with no space, runs on to the next
// space. When the indent leaves no room, each line holds a single word.
std::vector<std::string> wrapWords(std::string_view text, std::size_t width, std::size_t indent);

// Joins lines with line feeds, each line that is not empty indented.
std::string joinIndented(const std::vector<std::string>& lines, std::size_t indent);

}  // namespace tolvar
