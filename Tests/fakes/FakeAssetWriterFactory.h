#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fakes/CallLog.h"
#include "fakes/FakeAssetWriter.h"
#include "fakes/FakeAssetWriterInput.h"
#include "platform/AssetWriter.h"
#include "platform/PlatformError.h"

namespace tolvar::fakes {

// Makes scripted writers and inputs. Records "writer.make <path>" and
// "input.make". Keeps none alive itself, so a test can tell whether the
// recorder that owns them still exists.
class FakeAssetWriterFactory : public platform::AssetWriterFactory {
 public:
  explicit FakeAssetWriterFactory(CallLog& log) : log_(log) {}

  // Scripted before the writer is made.
  std::optional<platform::PlatformError> makeError;
  FakeAssetWriter::Script writerScript;
  bool inputReady = true;

  std::shared_ptr<platform::AssetWriter> makeWriter(const std::string& path,
                                                    platform::AssetFileType fileType) override;
  std::shared_ptr<platform::AssetWriterInput> makeAudioInput(const platform::AudioOutputSettings& settings) override;

  // The last writer and input made, or null once nobody else holds them.
  std::shared_ptr<FakeAssetWriter> lastWriter() const { return lastWriter_.lock(); }
  std::shared_ptr<FakeAssetWriterInput> lastInput() const { return lastInput_.lock(); }
  // The file type the last writer was asked for.
  std::optional<platform::AssetFileType> lastFileType() const { return lastFileType_; }

 private:
  CallLog& log_;
  std::weak_ptr<FakeAssetWriter> lastWriter_;
  std::weak_ptr<FakeAssetWriterInput> lastInput_;
  std::optional<platform::AssetFileType> lastFileType_;
};

}  // namespace tolvar::fakes
