#include "Sonvelt/SystemAudioWatchdog.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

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
  awaitingServer_ = false;
  lastAttemptSucceeded_ = false;
  flowNoted_ = false;
}

void SystemAudioWatchdog::stop() { isRunning_ = false; }

void SystemAudioWatchdog::streamDidStop() {
  if (isRunning_) streamStoppedByError_ = true;
}

void SystemAudioWatchdog::restartFinished(double at, bool succeeded, bool serverAway) {
  if (!isRunning_) return;
  if (succeeded) {
    lastRestartFinishedAt_ = at;
    lastAttemptSucceeded_ = true;
    return;
  }
  streamStoppedByError_ = true;
  lastAttemptSucceeded_ = false;
  if (serverAway) {
    // Nothing refused it: the attempt is taken back, and the server's return is waited for instead
    // of a backoff.
    if (lastAttemptAt_) {
      const auto it = std::find(attemptTimes_.rbegin(), attemptTimes_.rend(), *lastAttemptAt_);
      if (it != attemptTimes_.rend()) attemptTimes_.erase(std::next(it).base());
    }
    restartsWithoutBuffers_ = std::max(0, restartsWithoutBuffers_ - 1);
    nextAllowedAt_ = at;
    awaitingServer_ = true;
  }
}

SystemAudioWatchdog::Decision SystemAudioWatchdog::evaluate(double now, std::optional<double> lastBufferAt,
                                                            bool serverAnswers) {
  if (!isRunning_) return Decision::none();
  if (awaitingServer_ && !serverAnswers) return Decision::none();

  // Audio flowed after the last restart decision: the ladder starts over, and a restart that
  // brought it back was no refusal. Taken once: a stream that stops after that is a new stop,
  // restarted at once, not a stale report of the old one.
  if (lastBufferAt && lastAttemptAt_ && *lastAttemptAt_ < *lastBufferAt && !flowNoted_) {
    flowNoted_ = true;
    restartsWithoutBuffers_ = 0;
    streamStoppedByError_ = false;
    nextAllowedAt_ = 0;
    if (std::exchange(lastAttemptSucceeded_, false)) {
      const auto it = std::find(attemptTimes_.rbegin(), attemptTimes_.rend(), *lastAttemptAt_);
      if (it != attemptTimes_.rend()) attemptTimes_.erase(std::next(it).base());
    }
  }
  if (awaitingServer_) {
    // The server is back: reconnect now, whatever the stall time says.
    awaitingServer_ = false;
    streamStoppedByError_ = true;
    nextAllowedAt_ = std::min(nextAllowedAt_, now);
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
  flowNoted_ = false;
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
