#pragma once

#include <memory>
#include <string>

#include "platform/AssetFileType.h"
#include "platform/AssetWriter.h"
#include "platform/AssetWriterInput.h"
#include "platform/AudioOutputSettings.h"

namespace tolvar::platform {

class AssetWriterFactory {
 public:
  virtual ~AssetWriterFactory() = default;
  // A writer for `path` that has not started; throws PlatformError when it
  // cannot be created.
  virtual std::shared_ptr<AssetWriter> makeWriter(const std::string& path, AssetFileType fileType) = 0;
  virtual std::shared_ptr<AssetWriterInput> makeAudioInput(const AudioOutputSettings& settings) = 0;
};

}  // namespace tolvar::platform
