// How long the echo gate's analysis takes over an hour of a two-track call, alone (the level meter
// and the muting of the track are the extraction's, measured in AudioTrackExtraction). The levels
// are synthetic, 10-ms frames: two remote people taking turns in utterances of syllables, the user
// talking over them now and then, a -66 dB room; the microphone hears the call 120 ms late and
// 12 dB down with a reflection 25 ms later, or (NoEcho) no call at all. Time is milliseconds per
// hour of audio (one iteration is the hour); mutedFrames is what a change that only makes the gate
// faster keeps. The canceller that takes the echo out of the audio itself is timed beside it.
//   bench_EchoGateSpeed
//
// Last measured, one core of a shared machine whose load moves one build's figures by a third:
// with echo 143 to 238 ms an hour (258 to 398 before the quantiles were binned and the windows'
// user frames reused, the same runs), without echo 579 to 1110 ms (690 to 1190). Frames muted:
// 173,594 with echo (171,927 before the echo's wander was allowed for beside the user's words),
// none without.
// The echo canceller (EchoCancellerHour/<frame>), same machine: 22.1 to 24.3 s a call hour at
// 160-sample frames, 17.0 to 21.1 s at 256, 16.8 to 20.0 s at 320 (the learning, its rounds for
// the drift included, is under half a second of it); speexdsp's filter and suppressor are nine
// tenths of it, the reading of the reference between samples about a twentieth.
// With a second loudspeaker's path 360 ms after the first (EchoCancellerHour/160/360), which
// lengthens the filter to 0.51 s: 35.0 s of CPU a call hour, against 24.9 s in the same run without
// it. The likeness to the call that finds that path (EchoLikenessHour): 0.8 s a call hour.
// The judgement of the canceller's copy (CancelledEchoJudgementHour), one core beside two quality
// benches and a build: 395 ms a call hour; in the same run the gate 174 ms with echo, 634 ms
// without, the canceller 32.2 s of CPU at 160-sample frames.
// With the echo's gain followed through the call and the copy's likeness to the filter's estimate
// (ResidueLikenessHour), one core beside a quality bench of 12 threads: the gate 285 ms a call hour
// with echo (179,691 frames muted, as many as before the gain was followed), 959 ms without; the
// canceller 27.3 s at 160-sample frames (34.9 s with the second loudspeaker's path), the likeness to
// the call 0.81 s, the judgement 0.48 s, the copy's likeness 0.22 s: about 29 s of one core a call
// hour in all (37 s with a second loudspeaker).
// With the delay read to the sample from the tracks (at most 120 places a stretch), one core beside
// a quality bench of 14 threads (load about 90 on 32 cores): the canceller 25.9 s at 160-sample
// frames (34.9 s with the second loudspeaker's path), the likeness to the call 1.3 s (both read the
// delay), the judgement 0.41 s, the copy's likeness 0.23 s, the gate 0.19 s: about 28 s of one core
// a call hour (37 s with a second loudspeaker). Read every 2 s over the hour, the delay had cost 9 s
// more in each of the canceller and the likeness.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "Intelligence/MicrophoneEchoCanceller.h"
#include "Intelligence/MicrophoneEchoGate.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "support/EchoSignals.h"

namespace {

using murmory::ai::MicrophoneEchoGate;

constexpr std::size_t hourFrames = 360000;
constexpr float silent = -120.0f;

float powerOf(float db) { return std::pow(10.0f, db / 10); }
float dbOf(float power) { return 10.0f * std::log10(std::max(power, 1e-12f)); }

// Talk as a level meter sees it: utterances of syllables rising and falling around the
// utterance's loudness, with pauses between.
void talk(std::vector<float>& power, std::mt19937& random, std::size_t from, std::size_t to, float loudnessDB) {
  std::uniform_int_distribution<int> syllable(10, 25);
  std::uniform_real_distribution<float> wobble(-1.5f, 1.5f);
  for (std::size_t i = from; i < to;) {
    const int length = syllable(random);
    for (int k = 0; k < length && i < to; ++k, ++i) {
      const double phase = (k + 0.5) / length;
      power[i] += powerOf(loudnessDB - 14.0f * static_cast<float>(std::abs(2 * phase - 1)) + wobble(random));
    }
  }
}

struct Tracks {
  std::vector<float> microphoneDB, systemDB;
};

Tracks hourOfCall(bool echo) {
  std::mt19937 random(11);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  std::vector<float> system(hourFrames, 0), user(hourFrames, 0);
  for (std::size_t i = 0; i < hourFrames;) {
    const auto length = static_cast<std::size_t>(uniform(150, 400));
    talk(system, random, i, std::min(hourFrames, i + length), static_cast<float>(uniform(-26, -14)));
    i += length + static_cast<std::size_t>(uniform(30, 120));
  }
  for (std::size_t i = static_cast<std::size_t>(uniform(50, 300)); i < hourFrames;) {
    const auto length = static_cast<std::size_t>(uniform(150, 400));
    talk(user, random, i, std::min(hourFrames, i + length), static_cast<float>(uniform(-26, -14)));
    i += length + static_cast<std::size_t>(uniform(150, 550));
  }
  Tracks tracks;
  std::normal_distribution<float> jitter(0.0f, 1.0f);
  const float echoGain = powerOf(-12), reflection = powerOf(-12 - 8);
  for (std::size_t i = 0; i < hourFrames; ++i) {
    float mic = user[i] + powerOf(-66 + jitter(random));
    if (echo) {
      if (i >= 12) mic += echoGain * system[i - 12];
      if (i >= 15) mic += reflection * system[i - 15];
    }
    tracks.microphoneDB.push_back(dbOf(mic));
    tracks.systemDB.push_back(system[i] > 0 ? dbOf(system[i]) : silent);
  }
  return tracks;
}

void run(benchmark::State& state, bool echo) {
  const auto tracks = hourOfCall(echo);
  const MicrophoneEchoGate gate;
  std::size_t muted = 0;
  for (auto _ : state) {
    const auto analysis = gate.analyze(tracks.microphoneDB, tracks.systemDB);
    muted = analysis ? static_cast<std::size_t>(std::count(analysis->keep.begin(), analysis->keep.end(), false)) : 0;
    benchmark::DoNotOptimize(muted);
  }
  state.counters["mutedFrames"] = static_cast<double>(muted);
}

void EchoGateHourWithEcho(benchmark::State& state) { run(state, true); }
void EchoGateHourNoEcho(benchmark::State& state) { run(state, false); }

// The echo canceller over an hour of the two 16 kHz tracks themselves: the call's talk, its echo
// 120 ms late and drifting by 100 ppm, 12 dB down with two reflections, the user over it now and
// then and the room's noise. One iteration is the hour (learning stretch included); the argument
// is the canceller's frame in samples, the delays handed in are in those frames.
struct HourOfAudio {
  std::vector<std::int16_t> microphone, system;
};

const HourOfAudio& hourOfAudio() {
  static const HourOfAudio audio = [] {
    namespace echo = murmory::test;
    constexpr std::size_t samples = std::size_t{3600} * echo::echoRate;
    HourOfAudio audio;
    {
      const auto far = echo::speechLike(samples, 21, -16);
      audio.system = echo::pcm({far}, samples);
    }
    const auto user = echo::speechLike(samples, 22, -26, 8.0, 1.0, 3.0);
    const auto noise = echo::noiseFloor(samples, 23);
    audio.microphone.resize(samples);
    const float gain = std::pow(10.0f, -12.0f / 20);
    const auto at = [&](double position) {
      const auto whole = static_cast<std::int64_t>(std::floor(position));
      if (whole < 0 || whole + 1 >= static_cast<std::int64_t>(samples)) return 0.0f;
      const auto fraction = static_cast<float>(position - static_cast<double>(whole));
      return (1 - fraction) * audio.system[static_cast<std::size_t>(whole)] +
             fraction * audio.system[static_cast<std::size_t>(whole + 1)];
    };
    for (std::size_t n = 0; n < samples; ++n) {
      const double position = static_cast<double>(n) * (1 - 100e-6) - 0.12 * echo::echoRate;
      const float echoed = gain * (0.8f * at(position) + 0.4f * at(position - 40) - 0.2f * at(position - 130));
      const float heard = std::clamp(echoed + user[n] + noise[n], -32768.0f, 32767.0f);
      audio.microphone[n] = static_cast<std::int16_t>(std::lrint(heard));
    }
    return audio;
  }();
  return audio;
}

void EchoCancellerHour(benchmark::State& state) {
  const HourOfAudio& audio = hourOfAudio();
  murmory::ai::MicrophoneEchoCanceller::Configuration configuration;
  configuration.frameSamples = state.range(0);
  const murmory::ai::MicrophoneEchoCanceller canceller(configuration);
  const double frameSeconds =
      static_cast<double>(configuration.frameSamples) / static_cast<double>(configuration.sampleRate);
  std::vector<std::int64_t> delays(audio.microphone.size() / static_cast<std::size_t>(configuration.frameSamples));
  for (std::size_t f = 0; f < delays.size(); ++f)
    delays[f] = std::llround((0.12 + 100e-6 * (static_cast<double>(f) + 0.5) * frameSeconds) / frameSeconds);
  std::size_t written = 0;
  for (auto _ : state) {
    written = 0;
    canceller.cancel(
        audio.microphone, audio.system, delays,
        [&](std::span<const std::int16_t> block) {
          written += block.size();
          benchmark::DoNotOptimize(block.data());
        },
        {}, static_cast<double>(state.range(1)) / 1000);
  }
  state.counters["samples"] = static_cast<double>(written);
}

// The microphone's likeness to the call over the same hour, which tells an echo the filter cannot
// follow from none and finds a second loudspeaker's path.
void EchoLikenessHour(benchmark::State& state) {
  const HourOfAudio& audio = hourOfAudio();
  const murmory::ai::MicrophoneEchoCanceller canceller;
  std::vector<std::int64_t> delays(audio.microphone.size() / 160);
  for (std::size_t f = 0; f < delays.size(); ++f) delays[f] = std::llround((0.12 + 100e-6 * (static_cast<double>(f) + 0.5) * 0.01) / 0.01);
  double coherence = 0;
  for (auto _ : state) {
    coherence = canceller.echoLikeness(audio.microphone, audio.system, delays).coherence;
    benchmark::DoNotOptimize(coherence);
  }
  state.counters["coherence"] = coherence;
}

// How like the filter's estimate of the echo the copy is, frame by frame, over the same hour (a
// copy of the microphone at half its level stands in for the canceller's: the work is the same).
void ResidueLikenessHour(benchmark::State& state) {
  const HourOfAudio& audio = hourOfAudio();
  const murmory::ai::MicrophoneEchoCanceller canceller;
  std::vector<std::int16_t> copy(audio.microphone.size());
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = static_cast<std::int16_t>(audio.microphone[i] / 2);
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto likeness = canceller.residueLikeness(audio.microphone, copy);
    frames = likeness.size();
    benchmark::DoNotOptimize(likeness.data());
  }
  state.counters["frames"] = static_cast<double>(frames);
}

// The judgement of the canceller's copy over the same hour of levels: the gate's verdict, the
// microphone's bands and the copy's (the echo 25 dB down where the gate took it, the rest as heard),
// read into what is kept, from which track, and the noise kept where the echo was.
void CancelledEchoJudgementHour(benchmark::State& state) {
  using murmory::ai::AudioTrackExtractor;
  const auto tracks = hourOfCall(true);
  const auto gate = MicrophoneEchoGate().analyze(tracks.microphoneDB, tracks.systemDB);
  if (!gate) {
    state.SkipWithError("the gate found no echo");
    return;
  }
  AudioTrackExtractor::EchoAnalysis analysis;
  analysis.keep = gate->keep;
  AudioTrackExtractor::CopyLevels levels;
  const float share = 10 * std::log10(static_cast<float>(AudioTrackExtractor::speechBandCount));
  for (std::size_t i = 0; i < hourFrames; ++i) {
    const float mic = tracks.microphoneDB[i];
    const float copy = i < analysis.keep.size() && !analysis.keep[i] ? std::max(mic - 25, -66.0f) : mic;
    AudioTrackExtractor::BandDB micBands, copyBands;
    micBands.fill(mic - share);
    copyBands.fill(copy - share);
    levels.microphoneDB.push_back(mic), levels.copyDB.push_back(copy);
    levels.microphoneBands.push_back(micBands), levels.copyBands.push_back(copyBands);
  }
  std::size_t fromCopy = 0;
  for (auto _ : state) {
    const auto echo = AudioTrackExtractor::judgeCancelledEcho(levels, analysis);
    fromCopy = echo ? static_cast<std::size_t>(std::count(echo->cancelled.begin(), echo->cancelled.end(), true)) : 0;
    benchmark::DoNotOptimize(fromCopy);
  }
  state.counters["framesFromCopy"] = static_cast<double>(fromCopy);
}

}  // namespace

BENCHMARK(CancelledEchoJudgementHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(EchoGateHourWithEcho)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(EchoGateHourNoEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The second argument: a second loudspeaker's path this many ms after the first, which lengthens
// the filter.
BENCHMARK(EchoCancellerHour)->Args({160, 0})->Args({256, 0})->Args({320, 0})->Args({160, 360})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(EchoLikenessHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ResidueLikenessHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
