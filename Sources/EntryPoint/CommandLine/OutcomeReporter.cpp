#include "EntryPoint/CommandLine/OutcomeReporter.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "EntryPoint/CommandLine/ExitStatus.h"

namespace tolvar {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kCommandLineErrorStatus = 64;

// Writes the text and one line feed, bytes as given; an empty text prints
// nothing at all.
void printText(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The type of the exception being handled, as written in source
// ("std::vector<int>" rather than its mangled name).
std::string currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : type->name();
}

// The description of an error that is not a std::exception: thrown texts
// are their own description, anything else is named by its type.
std::string plainDescription() {
  try {
    throw;
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text == nullptr ? "unknown error" : text;
  } catch (...) {
    return "an exception of type " + currentExceptionTypeName();
  }
}

int printRunError(const std::string& description) {
  printText(stderr, "Error: " + description);
  return kFailure;
}

}  // namespace

int reportBuiltInText(const BuiltInText& text) {
  printText(stdout, text.text);
  return kSuccess;
}

int reportCommandLineError(const CommandLineError& error) {
  printText(stderr, error.block);
  return kCommandLineErrorStatus;
}

int reportRunError(std::exception_ptr error) {
  if (!error) return printRunError("unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const ExitStatus& exitStatus) {
    return exitStatus.status();
  } catch (const std::exception& exception) {
    return printRunError(exception.what());
  } catch (...) {
    return printRunError(plainDescription());
  }
}

}  // namespace tolvar
