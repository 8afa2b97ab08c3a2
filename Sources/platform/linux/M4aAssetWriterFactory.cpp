/*
 * Makes the M4A writer and its audio input behind the platform interfaces. Each call returns a
 * fresh object and nothing links the two here: an input takes buffers only once it is attached to
 * a writer.
 */
#include "platform/linux/M4aAssetWriterFactory.h"

#include "platform/linux/M4aAssetWriter.h"
#include "platform/linux/M4aAssetWriterInput.h"

namespace tolvar::linuxbackend {


std::shared_ptr<platform::AssetWriter> M4aAssetWriterFactory::makeWriter(const std::string& path,
                                                                             platform::AssetFileType fileType) {
  return std::make_shared<M4aAssetWriter>(path, fileType);
}

std::shared_ptr<platform::AssetWriterInput> M4aAssetWriterFactory::makeAudioInput(
    const platform::AudioOutputSettings& settings) {
  return std::make_shared<M4aAssetWriterInput>(settings);
}

}  // namespace tolvar::linuxbackend
