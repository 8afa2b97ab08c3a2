#pragma once

#include <optional>
#include <string>

namespace tolvar {

// One argument of the command line, classified before any option is matched.
struct ArgumentToken {
  enum class Kind {
    longOption,     // "--name" or "--name=value"
    shortOption,    // "-letters" or "-letters=value"
    value,          // anything else, a lone "-", and everything after "--"
    terminator,     // the first "--"
    invalidOption,  // three or more leading hyphens, before any "--"
  };

  Kind kind;
  std::string argument;  // the whole argument as given
  std::string name;      // options: the part before any "=", hyphens included
  std::optional<std::string> joinedValue;  // options: the part after the first "="
};

}  // namespace tolvar
