#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/AudioHardware.h"
#include "platform/MediaFormats.h"
#include "platform/PlatformError.h"

namespace tolvar::platform {

// Captured frames, interleaved in `format`. The bytes belong to the caller and
// are valid only for the duration of the call that passes the buffer.
struct AudioPCMBuffer {
  AudioFormat format;
  std::uint32_t frameLength = 0;
  std::span<const std::byte> data;
};

// Called for each captured buffer, one at a time, in capture order, on the
// engine's own thread.
using AudioTap = std::function<void(const AudioPCMBuffer&)>;

// The unit under an input node; binding it to a device makes the input
// record that device from then on.
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  // Sets the unit's current device (global scope, element 0).
  virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
};

// An engine's input: the system's default input until its unit is bound.
class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // The underlying unit, or null when there is none (no sound server).
  virtual AudioUnit* audioUnit() = 0;
  // The format the input delivers; 0 channels when there is no input.
  virtual AudioFormat outputFormat(std::uint32_t bus) = 0;
  // Afterwards no tap is left on the bus and the old tap is not called again.
  virtual void removeTap(std::uint32_t bus) = 0;
  virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                          AudioTap tap) = 0;
};

// Told, on any thread (often the sound server's: only hand over), what happens
// to an engine's input while it runs.
class AudioEngineDelegate {
 public:
  virtual ~AudioEngineDelegate() = default;
  // The input changed by itself and the recording goes on: the device was
  // lost and a fallback or silence stands in, the device came back, the
  // sound server restarted. One readable line for the log.
  virtual void engineDidReportNotice(const std::string& notice) = 0;
  // A finding for the log only, nothing the user need act on (the input
  // device's measured clock drift).
  virtual void engineDidReportMeasurement(const std::string& line) { (void)line; }
  // The engine stopped for good (the sound server is gone and did not come
  // back); no tap call follows.
  virtual void engineDidStopWithError(const PlatformError& error) = 0;
};

// Takes audio from one input and hands it to the input's tap.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The same node for the engine's whole life.
  virtual AudioInputNode& inputNode() = 0;
  // Before start: who hears of input changes and failures while it runs.
  virtual void setDelegate(std::weak_ptr<AudioEngineDelegate> delegate) = 0;
  virtual void prepare() = 0;
  // Throws PlatformError when the engine cannot run.
  virtual void start() = 0;
  // Afterwards no tap call is running or will run.
  virtual void stop() = 0;
};

// A file open for writing; it is closed and complete once the last owner lets it go.
class AudioFile {
 public:
  virtual ~AudioFile() = default;
  // Appends the buffers, in order, in as few system calls as they allow.
  // While the file is open, what is on disk reads as a valid file holding all
  // but at most the last second of what was written. Throws PlatformError
  // when not everything could be written; the file then holds what was,
  // up to its last whole frame.
  virtual void write(std::span<const AudioPCMBuffer> buffers) = 0;
  void write(const AudioPCMBuffer& buffer) { write(std::span(&buffer, 1)); }
  // Completes the file and flushes it to the disk, so it survives a power
  // cut; throws PlatformError when that fails. Nothing is written afterwards.
  virtual void finish() = 0;
};

// Creates the microphone's engine and file.
class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;
  // A new engine, not running, every time.
  virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
  // Opens `path` for writing in the container its extension names (".wav" is
  // WAV) at `settings`; throws PlatformError when it cannot.
  virtual std::shared_ptr<AudioFile> openFileForWriting(const std::string& path,
                                                        const AudioFormat& settings) = 0;
};

}  // namespace tolvar::platform
