#pragma once

#include <array>
#include <string>
#include <string_view>

#include "EntryPoint/CommandLine/OptionDefinition.h"

namespace tolvar {

// The definition of the command: its name, abstract and nine options, in the
// order of the AudioCapture record. Help, errors, the help dump and the
// completion scripts are all built from it.
inline constexpr std::string_view kCommandName = "tolvar-audio-capture";
inline constexpr std::string_view kCommandAbstract =
    "Capture system audio and/or microphone to files for TolvarOS meeting recording.";

inline constexpr std::array kCommandOptions{
    OptionDefinition{"--output-dir", "Output directory for audio files", &AudioCapture::outputDir,
                     OptionDefinition::ValueCompletion::directory},
    OptionDefinition{"--base-name", "Base filename (without extension)", &AudioCapture::baseName},
    OptionDefinition{"--system-audio", "Capture system audio via ScreenCaptureKit", &AudioCapture::systemAudio},
    OptionDefinition{"--mic", "Capture microphone input", &AudioCapture::mic},
    OptionDefinition{"--mic-device-id", "Microphone device id (uniqueID). Defaults to current macOS input.",
                     &AudioCapture::micDeviceId},
    OptionDefinition{"--list-mic-devices", "List microphone devices and capture permissions as JSON, then exit",
                     &AudioCapture::listMicDevices},
    OptionDefinition{"--request-permissions",
                     "When listing devices, request macOS capture permissions if not determined",
                     &AudioCapture::requestPermissions},
    OptionDefinition{"--control-file", "Path to JSON control file for status updates", &AudioCapture::controlFile,
                     OptionDefinition::ValueCompletion::file},
    OptionDefinition{"--log-file", "Optional file path to redirect stdout/stderr", &AudioCapture::logFile,
                     OptionDefinition::ValueCompletion::file},
};

// The built-in help option, listed last in help.
inline constexpr std::string_view kHelpShortName = "-h";
inline constexpr std::string_view kHelpLongName = "--help";
inline constexpr std::string_view kHelpText = "Show help information.";

// The option of kCommandOptions with this exact name, or null.
const OptionDefinition* findOption(std::string_view name);

// The command name followed by every option's synopsis, e.g.
// "tolvar-audio-capture [--output-dir <output-dir>] ... [--mic] ...".
std::string usageLine();

}  // namespace tolvar
