#include "platform/linux/FfmpegAssetWriterFactory.h"

#include "platform/linux/FfmpegAssetWriter.h"
#include "platform/linux/FfmpegAssetWriterInput.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tolvar::linuxbackend {

// FFmpeg would otherwise print its own notes on standard error, which belongs
// to the command-line layer; its failures reach us as error codes anyway.
FfmpegAssetWriterFactory::FfmpegAssetWriterFactory() { av_log_set_level(AV_LOG_QUIET); }

std::shared_ptr<platform::AssetWriter> FfmpegAssetWriterFactory::makeWriter(const std::string& path,
                                                                             platform::AssetFileType fileType) {
  return std::make_shared<FfmpegAssetWriter>(path, fileType);
}

std::shared_ptr<platform::AssetWriterInput> FfmpegAssetWriterFactory::makeAudioInput(
    const platform::AudioOutputSettings& settings) {
  return std::make_shared<FfmpegAssetWriterInput>(settings);
}

}  // namespace tolvar::linuxbackend
