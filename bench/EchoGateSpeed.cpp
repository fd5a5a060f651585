// How long the echo gate's analysis takes over an hour of a two-track call, alone (the level meter
// and the muting of the track are the extraction's, measured in AudioTrackExtraction). The levels
// are synthetic, 10-ms frames: two remote people taking turns in utterances of syllables, the user
// talking over them now and then, a -66 dB room; the microphone hears the call 120 ms late and
// 12 dB down with a reflection 25 ms later, or (NoEcho) no call at all. Time is milliseconds per
// hour of audio (one iteration is the hour); mutedFrames is what a change that only makes the gate
// faster keeps.
//   bench_EchoGateSpeed
//
// Last measured, one core of a shared machine whose load moves one build's figures by a third:
// with echo 143 to 238 ms an hour (258 to 398 before the quantiles were binned and the windows'
// user frames reused, the same runs), without echo 579 to 1110 ms (690 to 1190). Frames muted:
// 173,594 with echo (171,927 before the echo's wander was allowed for beside the user's words),
// none without.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Intelligence/MicrophoneEchoGate.h"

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

}  // namespace

BENCHMARK(EchoGateHourWithEcho)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(EchoGateHourNoEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
