#pragma once
// Takes the call's echo out of the transcription's copy of the microphone, with the system track as
// the reference, after the call has ended: an adaptive filter (speexdsp's, through
// platform::EchoCanceller) fed a reference that follows the echo's delay as the gate measured it,
// its jumps and the two clocks' drift, so that the filter only has to learn the room. The recorded
// tracks are never touched; callers hand in the extracted 16 kHz copies.
//
// The filter needs some seconds to converge: the opening stretch is run to learn (again while the
// filter shows the drift was missed, then its first seconds once more), and the whole call is then
// run again from its start with what was learnt, so the first seconds are cancelled as well as the
// rest. A pure computation over its inputs; one object may serve several calls at once.
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

namespace murmory::ai {

struct MicrophoneEchoCanceller {
  struct Configuration {
    std::int64_t sampleRate = 16000;
    // The canceller's block, and the frame the delays are given in.
    std::int64_t frameSamples = 160;
    // How long an echo path (the room's tail included) the filter learns; where a later path is
    // found (`cancel`'s `latestPathSeconds`), long enough to reach it and `pathTailSeconds` after it,
    // up to `maxFilterSeconds`.
    double filterSeconds = 0.3;
    double pathTailSeconds = 0.1;
    double maxFilterSeconds = 0.75;
    // The reference is fed this much ahead of the measured delay, so an echo that comes a little
    // early, or a delay measured a frame late, still lies inside the filter.
    double leadSeconds = 0.05;
    // The measured delays are followed as lines between their jumps, so the clocks' drift moves
    // the reference smoothly: a jump is a change of more than `delayJumpFrames` that holds for
    // `delayJumpSeconds` (anything shorter is a mismeasurement), and a line never drifts faster
    // than `maxClockDrift` (samples per sample; two sound cards are some hundred ppm apart).
    std::int64_t delayJumpFrames = 3;
    double delayJumpSeconds = 0.5;
    double maxClockDrift = 0.001;
    // The opening stretch run before the whole call, to converge, and then its first
    // `relearnSeconds` once more, so the filter starts the call with the path as it is there (the
    // delays' line is only so exact over a short call: learnt 20 s on, the path may lie a sample
    // off at the start, which costs the first seconds some 15 dB of the echo removed). Where the
    // echo walks along the filter over the stretch's second half, the line missed some drift: it is
    // turned by that much and the stretch learnt again (three times at most).
    double learnSeconds = 20;
    double relearnSeconds = 4;
    // speexdsp's residual echo suppressor after the filter (its noise suppression stays off).
    bool suppressResidual = true;

    static const Configuration standard;
    bool operator==(const Configuration&) const = default;
  };

  Configuration configuration;

  explicit MicrophoneEchoCanceller(const Configuration& configuration = Configuration::standard)
      : configuration(configuration) {}

  // `microphone` and `system`: 16-bit mono at the configured rate, aligned from time zero (either
  // may be the shorter; the system track is silent past its end). `frameDelays`: for each frame of
  // the microphone, the echo's delay behind the system track in frames (the gate's windowed
  // delays); frames past its end take its last value, none means no delay. Writes the cancelled
  // microphone, exactly as many samples as `microphone`, to `out` in order, in blocks. Throws
  // platform::ConcurrencyError(cancelled) when `stop` fires (checked every block of about a second),
  // std::invalid_argument for a configuration it cannot run (sizes not positive, durations not
  // finite or negative). `latestPathSeconds`: the latest echo path after the measured delay
  // (`echoLikeness`'s), which the filter is lengthened to reach.
  void cancel(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system,
              std::span<const std::int64_t> frameDelays, const std::function<void(std::span<const std::int16_t>)>& out,
              std::stop_token stop = {}, double latestPathSeconds = 0) const;

  // How much the microphone is like the system track around the echo's measured delay, whatever
  // the filter learns. Read over stretches of about a second where the call sounds, the reference
  // from a little before the measured delay, so that the room's tail and a second loudspeaker's path
  // up to half a second later lie inside.
  struct Likeness {
    // The two's magnitude-squared coherence averaged over the speech band, less what stretches that
    // share nothing read, from 0 (nothing of the call) to 1 (the call alone). A microphone that
    // hears none of the call reads near 0; an echo under a noise as loud as itself far over, so where the
    // filter cannot follow the path (a loudspeaker in distortion, a path that keeps moving, a loud
    // noise over the echo) the call is still told from its absence.
    double coherence = 0;
    // The latest path the echo comes by, in seconds after the measured delay: the last lag whose
    // whitened cross-correlation reaches a third of its peak's (0 for a single path and its room).
    double latestPathSeconds = 0;
  };
  // Same inputs as `cancel`; all 0 when no stretch of the call sounds.
  Likeness echoLikeness(std::span<const std::int16_t> microphone, std::span<const std::int16_t> system,
                        std::span<const std::int64_t> frameDelays, std::stop_token stop = {}) const;

  // How much what the copy (`cancel`'s output for `microphone`) holds of each frame is like what the
  // filter took out there, its estimate of the echo: the magnitude of their normalized correlation
  // over the frame and `reachFrames` either side, both pre-emphasized, from 0 (the user's talk, or a
  // noise, that the echo does not explain) to 1 (the echo itself, where the filter has lost the path
  // for a moment: a gain that stepped, a loudspeaker in distortion). 0 where either is silent. One
  // value a frame of the microphone.
  std::vector<float> residueLikeness(std::span<const std::int16_t> microphone, std::span<const std::int16_t> cancelled,
                                     std::int64_t reachFrames = 5) const;
};

}  // namespace murmory::ai
