#pragma once
// Decides, once per check, whether a stalled or stopped system-audio stream should be restarted.
// A plain value: it reads no clock and touches no stream; the capture engine feeds it uptime
// seconds and events and carries out its decisions. Not thread-safe: its owner serializes calls.
#include <cstdint>
#include <optional>
#include <vector>

#include "Sonvelt/MediaBuffers.h"

namespace murmory::sonvelt {

struct SystemAudioWatchdogConfiguration {
  double stallThreshold = 5.0;  // seconds of silence after which the stream counts as stalled
  double checkInterval = 1.0;   // how often the caller evaluates
  int maxAttemptsPerWindow = 4;
  double attemptWindow = 60.0;
  // Least time from the 1st, 2nd, 3rd and each later restart (since audio last flowed) to the next.
  std::vector<double> retryBackoff{2.0, 5.0, 10.0, 20.0};
  double minimumGapToFill = 0.05;  // smallest hole the audio writer fills with silence
  double gapFillChunk = 10.0;      // longest silent buffer the audio writer inserts at once

  static const SystemAudioWatchdogConfiguration standard;
  bool operator==(const SystemAudioWatchdogConfiguration&) const = default;
};

class SystemAudioWatchdog {
 public:
  enum class Reason { noBuffers, streamStopped };

  struct Decision {
    enum class Kind { none, restart, limitReached };
    Kind kind = Kind::none;
    Reason reason = Reason::noBuffers;  // restart only
    double stalledFor = 0;              // restart and limitReached
    int attempt = 0;                    // restart only: attempts inside the window, this one included

    static Decision none() { return {}; }
    static Decision restart(Reason reason, double stalledFor, int attempt) {
      return {Kind::restart, reason, stalledFor, attempt};
    }
    static Decision limitReached(double stalledFor) { return {Kind::limitReached, Reason::noBuffers, stalledFor, 0}; }
    bool operator==(const Decision& o) const {
      if (kind != o.kind) return false;
      switch (kind) {
        case Kind::none: return true;
        case Kind::restart: return reason == o.reason && stalledFor == o.stalledFor && attempt == o.attempt;
        case Kind::limitReached: return stalledFor == o.stalledFor;
      }
      return false;
    }
  };

  explicit SystemAudioWatchdog(SystemAudioWatchdogConfiguration configuration = SystemAudioWatchdogConfiguration::standard);

  const SystemAudioWatchdogConfiguration& configuration() const { return configuration_; }
  bool isRunning() const { return isRunning_; }

  // Begins watching at `at` (uptime seconds) with a clean state.
  void start(double at);
  // Stops watching; evaluations return none and events are ignored until the next start.
  void stop();
  // `lastBufferAt`: uptime of the last system-audio buffer the writer took, absent when none.
  // `serverAnswers`: whether the sound server answers now; read only while isAwaitingServer().
  Decision evaluate(double now, std::optional<double> lastBufferAt, bool serverAnswers = true);
  void streamDidStop();
  // `serverAway`: the restart failed because no sound server answered. Such an attempt is not
  // counted against the window or the backoff: the next restart is decided at the first
  // evaluation that finds the server answering. A restart that succeeded and after which audio
  // flowed leaves the window too: the limit only bounds restarts that a server refused.
  void restartFinished(double at, bool succeeded, bool serverAway = false);
  // A restart failed for want of a server and none has been decided since.
  bool isAwaitingServer() const { return isRunning_ && awaitingServer_; }

 private:
  SystemAudioWatchdogConfiguration configuration_;
  bool isRunning_ = false;
  double startedAt_ = 0;
  std::optional<double> lastRestartFinishedAt_;
  std::optional<double> lastAttemptAt_;
  std::vector<double> attemptTimes_;
  int restartsWithoutBuffers_ = 0;
  double nextAllowedAt_ = 0;
  bool streamStoppedByError_ = false;
  bool limitReportedForStall_ = false;
  bool awaitingServer_ = false;
  bool lastAttemptSucceeded_ = false;
  bool flowNoted_ = false;  // audio after the last attempt has been taken into account
};

// Silent buffers that close holes in an audio track; always in the format of the audio that
// follows, so a track's format never changes.
struct SystemAudioSilence {
  SystemAudioSilence() = delete;
  // Zero-filled buffer of `frameCount` frames in `format` starting at `presentationTime`; none
  // when the count is not positive, the format is unusable or the size would not fit in memory.
  static std::optional<AudioSampleBuffer> makeBuffer(const AudioFormat& format, std::int64_t frameCount,
                                                     platform::MediaTime presentationTime);
};

}  // namespace murmory::sonvelt
