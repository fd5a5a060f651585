#include "Sonvelt/AudioWriter.h"

namespace murmory::sonvelt {

struct AudioWriter::Impl {
  SystemAudioWatchdogConfiguration configuration;
  HostClock hostClock;
  mutable std::mutex lock;
  mutable std::mutex sinkLock;
  std::shared_ptr<const LiveSinkBox> sink;
};

AudioWriter::AudioWriter(SystemAudioWatchdogConfiguration watchdogConfiguration, HostClock hostClock)
    : impl_(std::make_unique<Impl>()) {
  impl_->configuration = std::move(watchdogConfiguration);
  impl_->hostClock = std::move(hostClock);
}
AudioWriter::~AudioWriter() = default;

std::filesystem::path AudioWriter::configure(const std::filesystem::path&, double) {
  throw MediaWriterError(MediaWriterErrorCode::configurationFailed, "The audio writer is not available yet");
}
bool AudioWriter::startWriting() { return false; }
void AudioWriter::finishWriting() {}
AudioWriter::TrackSummary AudioWriter::trackSummary() const { return {}; }
void AudioWriter::reset() {}
bool AudioWriter::appendMicrophoneAudio(const AudioSampleBuffer&) { return false; }
bool AudioWriter::appendSystemAudio(const AudioSampleBuffer&) { return false; }
std::optional<platform::MediaTime> AudioWriter::sessionStartTime() const { return std::nullopt; }
std::optional<double> AudioWriter::lastSystemBufferArrival() const { return std::nullopt; }
void AudioWriter::setSystemStreamRestarted(bool) {}
std::optional<std::filesystem::path> AudioWriter::outputURL() const { return std::nullopt; }
void AudioWriter::setLiveSink(std::shared_ptr<const LiveSinkBox> sink) {
  std::lock_guard guard(impl_->sinkLock);
  impl_->sink = std::move(sink);
}
std::shared_ptr<const LiveSinkBox> AudioWriter::liveSink() const {
  std::lock_guard guard(impl_->sinkLock);
  return impl_->sink;
}

}  // namespace murmory::sonvelt
