#include "Sonvelt/SystemAudioWatchdog.h"

#include <algorithm>
#include <cmath>

namespace murmory::sonvelt {

const SystemAudioWatchdogConfiguration SystemAudioWatchdogConfiguration::standard{};

SystemAudioWatchdog::SystemAudioWatchdog(SystemAudioWatchdogConfiguration configuration)
    : configuration_(std::move(configuration)) {}

void SystemAudioWatchdog::start(double at) {
  isRunning_ = true;
  startedAt_ = at;
  lastRestartFinishedAt_.reset();
  lastAttemptAt_.reset();
  attemptTimes_.clear();
  restartsWithoutBuffers_ = 0;
  nextAllowedAt_ = 0;
  streamStoppedByError_ = false;
  limitReportedForStall_ = false;
}

void SystemAudioWatchdog::stop() { isRunning_ = false; }

void SystemAudioWatchdog::streamDidStop() {
  if (isRunning_) streamStoppedByError_ = true;
}

void SystemAudioWatchdog::restartFinished(double at, bool succeeded) {
  if (!isRunning_) return;
  if (succeeded) {
    lastRestartFinishedAt_ = at;
  } else {
    streamStoppedByError_ = true;
  }
}

SystemAudioWatchdog::Decision SystemAudioWatchdog::evaluate(double now, std::optional<double> lastBufferAt) {
  if (!isRunning_) return Decision::none();

  // Audio flowed after the last restart decision: the ladder starts over.
  if (lastBufferAt && lastAttemptAt_ && *lastAttemptAt_ < *lastBufferAt) {
    restartsWithoutBuffers_ = 0;
    streamStoppedByError_ = false;
  }

  double reference = startedAt_;
  if (lastBufferAt) reference = std::max(reference, *lastBufferAt);
  if (lastRestartFinishedAt_) reference = std::max(reference, *lastRestartFinishedAt_);
  const double stalledFor = std::max(0.0, now - reference);

  Reason reason = Reason::noBuffers;
  if (streamStoppedByError_) {
    reason = Reason::streamStopped;
  } else if (stalledFor < configuration_.stallThreshold) {
    limitReportedForStall_ = false;
    return Decision::none();
  }

  const double window = configuration_.attemptWindow;
  // Measured as an age, so an attempt exactly one window old leaves it whatever the rounding of `now - window`.
  std::erase_if(attemptTimes_, [&](double t) { return now - t >= window; });

  if (static_cast<std::int64_t>(attemptTimes_.size()) >= configuration_.maxAttemptsPerWindow) {
    if (limitReportedForStall_) return Decision::none();
    limitReportedForStall_ = true;
    return Decision::limitReached(stalledFor);
  }
  if (now < nextAllowedAt_) return Decision::none();

  attemptTimes_.push_back(now);
  lastAttemptAt_ = now;
  streamStoppedByError_ = false;

  const int n = restartsWithoutBuffers_;
  restartsWithoutBuffers_ += 1;
  const auto& backoff = configuration_.retryBackoff;
  if (backoff.empty()) {
    nextAllowedAt_ = now;
  } else {
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(n), backoff.size() - 1);
    nextAllowedAt_ = now + backoff[index];
  }
  limitReportedForStall_ = false;
  return Decision::restart(reason, stalledFor, static_cast<int>(attemptTimes_.size()));
}

std::optional<AudioSampleBuffer> SystemAudioSilence::makeBuffer(const AudioFormat& format, std::int64_t frameCount,
                                                                platform::MediaTime presentationTime) {
  if (frameCount <= 0 || format.channels <= 0 || !(format.sampleRate > 0) || !std::isfinite(format.sampleRate)) {
    return std::nullopt;
  }
  // The same bound a 32-bit frame count would give; anything larger is a bad request, not silence.
  if (frameCount > 0xFFFFFFFFLL) return std::nullopt;
  const auto values = static_cast<std::uint64_t>(frameCount) * static_cast<std::uint64_t>(format.channels);
  AudioSampleBuffer buffer;
  buffer.format = format;
  buffer.presentationTime = presentationTime;
  try {
    buffer.samples.assign(values, 0.0f);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return buffer;
}

}  // namespace murmory::sonvelt
