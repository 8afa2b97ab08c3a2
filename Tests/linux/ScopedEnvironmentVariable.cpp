/*
 * Applies a value to one environment variable and puts the earlier state back on destruction, with
 * an empty optional standing for "not set" in both directions.
 */
#include "ScopedEnvironmentVariable.h"

#include <cstdlib>

namespace tolvar::testing {

namespace {

void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before the assignment, which may invalidate getenv's pointer.
  if (const char* current = std::getenv(name_.c_str())) previous_ = current;
  assign(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { assign(name_, previous_); }

}  // namespace tolvar::testing
