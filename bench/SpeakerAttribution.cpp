// Echo gate plus microphone splitter over an hour-long recording on one core. The anchor is the
// recording's duration: realTime is how many times faster than the audio lasts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "Intelligence/MicSpeakerSplitter.h"
#include "Intelligence/MicrophoneEchoGate.h"

using namespace murmory::ai;

namespace {

constexpr double hourSeconds = 3600;
constexpr std::size_t hourFrames = 360000;

struct Levels {
  std::vector<float> microphone, system;
};

// Speech-like bursts on the call; the echo's delay drifts between 8 and 60 frames and jumps now
// and then, so windows keep re-acquiring it; the user speaks now and then over silence.
Levels hourOfLevels() {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> on(50, 300), off(30, 150), jump(0, 40);
  std::uniform_real_distribution<float> level(-40.0f, -15.0f);
  Levels l;
  while (l.system.size() < hourFrames) {
    for (int i = on(random); i > 0 && l.system.size() < hourFrames; --i) l.system.push_back(level(random));
    for (int i = off(random); i > 0 && l.system.size() < hourFrames; --i) l.system.push_back(-100.0f);
  }
  l.microphone.assign(hourFrames, -80.0f);
  std::int64_t delay = 12;
  for (std::size_t i = 0; i < hourFrames; ++i) {
    if (i % 6000 == 0) delay = 8 + (static_cast<std::int64_t>(i / 6000) * 7) % 52;
    if (i % 45000 == 0 && jump(random) > 30) delay = 8 + jump(random);
    const auto j = static_cast<std::int64_t>(i) - delay;
    if (j >= 0 && l.system[static_cast<std::size_t>(j)] > -90) l.microphone[i] = l.system[static_cast<std::size_t>(j)] - 18;
    if (l.system[i] < -90 && i % 997 < 60) l.microphone[i] = -22.0f;
  }
  return l;
}

struct Transcript {
  SpeakerDiarizationEngine::DiarizationResult microphone;
  RosterSpeakerAssignment::TrackLevels levels;
  std::vector<TranscriptionEngine::Segment> lines;
};

// Three microphone voices over ~2,000 segments, ~3,000 transcript lines.
Transcript hourOfTranscript(const Levels& levels) {
  Transcript t;
  t.levels = {levels.microphone, levels.system, 0.01};
  for (int i = 0; i < 2000; ++i) {
    const double start = i * 1.8;
    const int voice = i % 7 == 0 ? 2 : (i % 3 == 0 ? 1 : 0);
    t.microphone.segments.push_back({start, start + 1.5, "Speaker " + std::to_string(voice), false, 1.0f});
  }
  t.microphone.remoteVoices = {{0, {1, 0, 0}, 1500}, {1, {0, 1, 0}, 900}, {2, {0, 0, 1}, 400}};
  for (int i = 0; i < 3000; ++i) {
    TranscriptionEngine::Segment line;
    line.start = i * 1.2;
    line.end = line.start + 1.1;
    line.text = "words";
    line.speaker = i % 2 == 0 ? TranscriptionEngine::Speaker::user() : TranscriptionEngine::Speaker::remote(i % 4);
    t.lines.push_back(std::move(line));
  }
  return t;
}

void EchoGateAndSplitterOverAnHour(benchmark::State& state) {
  const auto levels = hourOfLevels();
  const auto transcript = hourOfTranscript(levels);
  const MicrophoneEchoGate gate;
  for (auto _ : state) {
    auto analysis = gate.analyze(levels.microphone, levels.system);
    benchmark::DoNotOptimize(analysis);
    const auto decision = MicSpeakerSplitter::decide(transcript.microphone, transcript.levels, std::nullopt, "model",
                                                     VoiceProfileConfiguration::standard);
    const auto first = MicSpeakerSplitter::firstRoomIndex(transcript.lines, {});
    auto applied = MicSpeakerSplitter::apply(decision, transcript.lines, transcript.microphone, first);
    benchmark::DoNotOptimize(applied);
  }
  state.counters["realTime"] = benchmark::Counter(hourSeconds * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(EchoGateAndSplitterOverAnHour)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// The worst case: a microphone that never matches the call, so every window runs the tracking,
// near and coarse searches.
void EchoGateWithoutAnyEchoOverAnHour(benchmark::State& state) {
  auto levels = hourOfLevels();
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-60.0f, -20.0f);
  for (auto& l : levels.microphone) l = noise(random);
  const MicrophoneEchoGate gate;
  for (auto _ : state) {
    auto analysis = gate.analyze(levels.microphone, levels.system);
    benchmark::DoNotOptimize(analysis);
  }
  state.counters["realTime"] = benchmark::Counter(hourSeconds * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(EchoGateWithoutAnyEchoOverAnHour)->Unit(benchmark::kMillisecond)->UseRealTime();
