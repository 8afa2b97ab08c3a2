#include "platform/linux/tracks/PulseMonitorStream.h"

#include <pulse/error.h>

#include <asio/post.hpp>
#include <atomic>
#include <cstring>

namespace tolvar::linuxbackend::tracks {

namespace {

constexpr const char* kDomain = "pulse.stream";

PulseMonitorStream* from(void* self) { return static_cast<PulseMonitorStream*>(self); }

// On the processing queue: one buffer for every output, on its own queue.
// The recording starts when capture starts, whenever the first audio comes.
void deliver(const std::vector<std::pair<std::weak_ptr<platform::StreamOutput>, platform::SerialQueue>>& outputs,
             std::uint32_t rate, std::uint32_t channels, const timing::CorrectedAudio& audio) {
  if (audio.bytes.empty()) return;
  std::vector<float> samples(audio.bytes.size() / sizeof(float));
  std::memcpy(samples.data(), audio.bytes.data(), samples.size() * sizeof(float));
  auto buffer = std::make_shared<const platform::SampleBuffer>(platform::SampleBuffer{
      true, platform::MediaTime{audio.position, static_cast<std::int32_t>(rate)}, rate, channels, std::move(samples)});
  for (const auto& [output, queue] : outputs) {
    asio::post(queue, [output = output, buffer] {
      if (const auto receiver = output.lock()) receiver->streamDidOutputSampleBuffer(buffer, platform::StreamOutputType::audio);
    });
  }
}

}  // namespace

PulseMonitorStream::PulseMonitorStream(std::shared_ptr<soundserver::PulseConnection> connection,
                                       const platform::StreamConfiguration& configuration,
                                       std::weak_ptr<platform::StreamDelegate> delegate,
                                       asio::any_io_executor blocking, TrackProcessing::Executor processing)
    : ClockPlacedTrack(std::move(connection), kSystemAudio, std::move(processing)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      blocking_(std::move(blocking)) {}

PulseMonitorStream::~PulseMonitorStream() { stop(); }

void PulseMonitorStream::addStreamOutput(std::weak_ptr<platform::StreamOutput> output,
                                         platform::StreamOutputType type, platform::SerialQueue queue) {
  std::lock_guard guard(outputsMutex_);
  if (started_) {
    throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, "Cannot add an output to a stream that has started");
  }
  if (type == platform::StreamOutputType::audio) outputs_.emplace_back(std::move(output), std::move(queue));
}

void PulseMonitorStream::startCapture(platform::Completion<> completion) {
  onBlockingThread(std::move(completion), [](PulseMonitorStream& stream) {
    stream.start(reportsTo(stream.delegate_, &platform::StreamDelegate::streamDidReportNotice,
                           &platform::StreamDelegate::streamDidReportMeasurement,
                           &platform::StreamDelegate::streamDidStopWithError),
                 stream.sink());
  });
}

// A start under way gives up first.
void PulseMonitorStream::stopCapture(platform::Completion<> completion) {
  onBlockingThread(std::move(completion), [](PulseMonitorStream& stream) { stream.stop(); });
}

// The work lets go of the stream before completing, so nothing of it outlives
// the completion (its outputs' queues may go next); what it throws is the
// completion's error.
void PulseMonitorStream::onBlockingThread(platform::Completion<> completion, void (*work)(PulseMonitorStream&)) {
  asio::post(blocking_, [self = shared_from_this(), completion = std::move(completion), work]() mutable {
    std::exception_ptr error;
    try {
      work(*self);
    } catch (...) {
      error = std::current_exception();
    }
    auto outputs = self->outputs();
    self.reset();
    completeBehind(outputs, std::move(completion), std::move(error));
  });
}

std::vector<PulseMonitorStream::Output> PulseMonitorStream::outputs() {
  std::lock_guard guard(outputsMutex_);
  return outputs_;
}

// The work may have posted buffers to the outputs' queues: the completion
// waits behind them on each, so that no buffer reaches an output after it.
void PulseMonitorStream::completeBehind(const std::vector<Output>& outputs, platform::Completion<> completion,
                                        std::exception_ptr error) {
  struct Pending {
    std::atomic<std::size_t> queues;
    platform::Completion<> completion;
    std::exception_ptr error;
  };
  if (outputs.empty()) return completion(std::move(error));
  auto pending = std::make_shared<Pending>(outputs.size(), std::move(completion), std::move(error));
  for (const auto& output : outputs) {
    asio::post(output.second, [pending] {
      if (--pending->queues == 0) pending->completion(pending->error);
    });
  }
}

// The outputs are fixed from here on.
ClockPlacedTrack::Sink PulseMonitorStream::sink() {
  std::lock_guard guard(outputsMutex_);
  started_ = true;
  return [outputs = outputs_, rate = configuration_.sampleRate,
          channels = configuration_.channelCount](timing::CorrectedAudio audio) {
    deliver(outputs, rate, channels, audio);
  };
}

ClockPlacedTrack::Format PulseMonitorStream::prepare() {
  Format format;
  format.spec = pa_sample_spec{PA_SAMPLE_FLOAT32NE, configuration_.sampleRate,
                               static_cast<std::uint8_t>(configuration_.channelCount)};
  pa_channel_map_init_extend(&format.channels, format.spec.channels, PA_CHANNEL_MAP_DEFAULT);
  format.sampleFormat = platform::SampleFormat::float32;
  return format;
}

void PulseMonitorStream::chooseDevice() {
  if (!queries().track(pa_context_get_server_info(connection().context(), onServerInfo, this))) {
    fail(connection().lastError("Cannot ask the sound server for its default output"));
  }
}

void PulseMonitorStream::onDefaultSink(const char* sinkName) {
  if (!active()) return;
  if (!sinkName || !*sinkName) return onSink(nullptr);
  if (recording() && recordedSink_ == sinkName) return;
  if (!queries().track(pa_context_get_sink_info_by_name(connection().context(), sinkName, onSinkInfo, this))) {
    fail(connection().lastError("Cannot ask the sound server about its default output"));
  }
}

// `sink` is null when the default names no sink: it went away before the
// server answered, or the server has none (PipeWire then names the default
// "@DEFAULT_SINK@", and for a moment after a removal still the old sink).
// Asking again at once would spin; the event of a new sink or default makes
// us look again, and silence stands in meanwhile.
void PulseMonitorStream::onSink(const pa_sink_info* sink) {
  if (!active()) return;
  if (!sink || !sink->monitor_source_name) {
    recordedSink_.clear();
    recordNothing();
    if (starting()) fail(platform::PlatformError(kDomain, PA_ERR_NOENTITY, "The sound server has no output to record"));
    return;
  }
  if (recording() && recordedSink_ == sink->name) return;
  recordedSink_ = sink->name;
  if (!record(sink->monitor_source_name, sink->description ? sink->description : sink->name)) recordedSink_.clear();
}

void PulseMonitorStream::deviceIsRecording() {
  if (!resumed_) return;
  resumed_ = false;
  notice("The sound server came back; recording system audio from \"" + sourceDescription() + "\" again");
}

std::string PulseMonitorStream::driftSubject() const { return "The output \"" + sourceDescription() + "\""; }

void PulseMonitorStream::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
  from(self)->onDefaultSink(info ? info->default_sink_name : nullptr);
}

void PulseMonitorStream::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol > 0) return;
  from(self)->onSink(eol < 0 ? nullptr : info);
}

}  // namespace tolvar::linuxbackend::tracks
