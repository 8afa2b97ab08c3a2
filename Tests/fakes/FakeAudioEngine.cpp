/*
 * Plays an audio engine from a script, logging each lifecycle call. start() throws the scripted
 * error if there is one, and otherwise returns at once or blocks until stop(), on another thread,
 * sets a flag and wakes it. Reports from a test go to the delegate and are dropped once it is
 * gone.
 */
#include "fakes/FakeAudioEngine.h"

namespace tolvar::fakes {

FakeAudioEngine::FakeAudioEngine(CallLog& log, const Script& script)
    : log_(log), startError_(script.startError), node_(log, script.node), waitForStop_(script.startWaitsUntilStopped) {}

FakeAudioEngine::~FakeAudioEngine() { log_.record("engine.release"); }

void FakeAudioEngine::prepare() { log_.record("engine.prepare"); }

void FakeAudioEngine::start() {
  log_.record("engine.start");
  if (startError_) throw *startError_;
  if (!waitForStop_) return;
  std::unique_lock lock(mutex_);
  // The flag is not reset, so a stop() made before start() ends this wait at once.
  stopped_.wait(lock, [this] { return stopCalled_; });
  throw platform::PlatformError("fake.engine", 125, kStartStopped);
}

void FakeAudioEngine::stop() {
  log_.record("engine.stop");
  {
    std::lock_guard lock(mutex_);
    stopCalled_ = true;
  }
  stopped_.notify_all();
}

void FakeAudioEngine::reportNotice(const std::string& notice) {
  if (auto delegate = delegate_.lock()) delegate->engineDidReportNotice(notice);
}

void FakeAudioEngine::reportMeasurement(const std::string& line) {
  if (auto delegate = delegate_.lock()) delegate->engineDidReportMeasurement(line);
}

void FakeAudioEngine::stopForGood(const platform::PlatformError& error) {
  if (auto delegate = delegate_.lock()) delegate->engineDidStopWithError(error);
}

}  // namespace tolvar::fakes
