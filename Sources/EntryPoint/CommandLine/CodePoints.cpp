/*
 * Splits a byte string into characters by decoding UTF-8 from the front; a byte that starts no
 * well-formed sequence becomes one character, so the loop advances on any input.
 */
#include "EntryPoint/CommandLine/CodePoints.h"

#include <cstddef>

namespace tolvar {

namespace {

// Bytes 0x80 to 0xFF land on surrogates, which isWellFormed rejects, so a stray byte can't equal a
// decoded character.
constexpr char32_t kStrayByteBase = 0xDC00;

struct Decoded {
  char32_t character;
  std::size_t length;  // 0 when the text does not start with a well-formed sequence
};

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool isWellFormed(char32_t character, std::size_t length) {
  // Indexed by sequence length, to refuse overlong forms: E0 80 80 decodes to 0, below the 0x800 a
  // three-byte sequence needs.
  constexpr char32_t kSmallestOf[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = character >= 0xD800 && character <= 0xDFFF;
  return character >= kSmallestOf[length] && character <= 0x10FFFF && !surrogate;
}

Decoded decodeFront(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = sequenceLength(lead);
  if (length == 0 || length > text.size()) return {0, 0};
  if (length == 1) return {lead, 1};
  // Keeps the lead byte's payload bits. For C3 A9 the mask is 0x1F, leaving 3; the next byte makes
  // it (3 << 6) | 0x29 = 0xE9.
  char32_t character = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0u) != 0x80u) return {0, 0};
    character = (character << 6) | (next & 0x3Fu);
  }
  return isWellFormed(character, length) ? Decoded{character, length} : Decoded{0, 0};
}

}  // namespace

std::u32string codePoints(std::string_view text) {
  std::u32string characters;
  while (!text.empty()) {
    const auto decoded = decodeFront(text);
    if (decoded.length == 0) {
      characters += kStrayByteBase + static_cast<unsigned char>(text.front());
      text.remove_prefix(1);
    } else {
      characters += decoded.character;
      text.remove_prefix(decoded.length);
    }
  }
  return characters;
}

}  // namespace tolvar
