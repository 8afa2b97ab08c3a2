/*
 * Builds the session's file names: directory "/rec/" and base name "a" with only the microphone
 * give mic "/rec//a-mic.wav" and no system path.
 */
#include "EntryPoint/Session/RecordingPaths.h"

namespace tolvar {

RecordingPaths RecordingPaths::derive(const std::string& outputDirectory, const AudioCapture& command) {
  RecordingPaths paths;
  const std::string stem = outputDirectory + "/" + command.baseName;
  if (command.systemAudio) paths.system = stem + "-system.m4a";
  if (command.mic) paths.mic = stem + "-mic.wav";
  paths.control = command.controlFile;
  return paths;
}

}  // namespace tolvar
