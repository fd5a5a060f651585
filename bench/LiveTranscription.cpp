// Ten minutes of flite speech with pauses, as 20-ms 48 kHz float buffers, through the live
// transcription tap, the converter and the pocketsphinx live transcriber, the whole process pinned
// to one core; the producer keeps at most 500 chunks waiting, so none is dropped. Anchor, same run
// and core: `pocketsphinx_continuous -infile` on the same audio as a 16 kHz WAV, same model,
// dictionary and language model. Targets: a real-time factor of at most 0.3 per track, and at most
// 1.2x the anchor's time.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Intelligence/LiveRecap/LiveSpeechTranscriber.h"
#include "Intelligence/LiveRecap/LiveTranscriptionTap.h"
#include "Intelligence/LiveRecap/PocketsphinxStreamingRecognizer.h"
#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "support/FliteSpeech.h"

namespace {

using namespace murmory;

constexpr int rate = 48000;
constexpr double seconds = 600;

struct Speech {
  std::vector<float> samples;  // 48 kHz mono
  std::filesystem::path wav16k;
};

const Speech& speech() {
  static const Speech s = [] {
    Speech s;
    const auto folder = std::filesystem::temp_directory_path() / "murmory-bench-live-transcription";
    std::filesystem::create_directories(folder);
    const char* sentences[] = {
        "Good morning everyone, thank you for joining the weekly planning meeting.",
        "Let us start with the action items from last week.",
        "The budget review moves to Friday morning.",
        "Please send the project timeline to the whole team.",
        "We still need a decision on the release schedule.",
        "I will follow up with the design team after lunch.",
    };
    std::vector<std::vector<float>> spoken;
    for (const char* text : sentences) spoken.push_back(testing::fliteSpeech(text, rate, folder));
    // Pauses of 0.5 to 2.25 s between sentences, as people leave them.
    for (std::size_t i = 0; s.samples.size() < static_cast<std::size_t>(seconds * rate); ++i) {
      const auto& one = spoken[i % spoken.size()];
      s.samples.insert(s.samples.end(), one.begin(), one.end());
      s.samples.insert(s.samples.end(), static_cast<std::size_t>(rate * (0.5 + 0.25 * static_cast<double>(i % 8))), 0.0f);
    }
    s.samples.resize(static_cast<std::size_t>(seconds * rate));
    const auto raw = folder / "speech.f32";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(s.samples.data()),
                                               static_cast<std::streamsize>(s.samples.size() * sizeof(float)));
    s.wav16k = folder / "speech-16k.wav";
    const std::string convert = "sox -t raw -r 48000 -e floating-point -b 32 -c 1 '" + raw.string() + "' -r 16000 -b 16 -e signed-integer '" +
                                s.wav16k.string() + "'";
    if (std::system(convert.c_str()) != 0) s.wav16k.clear();
    return s;
  }();
  return s;
}

void pinToOneCore() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof(one), &one);
}

void BM_LiveTranscriptionTenMinutes(benchmark::State& state) {
  auto recognizer = std::make_shared<ai::PocketsphinxStreamingRecognizer>();
  if (!recognizer->isAvailable()) return state.SkipWithError("pocketsphinx-en-us is not installed");
  const auto& audio = speech();
  pinToOneCore();
  std::size_t finals = 0, maxWaiting = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    const auto origin = std::chrono::steady_clock::now();
    ai::LiveTranscriptionTap tap(origin, ai::LiveRecapConfiguration::standard.tapBufferCapacity);
    ai::LiveSpeechTranscriber transcriber("en_US", ai::LiveRecapConfiguration::standard, recognizer);
    auto events = transcriber.events(ai::LiveRecapTrack::remote, tap.remoteChunks());
    const std::size_t step = rate / 50;
    platform::AudioPcmBuffer buffer;
    buffer.sampleRate = rate;
    buffer.channels = 1;
    for (std::size_t at = 0; at + step <= audio.samples.size(); at += step) {
      while (tap.remoteChunks()->waiting() >= 500) sched_yield();
      maxWaiting = std::max(maxWaiting, tap.remoteChunks()->waiting());
      buffer.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(at), audio.samples.begin() + static_cast<std::ptrdiff_t>(at + step));
      tap.offer(ai::LiveRecapTrack::remote, buffer, origin + std::chrono::microseconds(static_cast<std::int64_t>(at) * 1'000'000 / rate));
    }
    tap.finish();
    finals = 0;
    while (auto event = events->waitNext()) finals += event->kind == ai::LiveTranscriptEvent::Kind::final;
    dropped = tap.remoteChunks()->dropped();
  }
  state.counters["finals"] = static_cast<double>(finals);
  state.counters["maxWaiting"] = static_cast<double>(maxWaiting);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["audioSeconds"] = seconds;
}
BENCHMARK(BM_LiveTranscriptionTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_AnchorPocketsphinxContinuousTenMinutes(benchmark::State& state) {
  const auto& audio = speech();
  if (audio.wav16k.empty()) return state.SkipWithError("sox could not write the 16 kHz WAV");
  const auto model = ai::AppleSpeechTranscriber::Model::standard();
  if (!model.isAvailable()) return state.SkipWithError("pocketsphinx-en-us is not installed");
  if (std::system("command -v pocketsphinx_continuous >/dev/null") != 0)
    return state.SkipWithError("pocketsphinx_continuous is not installed");
  const auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  const std::string command = "pocketsphinx_continuous -hmm " + quoted(model.acousticModel) + " -lm " +
                              quoted(model.languageModel) + " -dict " + quoted(model.dictionary) + " -infile " +
                              quoted(audio.wav16k) + " -logfn /dev/null >/dev/null";
  pinToOneCore();  // the tool inherits the core
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("pocketsphinx_continuous failed");
  }
  state.counters["audioSeconds"] = seconds;
}
BENCHMARK(BM_AnchorPocketsphinxContinuousTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
