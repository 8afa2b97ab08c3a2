#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "EntryPoint/CommandLine/AudioCapture.h"

namespace tolvar {

// One option of the command: its long name, its help text and the field of
// the AudioCapture record it fills. The field's type decides the kind: a truth
// value is a flag, text is an option that takes a value. Shell completion
// offers paths as its values when it names a file or a directory.
struct OptionDefinition {
  using Field = std::variant<bool AudioCapture::*, std::string AudioCapture::*,
                             std::optional<std::string> AudioCapture::*>;
  enum class ValueCompletion { none, file, directory };

  std::string_view name;  // with its two hyphens, e.g. "--output-dir"
  std::string_view help;
  Field field;
  ValueCompletion valueCompletion = ValueCompletion::none;

  bool isFlag() const;
  // The name without its hyphens, e.g. "output-dir".
  std::string valueName() const;
  // The value a text field has when the option is not given ("recording" for
  // --base-name); flags and optional fields have none.
  std::optional<std::string> defaultValue() const;
  // The name, followed for an option with a value by " <value-name>".
  std::string label() const;
  // Flags become true; the other fields take the value verbatim.
  void fill(AudioCapture& record, std::string value) const;
};

}  // namespace tolvar
