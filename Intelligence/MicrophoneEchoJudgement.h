#pragma once
// Judges the canceller's copy of the microphone (MicrophoneEchoCanceller) against the gate's
// verdict (MicrophoneEchoGate), frame by frame: where the copy replaces the microphone, which of the
// frames the gate muted hold the user's talk under the echo (kept from the copy), and where a noise
// the echo was cancelled into is kept at the noise's level. It reads the speech-band levels of the
// microphone and of its copy, 10 ms a frame, the microphone's likeness to the call, and how like the
// filter's estimate of the echo what the copy holds is, frame by frame.
//
// The verdict, in order:
//   1. No echo: where the canceller removed little of what the gate took for echo and the microphone
//      is not like the call at the echo's delay, the microphone holds none of the call: nothing is
//      muted. Where it removed little of an echo the microphone does hold (a path the filter cannot
//      follow), the gate's verdict stands on the raw microphone.
//   2. The canceller's windows: over 3 s every 1 s, what it removed of the echo alone, read where the
//      echo stands over the noise around it; a frame takes the least of the windows over it. A stretch
//      under 15 dB is the gate's, on the raw microphone (the filter lost the path there).
//   3. The user's talk: frames the gate muted where, in some bands, the copy holds talk-loud sound,
//      over the noise there, that the canceller removed far less of than it removes of the echo
//      there, and what it holds is not like what the filter took out (a filter that lost the path for
//      a moment leaves the echo itself), sustained; kept from the copy with their quiet edges. The windows are read again without that
//      talk, since a window the user talks over most of reads their talk as echo left uncancelled.
//   4. A noise that has risen since the call's quietest, which the echo is cancelled into: the copy
//      is kept there, each band held to the noise.
//   5. The copy replaces the microphone in the frames kept where the filter holds the path, and is
//      quieter than the microphone there.
// A pure computation, safe on any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace murmory::ai {

struct MicrophoneEchoJudgement {
  static constexpr std::size_t bandCount = 8;
  using BandDB = std::array<float, bandCount>;
  // The microphone's and its copy's power, noise and all, in dBFS (floor -120) a frame, over the
  // speech bands and band by band (a band a steady sound fills at -120 in both).
  struct Levels {
    std::vector<float> microphoneDB, copyDB;
    std::vector<BandDB> microphoneBands, copyBands;
    // The microphone's likeness to the call at the echo's delay (MicrophoneEchoCanceller's
    // echoLikeness), whatever the filter removed: 0 where it was not measured.
    double echoLikeness = 0;
    // Per frame, how much what the copy holds is like the filter's estimate of the echo
    // (MicrophoneEchoCanceller's residueLikeness); none: not measured.
    std::vector<float> residueLikeness;
  };
  struct Verdict {
    std::vector<bool> cancelled;  // per frame kept: the cancelled copy is used instead of the microphone
    std::vector<bool> keep;
    // Per frame muted: the copy kept at this gain instead (0, or none: muted), where the echo is
    // cancelled into a noise the microphone holds.
    std::vector<float> noiseGain;
    double cancelledShare() const;
  };
  // `gateKeep`: the gate's verdict (false: echo only, muted). None where the microphone holds none
  // of the call (step 1).
  static std::optional<Verdict> judge(const Levels& levels, const std::vector<bool>& gateKeep);

  // The value a share q of `values` (not empty) stay at or under; reorders them.
  static float quantile(std::vector<float>& values, double q);
};

}  // namespace murmory::ai
