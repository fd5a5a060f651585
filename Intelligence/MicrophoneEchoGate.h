#pragma once
// Finds the microphone frames that carry only the call played back through the speakers, from the
// per-frame levels of the two tracks: the echo's delay behind the system audio (followed as it
// drifts, but never moved by the user's talk over the call), its level as a function of the call's
// (followed as the microphone's gain rides and the loudspeaker's volume moves), and where the microphone is clearly and for a while
// louder than the echo predicts. It mutes only what the system track explains: nothing where the
// predicted echo would lie under the microphone's own noise, and nothing at all unless the
// microphone follows the call where the user is silent, so a microphone that hears no echo keeps
// every frame, even when both sides talk at once. A pure computation: every
// call is a function of the configuration and the two level arrays, safe on any thread at the same
// time.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace murmory::ai {

struct MicrophoneEchoGate {
  struct Configuration {
    double frameDuration = 0.01;
    float activityThresholdDB = -45;
    // A sound server's deep buffers, a monitor's own delay or a call relayed through a second device
    // put the loudspeaker past half a second behind the call.
    double maxEchoDelay = 0.7;
    double echoTail = 0.1;
    // dB a second by which the echo's tail fades at the fastest (a room's reverberation of 0.4 s); a
    // call whose microphone shows a slower fade after the call's sound stops gets its own.
    double echoTailDecay = 150;
    // The slowest fade a call's tail is measured at (a reverberation of 1.2 s), and how far after
    // the call's sound stops the microphone is followed to measure it.
    double slowestEchoTailDecay = 50;
    double maxEchoTail = 1.0;
    // The predicted echo reaches this much beyond the delay's agreement on either side: a window
    // holds its delay while the echo stays within the agreement, early or late, and frames are a
    // frame's length off besides.
    double echoAlignmentSlack = 0.01;
    float userMarginDB = 8;
    // An echo that wanders widely around the level the call predicts (a small speaker that
    // distorts, a path that drifts or jumps) also rises further above it: the margin grows by
    // `userMarginPerSpreadDB` for every dB the echo's spread exceeds a clean path's, by at most
    // `maxUserMarginRiseDB`. The spread is read below the gain: over the frames whose echo is
    // audible, from the microphone's level under the call at `echoGainQuantile` down to that at
    // `echoSpreadQuantile`; the user's talk only adds to the microphone, so it never reaches there.
    double echoSpreadQuantile = 0.05;
    float cleanEchoSpreadDB = 3;
    float userMarginPerSpreadDB = 2;
    float maxUserMarginRiseDB = 3;
    // The user is heard only this far above the microphone's own floor, whatever the floor: a
    // steady noise over the activity threshold is not talk.
    float userFloorMarginDB = 10;
    double userPadding = 0.15;
    // Only a sustained sound over the echo is the user's talk and widened: frames over it no more
    // than `userSoundGap` apart make one sound, and a sound shorter than `userMinimumDuration` (a key
    // click) is kept but not widened.
    double userMinimumDuration = 0.06;
    double userSoundGap = 0.02;
    // The widening around the user's frames passes over stretches at least this long where the
    // microphone is no louder than the echo predicted: the user pauses there.
    double userPauseDuration = 0.08;
    // The echo alone wanders a dB or two around the level the call predicts (the speaker colours
    // each voice its own way): just before the user starts and after they stop, the pause passes
    // over frames up to this much above the prediction.
    float userPauseMarginDB = 1.5;
    // Those pauses must lie under the echo predicted from only this far ahead of a verified delay
    // (the frames' own offset): the prediction's full reach ahead covers an early echo's onsets, but
    // beside the user's words it also covered their quiet syllables just before each of the call's
    // onsets, which were then muted.
    double pauseEchoReach = 0.01;
    double minimumRemoteActivity = 2.0;
    double windowDuration = 6.0;
    double windowHop = 2.0;
    double maxDriftDelay = 30.0;
    double trackingRange = 0.05;
    std::int64_t coarseFactor = 5;
    double minimumWindowCorrelation = 0.5;
    double nearRange = 1.0;
    double nearWindowCorrelation = 0.7;
    double strongWindowCorrelation = 0.85;
    double minimumWindowActivity = 1.0;
    double stepMargin = 0.3;
    double delayAgreement = 0.03;
    // Which quantile of the microphone's level under the call's (where the call is active) is
    // taken for the echo's gain.
    double echoGainQuantile = 0.2;
    // The microphone's noise floor is the level this share of its frames stay at or under, over the
    // frames the echo does not explain: the call is silent there, or the microphone stands at least
    // `explainedEchoMarginDB` over the echo predicted.
    double microphoneFloorQuantile = 0.1;
    float explainedEchoMarginDB = 6;
    // The echo's level follows the call's through a curve fitted per call over bands of the call's
    // level this wide (a loudspeaker driven into distortion compresses its loud syllables), and rides
    // with the microphone's gain (an automatic gain control) and the loudspeaker's volume (turned up
    // for a while): over windows of `echoRideWindow` every `echoRideHop`, the microphone's level over
    // the echo at one gain, or over the curve where that rides less than `userMarginDB`, at
    // `echoRideQuantile` against the whole call's, up to `maxEchoRideDB`; only in windows whose
    // frames lie within `echoRideSpreadDB` from that quantile to its complement, as an echo's do and
    // the user's talk over it does not.
    float echoCurveBandDB = 3;
    double echoRideWindow = 3.0;
    double echoRideHop = 1.0;
    double echoRideQuantile = 0.1;
    float echoRideSpreadDB = 8;
    float maxEchoRideDB = 40;
    // An echo path is there only where the microphone follows the call while the user is silent:
    // where the predicted echo stands `echoPathMarginDB` over the floor, the microphone's loudest
    // frame within the delay's agreement lies less than `echoPathShortfallDB` under it in all but a
    // share `echoPathQuantile` of those frames. A headset's microphone, whose user talks over the
    // call in a like voice, otherwise passed for an echo and lost words.
    float echoPathMarginDB = 12;
    float echoPathShortfallDB = 9;
    double echoPathQuantile = 0.1;
    // How far above the microphone's floor a predicted echo must be to be heard at all.
    float audibleEchoMarginDB = 6;
    // Which quantile of the microphone's level under the call's (where the call is active) tells
    // how well a delay explains the microphone from below.
    double echoPresenceQuantile = 0.1;
    // How much better a far delay must explain the microphone from below to replace the one found.
    float delayPresenceMarginDB = 3;

    static const Configuration standard;
    bool operator==(const Configuration&) const = default;
  };

  struct Analysis {
    std::vector<bool> keep;  // false: echo only, to be silenced
    std::int64_t delayFrames = 0;
    std::vector<std::int64_t> frameDelays;
    float echoGainDB = 0;
    // Share of frames to silence; 0 for an empty analysis.
    double mutedShare() const;
    bool operator==(const Analysis&) const = default;
  };

  struct WindowedDelays {
    std::vector<std::int64_t> delays;
    std::vector<bool> verified;
    bool operator==(const WindowedDelays&) const = default;
  };

  Configuration configuration;

  explicit MicrophoneEchoGate(const Configuration& configuration = Configuration::standard)
      : configuration(configuration) {}

  // None means the microphone is not to be gated: no frames, a quiet call, or no frame where the
  // aligned call is active and the delay is verified. Only the common prefix of the arrays is read.
  std::optional<Analysis> analyze(std::span<const float> microphoneDB, std::span<const float> systemDB) const;
  // The one delay (frames) that best aligns the whole microphone with the system audio.
  std::int64_t echoDelayFrames(std::span<const float> microphoneDB, std::span<const float> systemDB) const;
  // The delay of every frame as the echo drifts, and whether it can be trusted there.
  WindowedDelays windowedDelays(std::span<const float> microphoneDB, std::span<const float> systemDB,
                                std::int64_t globalDelay) const;

  static std::vector<float> maxPooled(std::span<const float> levels, std::size_t count, std::int64_t factor);
  static std::vector<float> slidingMax(std::span<const float> levels, std::int64_t before, std::int64_t after);
  // Callers never pass an empty array; it gives 0.
  static float median(std::vector<float> levels);

 private:
  class DelaySearch;  // windowedDelays' steps
  static double levelMismatch(std::span<const float> microphoneDB, std::span<const float> systemDB, std::int64_t frame,
                              std::int64_t delay);
};

}  // namespace murmory::ai
