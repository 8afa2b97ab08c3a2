#pragma once

#include <pulse/operation.h>

#include <vector>

namespace tolvar::linuxbackend {

// The queries a user of the shared connection has under way, so that none
// calls back once that user stops. Lock held for every call.
class PulseOperations {
 public:
  PulseOperations() = default;
  ~PulseOperations() { cancelAll(); }
  PulseOperations(const PulseOperations&) = delete;
  PulseOperations& operator=(const PulseOperations&) = delete;

  // Keeps `operation` (false when it could not be started, i.e. null).
  bool track(pa_operation* operation) {
    if (!operation) return false;
    std::erase_if(operations_, [](pa_operation* kept) {
      if (pa_operation_get_state(kept) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(kept);
      return true;
    });
    operations_.push_back(operation);
    return true;
  }

  void cancelAll() {
    for (pa_operation* operation : operations_) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
    }
    operations_.clear();
  }

 private:
  std::vector<pa_operation*> operations_;
};

}  // namespace tolvar::linuxbackend
