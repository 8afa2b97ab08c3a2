/*
 * Creates fakes that share the factory's log and take over the script fields as they are at that
 * moment; later changes to those fields do not reach them.
 */
#include "fakes/FakeAssetWriterFactory.h"

namespace tolvar::fakes {

std::shared_ptr<platform::AssetWriter> FakeAssetWriterFactory::makeWriter(const std::string& path,
                                                                          platform::AssetFileType fileType) {
  log_.record("writer.make " + path);
  // The attempt is logged even when it fails, and lastWriter_ and lastFileType_ keep their earlier
  // values.
  if (makeError) throw *makeError;
  lastFileType_ = fileType;
  auto writer = std::make_shared<FakeAssetWriter>(log_, writerScript);
  lastWriter_ = writer;
  return writer;
}

std::shared_ptr<platform::AssetWriterInput> FakeAssetWriterFactory::makeAudioInput(
    const platform::AudioOutputSettings& settings) {
  log_.record("input.make");
  auto input = std::make_shared<FakeAssetWriterInput>(log_, settings, inputReady);
  lastInput_ = input;
  return input;
}

}  // namespace tolvar::fakes
