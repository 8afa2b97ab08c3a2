#include "EntryPoint/CommandLine/OptionDefinition.h"

namespace tolvar {

namespace {

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace

bool OptionDefinition::isFlag() const { return std::holds_alternative<bool AudioCapture::*>(field); }

std::string OptionDefinition::valueName() const { return std::string(name.substr(name.find_first_not_of('-'))); }

std::optional<std::string> OptionDefinition::defaultValue() const {
  if (const auto* text = std::get_if<std::string AudioCapture::*>(&field)) return AudioCapture{}.**text;
  return std::nullopt;
}

std::string OptionDefinition::label() const {
  return isFlag() ? std::string(name) : std::string(name) + " <" + valueName() + ">";
}

void OptionDefinition::fill(AudioCapture& record, std::string value) const {
  std::visit(Overloaded{[&](bool AudioCapture::*flag) { record.*flag = true; },
                        [&](auto AudioCapture::*text) { record.*text = std::move(value); }},
             field);
}

}  // namespace tolvar
