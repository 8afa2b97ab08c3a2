/*
 * Wraps by shrinking a view of the text from the front, one takeLines step at a time, until
 * nothing is left. A step may add several lines when its chunk holds line feeds.
 */
#include "EntryPoint/CommandLine/WordWrap.h"

namespace tolvar {

namespace {

void appendLinesUpTo(std::vector<std::string>& lines, std::string_view text) {
  for (auto feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n')) {
    lines.emplace_back(text.substr(0, feed));
    text.remove_prefix(feed + 1);
  }
  lines.emplace_back(text);
}

// Takes one step of the wrap off the front of `rest`; always consumes at least
// one character, so the wrap ends.
void takeLines(std::vector<std::string>& lines, std::string_view& rest, std::size_t usable) {
  const auto chunk = rest.substr(0, usable);
  // Cuts at the last feed, so the text after it is measured again at full width; a final feed adds
  // no empty line.
  if (const auto feed = chunk.rfind('\n'); feed != std::string_view::npos) {
    appendLinesUpTo(lines, chunk.substr(0, feed));
    rest.remove_prefix(feed + 1);
  } else if (chunk.size() == rest.size()) {
    lines.emplace_back(rest);
    rest = {};
  } else {
    // With usable 10, "alpha beta gamma" gives the chunk "alpha beta", which breaks at index 5
    // into "alpha" and then "beta gamma".
    auto space = chunk.rfind(' ');
    if (space == std::string_view::npos) space = rest.find(' ', usable);
    lines.emplace_back(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
}

}  // namespace

std::vector<std::string> wrapWords(std::string_view text, std::size_t width, std::size_t indent) {
  // Comparing first avoids unsigned wraparound.
  const std::size_t usable = width > indent ? width - indent : 1;
  std::vector<std::string> lines;
  while (!text.empty()) takeLines(lines, text, usable);
  return lines;
}

std::string joinIndented(const std::vector<std::string>& lines, std::size_t indent) {
  std::string joined;
  for (const auto& line : lines) {
    // Compares addresses, since a later line may equal the first.
    if (&line != &lines.front()) joined += '\n';
    if (!line.empty()) joined += std::string(indent, ' ') + line;
  }
  return joined;
}

}  // namespace tolvar
