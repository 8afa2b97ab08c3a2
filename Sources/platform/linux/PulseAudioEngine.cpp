/*
 * Keeps the shared connection alive for as long as the input recording over it.
 */
#include "platform/linux/PulseAudioEngine.h"

namespace tolvar::linuxbackend {

PulseAudioEngine::PulseAudioEngine(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)), input_(*connection_) {}

}  // namespace tolvar::linuxbackend
