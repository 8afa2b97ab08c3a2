#include "platform/linux/BackendExecutors.h"

namespace tolvar::linuxbackend {

// The blocking work first: a stop still under way queues its last audio for
// processing.
BackendExecutors::~BackendExecutors() {
  blocking_.join();
  processing_.join();
}

}  // namespace tolvar::linuxbackend
