/*
 * Builds the JSON description of the command from the same option table as the help screen, with
 * the built-in help option appended by hand because it is not in that table. The ordered JSON type
 * keeps keys in the order written here.
 */
#include "EntryPoint/CommandLine/HelpDump.h"

#include <nlohmann/json.hpp>

#include "EntryPoint/CommandLine/AudioCaptureCommand.h"

namespace tolvar {

namespace {

using Json = nlohmann::ordered_json;

// Flags get a null value name, and options without a default a null default, so every entry has
// the same keys.
Json optionEntry(const OptionDefinition& option) {
  return Json{{"names", Json::array({option.name})},
              {"kind", option.isFlag() ? "flag" : "option"},
              {"valueName", option.isFlag() ? Json() : Json(option.valueName())},
              {"default", option.defaultValue() ? Json(*option.defaultValue()) : Json()},
              {"help", option.help}};
}

Json helpOptionEntry() {
  return Json{{"names", Json::array({kHelpShortName, kHelpLongName})},
              {"kind", "flag"},
              {"valueName", nullptr},
              {"default", nullptr},
              {"help", kHelpText}};
}

}  // namespace

std::string helpDump() {
  Json options = Json::array();
  for (const auto& option : kCommandOptions) options.push_back(optionEntry(option));
  options.push_back(helpOptionEntry());
  const Json document{{"name", kCommandName}, {"abstract", kCommandAbstract}, {"usage", usageLine()},
                      {"options", std::move(options)}};
  // Indents by two spaces and adds no final line feed.
  return document.dump(2);
}

}  // namespace tolvar
