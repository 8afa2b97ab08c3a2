#include "fakes/FakeAudioEngine.h"

namespace tolvar::fakes {

FakeAudioEngine::FakeAudioEngine(CallLog& log, const Script& script)
    : log_(log), startError_(script.startError), node_(log, script.node) {}

FakeAudioEngine::~FakeAudioEngine() { log_.record("engine.release"); }

void FakeAudioEngine::prepare() { log_.record("engine.prepare"); }

void FakeAudioEngine::start() {
  log_.record("engine.start");
  if (startError_) throw *startError_;
}

void FakeAudioEngine::stop() { log_.record("engine.stop"); }

}  // namespace tolvar::fakes
