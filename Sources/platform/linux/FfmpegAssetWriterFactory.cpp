/*
 * Makes FFmpeg writers and the audio inputs that fit them, since a writer accepts only this input
 * type. Writers must be held by shared_ptr, because they hand out weak and shared pointers to
 * themselves.
 */
#include "platform/linux/FfmpegAssetWriterFactory.h"

#include "platform/linux/FfmpegAssetWriter.h"
#include "platform/linux/FfmpegAssetWriterInput.h"

namespace tolvar::linuxbackend {


std::shared_ptr<platform::AssetWriter> FfmpegAssetWriterFactory::makeWriter(const std::string& path,
                                                                             platform::AssetFileType fileType) {
  return std::make_shared<FfmpegAssetWriter>(path, fileType);
}

std::shared_ptr<platform::AssetWriterInput> FfmpegAssetWriterFactory::makeAudioInput(
    const platform::AudioOutputSettings& settings) {
  return std::make_shared<FfmpegAssetWriterInput>(settings);
}

}  // namespace tolvar::linuxbackend
