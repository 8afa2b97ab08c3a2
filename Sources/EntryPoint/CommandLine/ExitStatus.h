#pragma once

#include <exception>

namespace tolvar {

// The exit-status outcome: thrown out of `run` after it has printed its own
// message (or nothing). It ends the process with the status it carries and
// adds no text.
class ExitStatus : public std::exception {
 public:
  explicit ExitStatus(int status) : status_(status) {}

  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace tolvar
