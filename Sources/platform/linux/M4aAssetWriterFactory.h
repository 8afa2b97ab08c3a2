#pragma once

#include "platform/AssetWriterFactory.h"

namespace tolvar::linuxbackend {

// Asset writers for M4A files with one AAC track.
class M4aAssetWriterFactory : public platform::AssetWriterFactory {
 public:
  std::shared_ptr<platform::AssetWriter> makeWriter(const std::string& path, platform::AssetFileType fileType) override;
  std::shared_ptr<platform::AssetWriterInput> makeAudioInput(const platform::AudioOutputSettings& settings) override;
};

}  // namespace tolvar::linuxbackend
