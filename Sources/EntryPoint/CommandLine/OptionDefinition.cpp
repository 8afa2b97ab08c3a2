/*
 * The alternative held by `field` alone decides an option's kind, so no separate kind is stored
 * that could disagree with it.
 */
#include "EntryPoint/CommandLine/OptionDefinition.h"

#include <type_traits>

namespace tolvar {

bool OptionDefinition::isFlag() const { return std::holds_alternative<bool AudioCapture::*>(field); }

// A name made only of hyphens would throw std::out_of_range, because substr would start at npos.
std::string OptionDefinition::valueName() const { return std::string(name.substr(name.find_first_not_of('-'))); }

std::optional<std::string> OptionDefinition::defaultValue() const {
  // Parses as `.*` applied to `*text`, reading that member from a temporary default-constructed
  // record.
  if (const auto* text = std::get_if<std::string AudioCapture::*>(&field)) return AudioCapture{}.**text;
  return std::nullopt;
}

std::string OptionDefinition::label() const {
  return isFlag() ? std::string(name) : std::string(name) + " <" + valueName() + ">";
}

void OptionDefinition::fill(AudioCapture& record, std::string value) const {
  std::visit(
      [&](auto member) {
        if constexpr (std::is_same_v<decltype(member), bool AudioCapture::*>) {
          record.*member = true;
        } else {
          record.*member = std::move(value);
        }
      },
      field);
}

}  // namespace tolvar
