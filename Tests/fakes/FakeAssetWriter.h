#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "fakes/CallLog.h"
#include "platform/AssetWriter.h"
#include "platform/PlatformError.h"

namespace tolvar::fakes {

// An asset writer that writes no file. Records "writer.canAddInput",
// "writer.addInput", "writer.startWriting", "writer.startSession
// <value>/<timescale>" and "writer.finish"; prepareToFinish, which comes from
// another thread than the rest, only counts. The finishing completion runs
// inline, on the caller's thread.
class FakeAssetWriter : public platform::AssetWriter {
 public:
  struct Script {
    bool canAddInput = true;
    // startWriting says no; error() then gives startError, which may be absent.
    bool refuseStart = false;
    std::optional<platform::PlatformError> startError;
    // error() after finishing.
    std::optional<platform::PlatformError> finishError;
  };

  FakeAssetWriter(CallLog& log, Script script) : log_(log), script_(std::move(script)) {}

  bool canAddInput(const platform::AssetWriterInput& input) override;
  void addInput(std::shared_ptr<platform::AssetWriterInput> input) override;
  bool startWriting() override;
  std::optional<platform::PlatformError> error() override;
  void startSession(platform::MediaTime sourceTime) override;
  void prepareToFinish() override { ++preparedToFinish_; }
  void finishWriting(std::function<void()> completion) override;

  int preparedToFinish() const { return preparedToFinish_; }

  // From now on error() reports `error`, as a writer whose disk filled up
  // while recording; any thread.
  void failWith(const platform::PlatformError& error) { setError(error); }

 private:
  void setError(std::optional<platform::PlatformError> error);

  CallLog& log_;
  const Script script_;
  std::shared_ptr<platform::AssetWriterInput> input_;
  std::mutex mutex_;
  std::optional<platform::PlatformError> error_;
  std::atomic<int> preparedToFinish_{0};
};

}  // namespace tolvar::fakes
