/*
 * Decides whether a JSON text asks for a stop by letting the parser drive a small event scanner.
 * The scanner keeps only a nesting depth and a few flags, and its answer counts only after the
 * whole text has parsed.
 */
#include "EntryPoint/Session/StopRequestScanner.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace tolvar {

namespace {

using json = nlohmann::json;

// SAX events of one document; remembers what the top-level "status" member
// held. Every value event passes through `value`.
class StopRequestScanner {
 public:
  bool topLevelStatusIsStop() const { return topLevelIsObject_ && statusIsStop_; }

  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(json::number_integer_t) { return value(false); }
  bool number_unsigned(json::number_unsigned_t) { return value(false); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(false); }
  bool string(json::string_t& text) { return value(text == "stop"); }
  bool binary(json::binary_t&) { return value(false); }

  bool start_object(std::size_t) {
    if (depth_ == 0) topLevelIsObject_ = true;
    return openContainer();
  }
  bool end_object() { return closeContainer(); }
  bool start_array(std::size_t) { return openContainer(); }
  bool end_array() { return closeContainer(); }

  bool key(json::string_t& name) {
    // Deeper keys leave the flag alone: in {"a":{"status":"stop"}} the inner key arrives at depth
    // 2 and is ignored.
    if (depth_ == 1) keyIsStatus_ = name == "status";
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value(bool isStop) {
    if (depth_ == 1 && keyIsStatus_) statusIsStop_ = isStop;
    return true;
  }
  bool openContainer() {
    // Must come before the depth grows, because the container is itself the member's value: in
    // {"status":"stop","status":{}} the second one turns the answer back to false.
    value(false);
    ++depth_;
    return true;
  }
  bool closeContainer() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool topLevelIsObject_ = false;
  bool keyIsStatus_ = false;
  bool statusIsStop_ = false;
};

}  // namespace

bool isStopRequest(std::string_view document) {
  StopRequestScanner scanner;
  // Text after the value also fails the parse, so {"status":"stop"} followed by x is refused
  // although the scanner saw "stop".
  const bool wellFormed = json::sax_parse(document.begin(), document.end(), &scanner);
  return wellFormed && scanner.topLevelStatusIsStop();
}

}  // namespace tolvar
