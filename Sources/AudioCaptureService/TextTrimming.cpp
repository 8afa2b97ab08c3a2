/*
 * Trims white space and line breaks off both ends of UTF-8 text without copying, so the result is
 * a view that lives only as long as the caller's bytes. Both ends use the same decoder; the back
 * first steps to where the last character may start. Each loop stops at the first character that
 * is not white space or does not decode.
 */
#include "AudioCaptureService/TextTrimming.h"

#include <cstddef>
#include <optional>

namespace tolvar {

namespace {

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The character that starts `text`, with its byte length; nothing when the
// bytes there are not a well-formed UTF-8 sequence of at most three bytes
// (every character trimmed here fits in three).
struct Character {
  char32_t value;
  std::size_t length;
};

std::optional<Character> leadingCharacter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Character{lead, 1};
  const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
  if (length == 0 || text.size() < length) return std::nullopt;
  // The lead byte gives its low bits, each later byte six more: E2 80 83 goes 0x2, 0x80, 0x2003, a
  // white space character.
  char32_t value = lead & (length == 2 ? 0x1Fu : 0x0Fu);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!isContinuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3Fu);
  }
  // C0 A0 would decode to 0x20, a space, but is not well formed, so it is kept.
  const bool overlong = value < (length == 2 ? 0x80u : 0x800u);
  if (overlong) return std::nullopt;
  return Character{value, length};
}

// `text` must not be empty, or the subtraction wraps. Steps back two bytes at most.
std::size_t lastCharacterStart(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 3 && isContinuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  return start;
}

}  // namespace

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  while (true) {
    const auto first = leadingCharacter(text);
    if (!first || !isWhitespaceOrNewline(first->value)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    const std::size_t start = lastCharacterStart(text);
    const auto last = leadingCharacter(text.substr(start));
    // The character must reach the end exactly: in 20 80 the space decodes with length 1 of 2, so
    // the stray byte stays.
    if (!last || last->length != text.size() - start || !isWhitespaceOrNewline(last->value)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

}  // namespace tolvar
